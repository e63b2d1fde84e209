#include "family/rows_deviance.hpp"

#include <algorithm>
#include <cmath>

#include "family/family.hpp"
#include "family/row_blocks.hpp"

namespace zelki::family {

namespace {

using namespace row_blocks;

// Σ w_i d_i over a block, and whether every d_i is finite.
void add_block(const BlockArray& d, const double* w, Eigen::Index count, RowsDeviance& out) {
  if (!all_finite(d)) out.all_finite = false;
  out.deviance += (w == nullptr) ? d.sum() : (d * ConstRows(w, count)).sum();
}

// The scalar members, for a block whose rows the vector form does not cover.
template <class F>
void scalar_block(const F& family, const double* y, const double* eta, const double* w,
                  Eigen::Index count, double* mu, RowsDeviance& out) {
  for (Eigen::Index i = 0; i < count; ++i) {
    const double m = family.inverse_link(eta[i]);
    mu[i] = m;
    const double d = family.unit_deviance(y[i], m);
    if (!(std::isfinite(eta[i]) && std::isfinite(m) && std::isfinite(d))) out.all_finite = false;
    out.deviance += (w == nullptr) ? d : w[i] * d;
  }
}

}  // namespace

RowsDeviance bernoulli_logit_rows(const double* y, const double* eta, const double* w,
                                  Eigen::Index count, double* mu) {
  // With a = e^(−|η|) and s = ln(1 + a): −ln μ = max(−η, 0) + s and −ln(1 − μ) = max(η, 0) + s,
  // both free of the cancellation in 1 − μ. The probability clamp [1e-15, 1 − 1e-15] of the
  // scalar deviance caps them at −ln 1e-15 and −ln(1 − (1 − 1e-15)). A response of 0 or 1 has
  // d = 2(−ln μ) or 2(−ln(1 − μ)); a block holding a proportion takes the scalar members.
  static const double kCapOne = -std::log(kProbabilityMin);
  static const double kCapZero = -std::log(1.0 - kProbabilityMax);
  RowsDeviance out;
  BlockArray a, s, inverse, d;
  for (Eigen::Index first = 0; first < count; first += kBlock) {
    const Eigen::Index m = std::min(kBlock, count - first);
    const ConstRows e(eta + first, m);
    const ConstRows yb(y + first, m);
    const double* wb = (w == nullptr) ? nullptr : w + first;
    // y ∈ {0, 1} exactly when y(1 − y) = 0: one vector reduction instead of a scalar loop.
    if ((yb * (1.0 - yb)).abs().maxCoeff() != 0.0) {
      scalar_block(BernoulliLogit{}, y + first, eta + first, wb, m, mu + first, out);
      continue;
    }
    if (!all_finite(e)) out.all_finite = false;
    // Eigen's select() takes its operands a coefficient at a time, so the exponential and the
    // logarithm are taken into arrays first and y enters the deviance as a factor.
    a = (-e.abs()).exp();
    s = (1.0 + a).log();
    inverse = (1.0 + a).inverse();
    Rows(mu + first, m) = (e >= 0.0).select(inverse, a * inverse);
    d = 2.0 * (yb * (s + (-e).max(0.0)).min(kCapOne) + (1.0 - yb) * (s + e.max(0.0)).min(kCapZero));
    add_block(d, wb, m, out);
  }
  return out;
}

RowsDeviance poisson_log_rows(const double* y, const double* eta, const double* w,
                              Eigen::Index count, double* mu) {
  // μ = e^η floored at 1e-300, whose logarithm is η floored at ln 1e-300: d = 2[y(ln y − ln μ⁺)
  // − (y − μ⁺)], which is 2μ⁺ at y = 0 (ln y is taken at y floored too, and then multiplied
  // by 0).
  static const double kLogFloor = std::log(kMeanFloor);
  RowsDeviance out;
  BlockArray mean, log_y, d;
  for (Eigen::Index first = 0; first < count; first += kBlock) {
    const Eigen::Index m = std::min(kBlock, count - first);
    const ConstRows e(eta + first, m);
    const ConstRows yb(y + first, m);
    if (!all_finite(e)) out.all_finite = false;
    Rows(mu + first, m) = e.exp();
    mean = Rows(mu + first, m).max(kMeanFloor);
    log_y = yb.max(kMeanFloor).log();
    d = 2.0 * (yb * (log_y - e.max(kLogFloor)) - (yb - mean));
    add_block(d, (w == nullptr) ? nullptr : w + first, m, out);
  }
  return out;
}

RowsDeviance tweedie_log_rows(double p, const double* y, const double* eta, const double* w,
                              Eigen::Index count, double* mu) {
  // With m = max(e^η, 1e-300), ln m = max(η, ln 1e-300), b = m^(2−p) = e^((2−p) ln m) and
  // a = b/m: d = 2[y^(2−p)/((1 − p)(2 − p)) − y a/(1 − p) + b/(2 − p)], whose first term is 0 at
  // y = 0 (the power is taken at y floored, then multiplied by a zero indicator), as the scalar
  // member's y = 0 branch 2b/(2 − p) has it.
  static const double kLogFloor = std::log(kMeanFloor);
  const double q = 1.0 - p;
  const double r = 2.0 - p;
  RowsDeviance out;
  BlockArray mean, b, t, positive, d;
  for (Eigen::Index first = 0; first < count; first += kBlock) {
    const Eigen::Index m = std::min(kBlock, count - first);
    const ConstRows e(eta + first, m);
    const ConstRows yb(y + first, m);
    Rows(mu + first, m) = e.exp();
    // An overflowing mean makes the scalar deviance infinite; here b/m would hide it.
    if (!all_finite(e) || !all_finite(Rows(mu + first, m))) out.all_finite = false;
    mean = Rows(mu + first, m).max(kMeanFloor);
    b = (r * e.max(kLogFloor)).exp();
    positive = (yb > 0.0).cast<double>();
    t = (r * yb.max(kMeanFloor).log()).exp();
    d = 2.0 * (positive * (t / (q * r) - yb * (b / mean) / q) + b / r);
    add_block(d, (w == nullptr) ? nullptr : w + first, m, out);
  }
  return out;
}

}  // namespace zelki::family
