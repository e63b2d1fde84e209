// Unit deviances, guards and links of the exponential families, checked against hand-derived
// values and against properties every deviance must have.
#include "family/family.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>
#include <string>
#include <vector>

namespace zelki::family {
namespace {

// Hand-derived values involve one or two libm calls each.
constexpr double kRoundingTol = 1e-14;

// One row of the unit-deviance table. The name becomes the test's suffix through the name
// generator at the instantiation, and expected is the value worked out by hand for that (y, mu)
// pair.
struct DevianceCase {
  const char* name;
  // A std::function lets the plain wrappers bernoulli and poisson and the inline lambdas below
  // fill the same field.
  std::function<double(double, double)> deviance;
  double y;
  double mu;
  double expected;
};

class UnitDevianceTest : public ::testing::TestWithParam<DevianceCase> {};

TEST_P(UnitDevianceTest, MatchesHandDerivedValue) {
  const auto& c = GetParam();
  const double d = c.deviance(c.y, c.mu);
  // Asserting finiteness first stops the case there, so a clamp that lets an infinity or NaN
  // through is reported as such rather than as a distance from the expected value.
  ASSERT_TRUE(std::isfinite(d));
  // The tolerance is absolute below 1 and relative above it. For example, BernoulliClampedAtZero
  // expects 2 ln(1e15) ≈ 69.08, so the allowed error is about 6.9e-13.
  EXPECT_NEAR(d, c.expected, kRoundingTol * std::max(1.0, std::abs(c.expected)));
}

// Each call builds a fresh family, so no state is shared between cases.
double bernoulli(double y, double mu) { return bernoulli_logit().unit_deviance(y, mu); }
double poisson(double y, double mu) { return poisson_log().unit_deviance(y, mu); }

// The value the expected results assume a probability of one is clamped to; BernoulliClampedAtOne
// and the link-guard check in StartingValues both use it.
const double kOneMinus = 0.999999999999999;

// Each entry runs as its own test, named by the lambda at the end. Worked values: PoissonZero is
// 2μ = 5; PoissonZeroFlooredMean expects 2e-300 for μ = −1; TdistResidual has residual 4 − 1 = 3,
// so 9 over 10, times 6.
INSTANTIATE_TEST_SUITE_P(
    Families, UnitDevianceTest,
    ::testing::Values(
        DevianceCase{"BernoulliZero", bernoulli, 0.0, 0.3, 2.0 * std::log(1.0 / 0.7)},
        DevianceCase{"BernoulliOne", bernoulli, 1.0, 0.3, 2.0 * std::log(1.0 / 0.3)},
        // μ = 1 and μ = 0 are clamped, so y = 0 at μ = 1 costs 2 ln(1/(1 − m_b)), not ∞.
        DevianceCase{"BernoulliClampedAtOne", bernoulli, 0.0, 1.0,
                     2.0 * std::log(1.0 / (1.0 - kOneMinus))},
        DevianceCase{"BernoulliClampedAtZero", bernoulli, 1.0, 0.0, 2.0 * std::log(1.0 / 1e-15)},
        DevianceCase{"BernoulliInterior", bernoulli, 0.3, 0.6,
                     2.0 * (0.3 * std::log(0.3 / 0.6) + 0.7 * std::log(0.7 / 0.4))},
        DevianceCase{"PoissonZero", poisson, 0.0, 2.5, 5.0},
        DevianceCase{"PoissonZeroFlooredMean", poisson, 0.0, -1.0, 2e-300},
        DevianceCase{"PoissonPositive", poisson, 3.0, 2.0, 2.0 * (3.0 * std::log(1.5) - 1.0)},
        DevianceCase{"GammaFlooredResponse",
                     [](double y, double mu) { return gamma_log().unit_deviance(y, mu); }, 0.0, 1.0,
                     2.0 * (std::log(1.0 / 1e-300) + (1e-300 - 1.0))},
        DevianceCase{"GammaPositive",
                     [](double y, double mu) { return gamma_log().unit_deviance(y, mu); }, 2.0, 1.0,
                     2.0 * (std::log(0.5) + 1.0)},
        // No factor 2: (2 − 1)²/(2·1²).
        DevianceCase{
            "InverseGaussian",
            [](double y, double mu) { return inverse_gaussian_log().unit_deviance(y, mu); }, 2.0,
            1.0, 0.5},
        DevianceCase{"NegbinZero",
                     [](double y, double mu) { return negbin_log(2.0).unit_deviance(y, mu); }, 0.0,
                     3.0, 4.0 * std::log(2.5)},
        DevianceCase{"NegbinPositive",
                     [](double y, double mu) { return negbin_log(2.0).unit_deviance(y, mu); }, 4.0,
                     3.0, 2.0 * (4.0 * std::log(4.0 / 3.0) - 6.0 * std::log(6.0 / 5.0))},
        // 2·4^0.5/0.5 = 8.
        DevianceCase{"TweedieZero",
                     [](double y, double mu) { return tweedie_log(1.5, 1.0).unit_deviance(y, mu); },
                     0.0, 4.0, 8.0},
        DevianceCase{"TweediePositive",
                     [](double y, double mu) { return tweedie_log(1.5, 1.0).unit_deviance(y, mu); },
                     1.0, 4.0, 2.0 * (1.0 / (-0.5 * 0.5) - 0.5 / -0.5 + 2.0 / 0.5)},
        DevianceCase{
            "TdistAtMean",
            [](double y, double mu) { return tdist_identity(5.0, 2.0).unit_deviance(y, mu); }, 1.5,
            1.5, 0.0},
        DevianceCase{
            "TdistResidual",
            [](double y, double mu) { return tdist_identity(5.0, 2.0).unit_deviance(y, mu); }, 4.0,
            1.0, 6.0 * std::log(1.0 + 9.0 / 10.0)}),
    [](const ::testing::TestParamInfo<DevianceCase>& c) { return std::string(c.param.name); });

// Every deviance is zero at y = μ and positive elsewhere, with its minimum in μ at y: a check of
// each formula as a whole, including the Tweedie and negative-binomial constants.
template <class F>
void expect_minimised_at_response(const F& family, double y) {
  // The absolute 1e-13 leaves room for rounding in the log terms at responses as large as 17.
  EXPECT_NEAR(family.unit_deviance(y, y), 0.0, 1e-13) << y;
  // Moving μ 10% below and above y must both cost something; a wrong sign or a stray constant
  // would show here.
  EXPECT_GT(family.unit_deviance(y, 0.9 * y), 0.0);
  EXPECT_GT(family.unit_deviance(y, 1.1 * y), 0.0);
}

TEST(UnitDeviance, VanishesAtTheResponseForEveryFamily) {
  // Bernoulli and quasibinomial only get responses inside (0, 1); the other families also get
  // values above one.
  for (double y : {0.2, 0.7}) {
    expect_minimised_at_response(bernoulli_logit(), y);
    expect_minimised_at_response(quasibinomial_logit(), y);
  }
  for (double y : {0.3, 2.0, 17.0}) {
    expect_minimised_at_response(gaussian_identity(), y);
    expect_minimised_at_response(poisson_log(), y);
    expect_minimised_at_response(quasipoisson_log(), y);
    expect_minimised_at_response(gamma_log(), y);
    expect_minimised_at_response(inverse_gaussian_log(), y);
    expect_minimised_at_response(negbin_log(3.0), y);
    expect_minimised_at_response(tweedie_log(1.3, 1.0), y);
    expect_minimised_at_response(tdist_identity(4.0, 0.5), y);
  }
}

// A zero weight must remove its row, and a null weight pointer means unit weights.
// EXPECT_DOUBLE_EQ allows only a few ulps, so the sum must follow row order.
TEST(Deviance, SumsWeightedUnitDeviancesInRowOrder) {
  const Vector y{{0.0, 1.0, 3.0}};
  const Vector mu{{0.5, 2.0, 2.5}};
  const Vector w{{2.0, 0.0, 0.5}};
  const auto f = poisson_log();
  // Row 1 has weight 0, so only rows 0 and 2 contribute, scaled by 2 and 0.5.
  EXPECT_DOUBLE_EQ(f.deviance(y, mu, &w),
                   2.0 * f.unit_deviance(0.0, 0.5) + 0.5 * f.unit_deviance(3.0, 2.5));
  EXPECT_DOUBLE_EQ(
      f.deviance(y, mu, nullptr),
      f.unit_deviance(0.0, 0.5) + f.unit_deviance(1.0, 2.0) + f.unit_deviance(3.0, 2.5));
}

TEST(Link, LogisticSaturatesWithoutNaN) {
  // At η = ±800, e^η overflows, yet the results must be exactly 1 and 0 with no NaN from an
  // infinite ratio.
  EXPECT_EQ(inverse_link(LinkKind::Logit, 800.0), 1.0);
  EXPECT_EQ(inverse_link(LinkKind::Logit, -800.0), 0.0);
  EXPECT_EQ(bernoulli_logit().inverse_link(-800.0), 0.0);
  // logistic(ln 3) = 3/(1 + 3) = 0.75.
  EXPECT_NEAR(inverse_link(LinkKind::Logit, std::log(3.0)), 0.75, kRoundingTol);
}

TEST(Link, NamesAreTheStoredOnes) {
  EXPECT_STREQ(link_name(LinkKind::Identity), "Identity");
  EXPECT_STREQ(link_name(LinkKind::Log), "Log");
  EXPECT_STREQ(link_name(LinkKind::Logit), "Logit");
}

TEST(StartingValues, AreGuardedOnTheLinkScale) {
  const Vector y{{0.0, 1.0, 4.0}};
  // Poisson: μ₀ = max(y, 0.1), so y = 0 starts at η₀ = ln 0.1.
  const Vector mu_p = poisson_log().initial_mu(y);
  // The response y = 0 is raised to 0.1, so the log predictor starts finite.
  EXPECT_EQ(mu_p[0], 0.1);
  EXPECT_EQ(poisson_log().link_guarded(mu_p[0]), std::log(0.1));
  // Bernoulli: μ₀ = (y + 0.5)/2 = 0.25 and 0.75, η₀ = ∓ln 3.
  const Vector mu_b = bernoulli_logit().initial_mu(y.head(2));
  EXPECT_NEAR(bernoulli_logit().link_guarded(mu_b[0]), -std::log(3.0), kRoundingTol);
  EXPECT_NEAR(bernoulli_logit().link_guarded(mu_b[1]), std::log(3.0), kRoundingTol);
  // Guards: a zero mean and a probability of one give finite predictors.
  EXPECT_EQ(gamma_log().link_guarded(0.0), std::log(1e-300));
  EXPECT_NEAR(bernoulli_logit().link_guarded(1.0), std::log(kOneMinus / (1.0 - kOneMinus)),
              kRoundingTol);
  // Scaled t: (y_i + ȳ)/2 with ȳ = 5/3.
  const Vector mu_t = tdist_identity(5.0, 1.0).initial_mu(y);
  EXPECT_NEAR(mu_t[2], (4.0 + 5.0 / 3.0) / 2.0, kRoundingTol);
}

TEST(Variance, FloorsAndRawMeans) {
  // μ(1 − μ) = 0 at μ = 1 is raised to the 1e-300 floor, as is a negative Poisson mean.
  EXPECT_EQ(bernoulli_logit().variance(1.0), 1e-300);
  EXPECT_EQ(poisson_log().variance(-2.0), 1e-300);
  // These agree with μ³ = 8, μ + μ²/θ = 2 + 4/2 = 4, a constant 0.25 for the t family whatever the
  // mean, and 1/(μ(1 − μ)) = 4 at μ = 0.5.
  EXPECT_EQ(inverse_gaussian_log().variance(2.0), 8.0);
  EXPECT_EQ(negbin_log(2.0).variance(2.0), 4.0);
  EXPECT_EQ(tdist_identity(5.0, 0.25).variance(100.0), 0.25);
  EXPECT_EQ(bernoulli_logit().link_derivative(0.5), 4.0);
}

// The observed weight is the second derivative in η of the row's objective u(η) = ½ w d(y, μ(η)),
// and α′ its third: both are checked against central differences of the closed-form deviance,
// for every family, at responses on both sides of μ (including rows where α < 0).
struct CurvatureCase {
  // u gives the row objective as a function of η, and curvature gives the family's closed-form
  // weight and α′. All ys are checked at the single predictor eta.
  const char* name;
  std::function<double(double y, double eta, double w)> u;
  std::function<ObservedCurvature(double y, double eta, double w)> curvature;
  std::vector<double> ys;
  double eta;
  // α″ = d²α/dη², for the families that give it (empty otherwise).
  std::function<double(double y, double eta, double w)> alpha_second;
};

template <class F>
CurvatureCase curvature_case(const char* name, F f, std::vector<double> ys, double eta) {
  // The closures capture the family by value, so each case keeps its own copy after the
  // temporaries passed at instantiation are gone.
  CurvatureCase out{
      name,
      [f](double y, double e, double w) { return 0.5 * w * f.unit_deviance(y, f.inverse_link(e)); },
      [f](double y, double e, double w) { return f.observed(y, f.inverse_link(e), w); },
      std::move(ys),
      eta,
      {}};
  // Only families that declare observed_second_derivative fill alpha_second. The others leave it
  // empty, and the α″ check is then skipped.
  if constexpr (requires { f.observed_second_derivative(1.0, 1.0, 1.0); }) {
    out.alpha_second = [f](double y, double e, double w) {
      return f.observed_second_derivative(y, f.inverse_link(e), w);
    };
  }
  return out;
}

class ObservedCurvatureTest : public ::testing::TestWithParam<CurvatureCase> {};

TEST_P(ObservedCurvatureTest, WeightAndDerivativesAreDerivativesOfTheDeviance) {
  const auto& c = GetParam();
  // With h = 1e-4, truncation error is about h² = 1e-8 and rounding in the second difference about
  // 2e-16/h² ≈ 2e-8. Both are well inside the 1e-5 tolerance.
  constexpr double kStep = 1e-4;
  for (double y : c.ys) {
    // Two prior weights check that w enters the weight and its derivatives as the objective's
    // factor.
    for (double w : {1.0, 2.5}) {
      const double e = c.eta;
      const double u0 = c.u(y, e, w);
      // A central second difference of u approximates d²u/dη², which must equal the observed
      // weight.
      const double second =
          (c.u(y, e + kStep, w) - 2.0 * u0 + c.u(y, e - kStep, w)) / (kStep * kStep);
      const ObservedCurvature exact = c.curvature(y, e, w);
      const double scale = std::max(1.0, std::abs(exact.weight));
      EXPECT_NEAR(exact.weight, second, 1e-5 * scale) << c.name << " y=" << y << " w=" << w;
      // A central difference of the weight approximates α′, the third derivative of u.
      const double third =
          (c.curvature(y, e + kStep, w).weight - c.curvature(y, e - kStep, w).weight) /
          (2.0 * kStep);
      EXPECT_NEAR(exact.derivative, third, 1e-6 * std::max(1.0, std::abs(third)))
          << c.name << " y=" << y << " w=" << w;
      if (c.alpha_second) {
        // Differencing α′ once more approximates α″ where the family provides it.
        const double fourth =
            (c.curvature(y, e + kStep, w).derivative - c.curvature(y, e - kStep, w).derivative) /
            (2.0 * kStep);
        EXPECT_NEAR(c.alpha_second(y, e, w), fourth, 1e-6 * std::max(1.0, std::abs(fourth)))
            << c.name << " y=" << y << " w=" << w;
      }
    }
  }
}

INSTANTIATE_TEST_SUITE_P(
    Families, ObservedCurvatureTest,
    ::testing::Values(
        curvature_case("gaussian", gaussian_identity(), {-1.0, 0.3, 2.0}, 0.4),
        curvature_case("bernoulli", bernoulli_logit(), {0.0, 0.3, 1.0}, 0.7),
        curvature_case("poisson", poisson_log(), {0.0, 1.0, 6.0}, 0.5),
        curvature_case("gamma", gamma_log(), {0.1, 1.0, 5.0}, 0.2),
        curvature_case("inverse_gaussian", inverse_gaussian_log(), {0.1, 0.5, 7.0}, std::log(1.3)),
        curvature_case("negbin", negbin_log(1.7), {0.0, 2.0, 9.0}, 0.8),
        curvature_case("tweedie", tweedie_log(1.4, 1.0), {0.0, 0.5, 4.0}, 0.3),
        curvature_case("tdist", tdist_identity(4.0, 0.5), {-3.0, 0.1, 0.5, 2.5}, 0.2)),
    [](const auto& param_info) { return std::string(param_info.param.name); });

// At y = μ the observed weight is the Fisher weight: w/μ for the inverse Gaussian with log link.
TEST(ObservedCurvatureTest, AtTheResponseIsTheFisherWeight) {
  const auto f = inverse_gaussian_log();
  for (double mu : {0.2, 1.0, 30.0}) {
    const double w = 1.7;
    // With y = μ the residual terms vanish. At μ = 0.2 and w = 1.7 the test expects a weight of
    // 8.5 and α′ = −25.5.
    const ObservedCurvature c = f.observed(mu, mu, w);
    EXPECT_NEAR(c.weight, w / mu, kRoundingTol * w / mu);
    EXPECT_NEAR(c.derivative, -3.0 * c.weight, 1e-13 * c.weight);
  }
}

}  // namespace
}  // namespace zelki::family
