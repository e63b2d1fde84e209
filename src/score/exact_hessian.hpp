// The exact Hessian in ρ of the Laplace criterion of a fit by PIRLS, differentiated twice
// through β̂(ρ) and the observed weights α(η̂(ρ)).
#pragma once

#include <optional>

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

}  // namespace zelki::score
