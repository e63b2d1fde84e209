// Thin-plate regression splines of one to three covariate columns with a second-order penalty.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "common/eigen.hpp"
#include "common/result.hpp"
#include "design/smooth_constraint.hpp"

namespace zelki::design {

// Knots: the distinct rows of the columns when there are at most this many, else this many
// distinct rows drawn with a fixed seed, so that the basis costs O(n·kMaxThinPlateKnots·k).
inline constexpr std::size_t kMaxThinPlateKnots = 2000;

// The number of distinct rows of x restricted to `columns`.
std::size_t distinct_row_count(const MatrixView& x, const std::vector<std::uint64_t>& columns);

// The rank-k thin-plate basis: the radial matrix E of the knots is truncated to its k − d − 1
// eigenvectors of largest |eigenvalue| after the constraint that makes it orthogonal to the
// polynomials of degree ≤ 1 is absorbed, and those d + 1 polynomials complete the basis. The
// penalty is the truncated E on the radial part and zero on the polynomials. Requires
// d + 2 ≤ k ≤ distinct rows.
Result<RawSmooth> thin_plate_raw(const Matrix& x, const std::vector<std::uint64_t>& columns,
                                 std::uint64_t k);

}  // namespace zelki::design
