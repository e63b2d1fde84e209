// The one-dimensional minimiser on functions whose minimisers are known in closed form: where it
// stops and why, minima on a bound, trials that fail (+∞) and errors that end the search.
#include "outer/scalar_minimum.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <string>
#include <variant>

namespace zelki::outer {
namespace {

struct MinimumCase {
  const char* name;
  std::function<double(double)> f;
  double start;
  double t_min;  // the true minimiser
  ScalarTermination termination;
};

class ScalarMinimumTest : public ::testing::TestWithParam<MinimumCase> {};

TEST_P(ScalarMinimumTest, FindsTheKnownMinimiser) {
  const auto& c = GetParam();
  ScalarMinimumOptions options;
  options.lower = -10.0;
  options.upper = 10.0;
  options.tol = 1e-4;
  const auto got =
      minimise_scalar([&](double t) -> Result<double> { return c.f(t); }, c.start, options);
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(got->termination, c.termination);
  // Converged: the minimiser lies within the ±tol bracket, with a factor 3 of margin for the
  // bracket's last parabolic step; on a bound: exactly there.
  EXPECT_NEAR(got->t, c.t_min, 3.0 * options.tol);
  EXPECT_EQ(got->value, c.f(got->t));
  // Brent's method needs far fewer trials than a golden-section search to 1e-4 (about 35).
  EXPECT_LE(got->evaluations, 30u);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ScalarMinimumTest,
    ::testing::Values(
        MinimumCase{"parabola_uphill_first", [](double u) { return (u + 1.3) * (u + 1.3); }, 0.0,
                    -1.3, ScalarTermination::kConverged},
        MinimumCase{"parabola_far", [](double u) { return 0.1 * (u - 7.2) * (u - 7.2); }, 0.0, 7.2,
                    ScalarTermination::kConverged},
        // e^u − 2t: minimum at ln 2, curvature 2.
        MinimumCase{"exponential", [](double u) { return std::exp(u) - 2.0 * u; }, 0.0,
                    std::log(2.0), ScalarTermination::kConverged},
        // |u − 0.4|^1.5: not twice differentiable at the minimum, so parabolas misjudge it.
        MinimumCase{"cusp", [](double u) { return std::pow(std::abs(u - 0.4), 1.5); }, 3.0, 0.4,
                    ScalarTermination::kConverged},
        // Trials beyond u = 1 fail; the minimum of the rest lies next to that wall.
        MinimumCase{"failed_trials",
                    [](double u) { return u > 1.0 ? HUGE_VAL : (u - 2.0) * (u - 2.0); }, -2.0, 1.0,
                    ScalarTermination::kConverged},
        MinimumCase{"decreasing_to_the_upper_bound", [](double u) { return -u; }, 0.0, 10.0,
                    ScalarTermination::kAtBound},
        MinimumCase{"decreasing_to_the_lower_bound", [](double u) { return std::exp(u); }, 9.5,
                    -10.0, ScalarTermination::kAtBound}),
    [](const auto& param_info) { return std::string(param_info.param.name); });

TEST(ScalarMinimum, StopsAtTheEvaluationLimit) {
  ScalarMinimumOptions options;
  options.tol = 1e-12;
  options.max_evaluations = 6;
  const auto got = minimise_scalar(
      [](double t) -> Result<double> { return std::pow(std::abs(t - 0.3), 1.2); }, 0.0, options);
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(got->termination, ScalarTermination::kEvaluationLimit);
  EXPECT_EQ(got->evaluations, 6u);
}

TEST(ScalarMinimum, AnErrorEndsTheSearch) {
  int calls = 0;
  const auto got = minimise_scalar(
      [&](double t) -> Result<double> {
        if (++calls == 3) return InvalidParameter{"stop"};
        return t * t;
      },
      2.0);
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(std::get<InvalidParameter>(got.error()).message, "stop");
  EXPECT_EQ(calls, 3);
}

}  // namespace
}  // namespace zelki::outer
