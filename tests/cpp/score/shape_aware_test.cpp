// The joint criterion of the shape-aware families: its gradient against finite differences of
// its value, the plain and Hessian evaluations against each other, and the gating of the
// frozen-coefficient gradient.
#include "score/shape_aware.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <memory>
#include <numbers>
#include <random>
#include <string>

#include "common/assert.hpp"
#include "design/cr.hpp"
#include "score/ocat_shape.hpp"
#include "score/shape_aware_families.hpp"

namespace zelki::score {
namespace {

enum class Kind { kNegbin, kTdist, kTweedie, kOcat };

// A smooth curve on [0, 1] with a few hundred responses of the family, the cr design of k = 8
// and the family borrowing them.
struct Problem {
  Matrix x;
  design::Design design;
  Vector y;
  std::unique_ptr<ShapeFamily> family;
  ScoreSpec criterion;
  JointContext context;
  Vector theta;  // an evaluation point away from the optimum
};

std::unique_ptr<Problem> make_problem(Kind kind) {
  constexpr Eigen::Index kRows = 300;
  auto problem = std::make_unique<Problem>();
  std::mt19937 gen(11);
  std::uniform_real_distribution<double> unif(0.0, 1.0);
  problem->x.resize(kRows, 1);
  problem->y.resize(kRows);
  for (Eigen::Index i = 0; i < kRows; ++i) {
    const double t = unif(gen);
    problem->x(i, 0) = t;
    const double f = std::sin(2.0 * std::numbers::pi * t);
    if (kind == Kind::kNegbin) {
      // Gamma–Poisson mixture: NB with mean μ and θ = 3.
      const double mu = std::exp(1.0 + f);
      std::gamma_distribution<double> gamma(3.0, mu / 3.0);
      std::poisson_distribution<int> poisson(gamma(gen));
      problem->y[i] = poisson(gen);
    } else if (kind == Kind::kOcat) {
      // A latent logistic variable cut at (−1, 0.2, 1.5): categories 1 … 4.
      std::uniform_real_distribution<double> u01(1e-12, 1.0 - 1e-12);
      const double v = u01(gen);
      const double latent = 0.3 + 1.5 * f + std::log(v / (1.0 - v));
      problem->y[i] = 1.0 + (latent > -1.0) + (latent > 0.2) + (latent > 1.5);
    } else if (kind == Kind::kTdist) {
      std::student_t_distribution<double> t_dist(4.0);
      problem->y[i] = 2.0 * f + 0.5 * t_dist(gen);
    } else {
      // Compound Poisson–gamma with p = 1.4, φ = 0.8.
      const double mu = std::exp(0.5 + f);
      const double p = 1.4, phi = 0.8;
      std::poisson_distribution<int> count(std::pow(mu, 2.0 - p) / (phi * (2.0 - p)));
      const int n = count(gen);
      double total = 0.0;
      if (n > 0) {
        std::gamma_distribution<double> sum(n * (2.0 - p) / (p - 1.0),
                                            phi * (p - 1.0) * std::pow(mu, p - 1.0));
        total = sum(gen);
      }
      problem->y[i] = total;
    }
  }
  problem->design = std::move(design::cr_design(problem->x, 8)).value();
  ShapeData data;
  data.x = &problem->design.x;
  data.penalties = problem->design.penalties;
  data.y = &problem->y;
  // Inner fits converged far beyond the default, so that differences of refits resolve the
  // criterion's second derivatives to about 1e-5.
  data.max_iter = 200;
  data.tol = 1e-14;
  switch (kind) {
    case Kind::kNegbin:
      problem->family = std::make_unique<NegbinShapeFamily>(data);
      problem->theta = Vector{{1.0, std::log(1.5)}};
      break;
    case Kind::kTdist:
      problem->family = std::make_unique<TdistShapeFamily>(data);
      problem->theta = Vector{{0.5, std::log(0.5), std::log(4.0)}};
      break;
    case Kind::kOcat: {
      OcatData ocat;
      ocat.x = &problem->design.x;
      ocat.penalties = problem->design.penalties;
      ocat.y = &problem->y;
      ocat.n_cats = 4;
      problem->family = std::make_unique<OcatShapeFamily>(ocat);
      // Log gaps of the cut points (−1, 0.1, 1.2) beside the simulated ones.
      problem->theta = Vector{{0.5, std::log(1.1), std::log(1.1)}};
      break;
    }
    case Kind::kTweedie:
      problem->family = std::make_unique<TweedieShapeFamily>(data);
      problem->theta = Vector{{0.5, std::log(1.2), 0.3}};
      break;
  }
  problem->context.family = problem->family.get();
  problem->context.x = &problem->design.x;
  problem->criterion.penalties = &problem->design.penalties;
  problem->criterion.ranks = problem->design.penalty_ranks;
  problem->criterion.log_dets = problem->design.penalty_log_dets;
  problem->criterion.null_space_dim = problem->design.null_space_dim;
  problem->context.criterion = &problem->criterion;
  return problem;
}

struct GradientCase {
  const char* name;
  Kind kind;
  // Allowed |analytic − difference| relative to max(1, |g|), per coordinate. The ρ component is
  // exact (the observed weights move with η̂(ρ), and their share of d log|H|/dρ is included);
  // so are the shape components (through β̂(θ) and the row functions at fixed μ). Both agree with
  // the differences below to their truncation and refit noise.
  double rho_tol;
  double shape_tol;
};

class JointGradientTest : public ::testing::TestWithParam<GradientCase> {};

TEST_P(JointGradientTest, GradientMatchesDifferencesOfValueAndBothFormsAgree) {
  const auto& c = GetParam();
  const auto problem = make_problem(c.kind);
  const JointContext& context = problem->context;
  const Vector& theta = problem->theta;
  const auto plain = joint_eval(context, theta);
  const auto full = joint_eval_with_hessian(context, theta);
  ASSERT_TRUE(plain.has_value() && full.has_value());
  EXPECT_EQ(plain->value, full->value);
  ASSERT_EQ(full->hessian.rows(), theta.size());
  EXPECT_EQ(full->hessian, full->hessian.transpose());

  // Differences of V with fully converged refits (step 1e-4: truncation ~1e-8·V‴; refit noise
  // ~tol·D/1e-4 with the inner tolerance tol, 1e-14 for PIRLS and 1e-9 for ordered categories).
  constexpr double kStep = 1e-4;
  for (Eigen::Index j = 0; j < theta.size(); ++j) {
    Vector plus = theta, minus = theta;
    plus[j] += kStep;
    minus[j] -= kStep;
    const double fd =
        (joint_eval(context, plus)->value - joint_eval(context, minus)->value) / (2.0 * kStep);
    const double tol = (j == 0 ? c.rho_tol : c.shape_tol) * std::max(1.0, std::abs(fd));
    EXPECT_NEAR(full->gradient[j], fd, tol) << c.name << " coordinate " << j;
    EXPECT_NEAR(plain->gradient[j], fd, tol) << c.name << " coordinate " << j;
  }

  // With the model matrix in the criterion, a family with α″ gets its ρρ block exactly and only
  // its shape columns by differences: the same Hessian as differencing every column.
  ScoreSpec with_x = problem->criterion;
  with_x.x = &problem->design.x;
  JointContext exact_context = context;
  exact_context.criterion = &with_x;
  const auto exact = joint_eval_with_hessian(exact_context, theta);
  ASSERT_TRUE(exact.has_value());
  EXPECT_EQ(exact->hessian, exact->hessian.transpose());
  const double size = std::max(1.0, full->hessian.cwiseAbs().maxCoeff());
  EXPECT_LT((exact->hessian - full->hessian).cwiseAbs().maxCoeff(), 1e-4 * size) << c.name;
  EXPECT_NEAR(exact->hessian(0, 0), full->hessian(0, 0),
              1e-5 * std::max(1.0, std::abs(full->hessian(0, 0))))
      << c.name;
}

INSTANTIATE_TEST_SUITE_P(Families, JointGradientTest,
                         ::testing::Values(GradientCase{"negbin", Kind::kNegbin, 1e-5, 1e-4},
                                           GradientCase{"tdist", Kind::kTdist, 1e-5, 1e-4},
                                           GradientCase{"tweedie", Kind::kTweedie, 1e-5, 1e-4},
                                           GradientCase{"ocat", Kind::kOcat, 1e-5, 1e-4}),
                         [](const auto& test_info) { return std::string(test_info.param.name); });

class ShapeSensitivityTest : public ::testing::TestWithParam<Kind> {};

// dβ̂/dθ_s from the row functions and the observed information agrees with central differences
// of refits at θ ± h e_s, every shape coordinate of every family. The refits stop on a small
// relative change of the deviance (1e-9 for ordered categories), so their β̂ carry noise that the
// quotient divides by h: at h = 1e-3 it and the O(h²) truncation both stay below 1e-4 of the
// largest entry (at 1e-5 the noise reaches 1e-3).
TEST_P(ShapeSensitivityTest, CoefficientJacobianMatchesRefits) {
  const auto problem = make_problem(GetParam());
  const JointContext& context = problem->context;
  auto central = context.family->fit(problem->theta, nullptr);
  ASSERT_TRUE(central.has_value());
  const auto sensitivity = shape_sensitivity(context, *central, problem->theta);
  ASSERT_TRUE(sensitivity.has_value());
  const auto m = static_cast<Eigen::Index>(context.rho_count());
  const Eigen::Index s = sensitivity->coefficient_jacobian.cols();
  ASSERT_EQ(s, static_cast<Eigen::Index>(context.family->shape_count()));
  constexpr double kStep = 1e-3;
  for (Eigen::Index j = 0; j < s; ++j) {
    Vector plus = problem->theta;
    Vector minus = problem->theta;
    plus[m + j] += kStep;
    minus[m + j] -= kStep;
    auto up = context.family->fit(plus, &central->eta);
    auto down = context.family->fit(minus, &central->eta);
    ASSERT_TRUE(up.has_value() && down.has_value());
    const Vector numeric = (up->beta - down->beta) / (2.0 * kStep);
    const Vector analytic = sensitivity->coefficient_jacobian.col(j);
    const double size = std::max(1.0, numeric.cwiseAbs().maxCoeff());
    EXPECT_LT((analytic - numeric).cwiseAbs().maxCoeff() / size, 1e-4) << "shape coordinate " << j;
  }
}

INSTANTIATE_TEST_SUITE_P(Families, ShapeSensitivityTest,
                         ::testing::Values(Kind::kNegbin, Kind::kTdist, Kind::kTweedie,
                                           Kind::kOcat));

// The ordered-category row quantities' closed-form threshold derivatives against central
// differences of the row quantities themselves, with five categories (three thresholds, so that
// a threshold moves both, one or neither cut point of a row), weights, and η reaching past the
// outer cut points.
TEST(OcatRowTerms, ThresholdDerivativesMatchDifferences) {
  std::mt19937_64 rng(4);
  const Eigen::Index n = 400;
  Vector y(n), eta(n), w(n);
  for (Eigen::Index i = 0; i < n; ++i) {
    y[i] = static_cast<double>(1 + std::uniform_int_distribution<int>(0, 4)(rng));
    eta[i] = std::uniform_real_distribution<double>(-4.0, 6.0)(rng);
    w[i] = std::uniform_real_distribution<double>(0.5, 2.0)(rng);
  }
  OcatData data;
  data.y = &y;
  data.weights = &w;
  data.n_cats = 5;
  const OcatShapeFamily family(data);
  const Vector theta{{0.3, std::log(1.5), std::log(0.7), std::log(2.0)}};
  std::vector<RowTerms> analytic;
  ASSERT_TRUE(family.row_term_derivatives(theta, eta, analytic));
  ASSERT_EQ(analytic.size(), 3u);
  constexpr double kStep = 1e-6;
  for (std::size_t m = 0; m < 3; ++m) {
    Vector plus = theta;
    Vector minus = theta;
    plus[static_cast<Eigen::Index>(m) + 1] += kStep;
    minus[static_cast<Eigen::Index>(m) + 1] -= kStep;
    RowTerms up;
    RowTerms down;
    family.row_terms(plus, eta, up);
    family.row_terms(minus, eta, down);
    const auto check = [&](const Vector& exact, const Vector& a, const Vector& b,
                           const char* what) {
      const Vector numeric = (a - b) / (2.0 * kStep);
      const double size = std::max(1.0, numeric.cwiseAbs().maxCoeff());
      EXPECT_LT((exact - numeric).cwiseAbs().maxCoeff() / size, 1e-7)
          << what << ", threshold " << m;
    };
    check(analytic[m].deviance, up.deviance, down.deviance, "deviance");
    check(analytic[m].score, up.score, down.score, "score");
    check(analytic[m].weight, up.weight, down.weight, "weight");
  }
}

// The Tweedie row quantities' closed-form derivatives in p's coordinate against central
// differences of the row quantities, with zeros, weights and means from tiny to large; none in
// ln φ, and none where p sits clamped at a bound.
TEST(TweedieRowTerms, PowerDerivativesMatchDifferences) {
  std::mt19937_64 rng(9);
  const Eigen::Index n = 300;
  Vector y(n), mu(n), w(n);
  for (Eigen::Index i = 0; i < n; ++i) {
    y[i] = i % 4 == 0 ? 0.0 : std::exp(std::uniform_real_distribution<double>(-3.0, 4.0)(rng));
    mu[i] = std::exp(std::uniform_real_distribution<double>(-6.0, 6.0)(rng));
    w[i] = std::uniform_real_distribution<double>(0.5, 2.0)(rng);
  }
  ShapeData data;
  data.y = &y;
  data.weights = &w;
  const TweedieShapeFamily family(data);
  for (const double theta2 : {-2.0, 0.3, 2.5}) {
    const Vector theta{{0.4, std::log(1.3), theta2}};
    std::vector<RowTerms> analytic;
    ASSERT_TRUE(family.row_term_derivatives(theta, mu, analytic));
    ASSERT_EQ(analytic.size(), 2u);
    EXPECT_EQ(analytic[0].deviance.cwiseAbs().maxCoeff(), 0.0);
    constexpr double kStep = 1e-6;
    Vector plus = theta;
    Vector minus = theta;
    plus[2] += kStep;
    minus[2] -= kStep;
    RowTerms up;
    RowTerms down;
    family.row_terms(plus, mu, up);
    family.row_terms(minus, mu, down);
    const auto check = [&](const Vector& exact, const Vector& a, const Vector& b,
                           const char* what) {
      const Vector numeric = (a - b) / (2.0 * kStep);
      for (Eigen::Index i = 0; i < n; ++i) {
        EXPECT_NEAR(exact[i], numeric[i], 1e-6 * std::max(1.0, std::abs(numeric[i])))
            << what << ", row " << i << ", θ₂ " << theta2;
      }
    };
    check(analytic[1].deviance, up.deviance, down.deviance, "deviance");
    check(analytic[1].score, up.score, down.score, "score");
    check(analytic[1].weight, up.weight, down.weight, "weight");
  }
  std::vector<RowTerms> clamped;
  ASSERT_TRUE(family.row_term_derivatives(Vector{{0.4, 0.0, 30.0}}, mu, clamped));
  EXPECT_EQ(clamped[1].weight.cwiseAbs().maxCoeff(), 0.0);
}

TEST(JointCriterion, RhoGradientTendsToMinusHalfRankWithoutPenalty) {
  const auto problem = make_problem(Kind::kTdist);
  Vector theta = problem->theta;
  theta[0] = -30.0;  // λ ≈ 1e-13: both λ-terms of g_ρ vanish
  const auto e = joint_eval(problem->context, theta);
  ASSERT_TRUE(e.has_value());
  EXPECT_NEAR(e->gradient[0], -0.5 * static_cast<double>(problem->criterion.ranks[0]), 1e-9);
}

}  // namespace
}  // namespace zelki::score
