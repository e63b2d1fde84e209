// Rows in local form: every pass (XᵀWX with XᵀWz, Xb, XD, Xᵀv, the diagonal of XAXᵀ) equals the
// dense textbook product of the model matrix the design builds, for single smooths and additive
// models mixing cr, tensor, by-variable and parametric terms, with weights of both signs.
#include "design/local_rows.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <string>

#include "common/parallel.hpp"
#include "design/additive.hpp"
#include "design/cr.hpp"
#include "design/row_block_design.hpp"
#include "design_test_data.hpp"

namespace zelki::design {
namespace {

using design_test::covariates;
using design_test::error_message;

constexpr Eigen::Index kRows = 3000;

struct Case {
  std::string name;
  std::vector<TermSpec> terms;  // empty: a single cr smooth of column 0
};

class LocalRowsTest : public ::testing::TestWithParam<Case> {};

double relative_gap(const Matrix& a, const Matrix& b) {
  return (a - b).cwiseAbs().maxCoeff() / std::max(1.0, b.cwiseAbs().maxCoeff());
}

// A design held in local form only against the same design with its model matrix: no rows of its
// own, the same penalties, and local rows and predictor that give the model matrix.
void expect_same_design(const Design& local, const Design& dense, const Matrix& x, double tol) {
  ASSERT_NE(local.local, nullptr);
  EXPECT_EQ(local.x.rows(), 0);
  ASSERT_EQ(local.x.cols(), dense.x.cols());
  ASSERT_EQ(local.penalties.size(), dense.penalties.size());
  for (std::size_t k = 0; k < dense.penalties.size(); ++k) {
    EXPECT_LT(relative_gap(local.penalties[k], dense.penalties[k]), tol);
  }
  EXPECT_EQ(local.penalty_ranks, dense.penalty_ranks);
  EXPECT_EQ(local.null_space_dim, dense.null_space_dim);
  Matrix rows(dense.x.rows(), dense.x.cols());
  local.local->dense_rows(0, dense.x.rows(), 0, rows);
  EXPECT_LT(relative_gap(rows, dense.x), tol);
  const auto evaluated = local.predictor.evaluate(x);
  ASSERT_TRUE(evaluated.has_value());
  EXPECT_LT(relative_gap(*evaluated, dense.x), tol);
}

TEST_P(LocalRowsTest, PassesEqualDenseProducts) {
  const Matrix x = covariates(kRows);
  const auto design = GetParam().terms.empty() ? cr_design(x.leftCols(1), 10)
                                               : additive_design(x, GetParam().terms);
  ASSERT_TRUE(design.has_value()) << error_message(design);
  const auto local = LocalRows::build(design->predictor, x);
  ASSERT_NE(local, nullptr);
  const Matrix& dense = design->x;
  const Eigen::Index p = dense.cols();
  ASSERT_EQ(local->cols(), p);
  ASSERT_EQ(local->rows(), kRows);

  Vector w(kRows);
  Vector z(kRows);
  for (Eigen::Index i = 0; i < kRows; ++i) {
    const double d = static_cast<double>(i);
    w[i] = 0.5 + std::sin(0.7 * d) * (i % 7 == 0 ? -1.0 : 1.0);
    z[i] = std::cos(0.3 * d) + 0.1 * d / kRows;
  }
  Vector xtwz;
  const Matrix gram = local->gram(w, &z, &xtwz);
  const Matrix expected = dense.transpose() * w.asDiagonal() * dense;
  EXPECT_LT(relative_gap(gram, expected), 1e-12);
  EXPECT_EQ(gram, gram.transpose());
  EXPECT_LT(relative_gap(xtwz, dense.transpose() * w.asDiagonal() * z), 1e-12);
  EXPECT_LT(relative_gap(local->gram(w), expected), 1e-12);

  Vector b(p);
  for (Eigen::Index j = 0; j < p; ++j) b[j] = std::cos(1.3 * static_cast<double>(j));
  Vector eta(kRows);
  local->times(b, 0, kRows, eta.data());
  EXPECT_LT(relative_gap(eta, dense * b), 1e-12);
  Vector tail(100);
  local->times(b, kRows - 100, 100, tail.data());
  EXPECT_LT(relative_gap(tail, (dense * b).tail(100)), 1e-12);

  Matrix d(p, 3);
  for (Eigen::Index j = 0; j < p; ++j) {
    for (Eigen::Index c = 0; c < 3; ++c) d(j, c) = std::sin(static_cast<double>(j * 3 + c));
  }
  EXPECT_LT(relative_gap(local->times(d), dense * d), 1e-12);
  EXPECT_LT(relative_gap(local->transpose_times(z), dense.transpose() * z), 1e-12);
  // Weights given as a product of two vectors.
  const Vector wz = w.cwiseProduct(z);
  EXPECT_LT(relative_gap(local->gram_of_product(w, z), dense.transpose() * wz.asDiagonal() * dense),
            1e-12);
  EXPECT_LT(relative_gap(local->transpose_times_of_product(w, z), dense.transpose() * wz), 1e-12);

  Matrix a = d * d.transpose() + Matrix::Identity(p, p);
  const Vector diagonal = (dense * a).cwiseProduct(dense).rowwise().sum();
  EXPECT_LT(relative_gap(local->quadratic_diagonal(a), diagonal), 1e-12);

  // Dense rows of a column range, column sums, largest row sums and the rows of X·T.
  const Eigen::Index cols = p - 2;
  Matrix rows(40, cols);
  local->dense_rows(kRows / 2, 40, 1, rows);
  EXPECT_LT(relative_gap(rows, dense.block(kRows / 2, 1, 40, cols)), 1e-13);
  EXPECT_LT(relative_gap(local->column_sums(), dense.colwise().sum().transpose()), 1e-12);
  // Summed while the rows are built, in the order of a pass over them.
  EXPECT_EQ(local->column_sums(), local->transpose_times(Vector::Ones(kRows)));
  const Vector largest = local->max_abs_row_sums({{1, cols}, {0, 1}});
  EXPECT_NEAR(largest[0], dense.middleCols(1, cols).cwiseAbs().rowwise().sum().maxCoeff(), 1e-13);
  EXPECT_EQ(largest[1], 1.0);  // the intercept
  const auto mapped = local->mapped(d);
  ASSERT_EQ(mapped->cols(), 3);
  EXPECT_LT(relative_gap(mapped->column_sums(), (dense * d).colwise().sum().transpose()), 1e-12);
  EXPECT_LT(relative_gap(mapped->gram(w), (dense * d).transpose() * w.asDiagonal() * (dense * d)),
            1e-12);
}

// The cr design held only in local form is the dense design's: the same penalty and basis, and
// local rows that are its model matrix.
TEST(LocalRows, LocalCrDesignIsTheDenseOne) {
  const Matrix x = covariates(kRows).leftCols(1);
  const auto dense = cr_design(x, 10);
  const auto local = cr_local_design(x, 10);
  ASSERT_TRUE(dense.has_value() && local.has_value());
  expect_same_design(*local, *dense, x, 1e-13);
}

TEST_P(LocalRowsTest, SameSumsOnAnyThreadCount) {
  // Enough rows for several row groups.
  constexpr Eigen::Index kMany = 50000;
  const Matrix x = covariates(kMany);
  const auto design = GetParam().terms.empty() ? cr_design(x.leftCols(1), 10)
                                               : additive_design(x, GetParam().terms);
  ASSERT_TRUE(design.has_value()) << error_message(design);
  const Vector w = Vector::LinSpaced(kMany, 0.5, 2.0);
  const Vector z = x.col(0) + x.col(3);
  const auto local_one = LocalRows::build(design->predictor, x);
  ASSERT_NE(local_one, nullptr);
  Vector xtwz_one;
  const Matrix gram_one = local_one->gram(w, &z, &xtwz_one);
  const parallel::ThreadScope two(2);
  const auto local_two = LocalRows::build(design->predictor, x);
  ASSERT_NE(local_two, nullptr);
  Vector xtwz_two;
  EXPECT_EQ(local_two->gram(w, &z, &xtwz_two), gram_one);
  EXPECT_EQ(xtwz_two, xtwz_one);
  EXPECT_EQ(local_two->quadratic_diagonal(gram_one), local_one->quadratic_diagonal(gram_one));
  // A product formed a row group at a time gives the sums of the product stored whole (up to
  // the order of the vector sums, which follows the alignment of the data), the same on any
  // number of threads.
  const Vector wz = w.cwiseProduct(z);
  const Matrix product_gram = local_two->gram_of_product(w, z);
  EXPECT_LT(relative_gap(product_gram, local_one->gram(wz)), 1e-13);
  EXPECT_EQ(product_gram, local_one->gram_of_product(w, z));
  EXPECT_LT(
      relative_gap(local_two->transpose_times_of_product(w, z), local_one->transpose_times(wz)),
      1e-13);
}

INSTANTIATE_TEST_SUITE_P(
    Designs, LocalRowsTest,
    ::testing::Values(
        Case{"single_cr", {}},
        Case{"three_cr_and_tensor",
             {CrTermSpec{0, 10}, CrTermSpec{2, 8}, CrTermSpec{3, 6}, TensorTermSpec{2, 3, 5, 5}}},
        Case{"cr_by_factor_and_linear",
             {CrTermSpec{0, 8, ByOption{1, true}}, LinearTermSpec{3}, CrTermSpec{2, 10}}},
        Case{"cr_by_numeric_and_factor",
             {CrTermSpec{2, 10, ByOption{3, false}}, FactorTermSpec{1}, CrTermSpec{0, 12}}}),
    [](const ::testing::TestParamInfo<Case>& param_info) { return param_info.param.name; });

TEST(LocalRows, DeclinesWhenDenseRowsAreCheaper) {
  const Matrix x = covariates(kRows);
  const auto design = additive_design(x, {LinearTermSpec{0}, LinearTermSpec{2}});
  ASSERT_TRUE(design.has_value()) << error_message(design);
  EXPECT_EQ(LocalRows::build(design->predictor, x), nullptr);
}

// The R factor taken per key combination: RᵀR is the dense X_SᵀX_S, and a column that is the sum
// of two others shows as one direction of rounding size, as a QR of the dense rows shows it.
TEST(LocalRows, RFactorOfColumnsMatchesTheDenseRows) {
  const Matrix x = covariates(kRows);
  const auto design = additive_design(x, {CrTermSpec{0, 10}, TensorTermSpec{2, 3, 5, 5}});
  ASSERT_TRUE(design.has_value()) << error_message(design);
  const auto local = LocalRows::build(design->predictor, x);
  ASSERT_NE(local, nullptr);
  const Eigen::Index p = design->x.cols();
  Matrix t = Matrix::Zero(p, p + 1);
  t.leftCols(p).setIdentity();
  t(1, p) = 1.0;
  t(p - 1, p) = 1.0;  // a column of the cr term plus one of the tensor term
  const auto extended = local->mapped(t);
  const Matrix dense = design->x * t;
  std::vector<Eigen::Index> all(static_cast<std::size_t>(p + 1));
  for (Eigen::Index j = 0; j <= p; ++j) all[static_cast<std::size_t>(j)] = j;
  const std::optional<Matrix> r = extended->r_factor(all);
  ASSERT_TRUE(r.has_value());
  EXPECT_LT(relative_gap(r->transpose() * *r, dense.transpose() * dense), 1e-12);
  EXPECT_TRUE(r->isUpperTriangular());
  Eigen::ColPivHouseholderQR<Matrix> qr(*r);
  qr.setThreshold(1e-10);
  EXPECT_EQ(qr.rank(), p);
  // A subset of columns: the intercept and the tensor term's.
  std::vector<Eigen::Index> tensor = {0};
  for (Eigen::Index j = 10; j < p; ++j) tensor.push_back(j);
  const std::optional<Matrix> rt = local->r_factor(tensor);
  ASSERT_TRUE(rt.has_value());
  const Matrix xt = design->x(Eigen::all, tensor);
  EXPECT_LT(relative_gap(rt->transpose() * *rt, xt.transpose() * xt), 1e-12);
}

// An additive design of cr and te smooths held only in local form is the filled design: the
// same columns after the nested dependence of s(x2) in te(x2, x3) is resolved, the same
// penalties, and local rows that are its model matrix; with a large basis the key combinations
// are too many for their own R factors, and the dependence is judged from dense rows.
TEST(LocalRows, LocalAdditiveDesignIsTheFilledOne) {
  const Matrix x = covariates(kRows);
  for (const std::uint64_t k : {8, 80}) {
    SCOPED_TRACE("k = " + std::to_string(k));
    const std::vector<TermSpec> terms = {CrTermSpec{0, 10}, CrTermSpec{2, k},
                                         TensorTermSpec{2, 3, 5, 5}};
    const auto filled = filled_row_block_design(view_of(x), terms);
    const auto local = local_row_block_design(x, terms);
    ASSERT_TRUE(filled.has_value() && local.has_value());
    // The dependence dropped columns.
    EXPECT_LT(filled->x.cols(), static_cast<Eigen::Index>(1 + 9 + (k - 1) + 24));
    expect_same_design(*local, *filled, x, 1e-12);
  }
}

}  // namespace
}  // namespace zelki::design
