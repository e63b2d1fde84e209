// Wald intervals from a stored covariance: standard errors that are NaN, or negative beyond
// rounding, show as NaN bounds instead of collapsing onto the mean; levels near 1 keep a finite z.
#include "fit/inference.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <string>

namespace zelki::fit {
namespace {

// Intercept plus indicators of the levels 0 and 1: row [1, 1, 0] at x = 0, [1, 0, 1] at x = 1.
FittedGam indicator_model(const Matrix& vcov) {
  FittedGam model;
  model.predictor.variant = design::RePredictor{{0.0, 1.0}};
  model.beta = Vector::Constant(3, 0.5);
  model.vcov = vcov;
  return model;
}

struct SeCase {
  const char* name;
  Matrix vcov;
  double se_at_0;  // NaN when the interval must be NaN
  double se_at_1;
};

class StandardErrorTest : public ::testing::TestWithParam<SeCase> {};

TEST_P(StandardErrorTest, IntervalHalfWidthIsZTimesTheStandardError) {
  const auto& c = GetParam();
  const Matrix x{{0.0}, {1.0}};
  const auto interval = predict_ci(indicator_model(c.vcov), x, 0.95, PredictionScale::kLink);
  ASSERT_TRUE(interval.has_value());
  const double z = 1.959963984540054;  // Φ⁻¹(0.975)
  const double expected[] = {c.se_at_0, c.se_at_1};
  for (Eigen::Index i = 0; i < 2; ++i) {
    EXPECT_EQ(interval->mean[i], 1.0);
    if (std::isnan(expected[i])) {
      EXPECT_TRUE(std::isnan(interval->lo[i]) && std::isnan(interval->hi[i])) << i;
    } else {
      // The quantile approximation is good to 1.2e-9 relative.
      EXPECT_NEAR(interval->hi[i] - 1.0, z * expected[i], 2e-9 * z * expected[i] + 1e-300) << i;
      EXPECT_NEAR(1.0 - interval->lo[i], z * expected[i], 2e-9 * z * expected[i] + 1e-300) << i;
    }
  }
}

Matrix diagonal(double a, double b, double c) { return Vector{{a, b, c}}.asDiagonal(); }

// x₀ᵀVx₀ = 1 − 2 + (1 − 2⁻⁵²) = −2⁻⁵²: negative, but by far less than the rounding of its terms
// allows, so it is a variance of 0 (V is semi-definite up to an eigenvalue of order eps).
Matrix nearly_singular() {
  return Matrix{{1.0, -1.0, 0.0}, {-1.0, 1.0 - std::ldexp(1.0, -52), 0.0}, {0.0, 0.0, 8.0}};
}

INSTANTIATE_TEST_SUITE_P(
    Cases, StandardErrorTest,
    ::testing::Values(SeCase{"Positive", diagonal(1.0, 3.0, 8.0), 2.0, 3.0},
                      // x₁ᵀVx₁ = 1 − 1 is exactly 0; x₀ᵀVx₀ = 1 − 4 is a negative variance.
                      SeCase{"NegativeVariance", diagonal(1.0, -4.0, -1.0), std::nan(""), 0.0},
                      // NaN·0 is NaN: a NaN anywhere in V reaches every quadratic form.
                      SeCase{"NaNCovariance", diagonal(1.0, std::nan(""), 1.0), std::nan(""),
                             std::nan("")},
                      SeCase{"RoundingOnly", nearly_singular(), 0.0, 3.0}),
    [](const auto& case_info) { return std::string(case_info.param.name); });

// For level = 1 − 1e-16 (the double just below 1), (1 + level)/2 rounds to 1, but the lower tail
// gives the finite z = −Φ⁻¹(5.55e-17) ≈ 8.29. Levels at 0, 1 or NaN stay refused.
TEST(TwoSidedLevelTest, LevelsBelowOneHaveFiniteZ) {
  const Matrix x{{0.0}};
  const FittedGam model = indicator_model(diagonal(1.0, 3.0, 8.0));
  const auto interval = predict_ci(model, x, 1.0 - 1e-16, PredictionScale::kLink);
  ASSERT_TRUE(interval.has_value());
  const double half = interval->hi[0] - 1.0;
  EXPECT_GT(half / 2.0, 8.2);
  EXPECT_LT(half / 2.0, 8.4);
  for (const double level : {0.0, 1.0, std::nan("")}) {
    EXPECT_FALSE(predict_ci(model, x, level, PredictionScale::kLink).has_value()) << level;
  }
}

}  // namespace
}  // namespace zelki::fit
