// The smoothing-parameter correction of the covariance: the implicit derivative dβ̂/dρ against
// refits at nearby ρ, V_ρ against a dense pseudo-inverse, and V″ against finite differences of
// the Cholesky factor.
#include "outer/corrected_covariance.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "inner/closed_form.hpp"
#include "inner/inner_test_data.hpp"
#include "inner/pirls.hpp"
#include "linalg/cholesky_inverse.hpp"
#include "support/numeric_checks.hpp"

namespace zelki::outer {
namespace {

constexpr Eigen::Index kRows = 300;
constexpr Eigen::Index kCols = 7;

Vector poisson_response(const Matrix& x) {
  std::mt19937 gen(11);
  Vector y(x.rows());
  for (Eigen::Index i = 0; i < x.rows(); ++i) {
    const double eta = 0.5 + 0.6 * x(i, 1) - 0.4 * x(i, 4);
    y[i] = std::poisson_distribution<int>(std::exp(eta))(gen);
  }
  return y;
}

// dβ̂/dρ_k from the observed information of the Poisson fit (whose weights move with η̂) agrees
// with central differences of refits at ρ ± h e_k. The refits converge to 1e-12 in deviance, so
// the difference quotient carries O(h²) truncation and ~1e-6/h noise: 1e-5 relative is loose
// for both.
TEST(CoefficientJacobian, MatchesRefitsAtNearbyRho) {
  const Matrix x = inner::testdata::model_matrix(kRows, kCols, 3);
  const Vector y = poisson_response(x);
  const std::vector<Matrix> penalties = inner::testdata::two_penalties(kCols);
  inner::PirlsProblem problem;
  problem.penalties = penalties;
  problem.x = &x;
  problem.y = &y;
  problem.tol = 1e-13;
  problem.max_iter = 200;
  const family::PoissonLog poisson;
  const Vector rho{{0.3, -1.0}};
  auto fit = inner::pirls(poisson, problem, rho);
  ASSERT_TRUE(fit.has_value());
  ASSERT_TRUE(fit->correction.has_value());
  const Matrix h_inv = linalg::inverse_from_cholesky(fit->chol_h);
  const Matrix jacobian = coefficient_jacobian(*fit, penalties, rho, h_inv);
  constexpr double kStep = 1e-4;
  for (Eigen::Index k = 0; k < rho.size(); ++k) {
    Vector up = rho;
    Vector down = rho;
    up[k] += kStep;
    down[k] -= kStep;
    auto fit_up = inner::pirls(poisson, problem, up);
    auto fit_down = inner::pirls(poisson, problem, down);
    ASSERT_TRUE(fit_up.has_value() && fit_down.has_value());
    const Vector numeric = (fit_up->beta - fit_down->beta) / (2.0 * kStep);
    EXPECT_LT(testing::relative_error(jacobian.col(k), numeric), 1e-5) << "penalty " << k;
  }
}

// Held coordinates drop out; the others (shape coordinates included) are inverted jointly, so
// the ρ block is that of the inverse, not the inverse of the ρ block.
TEST(RhoCovariance, DropsHeldCoordinatesAndIntegratesShape) {
  const Matrix hessian = testing::spd_with_eigenvalues(Vector{{0.5, 1.0, 3.0, 8.0}}, 5);
  const Matrix free = hessian.inverse();
  const Matrix all = rho_covariance(hessian, {false, false, false, false}, 3);
  EXPECT_LT(testing::relative_error(all, free.topLeftCorner(3, 3)), 1e-12);

  // Coordinate 1 held: the inverse over {0, 2, 3}, with zeros in row and column 1.
  const std::vector<Eigen::Index> kept{0, 2, 3};
  Matrix sub(3, 3);
  for (Eigen::Index a = 0; a < 3; ++a)
    for (Eigen::Index b = 0; b < 3; ++b) sub(a, b) = hessian(kept[a], kept[b]);
  const Matrix sub_inverse = sub.inverse();
  const Matrix held = rho_covariance(hessian, {false, true, false, false}, 3);
  EXPECT_EQ(held.row(1).norm(), 0.0);
  EXPECT_EQ(held.col(1).norm(), 0.0);
  EXPECT_NEAR(held(0, 0), sub_inverse(0, 0), 1e-12 * std::abs(sub_inverse(0, 0)));
  EXPECT_NEAR(held(2, 0), sub_inverse(1, 0), 1e-12 * std::abs(sub_inverse(0, 0)));
  EXPECT_NEAR(held(2, 2), sub_inverse(1, 1), 1e-12 * std::abs(sub_inverse(1, 1)));

  // An indefinite Hessian: the negative direction gets no variance (pseudo-inverse).
  const Matrix indefinite{{2.0, 0.0}, {0.0, -1.0}};
  const Matrix pseudo = rho_covariance(indefinite, {}, 2);
  EXPECT_NEAR(pseudo(0, 0), 0.5, 1e-15);
  EXPECT_EQ(pseudo(1, 1), 0.0);
}

// Gaussian V(ρ) = s (XᵀX + e^ρ S)⁻¹ with one penalty: V″ = V_ρ (dL/dρ)(dL/dρ)ᵀ, L the lower
// Cholesky factor of V, checked against central differences of the factor itself; the
// corrected covariance exceeds V in the Loewner order and is symmetric.
TEST(CorrectedCovariance, SecondOrderTermMatchesCholeskyDifferences) {
  const Matrix x = inner::testdata::model_matrix(kRows, kCols, 9);
  const Matrix s = inner::testdata::two_penalties(kCols)[1];
  const double scale = 2.5;
  const auto covariance = [&](double rho) {
    return Matrix(scale * (x.transpose() * x + std::exp(rho) * s).inverse());
  };
  const double rho = 0.7;
  const Matrix v = covariance(rho);
  const Matrix h_inv = v / scale;
  const Matrix dv = -(v * (std::exp(rho) * s) * h_inv);
  const Matrix v_rho{{0.8}};
  const Matrix jacobian = Matrix::Zero(kCols, 1);
  const Matrix corrected = corrected_covariance(v, jacobian, std::vector<Matrix>{dv}, v_rho);

  constexpr double kStep = 1e-5;
  const Matrix dl = (Matrix(covariance(rho + kStep).llt().matrixL()) -
                     Matrix(covariance(rho - kStep).llt().matrixL())) /
                    (2.0 * kStep);
  const Matrix second_order = 0.8 * dl * dl.transpose();
  // Measured against V″ itself: step 1e-5 leaves ~1e-10 truncation and ~1e-10 rounding.
  EXPECT_LT((corrected - v - second_order).cwiseAbs().maxCoeff(),
            1e-6 * second_order.cwiseAbs().maxCoeff());

  // With a first-order term as well: Vc − V is positive semi-definite, Vc symmetric.
  const Matrix j = Matrix::Random(kCols, 1);
  const Matrix full = corrected_covariance(v, j, std::vector<Matrix>{dv}, v_rho);
  EXPECT_EQ((full - full.transpose()).norm(), 0.0);
  const Eigen::SelfAdjointEigenSolver<Matrix> excess(full - v);
  EXPECT_GT(excess.eigenvalues().minCoeff(), -1e-12 * excess.eigenvalues().maxCoeff());
}

}  // namespace
}  // namespace zelki::outer
