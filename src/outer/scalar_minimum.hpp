// Minimisation of a function of one variable without derivatives: a downhill bracket grown from
// a start, then Brent's mix of parabolic interpolation and golden-section steps inside it.
#pragma once

#include <cstddef>
#include <functional>

#include "common/result.hpp"

namespace zelki::outer {

struct ScalarMinimumOptions {
  // The first trial lies this far from the start; the bracket then grows by the golden ratio.
  double initial_step = 0.5;
  // The search never evaluates outside [lower, upper].
  double lower = -10.0;
  double upper = 10.0;
  // Converged when the minimum is located to within ±tol (absolute, in the units of t).
  double tol = 0.03;
  std::size_t max_evaluations = 30;
};

enum class ScalarTermination {
  kConverged,        // the bracket around the minimum is narrower than ±tol
  kAtBound,          // f still decreased at lower or upper: the minimum lies on the bound
  kEvaluationLimit,  // max_evaluations were spent first
};

struct ScalarMinimum {
  double t = 0.0;
  double value = 0.0;
  std::size_t evaluations = 0;
  ScalarTermination termination = ScalarTermination::kConverged;
};

// f(t) may return an error; the search then ends with that error. A value of +∞ is a valid
// answer (a trial that failed) and is simply not a minimum. The start must lie within the
// bounds.
using ScalarFunction = std::function<Result<double>(double t)>;
Result<ScalarMinimum> minimise_scalar(const ScalarFunction& f, double start,
                                      const ScalarMinimumOptions& options = {});

}  // namespace zelki::outer
