// Starting log smoothing parameters that follow the scale of the data.
#pragma once

#include <vector>

#include "common/eigen.hpp"
#include "inner/model_rows.hpp"

namespace zelki::outer {

// ρ₀_k = ln(Σ_j (XᵀWX)_jj / Σ_j (S_k)_jj) over the coefficients j that S_k penalises: the
// smoothing parameter at which the penalty and the data's information on the term are of one
// size. Where the working weights W scale with the units of y (a t scale σ², a Tweedie mean, a
// quantile loss scale), ρ = 0 may lie deep on a plateau of the criterion (fully penalised or
// unpenalised) where its gradient vanishes; this start does not depend on the units. An entry
// whose sums are not positive and finite starts at 0.
Vector balanced_start(const Matrix& x, const Vector& working_weights,
                      const std::vector<Matrix>& penalties);
// The same from the sums Σ_i w_i x_ij², one per coefficient (the diagonal of XᵀWX).
Vector balanced_start_from_squares(const Vector& weighted_squares,
                                   const std::vector<Matrix>& penalties);
// The same for rows that may be held in local form only (the diagonal of XᵀWX is then taken
// from their cross-product).
Vector balanced_start(const inner::ModelRows& x, const Vector& working_weights,
                      const std::vector<Matrix>& penalties);

// Bounds ρ₀ ± 20 around the balanced start: beyond e^20 ≈ 5e8 times the data's information a
// term is fully penalised, and below e^−20 not at all, to the precision of the fitted values,
// while the rounding error of log|H| and its derivatives grows with the condition of H.
struct RhoBounds {
  Vector lower;
  Vector upper;
};
RhoBounds bounds_around(const Vector& balanced);

}  // namespace zelki::outer
