// Fits of the seven exponential families on a ready design: data checks, the outer Newton
// iteration over ρ on the REML/LAML criterion, the final refit and the fitted record.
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

// One generic routine over the family; n is the row count of the caller's covariate matrix. An
// offset (length n, checked by the caller) is added to the linear predictor. A design without
// penalties is a plain GLM: one inner fit, no smoothing-parameter search.
template <class F>
Result<FittedGam> outer_fit(const F& family, design::Design design, std::size_t n, const Vector& y,
                            const std::optional<Vector>& weights,
                            const std::optional<Vector>& offset = std::nullopt,
                            const FitOptions& options = {});

// The same for a run-time choice among the seven families.
Result<FittedGam> outer_fit(const family::ExponentialFamily& family, design::Design design,
                            std::size_t n, const Vector& y, const std::optional<Vector>& weights,
                            const std::optional<Vector>& offset = std::nullopt,
                            const FitOptions& options = {});

}  // namespace zelki::fit
