// The extended log-F (ELF) family of quantile regression: a smooth, strictly convex stand-in
// for the pinball loss of the τ-quantile, with the identity link.
#pragma once

#include "common/eigen.hpp"
#include "common/result.hpp"

namespace zelki::family {

// τ the quantile, σ > 0 the scale of the loss and λ > 0 its smoothness: as λ → 0 the unit
// deviance tends to (2/σ) times the pinball loss ρ_τ(y − η).
struct ElfIdentity {
  double tau = 0.5;
  double sigma = 1.0;
  double lambda = 1.0;
};

inline ElfIdentity elf_identity(double tau, double sigma, double lambda) {
  return ElfIdentity{tau, sigma, lambda};
}

// τ strictly inside (0, 1), then σ > 0 and λ > 0. NaN passes, as it fails no comparison.
Status check_elf_parameters(const ElfIdentity& family);

// With r = y − η and u = r/λ:
//   d = (2/σ)[λ softplus(u) − (1 − τ) r + λ(τ ln τ + (1 − τ) ln(1 − τ))],
// minimal (exactly 0) at r = λ ln((1 − τ)/τ). −d/2 is the log density up to a constant.
double elf_deviance_unit(const ElfIdentity& family, double y, double eta);

// Σ_i w_i d(y_i, η_i) over the rows of positive weight (weights: nullptr means all ones), or +∞
// as soon as one unit deviance is not finite. The same sum as a loop over elf_deviance_unit up
// to rounding, with the constant λ(τ ln τ + (1 − τ) ln(1 − τ)) added once for all rows.
double elf_deviance_sum(const ElfIdentity& family, const Vector& y, const Vector& eta,
                        const Vector* weights);

// g = −½ ∂d/∂η = (τ − 1 + p)/σ and h = ½ ∂²d/∂η² = p(1 − p)/(λσ), p = F((y − η)/λ) logistic.
struct ElfDerivatives {
  double g = 0.0;
  double h = 0.0;
};
ElfDerivatives elf_derivatives(const ElfIdentity& family, double y, double eta);

// The per-observation log normalising constant c of the ELF density,
//   ln f(y | η) = −d/2 + c,
//   c = b ln τ + a ln(1 − τ) − ln λ − ln B(a, b),  a = λ(1 − τ)/σ, b = λτ/σ,
// with σ and λ floored at the smallest positive double so that the logarithms stay finite.
double elf_log_normaliser(const ElfIdentity& family);

// The loss smoothness λ at which the smoothing shifts the fitted quantile by at most `tolerance`
// in probability, for residuals whose density is at most that of a normal of standard deviation
// `residual_sd`: λ = tolerance·√(2π)·residual_sd / (2 ln 2). λ carries the units of y.
//
// Why: the expected loss E[d(y, μ)] is stationary where E[p] = 1 − τ, p = F((y − μ)/λ) the
// logistic CDF; the pinball loss's condition is the same with the step 1{y > μ} in place of p.
// Subtracting the two at the smoothed optimum μ̃ and writing y = μ̃ + r,
//   |F_y(μ̃) − τ| = |∫ (1{r > 0} − F(r/λ)) f_y(μ̃ + r) dr| ≤ max f_y · λ ∫ |1{u > 0} − F(u)| du
//                = max f_y · λ · 2 ln 2,
// since ∫₀^∞ (1 − F(u)) du = ln 2 on each side. With max f_y = 1/(√(2π)·residual_sd) the bound
// equals `tolerance` at the λ above.
double elf_lambda_for_bias(double tolerance, double residual_sd);

}  // namespace zelki::family
