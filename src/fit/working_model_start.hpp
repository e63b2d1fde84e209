// A start for the smoothing-parameter search of a fit by PIRLS, from the Gaussian model that its
// first PIRLS step solves.
#pragma once

#include <cstddef>

#include "common/eigen.hpp"
#include "common/result.hpp"
#include "outer/newton.hpp"
#include "score/envelope.hpp"

namespace zelki::fit {

// The sums of the working model z ~ N(Xβ, φW⁻¹) at PIRLS's start (the family's start means),
// column 0 of X the intercept.
struct WorkingSums {
  Matrix xtwx;                  // XᵀWX
  Vector xtwz;                  // XᵀWz
  double working_square = 0.0;  // zᵀWz
  std::size_t n = 0;
};

// ρ minimising the Gaussian criterion of the working model (φ = 1 when the family's scale is
// known, profiled otherwise), p×p work from the sums. `criterion` is the fit's own (its
// penalties, ranks and shared blocks are read); `options` bound the search. Coordinates the
// working model holds on a plateau start at the middle of the bounds. Zero when the sums are not
// finite or the search fails for want of a fit; an interrupt is returned as the error it is.
Result<Vector> working_model_start(const WorkingSums& sums, const score::ScoreSpec& criterion,
                                   const outer::NewtonOptions& options);

}  // namespace zelki::fit
