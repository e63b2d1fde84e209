// The damped Newton iteration that minimises every smoothing-parameter criterion.
#pragma once

#include <cstddef>
#include <functional>
#include <string_view>
#include <vector>

#include "common/eigen.hpp"
#include "common/result.hpp"

namespace zelki::outer {

struct Evaluation {
  double value = 0.0;
  Vector gradient;
  Matrix hessian;
};

// The criterion at ρ: value and gradient always, the Hessian only when with_hessian is true (the
// trial points of a line search need no Hessian, which may cost many refits).
using Evaluator = std::function<Result<Evaluation>(const Vector& rho, bool with_hessian)>;

// The criteria minimised here are negative log-likelihoods (Laplace approximations) in nats. A
// difference or a derivative of such a criterion means the same whatever the number of rows and
// whatever constant the criterion carries, so every stopping rule below is absolute in nats: none
// scales with |V|, which holds ρ-free terms (log y!, n log 2π …) that can dwarf what ρ moves.
struct NewtonOptions {
  // Converged when every |∂V/∂ρ_k| < gradient_tol. A gradient this small moves ρ̂ by about
  // gradient_tol / curvature, far below what changes the fitted values.
  double gradient_tol = 1e-6;
  // Converged when the Newton decrement ½ gᵀĤ⁻¹g, the decrease that the quadratic model still
  // promises, is below decrement_tol nats.
  double decrement_tol = 1e-10;
  // After min_steps_for_change accepted steps, the iteration stops when a step lowered V by less
  // than stall_tol nats (or by less than the rounding noise of V); it then counts as converged
  // only under loose_gradient_tol.
  double stall_tol = 1e-11;
  std::size_t min_steps_for_change = 3;
  // Newton steps are shortened to at most this length in their largest coordinate.
  double max_step = 5.0;
  // The line search halves the step until it falls below this fraction (ten trial points).
  double min_step_factor = 0.001;
  // When the iteration can make no more progress (a failed line search or a stalled criterion),
  // the fit counts as converged if every |∂V/∂ρ_k| is below this.
  double loose_gradient_tol = 1e-3;
  // … or if the Newton decrement is below this many nats: far below any difference of a
  // log-likelihood that inference could notice.
  double loose_decrement_tol = 1e-6;
  std::size_t max_steps = 50;
  // A coordinate is flat when |∂V/∂ρ_k| < flat_gradient_tol and the curvature ∂²V/∂ρ_k² is no
  // more than flat_curvature_ratio·|∂V/∂ρ_k|: V then approaches an asymptote as λ_k → ∞ (a
  // term shrunk into its null space) or λ_k → 0 (an unpenalised term), and what is left to gain
  // along ρ_k is about |∂V/∂ρ_k| nats. Flat coordinates are held fixed and pass the gradient
  // test: chasing the asymptote would only lead into a region where the criterion is rounding
  // noise.
  double flat_gradient_tol = 1e-4;
  double flat_curvature_ratio = 10.0;
  // Optional bounds of ρ (empty: unbounded). Far enough out, a term is fully penalised (or not
  // at all) to the precision of any fitted value, while the criterion's rounding error grows
  // with the condition of H; the iteration stays inside the box, and a coordinate held at a
  // bound by its gradient counts as flat.
  Vector lower;
  Vector upper;
};

// Why the iteration stopped.
enum class Termination {
  kGradientSmall,     // every gradient entry below gradient_tol
  kDecrementSmall,    // the Newton decrement below decrement_tol
  kCriterionStalled,  // steps no longer lower V measurably
  kLineSearchFailed,  // no trial point along the Newton direction lowered V
};

std::string_view termination_name(Termination termination);

struct NewtonResult {
  Vector rho;
  double value = 0.0;
  Vector gradient;
  std::size_t iterations = 0;  // accepted steps
  bool converged = false;
  Termination termination = Termination::kGradientSmall;
  Matrix hessian;          // ∂²V/∂ρ∂ρᵀ at rho
  std::vector<bool> held;  // per coordinate: flat (see NewtonOptions) where it stopped
};

// The stopping rules, as named predicates.
bool gradient_small(const Vector& gradient, double tol);
bool decrement_small(double decrement, double tol);
// A decrease of V that is below tol nats or below the rounding noise of a value of size |value|.
bool criterion_stalled(double previous_value, double value, double tol);
// Per coordinate, whether it is flat in the sense of NewtonOptions.
std::vector<bool> flat_coordinates(const Vector& gradient, const Matrix& hessian,
                                   const NewtonOptions& options);
// gradient_small over the coordinates that are not flat.
bool gradient_small_where_not_flat(const Vector& gradient, const std::vector<bool>& flat,
                                   double tol);

// Minimises the evaluated criterion from ρ₀. Fails with the first evaluation's error, or with
// NotConverged after max_steps accepted steps.
Result<NewtonResult> outer_newton(const Evaluator& evaluate, Vector rho0,
                                  const NewtonOptions& options = {});

// ρ clamped into the bounds of the options (those that are set).
void clamp_to_bounds(Vector& rho, const NewtonOptions& options);
// Whether ρ_k sits at a bound with a gradient that pushes it further out.
bool at_bound_pushed_out(const Vector& rho, const Vector& gradient, const NewtonOptions& options,
                         Eigen::Index k);

// A positive definite version of a Hessian: eigenvalues floored at 1e-8.
Matrix condition_hessian(const Matrix& hessian);

// max_i |v_i|, NaN entries skipped, 0 for an empty vector.
double max_abs_skip_nan(const Vector& v);

}  // namespace zelki::outer
