#include "fit/quantile.hpp"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "common/assert.hpp"
#include "common/format.hpp"
#include "family/elf.hpp"
#include "family/fitted_family.hpp"
#include "fit/criterion_penalties.hpp"
#include "fit/data_checks.hpp"
#include "fit/design_choice.hpp"
#include "fit/location_scale_pilot.hpp"
#include "fit/quantile_calibration.hpp"
#include "inner/armijo.hpp"
#include "inner/weighted_gram.hpp"
#include "linalg/dense.hpp"
#include "outer/corrected_covariance.hpp"
#include "outer/final_quantities.hpp"
#include "outer/newton.hpp"
#include "outer/scalar_minimum.hpp"
#include "outer/start.hpp"
#include "score/envelope.hpp"

namespace zelki::fit {

namespace {

// The criterion's Hessian is formed from central differences (step 1e-5 in ρ) of gradients whose
// inner fits are solved to the quantile fit's default tolerance (1e-7 relative to |β|): an error
// of up to 1e-2 relative in the Hessian. Near a nearly flat optimum that is enough to make the
// outer Newton iteration converge only linearly, its gradient shrinking by a few percent a step,
// so that it can run out of steps with the gradient at 1e-5. Such a fit is repeated with inner
// fits solved to 1e-9, which restores the Hessian's accuracy and converges in a few steps. Not
// by default: at large n the inner fit cannot always resolve 1e-9 (its line search then compares
// objective values that differ by rounding), and the tighter fits cost more iterations.
constexpr double kRefinedInnerTol = 1e-9;
// Trial points of one line search of the inner fit.
constexpr std::size_t kLineSearchTrials = 20;
// Ridge of the warm-start system, relative to its largest diagonal magnitude.
constexpr double kWarmStartRidge = 1e-7;

// The largest shift, in probability, that the smoothing of the loss may give the fitted
// quantile (see family::elf_lambda_for_bias): 5 points at most, and far less in the tails,
// where the density of the responses is lower than the bound assumes.
constexpr double kBiasTolerance = 0.05;

// The search over t = ln(σ/σ₀): σ within a factor e^±8 ≈ 3000 of the start, located to ±0.03
// (3% in σ), which moves the fitted curve by far less than its standard error. The first trial
// is 0.5 below σ₀ (the σ that matches the precisions about the warm start): on heteroscedastic
// draws at τ from 0.02 to 0.95 the optimum lies between 0.6 below and 0.4 above σ₀, mostly below.
constexpr double kSearchHalfWidth = 8.0;
constexpr double kSearchTol = 0.03;
constexpr double kSearchFirstStep = -0.5;
constexpr std::size_t kSearchMaxEvaluations = 30;

// The fits at the trial scales of the search locate ρ̂ loosely: to a gradient of the criterion
// below 0.01 nats per unit of ρ, or a Newton decrement below 1e-4 nats, so ρ lies within about
// 0.01/c of ρ̂ (c the criterion's curvature in ρ; ρ within 0.014/√c by the decrement). On the
// benchmark data the trial losses then agree with fully converged ones to about 1e-5, a tenth of
// the differences the search compares near its optimum, and it makes the same trials to within
// 1e-3 in log σ. The fit at the chosen σ is then repeated from the trial's ρ and β to the full
// tolerance, in a step or two.
constexpr double kTrialGradientTol = 1e-2;
constexpr double kTrialDecrementTol = 1e-4;

struct WarmStart {
  Vector beta;          // penalised least squares shifted to the τ-quantile of its residuals
  Vector residuals;     // y − Xβ at that start
  double residual_var;  // s² of the least-squares residuals, corrected for its edf
};

// Weighted penalised least squares at λ = 1 for every penalty, then the intercept-like shift δ
// that moves the fit to the τ-quantile q of its residuals: A δ = Xᵀdiag(w)(q·1) with the same
// factor of A. Its residual variance s² = Σ w r² / (Σ w − edf), edf = tr(A⁻¹XᵀWX), counts each
// weight as that many observations; the edf correction is capped at a factor 2 (Σ w − edf at
// least Σ w / 2) for data with barely more weight than coefficients. Rows of weight 0 play no
// part.
Result<WarmStart> warm_start(const Matrix& x, const Vector& y, const Vector& w,
                             const std::vector<Matrix>& penalties, double tau) {
  const Matrix xtwx = inner::weighted_gram(x, w);
  Matrix a = xtwx;
  a += linalg::total_penalty(penalties, Vector::Zero(static_cast<Eigen::Index>(penalties.size())));
  double largest = 0.0;
  for (Eigen::Index i = 0; i < a.rows(); ++i) {
    const double d = std::abs(a(i, i));
    if (!std::isnan(d)) largest = std::max(largest, d);
  }
  a.diagonal().array() += kWarmStartRidge * largest;
  ZELKI_TRY(const Matrix l, inner::cholesky_with_prefix(a, "ELF warm-start "));
  const auto solve = [&l](const Vector& rhs) -> Vector {
    return linalg::solve_lower_transposed(l, linalg::solve_lower(l, rhs));
  };
  const Vector beta0 = solve(x.transpose() * w.cwiseProduct(y));
  const Vector r = y - x * beta0;
  const double total_weight = w.sum();
  // tr(A⁻¹XᵀWX) = tr(L⁻ᵀL⁻¹XᵀWX), A = LLᵀ.
  const Matrix half = l.triangularView<Eigen::Lower>().solve(xtwx);
  const double edf = l.transpose().triangularView<Eigen::Upper>().solve(half).trace();
  const double dof = std::max(total_weight - edf, 0.5 * total_weight);
  const double s2 = dof > 0.0 ? w.dot(r.cwiseAbs2()) / dof : 0.0;

  const double q = weighted_order_statistic(r, w, tau);
  const Vector beta = beta0 + solve(x.transpose() * (w * q));
  return WarmStart{beta, y - x * beta, s2};
}

// A τ-quantile is estimated from the observations beyond it: about n·min(τ, 1 − τ) of them. With
// fewer than kMinTailObservations expected there, the data cannot place the curve at all, and a fit
// would be an extrapolation of the loss rather than an estimate.
constexpr double kMinTailObservations = 5.0;

// A value rounded to three significant digits, for messages that show a magnitude.
std::string three_digits(double value) {
  char rounded[32];
  std::snprintf(rounded, sizeof rounded, "%.3g", value);
  return std::string(rounded);
}

Status check_tau_supported(double tau, std::size_t n) {
  const double tail = std::min(tau, 1.0 - tau);
  const double expected = static_cast<double>(n) * tail;
  if (expected >= kMinTailObservations) return Ok{};
  // Three significant digits are enough to show how far the count falls short.
  const double rounded = std::strtod(three_digits(expected).c_str(), nullptr);
  return InvalidParameter{"tau=" + format_number(tau) + " is too extreme for " + std::to_string(n) +
                          " observations: about " + format_number(rounded) + " are expected " +
                          (tau < 0.5 ? "below" : "above") +
                          " the curve, and a quantile needs at least 5 there"};
}

// What every fit at one loss scale shares: the data, the penalties and the criterion's penalty
// part.
struct QuantileProblem {
  const design::Design* design = nullptr;
  const Vector* y = nullptr;
  const Vector* weights = nullptr;  // nullptr: all ones
  Vector w;                         // the prior weights, ones when none were given
  double total_weight = 0.0;
  double tau = 0.5;
  bool corrects_pilot = false;  // y is the response less a location-scale pilot curve
  FitOptions options;
};

// The fit at one loss scale: ρ̂ by the Laplace criterion, then the final inner fit.
struct ScaleFit {
  outer::NewtonResult newton;
  inner::InnerFit fit;
  outer::FinalQuantities final_q;
};

inner::ArmijoProblem armijo_problem(const QuantileProblem& q, const family::ElfIdentity& elf,
                                    const Vector* initial_beta) {
  inner::ArmijoProblem problem;
  problem.penalties = q.design->penalties;
  problem.x = &q.design->x;
  problem.y = q.y;
  problem.weights = q.weights;
  problem.family = elf;
  problem.initial_beta = initial_beta;
  problem.max_iter = q.options.inner.max_iter;
  problem.tol = q.options.inner.tol;
  problem.max_step_halvings = kLineSearchTrials;
  return problem;
}

// ρ₀ at which the penalties balance the loss curvature of a first fit at ρ = 0.
Result<Vector> balanced_rho(const QuantileProblem& q, const family::ElfIdentity& elf,
                            const Vector& beta_start) {
  const auto m = static_cast<Eigen::Index>(q.design->penalties.size());
  ZELKI_TRY(const inner::InnerFit first,
            inner::armijo_fit(armijo_problem(q, elf, &beta_start), Vector::Zero(m)));
  return outer::balanced_start(q.design->x, first.working_weights, q.design->penalties);
}

// A fit that fails numerically at a trial scale (a singular system, an iteration that does not
// converge) is no candidate; any other error (bad input, an interrupt) ends the search.
bool fails_at_this_scale(const ZelkiError& error) {
  return std::holds_alternative<SingularSystem>(error) ||
         std::holds_alternative<NotConverged>(error);
}

// The inner fits of a sequence of nearby ρ, each started from the coefficients of the fit
// before (the first from a given start).
class ChainedInnerFit {
 public:
  ChainedInnerFit(const QuantileProblem& q, const family::ElfIdentity& elf, const Vector& start)
      : last_beta_(start), problem_(armijo_problem(q, elf, &last_beta_)) {}
  ChainedInnerFit(const ChainedInnerFit&) = delete;  // problem_ points at last_beta_
  ChainedInnerFit& operator=(const ChainedInnerFit&) = delete;

  score::InnerFitFn function() {
    return [this](const Vector& rho, const Vector*) {
      auto fitted = inner::armijo_fit(problem_, rho);
      if (fitted.has_value()) last_beta_ = fitted->beta;
      return fitted;
    };
  }
  double tol() const { return problem_.tol; }
  // The chain again from start, its fits solved to tol.
  void restart(const Vector& start, double tol) {
    last_beta_ = start;
    problem_.tol = tol;
  }

 private:
  Vector last_beta_;
  inner::ArmijoProblem problem_;
};

// The criterion at fixed scale φ = 1 with the ELF density's normalising constant (Σ w_i)·c
// as its saturated term.
score::ScoreSpec elf_criterion(const QuantileProblem& q, const family::ElfIdentity& elf) {
  score::ScoreSpec criterion = criterion_penalties(*q.design);
  criterion.scale = score::ScaleRule::kFixed;
  criterion.sentinel = false;
  criterion.saturated.kind = score::SaturatedTerm::Kind::kConstant;
  criterion.saturated.constant = q.total_weight * family::elf_log_normaliser(elf);
  return criterion;
}

// The start of the search for the smoothing parameters of a correction to the location-scale
// pilot. Where the pilot's form holds, the criterion keeps falling as the correction is shrunk
// to the null space of its penalties, towards its limit as ρ → ∞; it approaches that limit as
// the penalty overtakes the data along one eigendirection of S after another, so Newton steps
// on the way reduce the gradient by a constant factor only, and a search from the balanced
// start takes dozens of them, each with its refitted Hessian. The start is therefore the best,
// by the criterion's value, of the points balanced + t·1, t = 0, 4, …, 20 (the upper bound):
// one inner fit each. From the bound, a gradient that still pushes outwards ends the search at
// once (the correction held at its limit); one that points inwards, where the data ask for a
// correction, takes it back in.
Result<Vector> correction_start(const QuantileProblem& q, const family::ElfIdentity& elf,
                                const Vector& balanced, const Vector& beta_start) {
  constexpr double kScanStep = 4.0;
  constexpr int kScanPoints = 6;
  ChainedInnerFit chain(q, elf, beta_start);
  const score::InnerFitFn inner_fit = chain.function();
  const score::ScoreSpec criterion = elf_criterion(q, elf);
  Vector best = balanced;
  double best_value = HUGE_VAL;
  for (int i = 0; i < kScanPoints; ++i) {
    const Vector rho = (balanced.array() + kScanStep * i).matrix();
    auto scored = score::envelope_score(criterion, inner_fit, rho);
    if (!scored.has_value()) {
      if (fails_at_this_scale(scored.error())) continue;
      return std::move(scored).error();
    }
    if (scored->value < best_value) {
      best_value = scored->value;
      best = rho;
    }
  }
  return best;
}

// Minimises the Laplace criterion over ρ from rho0 within the bounds. Each inner fit starts
// from the coefficients of the one before (the first from beta_start): the criterion's trial
// points and the central differences of its Hessian lie close together, so a warm start needs a
// Newton step or two where a cold one needs dozens on a sharp loss. The ELF objective is
// strictly convex, so the start changes the iteration count only, and the sequence of fits,
// hence the result, is the same on every run.
Result<ScaleFit> fit_at_scale(const QuantileProblem& q, const family::ElfIdentity& elf,
                              const Vector& rho0, const outer::RhoBounds& bounds,
                              const Vector& beta_start, bool trial = false) {
  ChainedInnerFit chain(q, elf, beta_start);
  const score::InnerFitFn inner_fit = chain.function();

  const score::ScoreSpec criterion = elf_criterion(q, elf);

  const outer::Evaluator evaluate = [&](const Vector& rho,
                                        bool with_hessian) -> Result<outer::Evaluation> {
    if (!with_hessian) {
      ZELKI_TRY(score::ScoreEval s, score::envelope_score(criterion, inner_fit, rho));
      return outer::Evaluation{s.value, std::move(s.gradient), Matrix()};
    }
    ZELKI_TRY(score::ScoreWithHessian s, score::score_with_hessian(criterion, inner_fit, rho));
    return outer::Evaluation{s.value, std::move(s.gradient), std::move(s.hessian)};
  };
  outer::NewtonOptions options = q.options.outer;
  if (trial) {
    options.gradient_tol = kTrialGradientTol;
    options.loose_gradient_tol = kTrialGradientTol;
    options.decrement_tol = kTrialDecrementTol;
  }
  options.lower = bounds.lower;
  options.upper = bounds.upper;
  Vector start = rho0;
  outer::clamp_to_bounds(start, options);
  auto attempt = outer::outer_newton(evaluate, start, options);
  if (!trial && !attempt.has_value() && std::holds_alternative<NotConverged>(attempt.error())) {
    // Repeated with inner fits solved to kRefinedInnerTol (see there); the first error stands
    // if that fails too.
    chain.restart(beta_start, std::min(chain.tol(), kRefinedInnerTol));
    auto refined = outer::outer_newton(evaluate, start, options);
    if (refined.has_value()) attempt = std::move(refined);
  }
  ZELKI_TRY(outer::NewtonResult newton, std::move(attempt));
  ZELKI_TRY(inner::InnerFit final_fit, inner_fit(newton.rho, nullptr));
  outer::FinalQuantities final_q =
      outer::final_quantities(final_fit, q.design->penalties, newton.rho, criterion.shared_blocks);
  return ScaleFit{std::move(newton), std::move(final_fit), std::move(final_q)};
}

// The calibration loss of a fit: see posterior_sandwich_divergence.
double calibration_loss(const QuantileProblem& q, const family::ElfIdentity& elf,
                        const ScaleFit& s) {
  const Vector& y = *q.y;
  Vector scores(y.size());
  for (Eigen::Index i = 0; i < y.size(); ++i) {
    scores[i] = family::elf_derivatives(elf, y[i], s.fit.eta[i]).g;
  }
  const Matrix penalty = linalg::total_penalty(q.design->penalties, s.newton.rho);
  return posterior_sandwich_divergence(q.design->x, s.final_q.h_inv, scores, q.w, penalty);
}

struct CalibratedFit {
  ScaleFit fit;
  double sigma = 0.0;
  bool converged = false;
};

// The learning-rate calibration of Fasiolo, Wood, Zaffran, Nedellec and Goude (2021, "Fast
// calibrated additive quantile regression", JASA 116, 1402–1412): σ minimises the divergence
// between the posterior and the sandwich covariance of the fitted curve, each σ with its own
// smoothing parameters ρ̂(σ) from the Laplace criterion. The search runs over t = ln(σ/σ₀),
// which keeps it free of the units of y. Each trial starts its Newton iteration from the β̂ of
// the nearest trial so far and from ρ̂ extrapolated along the line through the two nearest trials
// (the nearest one's ρ̂ while there is only one). ρ̂ moves little with σ: the criterion estimates
// the prior precision of each smooth from the size of its penalty at β̂, which the data fix
// whatever the loss scale, so from the second trial on the start lies within a few hundredths of
// ρ̂ and the Newton iteration needs a step or two.
Result<CalibratedFit> calibrate_sigma(const QuantileProblem& q, double sigma0, double lambda,
                                      const WarmStart& start) {
  const family::ElfIdentity elf0 = family::elf_identity(q.tau, sigma0, lambda);
  ZELKI_TRY(const Vector balanced, balanced_rho(q, elf0, start.beta));
  Vector first_start = balanced;
  if (q.corrects_pilot) {
    ZELKI_TRY(first_start, correction_start(q, elf0, balanced, start.beta));
  }

  struct Trial {
    double t;
    Vector rho;
    Vector beta;
  };
  std::vector<Trial> trials;
  std::optional<std::size_t> best;  // index of the trial of least loss
  double best_loss = HUGE_VAL;
  const auto bounds_at = [&balanced](double t) {
    return outer::bounds_around((balanced.array() - t).matrix());
  };

  const outer::ScalarFunction loss_at = [&](double t) -> Result<double> {
    // The two trials nearest to t, nearest first.
    const Trial* nearest = nullptr;
    const Trial* second = nullptr;
    for (const Trial& trial : trials) {
      if (nearest == nullptr || std::abs(trial.t - t) < std::abs(nearest->t - t)) {
        second = nearest;
        nearest = &trial;
      } else if (second == nullptr || std::abs(trial.t - t) < std::abs(second->t - t)) {
        second = &trial;
      }
    }
    // The first trial from the start at σ₀, moved as the balance moves with σ.
    Vector rho0 = (first_start.array() - t).matrix();
    const Vector* beta0 = &start.beta;
    if (nearest != nullptr) {
      rho0 = nearest->rho;
      beta0 = &nearest->beta;
    }
    if (second != nullptr && second->t != nearest->t) {
      // The line through the two nearest trials' ρ̂, evaluated at t.
      const double slope = (t - nearest->t) / (nearest->t - second->t);
      rho0 += slope * (nearest->rho - second->rho);
    }
    const family::ElfIdentity elf = family::elf_identity(q.tau, sigma0 * std::exp(t), lambda);
    auto fitted = fit_at_scale(q, elf, rho0, bounds_at(t), *beta0, /*trial=*/true);
    if (!fitted.has_value()) {
      if (fails_at_this_scale(fitted.error())) return HUGE_VAL;
      return std::move(fitted).error();
    }
    const double loss = calibration_loss(q, elf, *fitted);
    trials.push_back(Trial{t, std::move(fitted->newton.rho), std::move(fitted->fit.beta)});
    // Ties go to the later trial, as in the minimiser, so that the trial kept is the one it
    // reports.
    if (loss <= best_loss || !best) {
      best_loss = loss;
      best = trials.size() - 1;
    }
    return loss;
  };

  outer::ScalarMinimumOptions options;
  options.initial_step = kSearchFirstStep;
  options.lower = -kSearchHalfWidth;
  options.upper = kSearchHalfWidth;
  options.tol = kSearchTol;
  options.max_evaluations = kSearchMaxEvaluations;
  ZELKI_TRY(const outer::ScalarMinimum minimum, outer::minimise_scalar(loss_at, 0.0, options));
  if (!best || !std::isfinite(best_loss)) {
    return SingularSystem{"ELF calibration: no loss scale within a factor e^" +
                          format_number(kSearchHalfWidth) + " of " + three_digits(sigma0) +
                          " gives a fit with finite posterior and sandwich variances"};
  }
  // The minimiser reports the least value it saw, ties to the later trial: the trial kept above.
  const Trial& chosen = trials[*best];
  ZELKI_ASSERT(minimum.t == chosen.t, "calibrate_sigma: the search and its record disagree");
  // The fit at the chosen σ to the full tolerance, from the trial's loose ρ̂ and its β̂.
  const double sigma = sigma0 * std::exp(chosen.t);
  ZELKI_TRY(ScaleFit final_fit, fit_at_scale(q, family::elf_identity(q.tau, sigma, lambda),
                                             chosen.rho, bounds_at(chosen.t), chosen.beta));
  return CalibratedFit{std::move(final_fit), sigma,
                       minimum.termination == outer::ScalarTermination::kConverged};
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
                                      std::size_t n, const Vector& y_observed,
                                      const std::optional<Vector>& weights,
                                      const std::optional<Vector>& offset,
                                      const FitOptions& options) {
  ZELKI_CHECK(check_lengths(n, y_observed, weights));
  ZELKI_ASSERT(!offset || offset->size() == y_observed.size(),
               "fit_quantile_design: offset of the wrong length");
  add_placeholder_penalty(design);
  ZELKI_CHECK(check_finite(y_observed, "y"));
  ZELKI_CHECK(check_weights(weights));
  ZELKI_CHECK(check_response_spread(y_observed));
  ZELKI_CHECK(check_tau_supported(request.tau, n));

  // The loss depends on y and η only through y − η, so an offset only shifts the response: the
  // fit of y − o by Xβ is the fit of y by Xβ + o, with the same residuals.
  Vector y_shifted;
  if (offset) y_shifted = y_observed - *offset;
  const Vector& y = offset ? y_shifted : y_observed;

  QuantileProblem q;
  q.design = &design;
  q.options = options;
  q.weights = weights ? &*weights : nullptr;
  // Prior weights multiply each row's loss, so a row of weight 0 is as if it were dropped.
  q.w = weights ? *weights : Vector::Ones(static_cast<Eigen::Index>(n));
  q.total_weight = q.w.sum();
  q.tau = request.tau;

  // The quantile loss fits a correction to the location-scale pilot curve Xβ₀: the loss of
  // y − Xβ₀ by Xδ, and the fitted curve is X(β₀ + δ). Without a pilot, β₀ = 0.
  std::optional<LocationScalePilot> pilot;
  if (request.pilot) {
    ZELKI_TRY(pilot, location_scale_pilot(design, y, q.w, request.tau, options));
  }
  Vector y_corrected;
  if (pilot) y_corrected = y - design.x * pilot->beta;
  q.y = pilot ? &y_corrected : &y;
  q.corrects_pilot = pilot.has_value();
  ZELKI_TRY(const WarmStart start, warm_start(design.x, *q.y, q.w, design.penalties, request.tau));

  // The loss smoothness: the caller's, or the λ that bounds the quantile bias of the smoothed
  // loss by kBiasTolerance for residuals of the warm start's spread. The spread is floored
  // relative to the variance of y, so that the floor follows the units of y.
  const double y_mean = q.w.dot(y) / q.total_weight;
  const double y_var = q.w.dot((y.array() - y_mean).square().matrix()) / q.total_weight;
  const double residual_var = std::max(start.residual_var, 1e-12 * y_var);
  const double lambda = request.lambda > 0.0
                            ? request.lambda
                            : family::elf_lambda_for_bias(kBiasTolerance, std::sqrt(residual_var));

  // The loss scale: the caller's, kept exactly, or calibrated.
  double sigma = request.sigma;
  bool calibration_converged = true;
  std::optional<ScaleFit> chosen;
  if (sigma > 0.0) {
    const family::ElfIdentity elf = family::elf_identity(request.tau, sigma, lambda);
    ZELKI_TRY(const Vector balanced, balanced_rho(q, elf, start.beta));
    Vector rho0 = balanced;
    if (q.corrects_pilot) {
      ZELKI_TRY(rho0, correction_start(q, elf, balanced, start.beta));
    }
    ZELKI_TRY(ScaleFit fitted,
              fit_at_scale(q, elf, rho0, outer::bounds_around(balanced), start.beta));
    chosen = std::move(fitted);
  } else {
    const double sigma0 = elf_information_matching_sigma(request.tau, lambda, start.residuals, q.w);
    ZELKI_TRY(CalibratedFit calibrated, calibrate_sigma(q, sigma0, lambda, start));
    sigma = calibrated.sigma;
    calibration_converged = calibrated.converged;
    chosen = std::move(calibrated.fit);
  }
  outer::NewtonResult& newton = chosen->newton;
  inner::InnerFit& final_fit = chosen->fit;
  outer::FinalQuantities& final_q = chosen->final_q;

  // The covariance corrected for the uncertainty of ρ̂ at the chosen σ (σ itself is held fixed).
  Matrix vcov_corrected = outer::corrected_covariance_of_fit({&final_fit,
                                                              &design.x,
                                                              design.penalties,
                                                              &newton.rho,
                                                              &final_q.h_inv,
                                                              &final_q.h_inv,
                                                              nullptr,
                                                              {},
                                                              nullptr},
                                                             newton);

  if (pilot) {
    // The fitted coefficients β₀ + δ̂ respond to the data through the correction, δ̂ ≈ H⁻¹(XᵀCr)
    // to first order for residuals r about the pilot (C the loss curvature), and through the
    // pilot, which δ̂ takes up along the data part of H: d(β₀ + δ̂) = H⁻¹S_λ dβ₀ + H⁻¹XᵀC dy.
    // So the pilot's error reaches the curve only where the correction is penalised, and its
    // covariance adds H⁻¹S_λ V₀ S_λH⁻¹ to the correction's H⁻¹ (the two taken as independent:
    // the correction learns from the signs of the residuals, the pilot from their sizes).
    const Matrix carry = final_q.h_inv * linalg::total_penalty(design.penalties, newton.rho);
    const auto carried = [&carry](const Matrix& v) -> Matrix {
      const Matrix added = carry * v * carry.transpose();
      return 0.5 * (added + added.transpose());  // symmetric to the bit
    };
    // The edf: tr of the curve's response to y, I − H⁻¹S_λ P_μS_μ (final_quantities.hpp).
    outer::assign_effective_dof(
        final_q, static_cast<std::size_t>(design.x.cols()), design.penalties, newton.rho,
        criterion_penalties(design).shared_blocks, &pilot->location_shrinkage);
    final_q.h_inv += carried(pilot->covariance);
    vcov_corrected += carried(pilot->covariance_corrected);
    final_fit.beta += pilot->beta;
  }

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
  out.converged = newton.converged && final_fit.converged && calibration_converged;
  out.reml_value = newton.value;
  out.link_kind = family::LinkKind::Identity;
  out.vcov = std::move(final_q.h_inv);
  out.family = family::fitted::Quantile{request.tau, sigma, lambda, pilot.has_value()};
  out.vcov_corrected = std::move(vcov_corrected);
  return out;
}

}  // namespace zelki::fit
