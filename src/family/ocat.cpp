#include "family/ocat.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "common/assert.hpp"
#include "common/parallel.hpp"
#include "family/logistic.hpp"
#include "family/row_blocks.hpp"

namespace zelki::family {

namespace {

// Smallest normal double: the floor of a category probability before its logarithm.
constexpr double kProbabilityFloor = 2.2250738585072014e-308;
constexpr double kInf = std::numeric_limits<double>::infinity();

struct Interval {
  double lower;  // t = α_{j−1} − η
  double upper;  // u = α_j − η
};

Interval interval_of(const Vector& cut_points, std::size_t category, double eta) {
  return Interval{cut_points[static_cast<Eigen::Index>(category - 1)] - eta,
                  cut_points[static_cast<Eigen::Index>(category)] - eta};
}

}  // namespace

OcatIdentity ocat_identity(std::size_t n_cats, Vector thresholds) {
  ZELKI_ASSERT(n_cats >= 3, "Ocat requires R ≥ 3, got " + std::to_string(n_cats));
  ZELKI_ASSERT(static_cast<std::size_t>(thresholds.size()) == n_cats - 2,
               "Ocat thresholds length must equal n_cats - 2");
  return OcatIdentity{n_cats, std::move(thresholds)};
}

Vector ocat_cut_points(const Vector& thresholds, std::size_t n_cats) {
  const auto k = static_cast<Eigen::Index>(n_cats);
  Vector alpha(k + 1);
  alpha[0] = -kInf;
  alpha[1] = kOcatFirstCutPoint;
  for (Eigen::Index j = 2; j <= k - 1; ++j) alpha[j] = alpha[j - 1] + std::exp(thresholds[j - 2]);
  alpha[k] = kInf;
  return alpha;
}

std::int64_t ocat_round_label(double y) {
  if (std::isnan(y)) return 0;
  const double r = std::round(y);  // halves away from zero
  // 2⁶³ is exactly representable; every double below it in magnitude converts exactly.
  constexpr double kTwo63 = 9223372036854775808.0;
  if (r >= kTwo63) return std::numeric_limits<std::int64_t>::max();
  if (r < -kTwo63) return std::numeric_limits<std::int64_t>::min();
  return static_cast<std::int64_t>(r);
}

std::size_t ocat_category(double y, std::size_t n_cats) {
  const std::int64_t label = ocat_round_label(y);
  if (label < 1) return 1;
  if (static_cast<std::uint64_t>(label) > n_cats) return n_cats;
  return static_cast<std::size_t>(label);
}

namespace {

// F(u) − F(t) from b_t = e^(−|t|) and b_u = e^(−|u|), the exponentials the derivatives share.
double interval_probability(double t, double u, double b_t, double b_u) {
  if (t == -kInf) {
    if (u == kInf) return 1.0;
    return u >= 0.0 ? 1.0 / (1.0 + b_u) : b_u / (1.0 + b_u);  // F(u)
  }
  // 1 − F(t) = 1/(1 + e^t): b_t/(b_t + 1) for t ≥ 0, so that e^t is never formed.
  if (u == kInf) return t >= 0.0 ? b_t / (b_t + 1.0) : 1.0 / (1.0 + b_t);
  // Both arguments on one side of 0: a difference of two small tails, each written with
  // e^(−|·|) so that the subtraction loses no more than the ratio of the two tails.
  if (u < 0.0) return b_u / (b_u + 1.0) - b_t / (b_t + 1.0);
  if (t > 0.0) return (b_t - b_u) / ((b_t + 1.0) * (b_u + 1.0));
  // t ≤ 0 ≤ u: F(u) − F(t) = (1 − e^t e^(−u)) / ((1 + e^t)(1 + e^(−u))).
  return (1.0 - b_t * b_u) / ((b_t + 1.0) * (b_u + 1.0));
}

// F′, F″ and F‴ at x from b = e^(−|x|); all 0 at ±∞ and for NaN.
LogisticDerivatives derivatives_from(double x, double b) {
  if (!std::isfinite(x)) return {};
  const double s = 1.0 + b;
  const double density = b / (s * s);
  const double magnitude = density * (1.0 - b) / s;
  return {density, x <= 0.0 ? magnitude : -magnitude, density * (1.0 - 4.0 * b + b * b) / (s * s)};
}

}  // namespace

double ocat_interval_probability(double t, double u) {
  return interval_probability(t, u, std::exp(-std::abs(t)), std::exp(-std::abs(u)));
}

double ocat_probability(const Vector& cut_points, std::size_t category, double eta) {
  const Interval i = interval_of(cut_points, category, eta);
  return ocat_interval_probability(i.lower, i.upper);
}

double ocat_deviance(const OcatIdentity& family, const Vector& y, const Vector& eta,
                     const Vector* weights) {
  ZELKI_ASSERT(eta.size() == y.size(), "ocat_deviance: length mismatch between y and eta");
  ZELKI_ASSERT(weights == nullptr || weights->size() == y.size(),
               "ocat_deviance: weights of the wrong length");
  const Vector alpha = ocat_cut_points(family.thresholds, family.n_cats);
  // Summed per row group and the groups in order: the same sum on any number of threads.
  const parallel::RowGroups groups(y.size());
  std::vector<double> partial(static_cast<std::size_t>(groups.count()), 0.0);
  parallel::for_each(groups.count(), [&](Eigen::Index g) {
    double total = 0.0;
    for (Eigen::Index i = groups.start(g); i < groups.start(g) + groups.rows(g); ++i) {
      const double p = ocat_probability(alpha, ocat_category(y[i], family.n_cats), eta[i]);
      const double w = weights == nullptr ? 1.0 : (*weights)[i];
      total += -2.0 * w * std::log(std::max(p, kProbabilityFloor));
    }
    partial[static_cast<std::size_t>(g)] = total;
  });
  double total = 0.0;
  for (const double part : partial) total += part;
  return total;
}

OcatDerivatives ocat_derivatives(const OcatIdentity& family, const Vector& y, const Vector& eta,
                                 const Vector* weights, Vector* log_probability) {
  ZELKI_ASSERT(eta.size() == y.size(), "ocat_derivatives: length mismatch between y and eta");
  ZELKI_ASSERT(weights == nullptr || weights->size() == y.size(),
               "ocat_derivatives: weights of the wrong length");
  const Vector alpha = ocat_cut_points(family.thresholds, family.n_cats);
  OcatDerivatives out{Vector(y.size()), Vector(y.size()), Vector(y.size())};
  if (log_probability != nullptr) log_probability->resize(y.size());
  // The deviance summed per row group and the groups in order, whatever the number of threads.
  const parallel::RowGroups groups(y.size());
  std::vector<double> partial(static_cast<std::size_t>(groups.count()), 0.0);
  // Rows go a block at a time: the two interval ends are gathered per row, and everything after
  // is taken on whole vectors of the block. The category's probability is one of three closed
  // forms by the signs of t and u (see interval_probability), blended with 0/1 masks rather than
  // chosen by branches that rows in random order would mispredict; infinite ends enter through
  // e^(−∞) = 0. A block holding a NaN or infinite predictor takes the scalar route, whose
  // derivatives are 0 there.
  using row_blocks::BlockArray;
  using row_blocks::kBlock;
  parallel::for_each(groups.count(), [&](Eigen::Index g) {
    double deviance = 0.0;
    BlockArray t, u, b_t, b_u, s_t, s_u, p, log_p, below, above, dens_t, dens_u, slope_t, slope_u,
        curv_t, curv_u, r, q, d3;
    const Eigen::Index end = groups.start(g) + groups.rows(g);
    for (Eigen::Index first = groups.start(g); first < end; first += kBlock) {
      const Eigen::Index rows = std::min(kBlock, end - first);
      t.resize(rows);
      u.resize(rows);
      for (Eigen::Index j = 0; j < rows; ++j) {
        const Interval iv =
            interval_of(alpha, ocat_category(y[first + j], family.n_cats), eta[first + j]);
        t[j] = iv.lower;
        u[j] = iv.upper;
      }
      const bool non_finite = !row_blocks::all_finite(eta.segment(first, rows).array());
      // The infinite ends of the first and last categories take the argument 0 and then
      // e^(−∞) = 0 exactly: the vector exponential is slow at −∞, and not every one returns 0
      // there. Each step is an expression of its own: a comparison inside a larger expression
      // has no vector form in Eigen and would turn the whole of it, exponential included, into
      // a scalar loop.
      b_t = (t.abs() < kInf).select(-t.abs(), 0.0);
      b_u = (u.abs() < kInf).select(-u.abs(), 0.0);
      b_t = b_t.exp();
      b_u = b_u.exp();
      b_t = (t.abs() < kInf).select(b_t, 0.0);
      b_u = (u.abs() < kInf).select(b_u, 0.0);
      s_t = 1.0 + b_t;
      s_u = 1.0 + b_u;
      if (non_finite) {
        p.resize(rows);
        for (Eigen::Index j = 0; j < rows; ++j) {
          p[j] = interval_probability(t[j], u[j], b_t[j], b_u[j]);
        }
      } else {
        below = (u < 0.0).cast<double>();
        above = (t > 0.0).cast<double>();
        p = below * (b_u / s_u - b_t / s_t) +
            (1.0 - below) * (above * (b_t - b_u) + (1.0 - above) * (1.0 - b_t * b_u)) / (s_t * s_u);
      }
      p = p.max(kProbabilityFloor);
      log_p = p.log();
      if (log_probability != nullptr) log_probability->segment(first, rows) = log_p.matrix();
      deviance += (weights == nullptr)
                      ? -2.0 * log_p.sum()
                      : -2.0 * (weights->segment(first, rows).array() * log_p).sum();
      if (non_finite) {
        for (BlockArray* a : {&dens_t, &dens_u, &slope_t, &slope_u, &curv_t, &curv_u}) {
          a->resize(rows);
        }
        for (Eigen::Index j = 0; j < rows; ++j) {
          const LogisticDerivatives lower = derivatives_from(t[j], b_t[j]);
          const LogisticDerivatives upper = derivatives_from(u[j], b_u[j]);
          dens_t[j] = lower.density;
          dens_u[j] = upper.density;
          slope_t[j] = lower.slope;
          slope_u[j] = upper.slope;
          curv_t[j] = lower.curvature;
          curv_u[j] = upper.curvature;
        }
      } else {
        // F′ = b/s², F″ = ±F′(1 − b)/s (positive for x ≤ 0), F‴ = F′(1 − 4b + b²)/s², s = 1 + b.
        dens_t = b_t / s_t.square();
        dens_u = b_u / s_u.square();
        slope_t = (t > 0.0).select(-dens_t, dens_t);
        slope_u = (u > 0.0).select(-dens_u, dens_u);
        slope_t *= (1.0 - b_t) / s_t;
        slope_u *= (1.0 - b_u) / s_u;
        curv_t = dens_t * (1.0 - 4.0 * b_t + b_t.square()) / s_t.square();
        curv_u = dens_u * (1.0 - 4.0 * b_u + b_u.square()) / s_u.square();
      }
      // t and u both move by −1 with η: P′ = F′(t) − F′(u), P″ = F″(u) − F″(t),
      // P‴ = F‴(t) − F‴(u). With r = P′/P: (ln P)′ = r, (ln P)″ = P″/P − r²,
      // (ln P)‴ = P‴/P − 3 r P″/P + 2 r³.
      r = (dens_t - dens_u) / p;
      q = (slope_u - slope_t) / p;
      d3 = (curv_t - curv_u) / p;
      out.first.segment(first, rows).array() = -2.0 * r;
      out.second.segment(first, rows).array() = 2.0 * (r.square() - q);
      out.third.segment(first, rows).array() = -2.0 * (d3 - 3.0 * r * q + 2.0 * r.cube());
    }
    partial[static_cast<std::size_t>(g)] = deviance;
  });
  for (const double part : partial) out.deviance += part;
  return out;
}

OcatThresholdDerivatives ocat_threshold_derivatives(const OcatIdentity& family, const Vector& y,
                                                    const Vector& eta) {
  ZELKI_ASSERT(eta.size() == y.size(),
               "ocat_threshold_derivatives: length mismatch between y and eta");
  const Vector alpha = ocat_cut_points(family.thresholds, family.n_cats);
  const auto k = static_cast<Eigen::Index>(family.n_cats);
  const Eigen::Index count = family.thresholds.size();
  const Eigen::Index n = y.size();
  OcatThresholdDerivatives out;
  for (Eigen::Index m = 0; m < count; ++m) {
    out.deviance.push_back(Vector::Zero(n));
    out.first.push_back(Vector::Zero(n));
    out.second.push_back(Vector::Zero(n));
  }
  const Vector gaps = family.thresholds.array().exp();
  parallel::for_each_group(parallel::RowGroups(n), [&](Eigen::Index first, Eigen::Index rows) {
    for (Eigen::Index i = first; i < first + rows; ++i) {
      const auto c = static_cast<Eigen::Index>(ocat_category(y[i], family.n_cats));
      const Interval iv = interval_of(alpha, static_cast<std::size_t>(c), eta[i]);
      const double b_t = std::exp(-std::abs(iv.lower));
      const double b_u = std::exp(-std::abs(iv.upper));
      const double p = interval_probability(iv.lower, iv.upper, b_t, b_u);
      if (!(p >= kProbabilityFloor)) continue;
      const LogisticDerivatives lower = derivatives_from(iv.lower, b_t);
      const LogisticDerivatives upper = derivatives_from(iv.upper, b_u);
      // P′ = F′(t) − F′(u) and P″ = F″(u) − F″(t) in η; r = P′/P.
      const double r = (lower.density - upper.density) / p;
      const double q = (upper.slope - lower.slope) / p;  // P″/P
      // A change (δP, δP′, δP″) moves d = −2 ln P by −2 δP/P, d′ = −2r by −2 δr with
      // δr = (δP′ − r δP)/P, and d″ = 2(r² − P″/P) by 2(2r δr − (δP″ − q δP)/P).
      const auto add = [&](Eigen::Index m, double scale, double dp, double dp1, double dp2) {
        const double dr = (dp1 - r * dp) / p;
        out.deviance[static_cast<std::size_t>(m)][i] += scale * (-2.0 * dp / p);
        out.first[static_cast<std::size_t>(m)][i] += scale * (-2.0 * dr);
        out.second[static_cast<std::size_t>(m)][i] +=
            scale * 2.0 * (2.0 * r * dr - (dp2 - q * dp) / p);
      };
      for (Eigen::Index m = 0; m < count; ++m) {
        // The upper cut point α_c through u (δP = F′(u), δP′ = −F″(u), δP″ = F‴(u)); the lower
        // one α_{c−1} through t (δP = −F′(t), δP′ = F″(t), δP″ = −F‴(t)). α_1, α_0 and α_K
        // do not move.
        if (c >= m + 2 && c <= k - 1) {
          add(m, gaps[m], upper.density, -upper.slope, upper.curvature);
        }
        if (c - 1 >= m + 2 && c - 1 <= k - 1) {
          add(m, gaps[m], -lower.density, lower.slope, -lower.curvature);
        }
      }
    }
  });
  return out;
}

}  // namespace zelki::family
