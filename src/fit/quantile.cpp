#include "fit/quantile.hpp"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "common/format.hpp"
#include "family/elf.hpp"
#include "family/fitted_family.hpp"
#include "fit/criterion_penalties.hpp"
#include "fit/data_checks.hpp"
#include "fit/design_choice.hpp"
#include "inner/armijo.hpp"
#include "inner/weighted_gram.hpp"
#include "linalg/dense.hpp"
#include "outer/corrected_covariance.hpp"
#include "outer/final_quantities.hpp"
#include "outer/newton.hpp"
#include "outer/start.hpp"
#include "score/envelope.hpp"

namespace zelki::fit {

namespace {

// Inner-fit settings of the quantile fit.
constexpr std::size_t kInnerMaxIter = 50;
constexpr double kInnerTol = 1e-7;
constexpr std::size_t kLineSearchTrials = 20;
// Ridge of the warm-start system, relative to its largest diagonal magnitude.
constexpr double kWarmStartRidge = 1e-7;

struct WarmStart {
  Vector beta;              // penalised least squares shifted to the τ-quantile of its residuals
  double residual_var = 0;  // s² = Σ w_i r_i² / Σ w_i of the least-squares fit
};

// Weighted penalised least squares at λ = 1 for every penalty, then the intercept-like shift δ
// that moves the fit to the τ-quantile q of its residuals on the rows of positive weight:
// A δ = Xᵀdiag(w)(q·1) with the same factor of A. Rows of weight 0 play no part.
Result<WarmStart> warm_start(const Matrix& x, const Vector& y, const Vector& w,
                             const std::vector<Matrix>& penalties, double tau) {
  const Eigen::Index n = x.rows();
  Matrix a = inner::weighted_gram(x, w);
  a += linalg::total_penalty(penalties, Vector::Zero(static_cast<Eigen::Index>(penalties.size())));
  double largest = 0.0;
  for (Eigen::Index i = 0; i < a.rows(); ++i) {
    const double d = std::abs(a(i, i));
    if (!std::isnan(d)) largest = std::max(largest, d);
  }
  a.diagonal().array() += kWarmStartRidge * largest;
  const Vector b = x.transpose() * w.cwiseProduct(y);
  ZELKI_TRY(const Matrix l, inner::cholesky_with_prefix(a, "ELF warm-start "));
  const auto solve = [&l](const Vector& rhs) {
    return linalg::solve_lower_transposed(l, linalg::solve_lower(l, rhs));
  };
  const Vector beta0 = solve(b);
  const Vector r = y - x * beta0;
  const double total_weight = w.sum();
  const double s2 = total_weight > 0.0 ? w.dot(r.cwiseAbs2()) / total_weight : 0.0;

  // q = the element m = round((k − 1)τ) (half away from zero, at most k − 1) of the sorted
  // residuals of the k rows of positive weight.
  std::vector<double> sorted;
  for (Eigen::Index i = 0; i < n; ++i) {
    if (w[i] > 0.0) sorted.push_back(r[i]);
  }
  double q = 0.0;
  if (!sorted.empty()) {
    std::sort(sorted.begin(), sorted.end());
    const auto k = sorted.size();
    const double position = std::max(0.0, std::round(static_cast<double>(k - 1) * tau));
    const auto m = std::min(k - 1, static_cast<std::size_t>(position));
    q = sorted[m];
  }
  const Vector delta = solve(x.transpose() * (w * q));
  return WarmStart{beta0 + delta, s2};
}

// σ = √(2π max(s², 1e-6)) · 0.05 / ln 4 · max(1/(4τ(1 − τ)), 1): a loss scale proportional to
// the residual spread, larger for extreme quantiles where fewer observations lie beyond the
// curve.
double automatic_sigma(double residual_var, double y_var, double tau) {
  constexpr double kTwoPi = 6.283185307179586;
  constexpr double kLn4 = 1.3862943611198906;
  // The residual variance is floored relative to the variance of y, so that the floor follows
  // the units of y; a constant y falls back to 1.
  const double relative_floor = 1e-12 * y_var;
  const double kVarianceFloor =
      std::isfinite(relative_floor) && relative_floor > 0.0 ? relative_floor : 1.0;
  constexpr double kSpreadFraction = 0.05;
  const double tail_factor = std::max(1.0 / (4.0 * tau * (1.0 - tau)), 1.0);
  return std::sqrt(kTwoPi * std::max(residual_var, kVarianceFloor)) * kSpreadFraction / kLn4 *
         tail_factor;
}

// A τ-quantile is estimated from the observations beyond it: about n·min(τ, 1 − τ) of them. With
// fewer than kMinTailObservations expected there, the data cannot place the curve at all, and a fit
// would be an extrapolation of the loss rather than an estimate.
constexpr double kMinTailObservations = 5.0;

Status check_tau_supported(double tau, std::size_t n) {
  const double tail = std::min(tau, 1.0 - tau);
  const double expected = static_cast<double>(n) * tail;
  if (expected >= kMinTailObservations) return Ok{};
  // Three significant digits are enough to show how far the count falls short.
  char rounded[32];
  std::snprintf(rounded, sizeof rounded, "%.3g", expected);
  return InvalidParameter{"tau=" + format_number(tau) + " is too extreme for " + std::to_string(n) +
                          " observations: about " + format_number(std::strtod(rounded, nullptr)) +
                          " are expected " + (tau < 0.5 ? "below" : "above") +
                          " the curve, and a quantile needs at least 5 there"};
}

}  // namespace

Result<FittedGam> fit_quantile(const QuantileRequest& request, const Matrix& x, const Vector& y,
                               const std::optional<Vector>& weights) {
  // The designs read column 0; knots and levels placed from non-finite values are meaningless.
  if (x.cols() > 0) ZELKI_CHECK(check_finite(x.col(0), "x[:, 0]"));
  ZELKI_TRY(design::Design design, build_single_smooth_design(request.design, x, request.k));
  return fit_quantile_design(request, std::move(design), static_cast<std::size_t>(x.rows()), y,
                             weights);
}

Result<FittedGam> fit_quantile_design(const QuantileRequest& request, design::Design design,
                                      std::size_t n, const Vector& y,
                                      const std::optional<Vector>& weights) {
  ZELKI_CHECK(check_lengths(n, y, weights));
  add_placeholder_penalty(design);
  const auto m = static_cast<Eigen::Index>(design.penalties.size());
  ZELKI_CHECK(check_finite(y, "y"));
  ZELKI_CHECK(check_weights(weights));
  ZELKI_CHECK(check_response_spread(y));
  ZELKI_CHECK(check_tau_supported(request.tau, n));

  const Matrix& model = design.x;
  const std::vector<Matrix>& penalties = design.penalties;
  // Prior weights multiply each row's loss, so a row of weight 0 is as if it were dropped.
  const Vector w = weights ? *weights : Vector::Ones(static_cast<Eigen::Index>(n));
  const double total_weight = w.sum();
  ZELKI_TRY(const WarmStart start, warm_start(model, y, w, penalties, request.tau));
  const double y_mean = w.dot(y) / total_weight;
  const double y_var = w.dot((y.array() - y_mean).square().matrix()) / total_weight;
  const double sigma =
      request.sigma > 0.0 ? request.sigma : automatic_sigma(start.residual_var, y_var, request.tau);
  const double lambda = request.lambda > 0.0 ? request.lambda : sigma;
  const family::ElfIdentity elf = family::elf_identity(request.tau, sigma, lambda);

  // Every evaluation starts the Armijo fit from the warm start; the ELF objective is strictly
  // convex, so the start changes the iteration count only.
  inner::ArmijoProblem problem;
  problem.penalties = penalties;
  problem.x = &model;
  problem.y = &y;
  problem.weights = weights ? &*weights : nullptr;
  problem.family = elf;
  problem.initial_beta = &start.beta;
  problem.max_iter = kInnerMaxIter;
  problem.tol = kInnerTol;
  problem.max_step_halvings = kLineSearchTrials;
  const score::InnerFitFn inner_fit = [&problem](const Vector& rho, const Vector*) {
    return inner::armijo_fit(problem, rho);
  };

  // The criterion at fixed scale φ = 1 with the ELF density's normalising constant (Σ w_i)·c
  // as its saturated term.
  score::ScoreSpec criterion = criterion_penalties(design);
  criterion.scale = score::ScaleRule::kFixed;
  criterion.sentinel = false;
  criterion.saturated.kind = score::SaturatedTerm::Kind::kConstant;
  criterion.saturated.constant = total_weight * family::elf_log_normaliser(elf);

  const outer::Evaluator evaluate = [&](const Vector& rho,
                                        bool with_hessian) -> Result<outer::Evaluation> {
    if (!with_hessian) {
      ZELKI_TRY(score::ScoreEval s, score::envelope_score(criterion, inner_fit, rho));
      return outer::Evaluation{s.value, std::move(s.gradient), Matrix()};
    }
    ZELKI_TRY(score::ScoreWithHessian s, score::score_with_hessian(criterion, inner_fit, rho));
    return outer::Evaluation{s.value, std::move(s.gradient), std::move(s.hessian)};
  };
  // ρ₀ from the loss curvature of a first fit at ρ = 0.
  ZELKI_TRY(const inner::InnerFit first, inner::armijo_fit(problem, Vector::Zero(m)));
  const Vector rho0 = outer::balanced_start(model, first.working_weights, penalties);
  const outer::RhoBounds bounds = outer::bounds_around(rho0);
  outer::NewtonOptions options;
  options.lower = bounds.lower;
  options.upper = bounds.upper;
  ZELKI_TRY(outer::NewtonResult newton, outer::outer_newton(evaluate, rho0, options));

  ZELKI_TRY(inner::InnerFit final_fit, inner::armijo_fit(problem, newton.rho));
  outer::FinalQuantities final_q =
      outer::final_quantities(final_fit, penalties, newton.rho, criterion.shared_blocks);

  Matrix vcov_corrected = outer::corrected_covariance_of_fit({&final_fit,
                                                              &model,
                                                              penalties,
                                                              &newton.rho,
                                                              &final_q.h_inv,
                                                              &final_q.h_inv,
                                                              nullptr,
                                                              {},
                                                              nullptr},
                                                             newton);

  FittedGam out;
  out.predictor = std::move(design.predictor);
  out.beta = std::move(final_fit.beta);
  out.rho = newton.rho;
  out.lambda = newton.rho.array().exp();
  // σ is reported as the scale, but the covariance is H⁻¹ itself: the ELF log-likelihood −d/2
  // already carries 1/σ in its curvature h = p(1 − p)/(λσ), so H⁻¹ is the posterior covariance
  // in the units of y², and scaling it by σ once more would make intervals depend on the units
  // in which y is measured.
  out.scale = sigma;
  out.edf_total = final_q.edf_total;
  out.edf_per_term = std::move(final_q.edf_per_term);
  out.n = n;
  out.n_iters = newton.iterations;
  out.converged = newton.converged && final_fit.converged;
  out.reml_value = newton.value;
  out.link_kind = family::LinkKind::Identity;
  out.vcov = std::move(final_q.h_inv);
  out.family = family::fitted::Quantile{request.tau, sigma, lambda};
  out.vcov_corrected = std::move(vcov_corrected);
  return out;
}

}  // namespace zelki::fit
