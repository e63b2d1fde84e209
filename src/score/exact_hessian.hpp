// The exact Hessian in ρ of the Laplace criterion of a fit by PIRLS, differentiated twice
// through β̂(ρ) and the observed weights α(η̂(ρ)).
#pragma once

#include <optional>
#include <vector>

#include "common/eigen.hpp"
#include "inner/inner_fit.hpp"
#include "score/envelope.hpp"

namespace zelki::score {

// ∂²V/∂ρ∂ρᵀ at ρ from the inner fit there and its scored value. Empty when the criterion lacks
// its model matrix, the fit its observed information or α″, or ρ holds coordinates other than
// the log smoothing parameters; the caller then differences gradients instead. With a profiled
// scale it is the Hessian of the profile min_φ V(ρ, φ).
std::optional<Matrix> exact_hessian(const ScoreSpec& criterion, const inner::InnerFit& fit,
                                    const Vector& rho, const ScoreEval& centre);

// What the exact Hessian reads of the rows, all of size p or K: Xᵀdiag(α′ ⊙ η_k)X per penalty k,
// Xᵀ(h ⊙ α′) and Σ_i h_i α″_i η_ki η_ji (K×K), with η_k = X dβ̂/dρ_k and h the leverages. Rows
// held in blocks elsewhere add them block by block.
struct HessianRowSums {
  std::vector<Matrix> weight_change_grams;
  Vector leverage_slope;
  Matrix curvature_cross;
};

// The same Hessian from the row sums (the fit's observed information supplies H⁻¹, dβ̂/dρ and
// the traces; its n-sized parts are not read).
Matrix exact_hessian_from_sums(const ScoreSpec& criterion, const inner::InnerFit& fit,
                               const Vector& rho, const ScoreEval& centre,
                               const HessianRowSums& sums);

}  // namespace zelki::score
