// The single-smooth design named by a fit request, built from column 0 of x.
#pragma once

#include <cstddef>
#include <string>

#include "common/eigen.hpp"
#include "common/result.hpp"
#include "design/design.hpp"
#include "fit/single_smooth.hpp"

namespace zelki::fit {

// "cr", "re" or "cr_stable"; anything else fails with InvalidParameter
// "design must be 'cr', 're', or 'cr_stable'; got {name}".
Result<DesignKind> parse_design_name(const std::string& name);

// cr_design(x, k), re_design(x) or cr_stable_design(x, k); the builder's error on failure. For the
// spline designs, column 0 (already checked finite by the caller) is first checked to support k
// knots (check_spline_size).
Result<design::Design> build_single_smooth_design(DesignKind kind, const Matrix& x, std::size_t k);
// The same, held in local form only where the kind has one (cr), for a fit that reads its rows
// only that way (see fits_from_local_rows).
Result<design::Design> build_single_smooth_design_locally(DesignKind kind, const Matrix& x,
                                                          std::size_t k);

}  // namespace zelki::fit
