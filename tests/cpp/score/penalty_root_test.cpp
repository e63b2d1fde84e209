// βᵀSβ through a root of S: the same value as the direct form, and never negative or swamped by
// rounding when β is large in the null space of S (a heavily penalised fit).
#include "score/penalty_root.hpp"

#include <gtest/gtest.h>

#include <random>

namespace zelki::score {
namespace {

// A second-difference penalty DᵀD on columns [2, 2 + w) of a p-column model: rank w − 2, with the
// constants and lines on those columns as its null space.
Matrix difference_penalty(Eigen::Index p, Eigen::Index w) {
  Matrix d = Matrix::Zero(w - 2, w);
  for (Eigen::Index i = 0; i < w - 2; ++i) {
    d(i, i) = 1.0;
    d(i, i + 1) = -2.0;
    d(i, i + 2) = 1.0;
  }
  Matrix s = Matrix::Zero(p, p);
  s.block(2, 2, w, w) = 1e3 * d.transpose() * d;
  return s;
}

TEST(PenaltyRoot, QuadraticFormMatchesAndStaysAccurateOnTheNullSpace) {
  constexpr Eigen::Index kP = 12;
  constexpr Eigen::Index kW = 8;
  const Matrix s = difference_penalty(kP, kW);
  const PenaltyRoot root = penalty_root(s, kW - 2);
  EXPECT_EQ(root.first, 2);
  EXPECT_EQ(root.root.rows(), kW);
  EXPECT_EQ(root.root.cols(), kW - 2);

  std::mt19937 gen(3);
  std::normal_distribution<double> normal(0.0, 1.0);
  Vector beta(kP);
  for (Eigen::Index i = 0; i < kP; ++i) beta[i] = normal(gen);
  const double direct = beta.dot(s * beta);
  EXPECT_NEAR(penalty_quadratic(root, beta), direct, 1e-10 * direct);

  // A line of slope 1e4 on the penalised columns plus a 1e-7 wiggle: βᵀSβ is the wiggle's alone,
  // about 1e3 · 1e-14, which λ = e²⁵ would turn into O(1) in the criterion.
  Vector line = Vector::Zero(kP);
  Vector wiggle = Vector::Zero(kP);
  for (Eigen::Index i = 0; i < kW; ++i) {
    line[2 + i] = 1e4 * static_cast<double>(i) + 3e5;
    wiggle[2 + i] = 1e-7 * ((i % 2 == 0) ? 1.0 : -1.0);
  }
  const double exact = wiggle.dot(s * wiggle);
  const double rooted = penalty_quadratic(root, line + wiggle);
  EXPECT_GE(rooted, 0.0);
  EXPECT_NEAR(rooted, exact, 1e-3 * exact);
}

TEST(PenaltyRoot, ZeroPenaltyHasAnEmptyRoot) {
  const PenaltyRoot root = penalty_root(Matrix::Zero(4, 4), 0);
  EXPECT_EQ(penalty_quadratic(root, Vector::Ones(4)), 0.0);
}

}  // namespace
}  // namespace zelki::score
