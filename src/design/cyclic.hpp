// The cyclic cubic regression spline term of one covariate column.
#pragma once

#include <array>
#include <cstdint>
#include <optional>

#include "common/eigen.hpp"
#include "common/result.hpp"
#include "design/smooth_constraint.hpp"

namespace zelki::design {

// k knots at quantiles of the distinct values, the first and last at the ends of the cycle: the
// data range, or the given period (lo, hi), into which the values are first wrapped. The basis
// has k − 1 functions and a penalty whose null space is the constant.
Result<RawSmooth> cyclic_raw(const Matrix& x, std::uint64_t column, std::uint64_t k,
                             const std::optional<std::array<double, 2>>& period);

}  // namespace zelki::design
