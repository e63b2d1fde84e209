#include "family/rows_curvature.hpp"

#include <algorithm>

#include "family/family.hpp"
#include "family/row_blocks.hpp"

namespace zelki::family {

namespace {

using namespace row_blocks;

}  // namespace

void bernoulli_logit_curvature(const double* y, const double* mu, const double* w,
                               Eigen::Index count, double* alpha, double* alpha_derivative,
                               double* alpha_second) {
  // The general observed weight α = Wᶠ(1 + rB) and its η-derivative, with V = max(μ(1 − μ),
  // 1e-300) at the raw mean and the link's derivatives at the clamped mean m_b, v_b = m_b(1 − m_b):
  //   g′ = 1/v_b,  V′/V = (1 − 2μ)/V,  V″/V = −2/V,
  //   g″/g′ = −(1 − 2m_b)/v_b,  g‴/g′ = 2/v_b + 2(1 − 2m_b)²/v_b².
  // g′ ≥ 4 everywhere, so α′ is never cut off.
  BlockArray m, vb, v, g1, fisher, v1, v2, l1, l2, r, b, f, db, dfisher;
  for (Eigen::Index first = 0; first < count; first += kBlock) {
    const Eigen::Index n = std::min(kBlock, count - first);
    const ConstRows mb(mu + first, n);
    const ConstRows yb(y + first, n);
    m = mb.max(kProbabilityMin).min(kProbabilityMax);
    vb = m * (1.0 - m);
    g1 = vb.inverse();
    v = (mb * (1.0 - mb)).max(kMeanFloor);
    fisher = (v * g1 * g1).inverse();
    if (w != nullptr) fisher *= ConstRows(w + first, n);
    v1 = (1.0 - 2.0 * mb) / v;
    v2 = -2.0 / v;
    l1 = -(1.0 - 2.0 * m) / vb;
    l2 = 2.0 / vb + 2.0 * (1.0 - 2.0 * m).square() / vb.square();
    r = yb - mb;
    b = v1 + l1;
    f = 1.0 + r * b;
    Rows(alpha + first, n) = fisher * f;
    db = v2 - v1.square() + l2 - l1.square();
    dfisher = -fisher * (v1 + 2.0 * l1);
    Rows(alpha_derivative + first, n) = (dfisher * f + fisher * (db * r - b)) / g1;
    // α″ = w v_b(1 − 6v_b): α depends on η alone for the canonical link.
    Rows second(alpha_second + first, n);
    second = vb * (1.0 - 6.0 * vb);
    if (w != nullptr) second *= ConstRows(w + first, n);
  }
}

void poisson_log_curvature(const double* y, const double* mu, const double* w, Eigen::Index count,
                           double* alpha, double* alpha_derivative, double* alpha_second) {
  // With m⁺ = max(μ, 1e-300): V = m⁺, g′ = 1/m⁺, V′/V = 1/m⁺, V″/V = 0, g″/g′ = −1/m⁺ and
  // g‴/g′ = 2/m⁺², so B = V′/V + g″/g′ vanishes and α = Wᶠ = w m⁺, as the general form gives.
  BlockArray m, g1, fisher, v1, l1, l2, r, b, f, db, dfisher, derivative;
  for (Eigen::Index first = 0; first < count; first += kBlock) {
    const Eigen::Index n = std::min(kBlock, count - first);
    const ConstRows mb(mu + first, n);
    const ConstRows yb(y + first, n);
    m = mb.max(kMeanFloor);
    g1 = m.inverse();
    fisher = (m * g1 * g1).inverse();
    if (w != nullptr) fisher *= ConstRows(w + first, n);
    v1 = m.inverse();
    l1 = -m.inverse();
    l2 = 2.0 / (m * m);
    r = yb - mb;
    b = v1 + l1;
    f = 1.0 + r * b;
    Rows(alpha + first, n) = fisher * f;
    db = -v1.square() + l2 - l1.square();
    dfisher = -fisher * (v1 + 2.0 * l1);
    derivative = (dfisher * f + fisher * (db * r - b)) / g1;
    Rows(alpha_derivative + first, n) = (g1.abs() >= kMinLinkDerivative).select(derivative, 0.0);
    Rows second(alpha_second + first, n);
    second = m;
    if (w != nullptr) second *= ConstRows(w + first, n);
  }
}

void tweedie_log_curvature(double p, const double* y, const double* mu, const double* w,
                           Eigen::Index count, double* alpha, double* alpha_derivative,
                           double* alpha_second) {
  // With m = max(μ, 1e-300), b = m^(2−p) and a = b/m, q = 1 − p, r = 2 − p: α = w(rb − qya),
  // α′ = w(r²b − q²ya) (0 beyond a mean of 1e12, as in the scalar member) and
  // α″ = w(r³b − q³ya).
  const double q = 1.0 - p;
  const double r = 2.0 - p;
  BlockArray m, b, ya, scale;
  for (Eigen::Index first = 0; first < count; first += kBlock) {
    const Eigen::Index n = std::min(kBlock, count - first);
    const ConstRows yb(y + first, n);
    m = ConstRows(mu + first, n).max(kMeanFloor);
    b = (r * m.log()).exp();
    ya = yb * (b / m);
    if (w == nullptr) {
      scale.setOnes(n);
    } else {
      scale = ConstRows(w + first, n);
    }
    Rows(alpha + first, n) = scale * (r * b - q * ya);
    Rows(alpha_derivative + first, n) =
        (m > kLargestLogLinkMean).select(0.0, scale * (r * r * b - q * q * ya));
    Rows(alpha_second + first, n) = scale * (r * r * r * b - q * q * q * ya);
  }
}

void log_link_working(double power, const double* y, const double* eta, const double* mu,
                      const double* w, const double* offset, Eigen::Index count, double* weights,
                      double* response) {
  BlockArray m, g, variance;
  for (Eigen::Index first = 0; first < count; first += kBlock) {
    const Eigen::Index n = std::min(kBlock, count - first);
    const ConstRows mb(mu + first, n);
    m = mb.max(kMeanFloor);
    g = m.inverse();
    if (power == 1.0) {
      variance = m;
    } else {
      variance = (power * m.log()).exp().max(kMeanFloor);
    }
    Rows out(weights + first, n);
    out = (variance * g * g).inverse();
    if (w != nullptr) out *= ConstRows(w + first, n);
    Rows z(response + first, n);
    z = ConstRows(eta + first, n) + (ConstRows(y + first, n) - mb) * g;
    if (offset != nullptr) z -= ConstRows(offset + first, n);
  }
}

}  // namespace zelki::family
