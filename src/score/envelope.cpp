#include "score/envelope.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

#include "common/gamma_functions.hpp"
#include "common/row_sums.hpp"
#include "linalg/cholesky_inverse.hpp"
#include "linalg/dense.hpp"
#include "score/difference_hessian.hpp"
#include "score/exact_hessian.hpp"

namespace zelki::score {

namespace {

constexpr double kLog2Pi = 1.8378770664093453;  // ln 2π
// The Gamma scale is dimensionless (its shape is 1/φ), so its floor can be absolute.
constexpr double kScaleFloor = 1e-8;
constexpr double kSentinelValue = 1e12;
constexpr double kHessianStep = 1e-5;

struct SharedBlockLogDet {
  double log_det = 0.0;
  Vector gradient;  // ∂ log|S_b|₊ / ∂ρ_j = λ_j tr(S_b⁺ S_j), one entry per penalty of the block
  // ∂² log|S_b|₊ / ∂ρ_i∂ρ_j = δ_ij λ_j tr(S_b⁺ S_j) − λ_i λ_j tr(S_b⁺ S_i S_b⁺ S_j): the range of
  // S_b does not move with λ, so only S_b⁺ varies, by −S_b⁺ (λ_i S_i) S_b⁺.
  Matrix hessian;
};

// log|S_b|₊ of S_b = Σ_j λ_j S_j on a shared block, from its `rank` largest eigenvalues (the rank
// of the sum does not depend on λ > 0), with S_b⁺ from the same eigenpairs.
SharedBlockLogDet shared_block_log_det(const SharedPenaltyBlock& block,
                                       const std::vector<Matrix>& penalties, const Vector& lambda) {
  const Eigen::Index w = block.width;
  const Eigen::Index c0 = block.first_col;
  Matrix sum = Matrix::Zero(w, w);
  for (std::size_t j = 0; j < block.count; ++j) {
    const std::size_t k = block.first_penalty + j;
    sum += lambda[static_cast<Eigen::Index>(k)] * penalties[k].block(c0, c0, w, w);
  }
  auto eigen = linalg::symmetric_eigen(0.5 * (sum + sum.transpose()));
  ZELKI_ASSERT(std::holds_alternative<linalg::Eigensystem>(eigen),
               "eigen-decomposition of a finite symmetric penalty sum failed");
  const auto& system = std::get<linalg::Eigensystem>(eigen);
  const auto r = static_cast<Eigen::Index>(block.rank);
  // Ascending order: the positive part is the last r eigenpairs.
  const auto values = system.values.tail(r);
  const auto vectors = system.vectors.rightCols(r);
  SharedBlockLogDet out;
  out.log_det = values.array().log().sum();
  const Matrix pinv = vectors * values.cwiseInverse().asDiagonal() * vectors.transpose();
  const auto count = static_cast<Eigen::Index>(block.count);
  out.gradient.resize(count);
  std::vector<Matrix> scaled;  // λ_j S_b⁺ S_j
  scaled.reserve(block.count);
  for (Eigen::Index j = 0; j < count; ++j) {
    const std::size_t k = block.first_penalty + static_cast<std::size_t>(j);
    scaled.push_back(lambda[static_cast<Eigen::Index>(k)] *
                     (pinv * penalties[k].block(c0, c0, w, w)));
    out.gradient[j] = scaled.back().trace();
  }
  out.hessian.resize(count, count);
  for (Eigen::Index i = 0; i < count; ++i) {
    for (Eigen::Index j = 0; j <= i; ++j) {
      const double cross = linalg::trace_of_product(scaled[static_cast<std::size_t>(i)],
                                                    scaled[static_cast<std::size_t>(j)]);
      out.hessian(i, j) = (i == j ? out.gradient[i] : 0.0) - cross;
      out.hessian(j, i) = out.hessian(i, j);
    }
  }
  return out;
}

}  // namespace

double relative_scale_floor(const Vector& y) {
  constexpr double kRelativeFloor = 1e-12;
  const Eigen::Index n = y.size();
  double spread = 0.0;
  if (n > 0) {
    const double mean =
        parallel::group_sum(n, [&](Eigen::Index first,
                                   Eigen::Index rows) { return y.segment(first, rows).sum(); }) /
        static_cast<double>(n);
    spread = parallel::group_sum(n,
                                 [&](Eigen::Index first, Eigen::Index rows) {
                                   return (y.segment(first, rows).array() - mean).square().sum();
                                 }) /
             static_cast<double>(n);
  }
  const double floor = kRelativeFloor * spread;
  return std::isfinite(floor) && floor > 0.0 ? floor : std::numeric_limits<double>::min();
}

double SaturatedTerm::value(double phi) const {
  switch (kind) {
    case Kind::kConstant:
      return constant;
    case Kind::kGaussian:
      return constant - 0.5 * n * (kLog2Pi + std::log(phi));
    case Kind::kGamma: {
      const double nu = 1.0 / phi;
      return constant + n * (nu * std::log(nu) - nu - ln_gamma(nu));
    }
  }
  return constant;
}

double gamma_scale(double penalised_deviance, double n, double null_space_dim) {
  constexpr int kMaxNewton = 30;
  constexpr double kFlatDerivative = 1e-15;
  constexpr double kRelativeStep = 1e-12;
  const double dp = penalised_deviance;
  const double mp = null_space_dim;
  // F(φ) is (up to a factor) the derivative of the Gamma criterion in φ; F′ its derivative.
  const auto f = [&](double phi) {
    return mp * phi + 2.0 * n * (std::log(phi) + digamma(1.0 / phi)) + dp;
  };
  const auto f_prime = [&](double phi) {
    const double nu = 1.0 / phi;
    return (2.0 * n / phi) * (1.0 - nu * trigamma(nu)) + mp;
  };
  const double tolerance = (std::abs(dp) + mp + 1.0) * 1e-10;
  double phi = std::max(dp / (n - mp), kScaleFloor);
  for (int iter = 0; iter < kMaxNewton; ++iter) {
    const double value = f(phi);
    if (std::abs(value) < tolerance) break;
    const double slope = f_prime(phi);
    if (std::abs(slope) < kFlatDerivative) break;
    double next = phi - value / slope;
    if (std::isnan(next)) next = 0.1 * phi;
    // Keep each step within a factor of ten, and φ above its floor.
    next = std::clamp(next, 0.1 * phi, 10.0 * phi);
    next = std::max(next, kScaleFloor);
    if (std::isinf(next)) break;
    if (std::abs(next - phi) < kRelativeStep * phi) {
      phi = next;
      break;
    }
    phi = next;
  }
  return std::max(phi, kScaleFloor);
}

ScoreEval score_from_fit(const ScoreSpec& criterion, const inner::InnerFit& fit, const Vector& rho,
                         const GivenScale* given) {
  const std::vector<Matrix>& penalties = *criterion.penalties;
  const auto k_count = static_cast<Eigen::Index>(penalties.size());
  ZELKI_ASSERT(rho.size() >= k_count, "score: fewer log smoothing parameters than penalties");
  const Vector lambda = rho.head(k_count).array().exp();

  // H⁻¹ once, reused for every trace tr(H⁻¹ S_k).
  const Matrix h_inv = linalg::inverse_from_cholesky(fit.chol_h);
  Vector q(k_count), t(k_count);
  double t_lambda = 0.0;
  double q_lambda = 0.0;
  for (Eigen::Index k = 0; k < k_count; ++k) {
    const auto& s = penalties[static_cast<std::size_t>(k)];
    // At a large λ_k the penalised part of β̂ is tiny while its unpenalised part is not, and
    // β̂ᵀ(S_k β̂) then holds rounding of order ε‖S_k‖‖β̂‖², which λ_k multiplies into V and its
    // gradient (it can even come out negative); the root form has no such term.
    q[k] = criterion.roots.empty()
               ? fit.beta.dot(s * fit.beta)
               : penalty_quadratic(criterion.roots[static_cast<std::size_t>(k)], fit.beta);
    t[k] = linalg::trace_of_product(h_inv, s);
    t_lambda += lambda[k] * t[k];
    q_lambda += lambda[k] * q[k];
  }
  const double log_det_h =
      fit.log_det_h ? *fit.log_det_h : 2.0 * fit.chol_h.diagonal().array().log().sum();

  // ½ log|S_λ|₊. A penalty with a block of its own contributes ½ (r_k ρ_k + ℓ_k); penalties that
  // share a block contribute ½ log|Σ λ_k S_k|₊ of that block, whose ρ-derivative is
  // ½ λ_k tr((Σ λ_j S_j)⁺ S_k) in place of ½ r_k.
  double half_log_det_s = 0.0;
  Vector log_det_s_gradient(k_count);  // ∂ ½ log|S_λ|₊ / ∂ρ_k
  Matrix log_det_s_hessian = Matrix::Zero(k_count, k_count);
  std::vector<bool> shared(static_cast<std::size_t>(k_count), false);
  for (const SharedPenaltyBlock& block : criterion.shared_blocks) {
    const SharedBlockLogDet part = shared_block_log_det(block, penalties, lambda);
    half_log_det_s += 0.5 * part.log_det;
    for (std::size_t j = 0; j < block.count; ++j) {
      const auto k = static_cast<Eigen::Index>(block.first_penalty + j);
      log_det_s_gradient[k] = 0.5 * part.gradient[static_cast<Eigen::Index>(j)];
      shared[static_cast<std::size_t>(k)] = true;
    }
    const auto first = static_cast<Eigen::Index>(block.first_penalty);
    const auto count = static_cast<Eigen::Index>(block.count);
    log_det_s_hessian.block(first, first, count, count) = 0.5 * part.hessian;
  }
  for (Eigen::Index k = 0; k < k_count; ++k) {
    const auto uk = static_cast<std::size_t>(k);
    if (shared[uk]) continue;
    half_log_det_s +=
        0.5 * (static_cast<double>(criterion.ranks[uk]) * rho[k] + criterion.log_dets[uk]);
    log_det_s_gradient[k] = 0.5 * static_cast<double>(criterion.ranks[uk]);
  }

  const double dp = fit.deviance + q_lambda;
  const double n = static_cast<double>(fit.n);
  const double p = static_cast<double>(fit.p);
  const double mp = static_cast<double>(criterion.null_space_dim);
  if (criterion.sentinel &&
      (fit.deviance <= 0.0 || dp <= 0.0 || (p - t_lambda) >= n || (n - mp) <= 0.0)) {
    ScoreEval degenerate{kSentinelValue, Vector::Zero(k_count), Vector::Zero(k_count),
                         Matrix::Zero(k_count, k_count)};
    degenerate.degenerate = true;
    return degenerate;
  }

  double phi = 1.0;
  // ∂²V/∂φ² at φ̂ (V's φ-dependent part is D_p/(2φ) + ½(n − M_p) ln φ when profiled, and
  // D_p/(2φ) − ½ M_p ln φ − n(ν ln ν − ν − ln Γ(ν)), ν = 1/φ, for the Gamma scale).
  double phi_curvature = 0.0;
  if (given != nullptr) {
    phi = given->phi;
  } else if (criterion.scale == ScaleRule::kProfiled) {
    const double unfloored = dp / std::max(n - mp, 1.0);
    phi = std::max(unfloored, criterion.scale_floor);
    if (unfloored > criterion.scale_floor) {
      phi_curvature = dp / (phi * phi * phi) - (n - mp) / (2.0 * phi * phi);
    }
  } else if (criterion.scale == ScaleRule::kGamma) {
    phi = gamma_scale(dp, n, mp);
    // With F(φ) = M_p φ + 2n(ln φ + ψ(ν)) + D_p, ∂V/∂φ = −F/(2φ²), so ∂²V/∂φ² = F/φ³ − F′/(2φ²).
    const double nu = 1.0 / phi;
    const double f = mp * phi + 2.0 * n * (std::log(phi) + digamma(nu)) + dp;
    const double f_prime = (2.0 * n / phi) * (1.0 - nu * trigamma(nu)) + mp;
    phi_curvature = f / (phi * phi * phi) - f_prime / (2.0 * phi * phi);
  }
  const double l0 = given != nullptr ? given->saturated : criterion.saturated.value(phi);
  const double value = 0.5 * log_det_h + dp / (2.0 * phi) - 0.5 * mp * (kLog2Pi + std::log(phi)) -
                       half_log_det_s - l0;

  Vector gradient(k_count);
  for (Eigen::Index k = 0; k < k_count; ++k) {
    gradient[k] = 0.5 * lambda[k] * t[k] + lambda[k] * q[k] / (2.0 * phi) - log_det_s_gradient[k];
  }
  if (fit.correction) {
    // Observed-information fits: the trace comes from H_α and the weights move with η, so
    // dV/dρ_k gains ½ Σ_i h_i α′_i dη_i/dρ_k.
    const auto& c = *fit.correction;
    const Vector slope = parallel::weighted_column_sums(c.a, c.b, c.c);  // Σ_i h_i α′_i dη_i/dρ_k
    for (Eigen::Index k = 0; k < k_count; ++k) {
      gradient[k] = 0.5 * c.trace[k] + lambda[k] * q[k] / (2.0 * phi) - log_det_s_gradient[k] +
                    0.5 * slope[k];
    }
  }
  return ScoreEval{value,
                   std::move(gradient),
                   std::move(log_det_s_gradient),
                   std::move(log_det_s_hessian),
                   phi,
                   std::isfinite(phi_curvature) ? phi_curvature : 0.0};
}

Result<ScoreEval> envelope_score(const ScoreSpec& criterion, const InnerFitFn& inner_fit,
                                 const Vector& rho, const Vector* start_eta) {
  ZELKI_TRY(const inner::InnerFit fit, inner_fit(rho, start_eta));
  return score_from_fit(criterion, fit, rho);
}

Result<ScoreWithHessian> score_with_hessian(const ScoreSpec& criterion, const InnerFitFn& inner_fit,
                                            const Vector& rho, const Vector* start_eta) {
  ZELKI_TRY(inner::InnerFit centre_fit, inner_fit(rho, start_eta));
  return score_with_hessian_at(criterion, inner_fit, centre_fit, rho);
}

Result<ScoreWithHessian> score_with_hessian_at(const ScoreSpec& criterion,
                                               const InnerFitFn& inner_fit,
                                               const inner::InnerFit& centre_fit,
                                               const Vector& rho) {
  ScoreEval centre = score_from_fit(criterion, centre_fit, rho);
  if (std::optional<Matrix> exact = exact_hessian(criterion, centre_fit, rho, centre)) {
    return ScoreWithHessian{centre.value, std::move(centre.gradient), std::move(*exact)};
  }
  const Vector* warm = centre_fit.eta.size() > 0 ? &centre_fit.eta : nullptr;
  const GradientAt gradient_at = [&](const Vector& point) -> Result<GradientParts> {
    ZELKI_TRY(ScoreEval e, envelope_score(criterion, inner_fit, point, warm));
    return GradientParts{std::move(e.gradient), std::move(e.log_det_s_gradient)};
  };
  ZELKI_TRY(Matrix symmetric,
            difference_hessian(gradient_at, rho, kHessianStep, centre.log_det_s_hessian));
  return ScoreWithHessian{centre.value, std::move(centre.gradient), symmetric};
}

}  // namespace zelki::score
