// Fits whose rows are read a block at a time from the caller's arrays, against the in-memory fit
// of the same rows: the same design (nested terms freed of their shared columns over all rows),
// the same fit up to the order of summation, and the same messages for bad data.
#include "fit/row_block_fit.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <random>
#include <string>
#include <vector>

#include "design/additive.hpp"
#include "design/row_block_design.hpp"
#include "fit/additive_fit.hpp"

namespace zelki::fit {
namespace {

// Enough rows for two row groups and many blocks per group.
constexpr Eigen::Index kRows = 33000;

// Columns: two smoothed covariates, a linear one, a four-level factor.
Matrix covariates() {
  std::mt19937_64 rng(11);
  std::uniform_real_distribution<double> unit(0.0, 1.0);
  Matrix x(kRows, 4);
  for (Eigen::Index r = 0; r < kRows; ++r) {
    x(r, 0) = unit(rng);
    x(r, 1) = unit(rng);
    x(r, 2) = unit(rng);
    x(r, 3) = static_cast<double>(r % 4);
  }
  return x;
}

// s(x0) nested in te(x0, x1), as in the additive benchmark, with parametric terms.
std::vector<design::TermSpec> terms() {
  return {design::CrTermSpec{0, 10}, design::TensorTermSpec{0, 1, 5, 5}, design::LinearTermSpec{2},
          design::FactorTermSpec{3}};
}

double max_relative(const Matrix& a, const Matrix& b) {
  return (a - b).cwiseAbs().maxCoeff() / b.cwiseAbs().maxCoeff();
}

TEST(RowBlockDesignTest, EqualsTheDesignOfAllRows) {
  const Matrix x = covariates();
  auto reference = design::additive_design(x, terms());
  ASSERT_TRUE(reference.has_value());
  auto blocked = design::row_block_design(view_of(x), terms());
  ASSERT_TRUE(blocked.has_value());
  EXPECT_EQ(blocked->x.rows(), 0);
  // The tensor term gave up the columns s(x0) spans: both designs have the same width.
  ASSERT_EQ(blocked->x.cols(), reference->x.cols());
  EXPECT_LT(reference->x.cols(), 1 + 9 + 24 + 1 + 3);
  auto rows = blocked->predictor.evaluate(x);
  ASSERT_TRUE(rows.has_value());
  EXPECT_LT(max_relative(*rows, reference->x), 1e-10);
  ASSERT_EQ(blocked->penalties.size(), reference->penalties.size());
  for (std::size_t k = 0; k < blocked->penalties.size(); ++k) {
    EXPECT_LT(max_relative(blocked->penalties[k], reference->penalties[k]), 1e-10);
    EXPECT_EQ(blocked->penalty_ranks[k], reference->penalty_ranks[k]);
  }
  EXPECT_EQ(blocked->null_space_dim, reference->null_space_dim);

  // The same design with its model matrix filled by chunks of rows, the dropped columns cut from
  // it in place: the held matrix is what its predictor gives, and the reference's.
  auto filled = design::filled_row_block_design(view_of(x), terms());
  ASSERT_TRUE(filled.has_value());
  ASSERT_EQ(filled->x.rows(), kRows);
  ASSERT_EQ(filled->x.cols(), reference->x.cols());
  auto refilled = filled->predictor.evaluate(x);
  ASSERT_TRUE(refilled.has_value());
  EXPECT_EQ((filled->x - *refilled).cwiseAbs().maxCoeff(), 0.0);
  EXPECT_LT(max_relative(filled->x, reference->x), 1e-10);
  ASSERT_EQ(filled->penalties.size(), reference->penalties.size());
  for (std::size_t k = 0; k < filled->penalties.size(); ++k) {
    EXPECT_LT(max_relative(filled->penalties[k], reference->penalties[k]), 1e-10);
  }
}

// Knots from columns sorted in place: ties, negative values, both zeros and a heavy tail place
// the knots that the in-memory radix sort places.
TEST(RowBlockDesignTest, PlacesTheKnotsOfAwkwardColumns) {
  std::mt19937_64 rng(5);
  std::normal_distribution<double> normal(0.0, 1.0);
  Matrix x(20000, 2);
  for (Eigen::Index r = 0; r < x.rows(); ++r) {
    const double z = normal(rng);
    x(r, 0) = r % 7 == 0 ? (r % 2 == 0 ? -0.0 : 0.0) : std::round(20.0 * z) / 20.0;
    x(r, 1) = std::exp(3.0 * z);
  }
  const std::vector<design::TermSpec> cr_terms = {design::CrTermSpec{0, 10},
                                                  design::CrTermSpec{1, 12}};
  auto reference = design::additive_design(x, cr_terms);
  ASSERT_TRUE(reference.has_value());
  auto blocked = design::row_block_design(view_of(x), cr_terms);
  ASSERT_TRUE(blocked.has_value());
  const auto& want = std::get<design::AdditivePredictor>(reference->predictor.variant);
  const auto& got = std::get<design::AdditivePredictor>(blocked->predictor.variant);
  for (std::size_t t = 0; t < 2; ++t) {
    const auto& a = std::get<design::CrPredictor>(want.term_predictors[t].variant).knots;
    const auto& b = std::get<design::CrPredictor>(got.term_predictors[t].variant).knots;
    ASSERT_EQ(a.size(), b.size());
    for (Eigen::Index j = 0; j < a.size(); ++j) {
      EXPECT_EQ(a[j], b[j]) << "term " << t << " knot " << j;
      EXPECT_EQ(std::signbit(a[j]), std::signbit(b[j])) << "term " << t << " knot " << j;
    }
  }
}

struct RowBlockCase {
  const char* name;
  family::ModelFamily family;
  bool weights_and_offset;
};

class RowBlockFitTest : public ::testing::TestWithParam<RowBlockCase> {};

TEST_P(RowBlockFitTest, ReachesTheInMemoryFit) {
  const Matrix x = covariates();
  std::mt19937_64 rng(3);
  Vector y(kRows), w(kRows), o(kRows);
  const bool gaussian = std::holds_alternative<family::GaussianIdentity>(GetParam().family);
  const bool poisson = std::holds_alternative<family::PoissonLog>(GetParam().family);
  for (Eigen::Index r = 0; r < kRows; ++r) {
    const double eta =
        std::sin(6.0 * x(r, 0)) + x(r, 0) * x(r, 1) + 0.5 * x(r, 2) + 0.2 * x(r, 3) - 0.5;
    w[r] = 0.5 + static_cast<double>(r % 3);
    o[r] = 0.1 * std::cos(static_cast<double>(r));
    if (gaussian) {
      y[r] = eta + std::normal_distribution<double>(0.0, 0.4)(rng);
    } else if (poisson) {
      y[r] = static_cast<double>(std::poisson_distribution<int>(std::exp(eta))(rng));
    } else {
      y[r] = std::bernoulli_distribution(1.0 / (1.0 + std::exp(-2.0 * eta)))(rng) ? 1.0 : 0.0;
    }
  }
  std::optional<Vector> weights, offset;
  std::optional<VectorView> weights_view, offset_view;
  if (GetParam().weights_and_offset) {
    weights = w;
    offset = o;
    weights_view.emplace(w.data(), kRows);
    offset_view.emplace(o.data(), kRows);
  }
  auto reference = fit_additive(GetParam().family, terms(), x, y, weights, offset);
  ASSERT_TRUE(reference.has_value());
  auto blocked = fit_additive_row_blocks(*row_block_family(GetParam().family), terms(), view_of(x),
                                         VectorView(y.data(), kRows), weights_view, offset_view);
  ASSERT_TRUE(blocked.has_value());
  auto rows = reference->predictor.evaluate(x);
  ASSERT_TRUE(rows.has_value());
  const Vector eta_reference = *rows * reference->beta;
  const Vector eta_blocked = *rows * blocked->beta;
  EXPECT_LT(max_relative(eta_blocked, eta_reference), 1e-8);
  // The criterion is flat in ρ at its optimum: the two searches stop within the outer tolerance
  // of each other in ρ, which moves the edf far more than η.
  EXPECT_NEAR(blocked->edf_total, reference->edf_total, 1e-5);
  EXPECT_LT(max_relative(blocked->vcov, reference->vcov), 1e-6);
  EXPECT_EQ(blocked->converged, reference->converged);
}

INSTANTIATE_TEST_SUITE_P(
    Families, RowBlockFitTest,
    ::testing::Values(RowBlockCase{"gaussian", family::GaussianIdentity{}, false},
                      RowBlockCase{"gaussian_weighted_offset", family::GaussianIdentity{}, true},
                      RowBlockCase{"binomial", family::BernoulliLogit{}, false},
                      RowBlockCase{"poisson_weighted_offset", family::PoissonLog{}, true}),
    [](const auto& param_info) { return std::string(param_info.param.name); });

// Bad data fail with the in-memory fit's message, before any design is built.
TEST(RowBlockChecksTest, RefusesBadDataAsTheInMemoryFitDoes) {
  const Matrix good = covariates();
  const Vector ones = Vector::Ones(kRows);
  struct Fault {
    const char* what;
    Matrix x;
    Vector y;
    std::optional<Vector> weights;
  };
  Matrix nan_x = good;
  nan_x(17, 1) = std::nan("");
  Vector negative_y = ones;
  negative_y[5] = -1.0;
  Vector bad_weights = ones;
  bad_weights[9] = -2.0;
  const std::vector<Fault> faults = {
      {"NaN covariate", nan_x, ones, std::nullopt},
      {"y outside the family's range", good, negative_y, std::nullopt},
      {"negative weight", good, ones, bad_weights},
      {"short y", good, ones.head(kRows - 1), std::nullopt},
  };
  for (const Fault& f : faults) {
    SCOPED_TRACE(f.what);
    auto reference = fit_additive(family::PoissonLog{}, terms(), f.x, f.y, f.weights);
    std::optional<VectorView> weights_view;
    if (f.weights) weights_view.emplace(f.weights->data(), f.weights->size());
    auto blocked =
        fit_additive_row_blocks(family::PoissonLog{}, terms(), view_of(f.x),
                                VectorView(f.y.data(), f.y.size()), weights_view, std::nullopt);
    ASSERT_FALSE(reference.has_value());
    ASSERT_FALSE(blocked.has_value());
    EXPECT_EQ(display(blocked.error()), display(reference.error()));
  }
}

}  // namespace
}  // namespace zelki::fit
