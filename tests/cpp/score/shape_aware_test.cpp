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

  // Differences of V with fully converged refits (step 1e-4: truncation ~1e-8·V‴, PIRLS
  // tolerance 1e-9 relative on D gives ~1e-9·D/1e-4 noise).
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
}

INSTANTIATE_TEST_SUITE_P(Families, JointGradientTest,
                         ::testing::Values(GradientCase{"negbin", Kind::kNegbin, 1e-5, 1e-4},
                                           GradientCase{"tdist", Kind::kTdist, 1e-5, 1e-4},
                                           GradientCase{"tweedie", Kind::kTweedie, 1e-5, 1e-4},
                                           GradientCase{"ocat", Kind::kOcat, 1e-5, 1e-4}),
                         [](const auto& test_info) { return std::string(test_info.param.name); });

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
