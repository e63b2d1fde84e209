// Calibration of the ELF loss scale σ (the learning rate of the quantile fit): the divergence
// between the posterior and the frequentist covariance of the fitted curve that the search over
// σ minimises, and the start of that search.
#pragma once

#include "common/eigen.hpp"
#include "family/elf.hpp"

namespace zelki::fit {

// The ELF density exp(−d/2) turns the loss into a likelihood whose posterior for β, given the
// Gaussian prior of the penalty, is approximately N(β̂, V) with V = H⁻¹, H = Xᵀdiag(w⊙h)X + S_λ
// (h_i the loss curvature, w the prior weights). Nothing makes that posterior honest: the loss
// scale σ sets how much the data count against the prior, so V shrinks with σ while the actual
// sampling variability of β̂ does not. The latter is estimated by the sandwich
//   Σ = H⁻¹ (M + S_λ) H⁻¹,  M = Σ_i w_i g_i² x_i x_iᵀ,  g_i = −½ ∂d/∂η_i the score of row i.
// M is the variance of the data's score, which holds whatever σ is; S_λ is the prior's own
// precision, which V carries too: over draws of the data and of the smooth from its prior, β̂ − β
// has covariance H⁻¹(M + S_λ)H⁻¹, and that equals V exactly when M equals the data part of H, the
// condition for an honest likelihood scale. Leaving S_λ out compares V, which includes the prior
// variance of the smooth, with a variance of β̂ about its own mean that does not: the two then
// agree only at a σ too small by the prior's share, and a small σ tells the smoothing-parameter
// criterion that the data are more precise than they are: the curve is undersmoothed.
// At each row the fitted value x_iᵀβ̂ has posterior variance v_i = x_iᵀ V x_i and sandwich
// variance s_i = x_iᵀ Σ x_i; the loss
//   L(σ) = Σ_i w_i KL(N(μ̂_i, s_i) ‖ N(μ̂_i, v_i)) / Σ_i w_i,
//   KL = ½ (s_i/v_i − 1 − ln(s_i/v_i)),
// integrates over the observed covariates the divergence from the frequentist to the Bayesian
// description of the fitted curve: 0 when they agree at every row, large when the posterior is
// too narrow (s_i/v_i ≫ 1, σ too small) or too wide (σ too large). Rows of weight 0 play no part.
// Costs O(n p²) and never forms an n×n matrix. +∞ when a variance is not positive and finite.
//
// x: n×p model matrix; h_inv: H⁻¹ at β̂; scores: g_i at β̂ (without the prior weight); weights:
// the prior weights w_i; penalty: S_λ at the fit's smoothing parameters (p×p).
double posterior_sandwich_divergence(const Matrix& x, const Matrix& h_inv, const Vector& scores,
                                     const Vector& weights, const Matrix& penalty);

// The loss scale at which, for the rows' residuals r_i = y_i − μ_i about a pilot curve, the data
// part of the posterior precision matches the sandwich's meat in total:
//   Σ_i w_i p_i(1 − p_i)/(λσ) = Σ_i w_i (τ − 1 + p_i)²/σ²,  p_i = F(r_i/λ) logistic,
// that is σ = λ Σ w (τ − 1 + p)² / Σ w p(1 − p). Without a penalty this is the σ that makes V
// and Σ agree (for the pinball limit, σ ≈ τ(1 − τ)/f(q), the classical asymptotic variance of
// a sample quantile in the units of the loss); it starts the search over σ. Falls back to λ when
// no residual lies close enough to the curve for the sums to be positive.
double elf_information_matching_sigma(double tau, double lambda, const Vector& residuals,
                                      const Vector& weights);

}  // namespace zelki::fit
