// The start of a PIRLS fit's smoothing-parameter search from the Gaussian model of its first
// step. For Gaussian data that working model is the model itself (z = y, W = 1), so its minimum
// from the sums alone must be the Gaussian fit's ρ̂, except where a term is shrunk to nothing:
// that coordinate lies on a plateau and starts at the middle of the bounds.
#include "fit/working_model_start.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <random>

#include "design/additive.hpp"
#include "family/family.hpp"
#include "fit/additive_fit.hpp"
#include "fit/criterion_penalties.hpp"
#include "inner/weighted_gram.hpp"
#include "outer/start.hpp"

namespace zelki::fit {
namespace {

TEST(WorkingModelStart, GaussianWorkingModelGivesTheGaussianFit) {
  constexpr Eigen::Index kRows = 800;
  std::mt19937 gen(17);
  std::uniform_real_distribution<double> unif(0.0, 1.0);
  std::normal_distribution<double> noise(0.0, 0.5);
  Matrix x(kRows, 4);
  Vector y(kRows);
  for (Eigen::Index i = 0; i < kRows; ++i) {
    for (Eigen::Index j = 0; j < 4; ++j) x(i, j) = unif(gen);
    // A mean far from zero: the sums are centred from the intercept's row. Column 3 has no
    // effect.
    y[i] = 40.0 + std::sin(2.0 * M_PI * x(i, 0)) +
           std::sin(3.0 * x(i, 1)) * std::cos(4.0 * x(i, 2)) + noise(gen);
  }
  const std::vector<design::TermSpec> terms = {
      design::CrTermSpec{0, 8}, design::TensorTermSpec{1, 2, 5, 5}, design::CrTermSpec{3, 6}};
  auto design = design::additive_design(x, terms);
  ASSERT_TRUE(design.has_value());
  auto fitted = fit_additive(family::gaussian_identity(), terms, x, y, std::nullopt);
  ASSERT_TRUE(fitted.has_value());

  WorkingSums sums;
  sums.xtwx = inner::weighted_gram(design->x, Vector::Ones(kRows));
  sums.xtwz = design->x.transpose() * y;
  sums.working_square = y.squaredNorm();
  sums.n = kRows;
  score::ScoreSpec criterion = criterion_penalties(*design);
  criterion.scale = score::ScaleRule::kProfiled;
  const outer::RhoBounds bounds = outer::bounds_around(
      outer::balanced_start_from_squares(sums.xtwx.diagonal(), design->penalties));
  outer::NewtonOptions options;
  options.lower = bounds.lower;
  options.upper = bounds.upper;
  auto start = working_model_start(sums, criterion, options);
  ASSERT_TRUE(start.has_value());
  ASSERT_EQ(start->size(), 4);
  ASSERT_EQ(fitted->rho.size(), 4);
  for (Eigen::Index k = 0; k < 3; ++k) {
    EXPECT_NEAR((*start)[k], fitted->rho[k], 1e-3) << "rho " << k;
  }
  // The term of column 3, shrunk into its null space by the fit.
  EXPECT_GT(fitted->rho[3], bounds.lower[3] + 25.0);
  EXPECT_NEAR((*start)[3], 0.5 * (bounds.lower[3] + bounds.upper[3]), 1e-12);
}

TEST(WorkingModelStart, SumsThatAreNotFiniteStartAtZero) {
  Matrix x(50, 1);
  for (Eigen::Index i = 0; i < 50; ++i) x(i, 0) = static_cast<double>(i) / 49.0;
  auto design = design::additive_design(x, {design::CrTermSpec{0, 6}});
  ASSERT_TRUE(design.has_value());
  WorkingSums sums;
  sums.xtwx = inner::weighted_gram(design->x, Vector::Ones(50));
  sums.xtwz = Vector::Constant(design->x.cols(), std::nan(""));
  sums.n = 50;
  auto start = working_model_start(sums, criterion_penalties(*design), outer::NewtonOptions{});
  ASSERT_TRUE(start.has_value());
  EXPECT_TRUE(start->isZero());
}

}  // namespace
}  // namespace zelki::fit
