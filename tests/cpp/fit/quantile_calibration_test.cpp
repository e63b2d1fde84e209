// The calibration loss of the quantile fit against the covariances written out densely, and its
// zero where the posterior and the sandwich agree.
#include "fit/quantile_calibration.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <random>

namespace zelki::fit {
namespace {

constexpr Eigen::Index kRows = 60;
constexpr Eigen::Index kCols = 4;

Matrix random_matrix(Eigen::Index rows, Eigen::Index cols, unsigned seed) {
  std::mt19937 gen(seed);
  std::normal_distribution<double> z(0.0, 1.0);
  Matrix m(rows, cols);
  for (Eigen::Index i = 0; i < rows; ++i) {
    for (Eigen::Index j = 0; j < cols; ++j) m(i, j) = z(gen);
  }
  return m;
}

TEST(PosteriorSandwichDivergence, MatchesTheDenseCovariances) {
  const Matrix x = random_matrix(kRows, kCols, 3);
  const Matrix b = random_matrix(kCols, kCols, 4);
  // V = (BᵀB + I)⁻¹: a posterior covariance; scores and weights with a row of weight 0.
  const Matrix v = (b.transpose() * b + Matrix::Identity(kCols, kCols)).inverse();
  Vector scores = random_matrix(kRows, 1, 5).col(0);
  Vector weights = random_matrix(kRows, 1, 6).col(0).cwiseAbs();
  weights[7] = 0.0;
  scores[7] = 1e6;  // must play no part
  const Matrix c = random_matrix(kCols, kCols, 7);
  const Matrix penalty = c.transpose() * c;
  // Σ = V (Σ_i w_i g_i² x_i x_iᵀ + S) V, then the mean over rows of ½(s/v − 1 − ln(s/v)).
  Matrix meat = penalty;
  for (Eigen::Index i = 0; i < kRows; ++i) {
    meat += weights[i] * scores[i] * scores[i] * x.row(i).transpose() * x.row(i);
  }
  const Matrix sandwich = v * meat * v;
  double total = 0.0;
  for (Eigen::Index i = 0; i < kRows; ++i) {
    const double ratio =
        x.row(i).dot(sandwich * x.row(i).transpose()) / x.row(i).dot(v * x.row(i).transpose());
    total += weights[i] * 0.5 * (ratio - 1.0 - std::log(ratio));
  }
  const double expected = total / weights.sum();
  // Two orderings of the same O(p²) sums per row: agreement to rounding.
  EXPECT_NEAR(posterior_sandwich_divergence(x, v, scores, weights, penalty), expected,
              1e-12 * expected);
}

TEST(PosteriorSandwichDivergence, VanishesWhenTheMeatIsThePrecision) {
  // H = Σ w_i c_i x_i x_iᵀ + S; scores with g_i² = c_i make M + S = H, so Σ = V H V = V, with a
  // penalty as without one: the prior's share of the precision is on both sides.
  const Matrix x = random_matrix(kRows, kCols, 8);
  const Vector curvature = random_matrix(kRows, 1, 9).col(0).cwiseAbs();
  const Vector weights = Vector::Ones(kRows);
  Matrix data = Matrix::Zero(kCols, kCols);
  for (Eigen::Index i = 0; i < kRows; ++i) {
    data += curvature[i] * x.row(i).transpose() * x.row(i);
  }
  const Matrix c = random_matrix(kCols, kCols, 10);
  const Matrix no_penalty = Matrix::Zero(kCols, kCols);
  for (const Matrix& penalty : {no_penalty, Matrix(20.0 * c.transpose() * c)}) {
    const Matrix v = (data + penalty).inverse();
    const double loss =
        posterior_sandwich_divergence(x, v, curvature.cwiseSqrt(), weights, penalty);
    // KL ≈ ¼(s/v − 1)² with s/v − 1 of the order of the rounding of the inverse.
    EXPECT_LT(loss, 1e-20);
  }
  // Without a penalty, scores scaled by 2 make Σ = 4V: the divergence of a posterior 4 times too
  // narrow.
  const double narrow = posterior_sandwich_divergence(
      x, data.inverse(), 2.0 * curvature.cwiseSqrt(), weights, no_penalty);
  EXPECT_NEAR(narrow, 0.5 * (4.0 - 1.0 - std::log(4.0)), 1e-12);
}

TEST(ElfInformationMatchingSigma, BalancesScoreAndCurvatureSums) {
  // σ = λ Σ w (τ − 1 + p)² / Σ w p(1 − p), p the logistic CDF of r/λ, written out by hand for
  // three rows: r/λ = 0, ln 3, −ln 3 give p = ½, ¾, ¼.
  const double lambda = 0.2;
  const double tau = 0.25;
  const Vector r{{0.0, lambda * std::log(3.0), -lambda * std::log(3.0)}};
  const Vector w{{1.0, 2.0, 0.0}};
  const double scores = 1.0 * 0.25 * 0.25 + 2.0 * 0.0 * 0.0;
  const double curvatures = 1.0 * 0.25 + 2.0 * 0.1875;
  EXPECT_NEAR(elf_information_matching_sigma(tau, lambda, r, w), lambda * scores / curvatures,
              1e-15);
}

}  // namespace
}  // namespace zelki::fit
