// The observed information at an inner optimum, which makes the Laplace criterion and its
// gradient exact.
#pragma once

#include <span>

#include "common/eigen.hpp"
#include "inner/inner_fit.hpp"
#include "inner/model_rows.hpp"
#include "inner/vector_pool.hpp"

namespace zelki::inner {

// With α the observed weights (second derivatives of each row's share of the penalised objective
// in η) at β̂ and H_α = Xᵀdiag(α)X + S_λ, sets fit.log_det_h = log|H_α| and fit.correction:
// H_α⁻¹ and, per penalty k, tr(H_α⁻¹λ_kS_k) and dη̂/dρ_k = −X H_α⁻¹ λ_k S_k β̂ (the implicit
// derivative of the optimum), with the leverages and α′ = dα/dη. log|H_α| moves with ρ through
// λ_k and through α(η̂(ρ)); these pieces give both parts. H_α may be indefinite for a
// non-canonical link and is then inverted through its eigen-decomposition. When α or the
// decomposition is unusable the fit is left without these quantities. alpha_second (α″, may be
// empty) is carried along for the exact Hessian of the criterion. alpha_gram, when given, is
// Xᵀdiag(α)X already formed (by the pass that evaluated the fit's last step).
void add_observed_information(const ModelRows& x, const Vector& alpha, Vector alpha_derivative,
                              std::span<const Matrix> penalties, const Vector& rho,
                              const Matrix& s_lambda, InnerFit& fit, Vector alpha_second = {},
                              VectorPool* pool = nullptr, const Matrix* alpha_gram = nullptr);

}  // namespace zelki::inner
