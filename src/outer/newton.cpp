#include "outer/newton.hpp"

#include <cmath>
#include <limits>

#include "common/interrupt.hpp"
#include "common/progress.hpp"
#include "linalg/dense.hpp"

namespace zelki::outer {

namespace {
constexpr double kEigenFloor = 1e-8;
// The rounding noise of a criterion value: a few hundred units in the last place of |V|. A change
// below it says nothing about ρ, whatever the tolerances ask for.
constexpr double kValueRoundoff = 256.0 * std::numeric_limits<double>::epsilon();

// The acceptance rules of a trial point of the line search, V(ρ + αd) against V(ρ) with noise
// = the rounding noise of V(ρ). A trial is taken when it lowers V beyond that noise.
bool lowers_beyond_noise(double trial_value, double value, double noise) {
  return trial_value < value - noise;
}

// When the quadratic model promises a decrease below the noise, V cannot judge a step: the full
// Newton step is then taken if it does not raise V beyond the noise and it shrinks the largest
// gradient entry.
bool accepted_by_gradient(double trial_value, double value, double noise, double trial_gradient_max,
                          double gradient_max) {
  return trial_value <= value + noise && trial_gradient_max < gradient_max;
}

// The iteration gives up, not converged, after max_steps accepted steps.
bool step_limit_reached(std::size_t steps, const NewtonOptions& options) {
  return steps == options.max_steps;
}
}  // namespace

std::string_view termination_name(Termination termination) {
  switch (termination) {
    case Termination::kGradientSmall:
      return "gradient small";
    case Termination::kDecrementSmall:
      return "Newton decrement small";
    case Termination::kCriterionStalled:
      return "criterion stalled";
    case Termination::kLineSearchFailed:
      return "line search failed";
  }
  return "unknown";
}

double max_abs_skip_nan(const Vector& v) {
  double m = 0.0;
  for (Eigen::Index i = 0; i < v.size(); ++i) {
    if (!std::isnan(v[i])) m = std::max(m, std::abs(v[i]));
  }
  return m;
}

bool gradient_small(const Vector& gradient, double tol) {
  // A NaN entry is never small.
  for (Eigen::Index i = 0; i < gradient.size(); ++i) {
    if (!(std::abs(gradient[i]) < tol)) return false;
  }
  return true;
}

bool decrement_small(double decrement, double tol) { return decrement >= 0.0 && decrement < tol; }

bool criterion_stalled(double previous_value, double value, double tol) {
  const double change = std::abs(previous_value - value);
  return change < tol || change < kValueRoundoff * std::abs(value);
}

std::vector<bool> flat_coordinates(const Vector& gradient, const Matrix& hessian,
                                   const NewtonOptions& options) {
  std::vector<bool> flat(static_cast<std::size_t>(gradient.size()), false);
  for (Eigen::Index k = 0; k < gradient.size(); ++k) {
    const double g = std::abs(gradient[k]);
    const double curvature = hessian.size() > 0 ? hessian(k, k) : 0.0;
    flat[static_cast<std::size_t>(k)] =
        g < options.flat_gradient_tol && std::abs(curvature) <= options.flat_curvature_ratio * g;
  }
  return flat;
}

bool gradient_small_where_not_flat(const Vector& gradient, const std::vector<bool>& flat,
                                   double tol) {
  for (Eigen::Index k = 0; k < gradient.size(); ++k) {
    if (flat[static_cast<std::size_t>(k)]) continue;
    if (!(std::abs(gradient[k]) < tol)) return false;
  }
  return true;
}

void clamp_to_bounds(Vector& rho, const NewtonOptions& options) {
  for (Eigen::Index k = 0; k < rho.size(); ++k) {
    if (options.lower.size() == rho.size()) rho[k] = std::max(rho[k], options.lower[k]);
    if (options.upper.size() == rho.size()) rho[k] = std::min(rho[k], options.upper[k]);
  }
}

bool at_bound_pushed_out(const Vector& rho, const Vector& gradient, const NewtonOptions& options,
                         Eigen::Index k) {
  const bool at_upper = options.upper.size() == rho.size() && rho[k] >= options.upper[k];
  const bool at_lower = options.lower.size() == rho.size() && rho[k] <= options.lower[k];
  return (at_upper && gradient[k] < 0.0) || (at_lower && gradient[k] > 0.0);
}

Matrix condition_hessian(const Matrix& hessian) {
  const Eigen::Index k = hessian.rows();
  if (k == 0) return hessian;
  if (k == 1) {
    Matrix out = hessian;
    out(0, 0) = std::max(out(0, 0), kEigenFloor);
    return out;
  }
  const Matrix symmetric = 0.5 * (hessian + hessian.transpose());
  auto eigen = linalg::symmetric_eigen(symmetric);
  if (auto* system = std::get_if<linalg::Eigensystem>(&eigen)) {
    const Vector floored = system->values.cwiseMax(kEigenFloor);
    return system->vectors * floored.asDiagonal() * system->vectors.transpose();
  }
  Matrix out = symmetric;
  for (Eigen::Index i = 0; i < k; ++i) out(i, i) = std::max(out(i, i), kEigenFloor);
  return out;
}

Result<NewtonResult> outer_newton(const Evaluator& evaluate, Vector rho0,
                                  const NewtonOptions& options) {
  Vector rho = std::move(rho0);
  clamp_to_bounds(rho, options);
  ZELKI_TRY(Evaluation current, evaluate(rho, true));
  double previous_value = std::numeric_limits<double>::infinity();
  std::size_t steps = 0;
  bool judged_by_gradient = false;  // the last step was taken on the gradient, not on V

  // The record keeps the coordinates that are flat by the criterion's own curvature. A
  // coordinate held at a bound with a clear curvature is not among them: its Hessian is well
  // defined there, and only the flat ones have none to invert.
  const auto finish = [&](Termination why, bool converged) {
    std::vector<bool> held = flat_coordinates(current.gradient, current.hessian, options);
    return NewtonResult{
        std::move(rho), current.value, std::move(current.gradient), steps,
        converged,      why,           std::move(current.hessian),  std::move(held)};
  };
  while (true) {
    if (interrupt_requested()) return Interrupted{};
    const double v = current.value;
    report_outer_step(OuterStep{steps, v, max_abs_skip_nan(current.gradient)});
    std::vector<bool> flat = flat_coordinates(current.gradient, current.hessian, options);
    // A coordinate held at a bound by a gradient that pushes it outwards is treated as flat: the
    // criterion keeps falling beyond the bound only as the term tends to its limit.
    for (Eigen::Index k = 0; k < rho.size(); ++k) {
      if (at_bound_pushed_out(rho, current.gradient, options, k)) {
        flat[static_cast<std::size_t>(k)] = true;
      }
    }
    if (gradient_small_where_not_flat(current.gradient, flat, options.gradient_tol)) {
      return finish(Termination::kGradientSmall, true);
    }

    // Newton direction on the conditioned Hessian of the coordinates that are not flat (the flat
    // ones stay where they are); steepest descent if that system is singular.
    std::vector<Eigen::Index> free;
    for (Eigen::Index k = 0; k < current.gradient.size(); ++k) {
      if (!flat[static_cast<std::size_t>(k)]) free.push_back(k);
    }
    const auto m = static_cast<Eigen::Index>(free.size());
    Vector sub_gradient(m);
    Matrix sub_hessian(m, m);
    for (Eigen::Index a = 0; a < m; ++a) {
      sub_gradient[a] = current.gradient[free[static_cast<std::size_t>(a)]];
      for (Eigen::Index b = 0; b < m; ++b) {
        sub_hessian(a, b) =
            current.hessian(free[static_cast<std::size_t>(a)], free[static_cast<std::size_t>(b)]);
      }
    }
    const Vector neg_gradient = -sub_gradient;
    auto solved = linalg::lu_solve(condition_hessian(sub_hessian), neg_gradient);
    const Vector sub_direction =
        std::holds_alternative<Vector>(solved) ? std::get<Vector>(std::move(solved)) : neg_gradient;
    Vector direction = Vector::Zero(current.gradient.size());
    for (Eigen::Index a = 0; a < m; ++a)
      direction[free[static_cast<std::size_t>(a)]] = sub_direction[a];
    // ½ gᵀĤ⁻¹g = −½ gᵀd for the full Newton step d.
    const double decrement = -0.5 * current.gradient.dot(direction);
    if (decrement_small(decrement, options.decrement_tol) &&
        gradient_small(current.gradient, options.loose_gradient_tol)) {
      return finish(Termination::kDecrementSmall, true);
    }
    // When no more progress can be made, the fit counts as converged if the gradient is small
    // or if what the quadratic model still promises is below any meaningful difference of the
    // criterion: a gradient left by rounding in the inner fits along a stiff coordinate (a
    // shape parameter at large n) can stay above the gradient test while the optimum is
    // located far more closely than any fitted value can resolve.
    const bool nothing_left =
        gradient_small_where_not_flat(current.gradient, flat, options.loose_gradient_tol) ||
        decrement_small(decrement, options.loose_decrement_tol);
    if (steps >= options.min_steps_for_change && !judged_by_gradient &&
        criterion_stalled(previous_value, v, options.stall_tol)) {
      return finish(Termination::kCriterionStalled, nothing_left);
    }
    const double longest = max_abs_skip_nan(direction);
    if (longest > options.max_step) direction *= options.max_step / longest;

    // Trials are judged by lowers_beyond_noise, and the full step also by accepted_by_gradient
    // when the model's promise is below the noise of V.
    const double noise = kValueRoundoff * std::abs(v);
    const bool below_resolution = decrement < noise;
    const double gamma = max_abs_skip_nan(current.gradient);
    bool accepted = false;
    for (double alpha = 1.0; alpha >= options.min_step_factor; alpha *= 0.5) {
      if (interrupt_requested()) return Interrupted{};
      Vector trial_rho = rho + alpha * direction;
      clamp_to_bounds(trial_rho, options);
      auto trial = evaluate(trial_rho, false);
      if (!trial.has_value() || !std::isfinite(trial->value)) continue;
      const bool lower = lowers_beyond_noise(trial->value, v, noise);
      const bool by_gradient =
          !lower && below_resolution && alpha == 1.0 &&
          accepted_by_gradient(trial->value, v, noise, max_abs_skip_nan(trial->gradient), gamma);
      if (!lower && !by_gradient) continue;
      // The accepted point again, now with its Hessian.
      auto full = evaluate(trial_rho, true);
      if (!full.has_value() || !std::isfinite(full->value)) continue;
      previous_value = v;
      judged_by_gradient = by_gradient;
      rho = trial_rho;
      current = std::move(full).value();
      ++steps;
      accepted = true;
      break;
    }
    if (!accepted) {
      // No trial lowered the criterion: stop here, converged only under the looser test.
      return finish(Termination::kLineSearchFailed, nothing_left);
    }
    if (step_limit_reached(steps, options)) {
      return NotConverged{steps, max_abs_skip_nan(current.gradient)};
    }
  }
}

}  // namespace zelki::outer
