// Fits whose data stay in row blocks elsewhere: the outer Newton iteration over ρ, the REML/LAML
// criterion and its derivatives run here on p×p quantities, and every quantity that needs the
// rows comes from a pass over them (see row_pass.hpp) that the caller maps over its blocks. The
// fit is the in-memory additive fit of the same rows, step for step: the same starts, the same
// PIRLS iterates and step halvings, the same criterion, up to the order of summation.
#pragma once

#include <cstddef>
#include <functional>

#include "common/eigen.hpp"
#include "common/result.hpp"
#include "design/design.hpp"
#include "fit/fitted_gam.hpp"
#include "fit/row_pass.hpp"

namespace zelki::fit {

// The sums of a pass over all rows.
using RowPass = std::function<Result<PassSums>(const PassRequest&)>;

// The fit of the family on a design without rows (its x has p columns and no rows), with the
// predictor that rebuilds the rows the passes read. Gaussian fits read the rows twice (moments,
// then the cross-products); Poisson and Bernoulli fits once per PIRLS iterate or step halving
// and once more per criterion evaluation. An error of a pass is returned unchanged.
Result<FittedGam> streamed_fit(const StreamedFamily& family, design::Design design,
                               const RowPass& pass);

}  // namespace zelki::fit
