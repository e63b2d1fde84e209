#include "fit/quantile_calibration.hpp"

#include <cmath>

#include "family/logistic.hpp"
#include "inner/weighted_gram.hpp"

namespace zelki::fit {

double posterior_sandwich_divergence(const Matrix& x, const Matrix& h_inv, const Vector& scores,
                                     const Vector& weights, const Matrix& penalty) {
  const Eigen::Index n = x.rows();
  // M = Xᵀ diag(w ⊙ g²) X + S_λ.
  const Matrix meat = inner::weighted_gram(x, weights.cwiseProduct(scores.cwiseAbs2())) + penalty;
  // Row i of A = X H⁻¹ is (H⁻¹ x_i)ᵀ: v_i = a_iᵀ x_i and s_i = a_iᵀ M a_i. A is n×p, like X.
  const Matrix a = x * h_inv;
  const Matrix am = a * meat;
  double total = 0.0;
  double total_weight = 0.0;
  for (Eigen::Index i = 0; i < n; ++i) {
    const double w = weights[i];
    if (!(w > 0.0)) continue;
    const double posterior = a.row(i).dot(x.row(i));
    const double sandwich = am.row(i).dot(a.row(i));
    const double ratio = sandwich / posterior;
    if (!(posterior > 0.0) || !(sandwich > 0.0) || !std::isfinite(ratio)) return HUGE_VAL;
    total += w * 0.5 * (ratio - 1.0 - std::log(ratio));
    total_weight += w;
  }
  return total_weight > 0.0 ? total / total_weight : HUGE_VAL;
}

double elf_information_matching_sigma(double tau, double lambda, const Vector& residuals,
                                      const Vector& weights) {
  double score_part = 0.0;
  double curvature_part = 0.0;
  for (Eigen::Index i = 0; i < residuals.size(); ++i) {
    const double w = weights[i];
    if (!(w > 0.0)) continue;
    const double u = residuals[i] / lambda;
    const double g = tau - 1.0 + family::logistic_cdf(u);
    score_part += w * g * g;
    // p(1 − p) = F′(u), evaluated without the cancellation of 1 − p in the tails.
    curvature_part += w * family::logistic_density(u);
  }
  const double sigma = lambda * score_part / curvature_part;
  return std::isfinite(sigma) && sigma > 0.0 ? sigma : lambda;
}

}  // namespace zelki::fit
