// The posterior covariance of the coefficients corrected for the uncertainty of the estimated
// smoothing parameters (Wood, Pya and Säfken 2016).
#pragma once

#include <span>
#include <vector>

#include "common/eigen.hpp"
#include "inner/inner_fit.hpp"
#include "outer/newton.hpp"

namespace zelki::design {
class LocalRows;
}  // namespace zelki::design

namespace zelki::outer {

// V_ρ, the approximate posterior covariance of the first m outer coordinates (the log smoothing
// parameters): the pseudo-inverse of the criterion's Hessian over the coordinates that are not
// held, restricted to those m. A held coordinate (flat: V changes too little along it) has no
// curvature to invert: its rows and columns are zero, so it adds no uncertainty. Eigenvalues that
// are not clearly positive are dropped from the pseudo-inverse. Further coordinates (shape
// parameters) are integrated out, not dropped.
Matrix rho_covariance(const Matrix& hessian, const std::vector<bool>& held, Eigen::Index m);

// Vc = V + J V_ρ Jᵀ + V″. J = dβ̂/dρ (p×m) carries the first-order effect of ρ on the estimate;
// V″ = Σ_kl (V_ρ)_kl (∂L/∂ρ_k)(∂L/∂ρ_l)ᵀ, with V = L Lᵀ, the second-order effect of ρ on the
// spread around it. vcov_derivatives holds ∂V/∂ρ_k (empty: V″ is left out).
Matrix corrected_covariance(const Matrix& vcov, const Matrix& jacobian,
                            std::span<const Matrix> vcov_derivatives, const Matrix& v_rho);

// J = dβ̂/dρ (p×m), column k = −H_α⁻¹ λ_k S_k β̂: the implicit derivative of the penalised
// optimum, with H_α the fit's observed information when it carries one and H (h_inv) otherwise.
Matrix coefficient_jacobian(const inner::InnerFit& fit, std::span<const Matrix> penalties,
                            const Vector& rho, const Matrix& h_inv);

// What the corrected covariance needs of a fit: the final inner fit, its model matrix and
// penalties, and its posterior covariance V = s·H⁻¹ (H = XᵀWX + S_λ, s the dispersion).
struct CorrectionInputs {
  const inner::InnerFit* fit = nullptr;
  const Matrix* x = nullptr;
  std::span<const Matrix> penalties;
  const Vector* rho = nullptr;  // the m log smoothing parameters
  const Matrix* h_inv = nullptr;
  const Matrix* vcov = nullptr;
  // Outer coordinates after the m log smoothing parameters (shape parameters), when the family
  // gives how the fit moves with them: dβ̂/dθ_s (p×s), ∂H/∂θ_s and d log φ/dθ_s. Without them
  // those coordinates are integrated out of V_ρ but add no term of their own.
  const Matrix* shape_jacobian = nullptr;
  std::span<const Matrix> shape_information_derivatives;
  const Vector* shape_log_dispersion_derivatives = nullptr;
  const design::LocalRows* local = nullptr;  // the rows of x in local form, when they have one
};

// Vc of a converged outer search (its Hessian and held coordinates) at the fit's optimum.
// J is coefficient_jacobian; ∂V/∂ρ_k = −V (∂H/∂ρ_k) H⁻¹ with ∂H/∂ρ_k = λ_k S_k + Xᵀ diag(α′ ∘
// ∂η̂/∂ρ_k) X, the weights moving with η̂ (through the observed weights' derivative, which is the
// expected weights' one for canonical links). Returns V unchanged when the search held every
// coordinate or carries no Hessian (a model without smoothing parameters).
Matrix corrected_covariance_of_fit(const CorrectionInputs& inputs, const NewtonResult& newton);

}  // namespace zelki::outer
