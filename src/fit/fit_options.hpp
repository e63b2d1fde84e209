// The settings of a fit: the inner iteration over the coefficients at fixed smoothing and shape
// parameters, and the outer Newton iteration over those parameters.
#pragma once

#include <cstddef>

#include "outer/newton.hpp"

namespace zelki::fit {

// One inner fit: PIRLS for the exponential and shape families, the full Newton fit of ordered
// categories, the line-searched Newton fit of the quantile loss. Each measures convergence its
// own way: PIRLS by the relative change of the deviance, the ordered-categorical fit by the
// largest change of a coefficient, the quantile fit by the largest change relative to max |β|.
struct InnerOptions {
  // Converged when the solver's measure of change falls below tol.
  double tol = 1e-9;
  // Iterations of one inner fit; beyond them the last iterate is returned, not converged.
  std::size_t max_iter = 50;
};

struct FitOptions {
  InnerOptions inner;
  // The outer iteration's stopping rules. The bounds of ρ are the driver's own (set around its
  // balanced start); any given here are replaced.
  outer::NewtonOptions outer;
};

// The quantile fit's defaults: its inner test is relative to the size of β, and a change of
// 1e-7·max |β| lies far below the standard error of any coefficient. The calibration of the loss
// scale runs a whole smoothing-parameter search at each trial scale, each evaluation an inner
// fit, so the inner test is kept no tighter than that.
inline FitOptions quantile_fit_options() {
  FitOptions options;
  options.inner.tol = 1e-7;
  return options;
}

}  // namespace zelki::fit
