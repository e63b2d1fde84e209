// The blocks of rows in which the families' per-row work is taken in Eigen's vector forms:
// 256 rows, so that a block's temporaries stay in the first-level cache.
#pragma once

#include <cmath>

#include "common/eigen.hpp"

namespace zelki::family::row_blocks {

inline constexpr Eigen::Index kBlock = 256;
using BlockArray = Eigen::Array<double, Eigen::Dynamic, 1, 0, kBlock, 1>;
using ConstRows = Eigen::Map<const Eigen::ArrayXd>;
using Rows = Eigen::Map<Eigen::ArrayXd>;

// Whether every entry is finite, as one vector reduction: v·0 is 0 for a finite v and NaN for
// ±∞ or NaN. (Eigen's isFinite().all() is a scalar loop with an early exit.)
template <class A>
bool all_finite(const A& values) {
  return !std::isnan((values * 0.0).sum());
}

}  // namespace zelki::family::row_blocks
