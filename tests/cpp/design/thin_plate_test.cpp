// Thin-plate regression spline terms: the truncated eigenbasis (full decomposition for few knots,
// subspace iteration for many) against a dense rebuild, and the polynomials it must contain.
#include "design/thin_plate.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <numeric>
#include <random>
#include <string>
#include <vector>

namespace zelki::design {
namespace {

Matrix uniform_rows(Eigen::Index n, Eigen::Index d, unsigned seed) {
  std::mt19937 gen(seed);
  std::uniform_real_distribution<double> uniform(0.0, 1.0);
  Matrix x(n, d);
  for (double& v : x.reshaped()) v = uniform(gen);
  return x;
}

// The orthogonal projector onto the column space of a (full column rank).
Matrix projector(const Matrix& a) {
  const Eigen::HouseholderQR<Matrix> qr(a);
  const Matrix q = qr.householderQ() * Matrix::Identity(a.rows(), a.cols());
  return q * q.transpose();
}

// The same basis written out densely: E of the data rows (all of them knots), its k eigenvectors
// of largest |λ| from Eigen's own solver, the polynomial constraint absorbed by a null-space basis,
// and the columns [E·U·Z | 1 | x]. Only its column space is compared: the parameterisation may
// differ by rotations inside it.
Matrix dense_basis(const Matrix& x, Eigen::Index k) {
  const Eigen::Index n = x.rows();
  const Eigen::Index d = x.cols();
  Matrix e(n, n);
  for (Eigen::Index i = 0; i < n; ++i) {
    for (Eigen::Index j = 0; j < n; ++j) {
      const double r = (x.row(i) - x.row(j)).norm();
      e(i, j) = d == 1 ? r * r * r : (d == 2 ? (r > 0 ? r * r * std::log(r) : 0.0) : -r);
    }
  }
  const Eigen::SelfAdjointEigenSolver<Matrix> eig(e);
  std::vector<Eigen::Index> order(static_cast<std::size_t>(n));
  std::iota(order.begin(), order.end(), Eigen::Index{0});
  std::sort(order.begin(), order.end(), [&](Eigen::Index a, Eigen::Index b) {
    return std::abs(eig.eigenvalues()[a]) > std::abs(eig.eigenvalues()[b]);
  });
  Matrix u(n, k);
  for (Eigen::Index j = 0; j < k; ++j) u.col(j) = eig.eigenvectors().col(order[j]);
  Matrix t(n, d + 1);
  t.col(0).setOnes();
  t.rightCols(d) = x;
  const Eigen::FullPivLU<Matrix> lu(t.transpose() * u);
  const Matrix z = lu.kernel();
  Matrix out(n, k);
  out << e * u * z, t;
  return out;
}

struct TpCase {
  const char* name;
  Eigen::Index n;
  Eigen::Index d;
  std::uint64_t k;
};

class ThinPlateTest : public ::testing::TestWithParam<TpCase> {};

TEST_P(ThinPlateTest, BasisSpansTheDenseTruncatedEigenbasis) {
  const TpCase& c = GetParam();
  const Matrix x = uniform_rows(c.n, c.d, 5);
  std::vector<std::uint64_t> columns(static_cast<std::size_t>(c.d));
  std::iota(columns.begin(), columns.end(), std::uint64_t{0});
  auto raw = thin_plate_raw(x, columns, c.k);
  ASSERT_TRUE(raw.has_value());
  ASSERT_EQ(raw->basis.cols(), static_cast<Eigen::Index>(c.k));
  // Same column space: the projectors agree to the accuracy of the eigenvectors (the subspace
  // iteration stops at Ritz residuals of 1e-12 relative to |λ_max|, the gaps are ≥ 1e-3 of it).
  const Matrix diff =
      projector(raw->basis) - projector(dense_basis(x, static_cast<Eigen::Index>(c.k)));
  EXPECT_LT(diff.cwiseAbs().maxCoeff(), 1e-7);
  // The penalty is positive semi-definite with the d + 1 polynomials as its null space.
  const Eigen::SelfAdjointEigenSolver<Matrix> s(raw->penalties.front());
  const double largest = s.eigenvalues().maxCoeff();
  EXPECT_GT(s.eigenvalues().minCoeff(), -1e-10 * largest);
  const auto nonzero = (s.eigenvalues().array() > 1e-10 * largest).count();
  EXPECT_EQ(nonzero, static_cast<Eigen::Index>(c.k) - c.d - 1);
}

INSTANTIATE_TEST_SUITE_P(Sizes, ThinPlateTest,
                         ::testing::Values(TpCase{"OneColumnFullEigen", 200, 1, 8},
                                           TpCase{"TwoColumnsFullEigen", 300, 2, 15},
                                           TpCase{"TwoColumnsSubspace", 600, 2, 15},
                                           TpCase{"ThreeColumnsSubspace", 500, 3, 20}),
                         [](const auto& case_info) { return std::string(case_info.param.name); });

}  // namespace
}  // namespace zelki::design
