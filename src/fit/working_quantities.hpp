// The working weight and response of a PIRLS step for one row, in the Fisher form.
#pragma once

#include <utility>

namespace zelki::fit {

// At (η, μ) for a response y with prior weight w and offset `known`: W = w/(V(μ)g′(μ)²) and
// z = η − known + (y − μ)g′(μ), the regression of z on X being that of the step.
template <class F>
std::pair<double, double> working(const F& family, double y, double eta, double mu, double w,
                                  double known) {
  const double g = family.link_derivative(mu);
  return {w / (family.variance(mu) * g * g), eta - known + (y - mu) * g};
}

}  // namespace zelki::fit
