#include "score/exact_hessian.hpp"

#include <cmath>
#include <vector>

#include "common/assert.hpp"
#include "common/row_sums.hpp"
#include "inner/model_rows.hpp"
#include "linalg/cholesky_inverse.hpp"

namespace zelki::score {

// Notation: H = XᵀAX + S_λ with A = diag(α(η̂)) the observed information, β_k = dβ̂/dρ_k,
// η_k = Xβ_k, h_i = x_iᵀH⁻¹x_i. The criterion is
//   V = D_p/(2φ) + ½ log|H| − ½ log|S_λ|₊ + (terms in φ alone),
// and its gradient ∂V/∂ρ_k = λ_k β̂ᵀS_kβ̂/(2φ) + ½ tr(H⁻¹H_k) − ½ ∂log|S_λ|₊/∂ρ_k, with
//   H_k = ∂H/∂ρ_k = λ_k S_k + Xᵀdiag(α′ ⊙ η_k)X.
// Differentiating once more:
//   ∂²V/∂ρ_j∂ρ_k = [δ_jk λ_k β̂ᵀS_kβ̂ + 2λ_k β̂ᵀS_kβ_j]/(2φ)
//                  + ½ [tr(H⁻¹H_kj) − tr(H⁻¹H_j H⁻¹H_k)] − ½ ∂²log|S_λ|₊/∂ρ_j∂ρ_k,
//   H_kj = δ_jk λ_k S_k + Xᵀdiag(α″ ⊙ η_j ⊙ η_k + α′ ⊙ η_kj)X,
// and β_kj = ∂β_k/∂ρ_j from differentiating H β_k = −λ_k S_k β̂:
//   β_kj = −H⁻¹(H_j β_k + λ_k S_k β_j) + δ_jk β_k.
// The traces need no n×n product: tr(H⁻¹XᵀDX) = Σ_i h_i D_ii, so
//   tr(H⁻¹H_kj) = δ_jk tr(H⁻¹λ_kS_k) + Σ_i h_i α″_i η_ki η_ji + [Xᵀ(h ⊙ α′)]ᵀβ_kj,
// and H_jβ_k = λ_jS_jβ_k + Xᵀdiag(α′ ⊙ η_j)Xβ_k is a p×p product once the K matrices
// Xᵀdiag(α′ ⊙ η_j)X are formed. The cost is K + 1 passes over X and O(K²p³), where differencing
// the gradient costs 2K refits.
namespace {

Matrix hessian_from_sums(const ScoreSpec& criterion, const Vector& beta,
                         const inner::ObservedInformation& c, const Vector& rho,
                         const ScoreEval& centre, const HessianRowSums& sums);

// Weights fixed in η: α′ = α″ = 0, so H_k = λ_k S_k and every row sum above vanishes. What
// remains is H⁻¹ from the fit's factor, β_k = −H⁻¹λ_kS_kβ̂ and tr(H⁻¹λ_kS_k), all p×p work.
Matrix fixed_weight_hessian(const ScoreSpec& criterion, const inner::InnerFit& fit,
                            const Vector& rho, const ScoreEval& centre) {
  const std::vector<Matrix>& penalties = *criterion.penalties;
  const auto m = static_cast<Eigen::Index>(penalties.size());
  const Eigen::Index p = fit.beta.size();
  inner::ObservedInformation c;
  c.h_inv = linalg::inverse_from_cholesky(fit.chol_h);
  c.directions.resize(p, m);
  c.trace.resize(m);
  HessianRowSums sums;
  for (Eigen::Index k = 0; k < m; ++k) {
    const Matrix& s = penalties[static_cast<std::size_t>(k)];
    const double lambda = std::exp(rho[k]);
    c.directions.col(k) = -lambda * (c.h_inv * (s * fit.beta));
    c.trace[k] = lambda * linalg::trace_of_product(c.h_inv, s);
    sums.weight_change_grams.push_back(Matrix::Zero(p, p));
  }
  sums.leverage_slope = Vector::Zero(p);
  sums.curvature_cross = Matrix::Zero(m, m);
  return hessian_from_sums(criterion, fit.beta, c, rho, centre, sums);
}

}  // namespace

std::optional<Matrix> exact_hessian(const ScoreSpec& criterion, const inner::InnerFit& fit,
                                    const Vector& rho, const ScoreEval& centre) {
  const std::vector<Matrix>& penalties = *criterion.penalties;
  const auto m = static_cast<Eigen::Index>(penalties.size());
  if (centre.degenerate) return Matrix(Matrix::Zero(rho.size(), rho.size()));
  if (criterion.fixed_weights && !fit.correction && rho.size() == m && fit.chol_h.size() > 0) {
    return fixed_weight_hessian(criterion, fit, rho, centre);
  }
  if (criterion.x == nullptr || !fit.correction || fit.correction->b2.size() == 0 ||
      rho.size() != m) {
    return std::nullopt;
  }
  const inner::ObservedInformation& c = *fit.correction;
  const inner::ModelRows x{criterion.x, criterion.local};
  HessianRowSums sums;
  for (Eigen::Index k = 0; k < m; ++k) {
    sums.weight_change_grams.push_back(x.gram_of_product(c.b, c.c.col(k)));
  }
  sums.leverage_slope = x.transpose_times_of_product(c.a, c.b);  // Xᵀ(h ⊙ α′)
  // Σ_i h_i α″_i η_ki η_ji for every pair.
  sums.curvature_cross = parallel::weighted_cross_of_columns(c.c, c.a, c.b2);
  return exact_hessian_from_sums(criterion, fit, rho, centre, sums);
}

Matrix exact_hessian_from_sums(const ScoreSpec& criterion, const inner::InnerFit& fit,
                               const Vector& rho, const ScoreEval& centre,
                               const HessianRowSums& sums) {
  if (centre.degenerate) return Matrix::Zero(rho.size(), rho.size());
  ZELKI_ASSERT(fit.correction.has_value(),
               "exact_hessian_from_sums: a fit without observed information");
  return hessian_from_sums(criterion, fit.beta, *fit.correction, rho, centre, sums);
}

namespace {

Matrix hessian_from_sums(const ScoreSpec& criterion, const Vector& beta,
                         const inner::ObservedInformation& c, const Vector& rho,
                         const ScoreEval& centre, const HessianRowSums& sums) {
  const std::vector<Matrix>& penalties = *criterion.penalties;
  const auto m = static_cast<Eigen::Index>(penalties.size());
  ZELKI_ASSERT(rho.size() == m && static_cast<Eigen::Index>(sums.weight_change_grams.size()) == m,
               "exact_hessian_from_sums: sums for other smoothing parameters");
  const Vector lambda = rho.array().exp();
  const double phi = centre.phi;

  // H_k and P_k = H⁻¹H_k.
  std::vector<Matrix> h_k(static_cast<std::size_t>(m));
  std::vector<Matrix> p_k(static_cast<std::size_t>(m));
  for (Eigen::Index k = 0; k < m; ++k) {
    const auto uk = static_cast<std::size_t>(k);
    h_k[uk] = sums.weight_change_grams[uk] + lambda[k] * penalties[uk];
    p_k[uk] = c.h_inv * h_k[uk];
  }
  const Vector& leverage_slope = sums.leverage_slope;
  const Matrix& curvature_cross = sums.curvature_cross;

  const auto penalty_form = [&](Eigen::Index k, const Vector& a, const Vector& b) {
    const auto uk = static_cast<std::size_t>(k);
    return criterion.roots.empty() ? a.dot(penalties[uk] * b)
                                   : penalty_bilinear(criterion.roots[uk], a, b);
  };

  Matrix hessian(m, m);
  for (Eigen::Index k = 0; k < m; ++k) {
    const auto uk = static_cast<std::size_t>(k);
    const Vector beta_k = c.directions.col(k);
    for (Eigen::Index j = 0; j <= k; ++j) {
      const auto uj = static_cast<std::size_t>(j);
      const Vector beta_j = c.directions.col(j);
      const bool diagonal = j == k;
      Vector beta_kj = -(c.h_inv * (h_k[uj] * beta_k + lambda[k] * (penalties[uk] * beta_j)));
      if (diagonal) beta_kj += beta_k;
      double trace_second = curvature_cross(k, j) + leverage_slope.dot(beta_kj);
      if (diagonal) trace_second += c.trace[k];
      const double trace_cross = linalg::trace_of_product(p_k[uj], p_k[uk]);
      double penalty_part = 2.0 * lambda[k] * penalty_form(k, beta, beta_j);
      if (diagonal) penalty_part += lambda[k] * penalty_form(k, beta, beta);
      const double value = penalty_part / (2.0 * phi) + 0.5 * (trace_second - trace_cross) -
                           centre.log_det_s_hessian(k, j);
      hessian(k, j) = value;
      hessian(j, k) = value;
    }
  }
  // A profiled scale: the Hessian of min_φ V is V_ρρ − V_ρφ V_φρ / V_φφ, with
  // ∂²V/∂ρ_k∂φ = −λ_k β̂ᵀS_kβ̂/(2φ²).
  if (centre.phi_curvature > 0.0) {
    Vector cross(m);
    for (Eigen::Index k = 0; k < m; ++k) {
      cross[k] = -lambda[k] * penalty_form(k, beta, beta) / (2.0 * phi * phi);
    }
    hessian -= cross * cross.transpose() / centre.phi_curvature;
  }
  return hessian;
}

}  // namespace

}  // namespace zelki::score
