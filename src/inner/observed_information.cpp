/*
 * Builds H_α from the observed weights and S_λ, then factors it or eigen-decomposes it. From that
 * it derives log|H_α|, H_α⁻¹, the leverages, the trace for each penalty and dβ̂/dρ, and stores
 * them on the fit. Unusable weights or an unusable decomposition return early, and the fit keeps
 * whatever log_det_h and correction it already held.
 */
#include "inner/observed_information.hpp"

#include <algorithm>
#include <cmath>
#include <variant>

#include "common/row_sums.hpp"
#include "linalg/cholesky_inverse.hpp"
#include "linalg/dense.hpp"

namespace zelki::inner {

namespace {
// Eigenvalues of H_α this close to zero make its inverse meaningless.
constexpr double kMinEigenvalueMagnitude = 1e-300;
}  // namespace

void add_observed_information(const ModelRows& x, const Vector& alpha, Vector alpha_derivative,
                              std::span<const Matrix> penalties, const Vector& rho,
                              const Matrix& s_lambda, InnerFit& fit, Vector alpha_second,
                              VectorPool* pool, const Matrix* alpha_gram) {
  const Eigen::Index p = x.cols();
  // This returns before the fit is touched.
  if (!parallel::all_finite(alpha) || !parallel::all_finite(alpha_derivative)) return;
  // A non-finite α″ drops only the second derivatives, leaving b2 empty. The rest of the
  // information is kept.
  if (!parallel::all_finite(alpha_second)) alpha_second.resize(0);
  Matrix h_alpha = alpha_gram != nullptr ? *alpha_gram : x.gram(alpha);
  h_alpha += s_lambda;
  double log_det = 0.0;
  Matrix h_inv;
  if (auto l = linalg::cholesky_lower(h_alpha); l.has_value()) {
    // Since H = LLᵀ, log|H| = 2 Σ log L_jj.
    log_det = 2.0 * l->diagonal().array().log().sum();
    h_inv = linalg::inverse_from_cholesky(*l);
  } else {
    // Cholesky fails for an indefinite H_α. The eigen path then takes |λ_j|, so log_det is log|det
    // H_α|. For example, eigenvalues 2 and −3 give log 6.
    auto decomposed = linalg::symmetric_eigen(h_alpha);
    const auto* eigen = std::get_if<linalg::Eigensystem>(&decomposed);
    if (eigen == nullptr) return;
    for (Eigen::Index j = 0; j < p; ++j) {
      const double v = eigen->values[j];
      // Any eigenvalue that is not finite or is near zero leaves the fit without the information.
      if (!std::isfinite(v) || std::abs(v) < kMinEigenvalueMagnitude) return;
    }
    log_det = eigen->values.array().abs().log().sum();
    // H_α⁻¹ = Σ_j v_j v_jᵀ / λ_j.
    h_inv = eigen->vectors * eigen->values.cwiseInverse().asDiagonal() * eigen->vectors.transpose();
  }

  // Leverages h_i = x_iᵀ H_α⁻¹ x_i.
  Vector leverage = x.quadratic_diagonal(h_inv, take_vector(pool, x.rows()));

  // Per penalty k: d_k = −H_α⁻¹ λ_k S_k β̂ and tr(H_α⁻¹ λ_k S_k) = Σ_jl (H_α⁻¹)_jl (λ_k S_k)_lj.
  const auto m = static_cast<Eigen::Index>(penalties.size());
  Matrix directions(p, m);
  Vector trace(m);
  for (Eigen::Index k = 0; k < m; ++k) {
    // λ_k = exp(ρ_k), so rho must hold at least m entries.
    const Matrix scaled = std::exp(rho[k]) * penalties[static_cast<std::size_t>(k)];
    directions.col(k) = -(h_inv * (scaled * fit.beta));
    // Summing the elementwise product with the transpose gives the trace without forming the p×p
    // product.
    trace[k] = h_inv.cwiseProduct(scaled.transpose()).sum();
  }
  fit.log_det_h = log_det;
  // dη̂/dρ = X·directions.
  Matrix eta_derivatives = x.times(directions, take_matrix(pool, x.rows(), m));
  // The arguments follow ObservedInformation's field order: trace, a, b, c, h_inv, directions, b2.
  fit.correction = ObservedInformation{
      std::move(trace),           std::move(leverage), std::move(alpha_derivative),
      std::move(eta_derivatives), std::move(h_inv),    std::move(directions),
      std::move(alpha_second)};
}

}  // namespace zelki::inner
