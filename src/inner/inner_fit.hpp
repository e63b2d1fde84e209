// The result of every inner fit at fixed log smoothing parameters.
#pragma once

#include <cstddef>
#include <optional>

#include "common/eigen.hpp"

namespace zelki::inner {

// The observed information at the inner optimum, with which the Laplace approximation and the
// covariance are formed. With α_i = ∂²u_i/∂η_i² the observed weights (u_i the row's share of
// the penalised objective) and H_α = Xᵀdiag(α)X + S_λ:
struct ObservedInformation {
  Vector trace;       // per penalty k: tr(H_α⁻¹ λ_k S_k)
  Vector a;           // leverages h_i = x_iᵀ H_α⁻¹ x_i
  Vector b;           // α′_i = dα_i/dη_i
  Matrix c;           // n×K, column k: −X H_α⁻¹ λ_k S_k β̂ = dη̂/dρ_k
  Matrix h_inv;       // H_α⁻¹
  Matrix directions;  // p×K, column k: dβ̂/dρ_k = −H_α⁻¹ λ_k S_k β̂
  // α″_i = d²α_i/dη_i², when the family supplies it (empty otherwise): with it the criterion's
  // Hessian in ρ is exact too.
  Vector b2;
};

struct InnerFit {
  std::optional<double> log_det_h;  // log|H| when the fit supplies it itself
  Vector beta;
  Vector eta;
  Vector mu;
  Vector working_weights;
  Vector working_response;
  Matrix chol_h;  // lower factor of H = XᵀWX + S_λ of the last solve
  double deviance = 0.0;
  double pearson = 0.0;
  std::size_t n = 0;
  std::size_t p = 0;
  std::size_t iterations = 0;
  std::optional<ObservedInformation> correction;
  bool converged = false;
};

}  // namespace zelki::inner
