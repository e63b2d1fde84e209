// The fit of the families whose shape parameters are estimated jointly with the smoothing
// parameter: negative binomial (θ), scaled t (ν, σ²) and Tweedie (p, φ).
#pragma once

#include <cstddef>
#include <optional>

#include "common/eigen.hpp"
#include "common/result.hpp"
#include "design/design.hpp"
#include "family/family.hpp"
#include "fit/fit_options.hpp"
#include "fit/fitted_gam.hpp"

namespace zelki::fit {

// Checks the data and the starting shape values, minimises the joint criterion over
// (ρ₁ … ρ_m, transformed shape parameters) from balanced ρ and the starting values, refits at
// the optimum and assembles the record. The family carries the starting shape values (NaN for
// the t scale or the Tweedie dispersion: chosen from the spread of y). Any design: one smooth,
// several, or parametric terms only.
template <class F>
Result<FittedGam> shape_aware_fit(const F& family, design::Design design, std::size_t n,
                                  const Vector& y, const std::optional<Vector>& weights,
                                  const std::optional<Vector>& offset = std::nullopt,
                                  const FitOptions& options = {});

extern template Result<FittedGam> shape_aware_fit(const family::NegbinLog&, design::Design,
                                                  std::size_t, const Vector&,
                                                  const std::optional<Vector>&,
                                                  const std::optional<Vector>&, const FitOptions&);
extern template Result<FittedGam> shape_aware_fit(const family::TdistIdentity&, design::Design,
                                                  std::size_t, const Vector&,
                                                  const std::optional<Vector>&,
                                                  const std::optional<Vector>&, const FitOptions&);
extern template Result<FittedGam> shape_aware_fit(const family::TweedieLog&, design::Design,
                                                  std::size_t, const Vector&,
                                                  const std::optional<Vector>&,
                                                  const std::optional<Vector>&, const FitOptions&);

}  // namespace zelki::fit
