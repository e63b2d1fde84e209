// The outer Newton iteration on criteria whose minimisers are known in closed form: where it
// stops, why, how many steps it counts, and that no stopping rule depends on a constant added
// to the criterion.
#include "outer/newton.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "common/interrupt.hpp"
#include "common/progress.hpp"

namespace zelki::outer {
namespace {

// V(ρ) from a value function with its gradient and Hessian written out.
struct Criterion {
  std::function<double(const Vector&)> value;
  std::function<Vector(const Vector&)> gradient;
  std::function<Matrix(const Vector&)> hessian;
};

Evaluator evaluator_of(const Criterion& c, double constant) {
  return [c, constant](const Vector& rho, bool with_hessian) -> Result<Evaluation> {
    return Evaluation{constant + c.value(rho), c.gradient(rho),
                      with_hessian ? c.hessian(rho) : Matrix()};
  };
}

// ½(ρ − a)ᵀA(ρ − a), A positive definite and badly scaled.
Criterion bowl() {
  const Vector a{{1.5, -2.0}};
  const Matrix m{{4.0, 0.4}, {0.4, 0.05}};
  return {[=](const Vector& r) { return 0.5 * (r - a).dot(m * (r - a)); },
          [=](const Vector& r) { return Vector(m * (r - a)); }, [=](const Vector&) { return m; }};
}

// e^(−ρ₀) + (ρ₁ − 1)²: no minimum along ρ₀ (the asymptote of a term shrunk to its null space).
Criterion asymptote() {
  return {[](const Vector& r) { return std::exp(-r[0]) + (r[1] - 1.0) * (r[1] - 1.0); },
          [](const Vector& r) {
            return Vector{{-std::exp(-r[0]), 2.0 * (r[1] - 1.0)}};
          },
          [](const Vector& r) {
            return Matrix{{std::exp(-r[0]), 0.0}, {0.0, 2.0}};
          }};
}

// ρ⁴ − 2ρ²: a negative curvature at the start, minima at ±1.
Criterion double_well() {
  return {[](const Vector& r) { return std::pow(r[0], 4) - 2.0 * r[0] * r[0]; },
          [](const Vector& r) { return Vector{{4.0 * std::pow(r[0], 3) - 4.0 * r[0]}}; },
          [](const Vector& r) { return Matrix{{12.0 * r[0] * r[0] - 4.0}}; }};
}

// A gradient that does not belong to the value: no step can lower V.
Criterion inconsistent() {
  return {[](const Vector&) { return 3.0; }, [](const Vector&) { return Vector{{0.5}}; },
          [](const Vector&) { return Matrix{{1.0}}; }};
}

// ½h(ρ − a)², h = 10⁴, started 10⁻⁹ from a: the gradient 10⁻⁵ is above gradient_tol, but the
// quadratic model promises ½g²/h = 5·10⁻¹⁵ nats, below decrement_tol.
Criterion steep_near_minimum() {
  constexpr double h = 1e4;
  constexpr double a = 0.25;
  return {[](const Vector& r) { return 0.5 * h * (r[0] - a) * (r[0] - a); },
          [](const Vector& r) { return Vector{{h * (r[0] - a)}}; },
          [](const Vector&) { return Matrix{{h}}; }};
}

// A value that moves a millionth as much as its derivatives say (10⁻⁶ρ⁴ with the gradient and
// Hessian of ρ⁴): Newton steps ρ → ⅔ρ keep lowering V, by less each time, until a step lowers
// it by under stall_tol while the gradient is still above gradient_tol. The stall is judged on
// V itself, so this case runs without a constant: a constant of 10¹² puts V's rounding noise
// above every decrease.
Criterion value_flatter_than_gradient() {
  return {[](const Vector& r) { return 1e-6 * std::pow(r[0], 4); },
          [](const Vector& r) { return Vector{{4.0 * std::pow(r[0], 3)}}; },
          [](const Vector& r) { return Matrix{{12.0 * r[0] * r[0]}}; }};
}

// −ρ: unbounded below, a constant gradient.
Criterion unbounded() {
  return {[](const Vector& r) { return -r[0]; }, [](const Vector&) { return Vector{{-1.0}}; },
          [](const Vector&) { return Matrix{{0.0}}; }};
}

struct NewtonCase {
  const char* name;
  std::function<Criterion()> criterion;
  Vector rho0;
  std::optional<Vector> expected_rho;  // nullopt: the iteration must fail with NotConverged
  double rho_tol;
  bool converged;
  Termination termination;
  std::size_t iterations;      // accepted steps without a constant (unread for a failing case)
  bool with_constants = true;  // also run with the constants below
};

class OuterNewtonTest : public ::testing::TestWithParam<NewtonCase> {};

TEST_P(OuterNewtonTest, StopsWhereAndWhyExpectedWhateverConstantTheCriterionCarries) {
  const auto& c = GetParam();
  std::optional<NewtonResult> reference;
  // ρ-free constants like Σ log y! reach 1e7 and beyond; none may change a stopping decision.
  for (const double constant : {0.0, -3.8e7, 1e12}) {
    if (constant != 0.0 && !c.with_constants) continue;
    const auto result = outer_newton(evaluator_of(c.criterion(), constant), c.rho0);
    if (!c.expected_rho) {
      ASSERT_FALSE(result.has_value()) << c.name;
      EXPECT_TRUE(std::holds_alternative<NotConverged>(result.error())) << c.name;
      continue;
    }
    ASSERT_TRUE(result.has_value()) << c.name << " constant " << constant;
    EXPECT_EQ(result->converged, c.converged) << c.name << " constant " << constant;
    EXPECT_EQ(result->termination, c.termination)
        << c.name << ": " << termination_name(result->termination);
    for (Eigen::Index k = 0; k < c.rho0.size(); ++k) {
      if (std::isnan((*c.expected_rho)[k])) continue;
      EXPECT_NEAR(result->rho[k], (*c.expected_rho)[k], c.rho_tol) << c.name << " ρ" << k;
    }
    if (constant == 0.0) {
      EXPECT_EQ(result->iterations, c.iterations) << c.name;
      reference = *result;
    } else if (constant == -3.8e7 && reference) {
      // Below the rounding noise of |V| ≈ 4e7 steps may end earlier, but never at a different
      // count on the criteria that converge within a few steps of exact arithmetic.
      EXPECT_LE(result->iterations, reference->iterations + 2) << c.name;
    }
  }
}

const double kAny = std::nan("");

INSTANTIATE_TEST_SUITE_P(
    Criteria, OuterNewtonTest,
    ::testing::Values(NewtonCase{"bowl", bowl, Vector{{0.0, 0.0}}, Vector{{1.5, -2.0}}, 1e-5, true,
                                 Termination::kGradientSmall, 1},
                      NewtonCase{"asymptote", asymptote, Vector{{0.0, 4.0}}, Vector{{kAny, 1.0}},
                                 1e-6, true, Termination::kGradientSmall, 10},
                      NewtonCase{"double_well", double_well, Vector{{0.1}}, Vector{{1.0}}, 1e-6,
                                 true, Termination::kGradientSmall, 5},
                      NewtonCase{"steep_near_minimum", steep_near_minimum, Vector{{0.25 + 1e-9}},
                                 Vector{{0.25}}, 1e-8, true, Termination::kDecrementSmall, 0},
                      NewtonCase{"value_flatter_than_gradient", value_flatter_than_gradient,
                                 Vector{{1.0}}, Vector{{0.0}}, 0.04, true,
                                 Termination::kCriterionStalled, 8, false},
                      NewtonCase{"inconsistent", inconsistent, Vector{{0.0}}, Vector{{0.0}}, 0.0,
                                 false, Termination::kLineSearchFailed, 0},
                      NewtonCase{"unbounded", unbounded, Vector{{0.0}}, std::nullopt, 0.0, false,
                                 Termination::kGradientSmall, 0}),
    [](const auto& param_info) { return std::string(param_info.param.name); });

// Accepted steps are counted: a quadratic in one coordinate takes one Newton step.
TEST(OuterNewtonTest, CountsAcceptedSteps) {
  const Criterion c{[](const Vector& r) { return (r[0] - 2.0) * (r[0] - 2.0); },
                    [](const Vector& r) { return Vector{{2.0 * (r[0] - 2.0)}}; },
                    [](const Vector&) { return Matrix{{2.0}}; }};
  const auto result = outer_newton(evaluator_of(c, 0.0), Vector{{0.0}});
  ASSERT_TRUE(result.has_value());
  EXPECT_EQ(result->iterations, 1u);
  EXPECT_NEAR(result->rho[0], 2.0, 1e-12);
}

// The asymptote's ρ₀ is left once its gradient is below the flat tolerance: it stops while the
// remaining gain e^(−ρ₀) is under 1e-4 nats, instead of walking on to infinity.
TEST(OuterNewtonTest, FlatCoordinateStopsWithinTheFlatTolerance) {
  const auto result = outer_newton(evaluator_of(asymptote(), 0.0), Vector{{0.0, 4.0}});
  ASSERT_TRUE(result.has_value());
  EXPECT_LT(std::exp(-result->rho[0]), NewtonOptions{}.flat_gradient_tol);
  EXPECT_LT(result->rho[0], 30.0);
}

TEST(StoppingPredicates, NaNIsNeverSmallAndStallsFollowRoundingOfV) {
  EXPECT_FALSE(gradient_small(Vector{{0.0, std::nan("")}}, 1.0));
  EXPECT_TRUE(gradient_small(Vector{{1e-7, -1e-7}}, 1e-6));
  EXPECT_FALSE(decrement_small(-1e-12, 1e-10));  // a negative decrement is not a small one
  EXPECT_TRUE(criterion_stalled(1e8, 1e8 - 1e-9, 1e-11));  // below the rounding noise of V
  EXPECT_FALSE(criterion_stalled(10.0, 10.0 - 1e-9, 1e-11));
}

}  // namespace
}  // namespace zelki::outer

namespace zelki::outer {
namespace {

// A stop requested by the installed check ends the iteration at its next step with Interrupted;
// without a check, or once the scope is gone, the same criterion runs to its minimum.
TEST(OuterNewtonTest, StopsWhenTheInstalledCheckAsksTo) {
  int calls = 0;
  const Evaluator counting = [&](const Vector& rho, bool with_hessian) -> Result<Evaluation> {
    ++calls;
    const double r = rho[0];
    return Evaluation{std::pow(r, 4) - 2.0 * r * r, Vector{{4.0 * std::pow(r, 3) - 4.0 * r}},
                      with_hessian ? Matrix{{12.0 * r * r - 4.0}} : Matrix()};
  };
  {
    const InterruptScope scope([&] { return calls >= 3; });
    const auto stopped = outer_newton(counting, Vector{{0.1}});
    ASSERT_FALSE(stopped.has_value());
    EXPECT_TRUE(std::holds_alternative<Interrupted>(stopped.error()));
    EXPECT_EQ(display(stopped.error()), "interrupted");
  }
  const auto finished = outer_newton(counting, Vector{{0.1}});
  ASSERT_TRUE(finished.has_value());
  EXPECT_NEAR(finished->rho[0], 1.0, 1e-6);
}

// The installed sink sees every iterate in order, from the start to the last accepted step, with
// the criterion and gradient there; without a sink nothing is reported.
TEST(OuterNewtonTest, ReportsEachStepToTheInstalledSink) {
  std::vector<OuterStep> seen;
  NewtonResult result;
  {
    const ProgressScope scope([&](const OuterStep& step) { seen.push_back(step); });
    auto run = outer_newton(evaluator_of(bowl(), 7.0), Vector{{0.0, 0.0}});
    ASSERT_TRUE(run.has_value());
    result = std::move(run).value();
  }
  ASSERT_EQ(seen.size(), result.iterations + 1);
  for (std::size_t i = 0; i < seen.size(); ++i) EXPECT_EQ(seen[i].iteration, i);
  EXPECT_DOUBLE_EQ(seen.back().criterion, result.value);
  EXPECT_GT(seen.front().gradient_norm, seen.back().gradient_norm);
  seen.clear();
  ASSERT_TRUE(outer_newton(evaluator_of(bowl(), 7.0), Vector{{0.0, 0.0}}).has_value());
  EXPECT_TRUE(seen.empty());
}

}  // namespace
}  // namespace zelki::outer
