#include "score/shape_aware.hpp"

#include <algorithm>
#include <cmath>
#include <string>

#include "linalg/cholesky_inverse.hpp"

namespace zelki::score {

namespace {

constexpr double kLog2Pi = 1.8378770664093453;  // ln 2π
// Central-difference steps: refits of the shape gradient (only when the fit carries no observed
// information), gradient differences of the Hessian columns, and differences of closed-form
// row functions in a shape coordinate at fixed μ (no refit noise, so a smaller step).
constexpr double kShapeStep = 1e-5;
constexpr double kHessianStep = 1e-4;
constexpr double kRowStep = 1e-6;

// The pieces of V(θ) and g_ρ that come from one fit.
struct CentralTerms {
  double value = 0.0;
  double grad_rho = 0.0;
  double beta_s_beta = 0.0;
  double trace_h_inv_s = 0.0;
  Matrix h_inv;
};

// V(θ) = Σ ln L_ii + (D + λβ̂ᵀSβ̂)/(2φ) − (M_p/2) ln(2πφ) − ½(r₀ρ + ℓ₀) − l₀, λ = exp(ρ), where
// Σ ln L_ii = ½ ln|H| from the Cholesky factor of the fit.
double criterion_value(const JointContext& context, const inner::InnerFit& fit, const Vector& theta,
                       double beta_s_beta) {
  const double rho = theta[0];
  const double lambda = std::exp(rho);
  const double phi = context.family->scale(theta);
  const double half_log_det_h =
      fit.log_det_h ? 0.5 * *fit.log_det_h : fit.chol_h.diagonal().array().log().sum();
  const double mp = static_cast<double>(context.null_space_dim);
  const double half_log_det_s =
      0.5 * (static_cast<double>(context.penalty_rank) * rho + context.penalty_log_det);
  return half_log_det_h + (fit.deviance + lambda * beta_s_beta) / (2.0 * phi) -
         0.5 * mp * (kLog2Pi + std::log(phi)) - half_log_det_s - context.family->saturated(theta);
}

double beta_s_beta(const JointContext& context, const Vector& beta) {
  return beta.dot(*context.penalty * beta);
}

// g_ρ = ½λ tr(H⁻¹S) + λβ̂ᵀSβ̂/(2φ) − ½r₀: the envelope derivative, β̂ and the working weights
// held at the inner solution.
double rho_gradient(const JointContext& context, const Vector& theta, double q, double t) {
  const double lambda = std::exp(theta[0]);
  const double phi = context.family->scale(theta);
  return 0.5 * lambda * t + lambda * q / (2.0 * phi) -
         0.5 * static_cast<double>(context.penalty_rank);
}

CentralTerms central_terms(const JointContext& context, const inner::InnerFit& fit,
                           const Vector& theta) {
  CentralTerms c;
  c.beta_s_beta = beta_s_beta(context, fit.beta);
  c.value = criterion_value(context, fit, theta, c.beta_s_beta);
  c.h_inv = fit.correction ? fit.correction->h_inv : linalg::inverse_from_cholesky(fit.chol_h);
  c.trace_h_inv_s = linalg::trace_of_product(c.h_inv, *context.penalty);
  c.grad_rho = rho_gradient(context, theta, c.beta_s_beta, c.trace_h_inv_s);
  if (fit.correction) {
    // The exact derivative: log|H_α| also moves through α(η̂(ρ)), by ½ Σ_i h_i α′_i dη̂_i/dρ.
    const auto& o = *fit.correction;
    c.grad_rho += 0.5 * o.a.cwiseProduct(o.b).dot(o.c.col(0));
  }
  return c;
}

// V at θ from a fresh fit started at start_eta.
Result<double> refit_value(const JointContext& context, const Vector& theta,
                           const Vector* start_eta) {
  ZELKI_TRY(const inner::InnerFit fit, context.family->fit(theta, start_eta));
  return criterion_value(context, fit, theta, beta_s_beta(context, fit.beta));
}

// ∂V/∂θ_j ≈ (V(θ + h e_j) − V(θ − h e_j))/2h by refits.
Result<double> refit_difference(const JointContext& context, const Vector& theta, Eigen::Index j,
                                const Vector* start_eta) {
  Vector plus = theta;
  Vector minus = theta;
  plus[j] += kShapeStep;
  minus[j] -= kShapeStep;
  ZELKI_TRY(const double up, refit_value(context, plus, start_eta));
  ZELKI_TRY(const double down, refit_value(context, minus, start_eta));
  return (up - down) / (2.0 * kShapeStep);
}

// ∂V/∂θ_s of a shape coordinate, exactly, from the fit at θ and its observed information.
// V = ½ log|H_α| + D_p/(2φ) − (M_p/2) ln(2πφ) − ½ log|S_λ|₊ − l₀ moves with θ_s at fixed β̂
// through α, D, φ and l₀, and through β̂(θ): the penalised deviance is stationary in β, so only
// log|H_α| feels the latter, by ½ Σ_i h_i α′_i (X dβ̂/dθ_s)_i with dβ̂/dθ_s = −H_α⁻¹ Xᵀ ∂u′/∂θ_s
// (the derivative of the stationarity condition Xᵀu′ + S_λβ = 0). Writing v = H_α⁻¹Xᵀ(h∘α′),
// that term is −½ (Xv)ᵀ ∂u′/∂θ_s. The partial derivatives of the row functions at fixed μ are
// central differences of closed forms.
double shape_derivative(const JointContext& context, const inner::InnerFit& fit,
                        const CentralTerms& c, const Vector& theta, Eigen::Index j,
                        const Vector& xv) {
  const ShapeFamily& family = *context.family;
  const auto& o = *fit.correction;
  Vector plus = theta;
  Vector minus = theta;
  plus[j] += kRowStep;
  minus[j] -= kRowStep;
  RowTerms up;
  RowTerms down;
  family.row_terms(plus, fit.mu, up);
  family.row_terms(minus, fit.mu, down);
  const double h2 = 2.0 * kRowStep;
  const double d_deviance = (up.deviance.sum() - down.deviance.sum()) / h2;
  const double log_det_part = 0.5 * o.a.dot(up.weight - down.weight) / h2;
  const double implicit_part = -0.5 * xv.dot(up.score - down.score) / h2;
  const double phi = family.scale(theta);
  const double d_phi = (family.scale(plus) - family.scale(minus)) / h2;
  const double d_saturated = (family.saturated(plus) - family.saturated(minus)) / h2;
  const double lambda = std::exp(theta[0]);
  const double penalised = fit.deviance + lambda * c.beta_s_beta;
  const double mp = static_cast<double>(context.null_space_dim);
  return log_det_part + implicit_part + d_deviance / (2.0 * phi) -
         (penalised / (2.0 * phi * phi) + mp / (2.0 * phi)) * d_phi - d_saturated;
}

// The gradient at θ from the fit made there: exact in every coordinate when the fit carries its
// observed information, with the shape coordinates by refit differences of V otherwise.
Result<Vector> exact_gradient(const JointContext& context, const inner::InnerFit& fit,
                              const CentralTerms& c, const Vector& theta) {
  Vector gradient(theta.size());
  gradient[0] = c.grad_rho;
  if (fit.correction && context.family->has_row_terms()) {
    const auto& o = *fit.correction;
    const Matrix& x = *context.x;
    const Vector xv = x * (o.h_inv * (x.transpose() * o.a.cwiseProduct(o.b)));
    for (Eigen::Index j = 1; j < theta.size(); ++j) {
      gradient[j] = shape_derivative(context, fit, c, theta, j, xv);
    }
    return gradient;
  }
  for (Eigen::Index j = 1; j < theta.size(); ++j) {
    ZELKI_TRY(gradient[j], refit_difference(context, theta, j, &fit.eta));
  }
  return gradient;
}

void check_theta(const JointContext& context, const Vector& theta) {
  ZELKI_ASSERT(context.family != nullptr && context.penalty != nullptr && context.x != nullptr,
               "joint criterion: incomplete context");
  ZELKI_ASSERT(theta.size() == 1 + static_cast<Eigen::Index>(context.family->shape_count()),
               "joint criterion: θ must hold ρ and every shape coordinate");
}

}  // namespace

Result<JointEval> joint_eval(const JointContext& context, const Vector& theta,
                             const Vector* start_eta) {
  check_theta(context, theta);
  const ShapeFamily& family = *context.family;
  ZELKI_TRY(inner::InnerFit fit, family.fit(theta, start_eta));
  const CentralTerms c = central_terms(context, fit, theta);

  JointEval out;
  out.value = c.value;
  ZELKI_TRY(out.gradient, exact_gradient(context, fit, c, theta));
  out.eta = std::move(fit.eta);
  return out;
}

Result<JointEval> joint_eval_with_hessian(const JointContext& context, const Vector& theta,
                                          const Vector* start_eta) {
  check_theta(context, theta);
  const ShapeFamily& family = *context.family;
  ZELKI_TRY(inner::InnerFit fit, family.fit(theta, start_eta));
  const CentralTerms c = central_terms(context, fit, theta);
  const Eigen::Index m = theta.size();
  // Every perturbed fit differs from the central one by O(step): starting there, it converges
  // in the fewest iterations.
  const Vector* warm = &fit.eta;

  JointEval out;
  out.value = c.value;
  ZELKI_TRY(out.gradient, exact_gradient(context, fit, c, theta));

  // Column j: central differences of the exact gradient along e_j, each side refitted.
  Matrix hessian(m, m);
  for (Eigen::Index j = 0; j < m; ++j) {
    Vector plus = theta;
    Vector minus = theta;
    plus[j] += kHessianStep;
    minus[j] -= kHessianStep;
    ZELKI_TRY(const JointEval up, joint_eval(context, plus, warm));
    ZELKI_TRY(const JointEval down, joint_eval(context, minus, warm));
    hessian.col(j) = (up.gradient - down.gradient) / (2.0 * kHessianStep);
  }
  out.hessian = 0.5 * (hessian + hessian.transpose());
  out.eta = std::move(fit.eta);
  return out;
}

}  // namespace zelki::score
