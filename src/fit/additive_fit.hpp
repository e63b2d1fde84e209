// Fits of additive models: several smooth terms, one smoothing parameter per penalty, for the
// seven exponential families.
#pragma once

#include <optional>
#include <vector>

#include "common/eigen.hpp"
#include "common/result.hpp"
#include "design/additive.hpp"
#include "family/family.hpp"
#include "fit/fitted_gam.hpp"

namespace zelki::fit {

// Checks the term columns against x, the terms themselves, the columns the terms read for finite
// values and the offset (one finite value per row), builds the additive design and runs the
// family's outer fit (which checks y and the weights). The offset is added to the linear
// predictor with a fixed coefficient of 1.
Result<FittedGam> fit_additive(const family::ExponentialFamily& family,
                               const std::vector<design::TermSpec>& terms, const Matrix& x,
                               const Vector& y, const std::optional<Vector>& weights,
                               const std::optional<Vector>& offset = std::nullopt);

}  // namespace zelki::fit
