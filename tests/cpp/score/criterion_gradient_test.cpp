// The Laplace criterion of an additive model with two smoothing parameters, for every family
// fitted by PIRLS: its analytic gradient (through β̂(ρ) and the observed weights) must be the
// derivative of its value, and its exact Hessian the derivative of that gradient.
#include <gtest/gtest.h>

#include <cmath>
#include <random>
#include <string>

#include "design/additive.hpp"
#include "family/family.hpp"
#include "fit/criterion_penalties.hpp"
#include "inner/gaussian_criterion_fit.hpp"
#include "inner/pirls.hpp"
#include "inner/weighted_gram.hpp"
#include "score/envelope.hpp"

namespace zelki::score {
namespace {

enum class Response { kBinary, kProportion, kCount, kPositive };

struct GradientCase {
  const char* name;
  family::ExponentialFamily family;
  Response response;
  ScaleRule scale;
  SaturatedTerm::Kind saturated;
};

class CriterionGradientTest : public ::testing::TestWithParam<GradientCase> {};

// Central differences of the criterion's gradient with step 1e-4, symmetrised: the Hessian an
// exact one must equal (truncation error O(h²) times the third derivative).
Matrix differenced_hessian(const ScoreSpec& criterion, const InnerFitFn& inner_fit,
                           const Vector& rho) {
  constexpr double kStep = 1e-4;
  const Eigen::Index m = rho.size();
  Matrix fd(m, m);
  for (Eigen::Index k = 0; k < m; ++k) {
    Vector plus = rho, minus = rho;
    plus[k] += kStep;
    minus[k] -= kStep;
    fd.col(k) = (envelope_score(criterion, inner_fit, plus)->gradient -
                 envelope_score(criterion, inner_fit, minus)->gradient) /
                (2.0 * kStep);
  }
  return 0.5 * (fd + fd.transpose());
}

TEST_P(CriterionGradientTest, GradientIsTheDerivativeOfTheValue) {
  const auto& c = GetParam();
  constexpr Eigen::Index kRows = 400;
  std::mt19937 gen(21);
  std::uniform_real_distribution<double> unif(0.0, 1.0);
  std::normal_distribution<double> noise(0.0, 0.3);
  Matrix x(kRows, 2);
  Vector y(kRows);
  for (Eigen::Index i = 0; i < kRows; ++i) {
    x(i, 0) = unif(gen);
    x(i, 1) = unif(gen);
    const double eta = 0.5 + std::sin(2.0 * M_PI * x(i, 0)) + 0.5 * x(i, 1) * x(i, 1);
    switch (c.response) {
      case Response::kBinary:
        y[i] = unif(gen) < 1.0 / (1.0 + std::exp(-(eta - 0.8))) ? 1.0 : 0.0;
        break;
      case Response::kProportion:
        y[i] = std::round(10.0 / (1.0 + std::exp(-(eta - 0.8))) + noise(gen)) / 10.0;
        y[i] = std::clamp(y[i], 0.0, 1.0);
        break;
      case Response::kCount:
        y[i] = static_cast<double>(std::poisson_distribution<int>(std::exp(eta))(gen));
        break;
      case Response::kPositive:
        y[i] = std::exp(eta + noise(gen));
        break;
    }
  }
  const auto design =
      design::additive_design(x, {design::CrTermSpec{0, 8}, design::CrTermSpec{1, 6}});
  ASSERT_TRUE(design.has_value());

  ScoreSpec criterion;
  criterion.penalties = &design->penalties;
  criterion.ranks = design->penalty_ranks;
  criterion.log_dets = design->penalty_log_dets;
  criterion.null_space_dim = design->null_space_dim;
  criterion.scale = c.scale;
  criterion.saturated.kind = c.saturated;
  criterion.saturated.n = static_cast<double>(kRows);

  // The criterion is differentiated through β̂(ρ), so the value must come from a fit converged
  // far beyond the outer tolerance.
  inner::PirlsProblem problem;
  problem.penalties = design->penalties;
  problem.x = &design->x;
  problem.y = &y;
  problem.max_iter = 200;
  problem.tol = 1e-15;
  const InnerFitFn inner_fit = [&](const Vector& rho, const Vector*) {
    return inner::pirls(c.family, problem, rho);
  };

  for (const Vector& rho : {Vector{{1.0, -0.5}}, Vector{{-1.0, 3.0}}}) {
    const auto at = envelope_score(criterion, inner_fit, rho);
    ASSERT_TRUE(at.has_value());
    // Central differences with step h: truncation error O(h²) times the third derivative.
    constexpr double kStep = 1e-4;
    for (Eigen::Index k = 0; k < 2; ++k) {
      Vector plus = rho, minus = rho;
      plus[k] += kStep;
      minus[k] -= kStep;
      const double fd = (envelope_score(criterion, inner_fit, plus)->value -
                         envelope_score(criterion, inner_fit, minus)->value) /
                        (2.0 * kStep);
      EXPECT_NEAR(at->gradient[k], fd, 1e-5 * std::max(1.0, std::abs(fd)))
          << c.name << " component " << k << " at rho = " << rho.transpose();
    }

    // The exact Hessian (formed when the criterion holds X) against central differences of
    // the gradient; the differenced Hessian of a criterion without X is the same quantity.
    ScoreSpec with_x = criterion;
    with_x.x = &design->x;
    const auto exact = score_with_hessian(with_x, inner_fit, rho);
    const auto differenced = score_with_hessian(criterion, inner_fit, rho);
    ASSERT_TRUE(exact.has_value() && differenced.has_value());
    const Matrix fd = differenced_hessian(criterion, inner_fit, rho);
    const double size = std::max(1.0, fd.cwiseAbs().maxCoeff());
    for (Eigen::Index j = 0; j < 2; ++j) {
      for (Eigen::Index k = 0; k < 2; ++k) {
        EXPECT_NEAR(exact->hessian(j, k), fd(j, k), 1e-5 * size)
            << c.name << " Hessian (" << j << ", " << k << ") at rho = " << rho.transpose();
        EXPECT_NEAR(exact->hessian(j, k), differenced->hessian(j, k), 1e-5 * size) << c.name;
      }
    }
  }
}

// The Gaussian criterion with a profiled scale, a cr smooth and a tensor smooth whose two
// penalties share a block: the Hessian formed from H⁻¹ and β̂ alone (the weights do not move with
// η) is the derivative of the gradient, at smoothing parameters apart and together.
TEST(GaussianCriterionHessian, FixedWeightHessianIsTheDerivativeOfTheGradient) {
  constexpr Eigen::Index kRows = 500;
  std::mt19937 gen(5);
  std::uniform_real_distribution<double> unif(0.0, 1.0);
  std::normal_distribution<double> noise(0.0, 0.4);
  Matrix x(kRows, 3);
  Vector y(kRows);
  for (Eigen::Index i = 0; i < kRows; ++i) {
    for (Eigen::Index j = 0; j < 3; ++j) x(i, j) = unif(gen);
    y[i] = std::sin(2.0 * M_PI * x(i, 0)) + x(i, 1) * x(i, 2) + noise(gen);
  }
  const auto design =
      design::additive_design(x, {design::CrTermSpec{0, 8}, design::TensorTermSpec{1, 2, 4, 4}});
  ASSERT_TRUE(design.has_value());
  ASSERT_EQ(design->penalties.size(), 3u);
  ScoreSpec criterion = fit::criterion_penalties(*design);
  ASSERT_FALSE(criterion.shared_blocks.empty());
  criterion.scale = ScaleRule::kProfiled;
  criterion.saturated.kind = SaturatedTerm::Kind::kGaussian;
  criterion.saturated.n = static_cast<double>(kRows);
  const Matrix xtx = inner::weighted_gram(design->x, Vector::Ones(kRows));
  const Vector xty = design->x.transpose() * y;
  const inner::CentredCross centred = inner::centre_cross(design->penalties, xtx, xty, y, nullptr);
  const InnerFitFn inner_fit = [&](const Vector& rho, const Vector*) {
    return inner::gaussian_criterion_fit(centred, rho);
  };

  for (const Vector& rho : {Vector{{1.0, -0.5, 2.0}}, Vector{{-2.0, 3.0, 0.5}}}) {
    ScoreSpec fixed = criterion;
    fixed.fixed_weights = true;
    const auto exact = score_with_hessian(fixed, inner_fit, rho);
    ASSERT_TRUE(exact.has_value());
    const Matrix fd = differenced_hessian(criterion, inner_fit, rho);
    const double size = std::max(1.0, fd.cwiseAbs().maxCoeff());
    for (Eigen::Index j = 0; j < 3; ++j) {
      for (Eigen::Index k = 0; k < 3; ++k) {
        EXPECT_NEAR(exact->hessian(j, k), fd(j, k), 1e-6 * size)
            << "Hessian (" << j << ", " << k << ") at rho = " << rho.transpose();
      }
    }
  }
}

using Kind = SaturatedTerm::Kind;
INSTANTIATE_TEST_SUITE_P(
    Families, CriterionGradientTest,
    ::testing::Values(GradientCase{"binomial", family::bernoulli_logit(), Response::kBinary,
                                   ScaleRule::kFixed, Kind::kConstant},
                      GradientCase{"quasibinomial", family::quasibinomial_logit(),
                                   Response::kProportion, ScaleRule::kProfiled, Kind::kGaussian},
                      GradientCase{"poisson", family::poisson_log(), Response::kCount,
                                   ScaleRule::kFixed, Kind::kConstant},
                      GradientCase{"quasipoisson", family::quasipoisson_log(), Response::kCount,
                                   ScaleRule::kProfiled, Kind::kGaussian},
                      GradientCase{"gamma", family::gamma_log(), Response::kPositive,
                                   ScaleRule::kGamma, Kind::kGamma},
                      GradientCase{"inverse_gaussian", family::inverse_gaussian_log(),
                                   Response::kPositive, ScaleRule::kProfiled, Kind::kGaussian}),
    [](const auto& param_info) { return std::string(param_info.param.name); });

}  // namespace
}  // namespace zelki::score
