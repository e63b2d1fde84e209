// Consistency of a model read from a file: the shapes that every later use relies on, and the
// values that no fit can produce, are checked once when the model is loaded.
#pragma once

#include "common/result.hpp"
#include "fit/fitted_gam.hpp"

namespace zelki::persistence {

// Fails with InvalidParameter naming the first inconsistency:
// - the predictor's stored shapes (knots, centring, reparameterisation, levels, tensor margins,
//   additive column ranges) must agree with one another and build exactly p = len(beta) columns,
//   so that no prediction allocates a matrix whose width the file does not pay for;
// - beta finite; vcov p×p, finite, symmetric and positive semi-definite within rounding, with a
//   positive diagonal (every coefficient of a fit has some posterior variance);
// - rho, lambda and edf_per_term of one length, with lambda = exp(rho);
// - scale, edf_total and edf_per_term not negative, and edf_total at most p;
// - the family, when recorded: its link is link_kind, and its parameters are finite and in range
//   (θ > 0; 1 < p < 2 and φ > 0; ν > 0 and σ > 0; at least two cut points, the first at its
//   identifying value and each above the last; 0 < τ < 1, σ > 0 and λ > 0).
Status check_loaded_model(const fit::FittedGam& model);

}  // namespace zelki::persistence
