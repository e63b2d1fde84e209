#include "family/tweedie.hpp"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <vector>

#include "common/gamma_functions.hpp"
#include "common/parallel.hpp"
#include "family/family.hpp"

namespace zelki::family {

namespace {

// The series works with φ̃ = max(φ, 1e-12) so that ln φ̃ is finite.
constexpr double kSeriesPhiFloor = 1e-12;
// Terms more than 2⁻⁸⁰ below the mode term are dropped: 80 ln 2. L_j is concave in j (both
// −ln Γ terms are), so past the cut the terms fall at least geometrically, at the rate of the
// first dropped one, about √(2·80 ln 2·(1 − α)/j*) nats a term: the dropped tail is below
// 2⁻⁸⁰·√j* of the sum, under 2⁻⁵³ for every mode up to the cap of 2⁵³.
constexpr double kSeriesCut = 55.451774444795625;
// The plain density sums at most 1001 terms past the mode; the derivative pass runs up to
// this index. The cut ends both far earlier for every realistic (y, φ, p).
constexpr std::int64_t kDensityTermsPastMode = 1001;
// The table of index-dependent parts reaches 64 indices past the largest mode.
constexpr std::int64_t kTableMargin = 64;
// Above this the table would cost more memory than it saves time; larger indices are computed
// directly.
constexpr std::int64_t kMaxTabulated = std::int64_t{1} << 20;
// Modes are capped so that the index arithmetic stays exact in 64-bit integers and doubles.
constexpr double kMaxModeIndex = 9007199254740992.0;  // 2⁵³

// The y-independent constants of the series at (φ, p):
//   α = (2 − p)/(1 − p) < 0,  g = ln φ̃/(1 − p) + α ln(p − 1) − ln(2 − p).
struct SeriesConstants {
  double p;
  double phi;
  double alpha;
  double g;
};

SeriesConstants series_constants(double phi, double p) {
  SeriesConstants c{};
  c.p = p;
  c.phi = std::max(phi, kSeriesPhiFloor);
  c.alpha = (2.0 - p) / (1.0 - p);
  const double log_phi = std::log(c.phi);
  const double log_pm1 = std::log(p - 1.0);
  c.g = log_phi / (1.0 - p) + c.alpha * log_pm1 - std::log(2.0 - p);
  return c;
}

// j* = ⌊t/((2 − p)φ̃)⌋ for t = y^(2−p), the index of the largest term; NaN counts as 0.
std::int64_t mode_index(double power, const SeriesConstants& c) {
  const double j = std::floor(power / ((2.0 - c.p) * c.phi));
  if (!(j >= 0.0)) return 0;
  return static_cast<std::int64_t>(std::min(j, kMaxModeIndex));
}

// The index-dependent part of L_j = a_j + j·(g − α ln y): a_j = −ln Γ(j + 1) − ln Γ(−α j).
// Tabulated for j = 1 … J, computed directly beyond, with the factors e^(a_(j+1) − a_j) that
// carry one term of the series to the next.
class IndexParts {
 public:
  IndexParts(const SeriesConstants& c, std::int64_t count) : c_(c) {
    const auto size = static_cast<std::size_t>(std::clamp<std::int64_t>(count, 0, kMaxTabulated));
    a_.resize(size);
    psi_.resize(size);
    for (std::size_t i = 0; i < size; ++i) {
      a_[i] = direct_a(static_cast<double>(i + 1));
      psi_[i] = direct_psi(static_cast<double>(i + 1));
    }
    steps_.resize(size > 0 ? size - 1 : 0);
    for (std::size_t i = 0; i + 1 < size; ++i) {
      const double d = a_[i + 1] - a_[i];
      largest_log_step_ = std::max(largest_log_step_, std::abs(d));
      steps_[i] = std::exp(d);
    }
  }

  double a(std::int64_t j) const {
    const auto i = static_cast<std::size_t>(j - 1);
    return i < a_.size() ? a_[i] : direct_a(static_cast<double>(j));
  }

  // e^(a_(j+1) − a_j + slope) given ratio = e^slope: the tabulated step times the ratio, or one
  // exponential of the whole exponent, which cannot overflow where the two factors could.
  double factor(std::int64_t j, double slope, double ratio) const {
    const auto i = static_cast<std::size_t>(j - 1);
    return i < steps_.size() ? steps_[i] * ratio : std::exp(a(j + 1) - a(j) + slope);
  }

  // The largest |a_(j+1) − a_j| in the table (NaN compares false and leaves it).
  double largest_log_step() const { return largest_log_step_; }

  // j·ψ(−αj), the index's weight in ∂L_j/∂p (see tweedie_saturated_and_slope).
  double j_psi(std::int64_t j) const {
    const auto i = static_cast<std::size_t>(j - 1);
    return static_cast<double>(j) *
           (i < psi_.size() ? psi_[i] : direct_psi(static_cast<double>(j)));
  }

 private:
  double direct_a(double j) const { return -ln_gamma(j + 1.0) - ln_gamma(-c_.alpha * j); }
  double direct_psi(double j) const { return digamma(-c_.alpha * j); }

  SeriesConstants c_;
  std::vector<double> a_;
  std::vector<double> psi_;
  std::vector<double> steps_;
  double largest_log_step_ = 0.0;
};

// ln W of one y > 0, given ln y and y^(2−p): L_max + ln Σ exp(L_j − L_max) over the kept
// indices. With mean_index given, the series' means E[j] and E[jψ(−αj)] under the weights
// e^(L_j) / Σ e^(L_j) are written to mean_index[0] and mean_index[1].
double log_series(double log_y, double power, const SeriesConstants& c, const IndexParts& parts,
                  double* mean_index = nullptr) {
  const double slope = c.g - c.alpha * log_y;  // L_j = a_j + j·slope
  const std::int64_t mode = mode_index(power, c);
  const std::int64_t k = std::max<std::int64_t>(mode, 1);
  const double l_max = parts.a(k) + static_cast<double>(k) * slope;
  const std::int64_t last = k + kDensityTermsPastMode;

  const bool with_means = mean_index != nullptr;
  double s = 0.0;
  double s_index = 0.0;  // Σ j·term
  double s_psi = 0.0;    // Σ jψ(−αj)·term
  // Term j + 1 is term j times e^(a_(j+1) − a_j)·e^slope: with the first factor tabulated and
  // the second formed once, the terms follow by products instead of an exponential each. Each
  // product adds a rounding, so a term m steps from the mode is off by m·ε relative; the kept
  // terms lie within a few dozen steps. The factors stay finite and non-zero as long as their
  // logarithms do, which the bound below ensures for the tabulated ones; otherwise every term
  // is exponentiated.
  constexpr double kSafeLog = 600.0;
  constexpr double kTermCut = 8.271806125530277e-25;  // 2⁻⁸⁰ = e^(−kSeriesCut)
  if (std::abs(slope) < kSafeLog && parts.largest_log_step() < kSafeLog) {
    const double ratio = std::exp(slope);
    double term = 1.0;
    s = 1.0;
    s_index = static_cast<double>(k);
    if (with_means) s_psi = parts.j_psi(k);
    for (std::int64_t j = k; j < last && term >= kTermCut; ++j) {
      term *= parts.factor(j, slope, ratio);
      s += term;
      s_index += static_cast<double>(j + 1) * term;
      if (with_means) s_psi += parts.j_psi(j + 1) * term;
    }
    if (mode > 1) {
      term = 1.0;
      for (std::int64_t j = k - 1; j >= 1 && term >= kTermCut; --j) {
        term /= parts.factor(j, slope, ratio);
        s += term;
        s_index += static_cast<double>(j) * term;
        if (with_means) s_psi += parts.j_psi(j) * term;
      }
    }
  } else {
    const double threshold = l_max - kSeriesCut;
    for (std::int64_t j = k; j <= last; ++j) {
      const double l = parts.a(j) + static_cast<double>(j) * slope;
      const double term = std::exp(l - l_max);
      s += term;
      s_index += static_cast<double>(j) * term;
      if (with_means) s_psi += parts.j_psi(j) * term;
      if (l < threshold) break;
    }
    if (mode > 1) {
      for (std::int64_t j = k - 1; j >= 1; --j) {
        const double l = parts.a(j) + static_cast<double>(j) * slope;
        const double term = std::exp(l - l_max);
        s += term;
        s_index += static_cast<double>(j) * term;
        if (with_means) s_psi += parts.j_psi(j) * term;
        if (l < threshold) break;
      }
    }
  }
  if (with_means) {
    mean_index[0] = s_index / s;
    mean_index[1] = s_psi / s;
  }
  return l_max + std::log(s);
}

// J = 64 + max(1, the largest mode over the positive responses), the mode of the largest y
// since the mode grows with y.
std::int64_t table_size(const Vector& y, const SeriesConstants& c) {
  std::int64_t largest = 1;
  const double top = y.size() > 0 ? y.maxCoeff() : 0.0;
  if (top > 0.0) largest = std::max(largest, mode_index(std::pow(top, 2.0 - c.p), c));
  return std::min(largest, kMaxTabulated) + kTableMargin;
}

// ln f(y; μ, φ, p) less its μ-dependent part for one y > 0, from ln y and y^(2−p).
double log_density_part(double log_y, double power, const SeriesConstants& c,
                        const IndexParts& parts) {
  const double power_scale = 1.0 / ((1.0 - c.p) * (2.0 - c.p) * c.phi);
  return power * power_scale - log_y + log_series(log_y, power, c, parts);
}

}  // namespace

TweedieShape tweedie_shape_from(double theta1, double theta2) {
  TweedieShape shape;
  const double phi = std::exp(theta1);
  shape.phi_at_bound = !(phi > kTweediePhiMin);
  shape.phi = shape.phi_at_bound ? kTweediePhiMin : phi;
  const double p = 1.0 + 1.0 / (1.0 + std::exp(-theta2));
  shape.p_at_bound = !(p >= kTweediePMin && p <= kTweediePMax);
  shape.p = std::clamp(p, kTweediePMin, kTweediePMax);
  return shape;
}

double tweedie_log_density(double y, double phi, double p) {
  if (!(y > 0.0)) return 0.0;
  const SeriesConstants c = series_constants(phi, p);
  const IndexParts direct(c, 0);
  return log_density_part(std::log(y), std::pow(y, 2.0 - p), c, direct);
}

TweedieSaturated tweedie_saturated_and_slope(const Vector& y, double phi, double p) {
  const SeriesConstants c = series_constants(phi, p);
  const IndexParts parts(c, table_size(y, c));
  const double power_scale = 1.0 / ((1.0 - c.p) * (2.0 - c.p) * c.phi);
  // ∂ℓ/∂ln φ̃ = −y^(2−p)/((1 − p)(2 − p)φ̃) + E[j]/(1 − p), E[j] the series' mean index, since
  // L_j holds j ln φ̃/(1 − p). Below the floor φ̃ does not move with φ.
  const bool floored = !(phi > kSeriesPhiFloor);
  // ∂ℓ/∂p at fixed φ: with t = y^(2−p), ∂t/∂p = −t ln y, and ∂/∂p ln((1 − p)(2 − p)) =
  // −1/(1 − p) − 1/(2 − p), so the first term moves by t·power_scale·(1/(1 − p) + 1/(2 − p) − ln
  // y). ln W moves by the series' mean of ∂L_j/∂p = j[g′ + α′(ψ(−αj) − ln y)], from a_j = −ln Γ(j +
  // 1) − ln Γ(−αj) and L_j = a_j + j(g − α ln y), with
  //   α′ = 1/(1 − p)²,  g′ = ln φ̃/(1 − p)² + α′ ln(p − 1) + α/(p − 1) + 1/(2 − p).
  const double d_alpha = 1.0 / ((1.0 - c.p) * (1.0 - c.p));
  const double d_g = std::log(c.phi) * d_alpha + d_alpha * std::log(c.p - 1.0) +
                     c.alpha / (c.p - 1.0) + 1.0 / (2.0 - c.p);
  const double d_power_scale = 1.0 / (1.0 - c.p) + 1.0 / (2.0 - c.p);
  // Row groups fixed by n, summed in group order: the same total on any number of threads.
  const parallel::RowGroups groups(y.size());
  std::vector<TweedieSaturated> partial(static_cast<std::size_t>(groups.count()));
  parallel::for_each(groups.count(), [&](Eigen::Index g) {
    TweedieSaturated& sum = partial[static_cast<std::size_t>(g)];
    for (Eigen::Index i = groups.start(g); i < groups.start(g) + groups.rows(g); ++i) {
      const double v = y[i];
      if (!(v > 0.0)) continue;
      // y^(2−p) from ln y, which the series needs anyway: one exponential instead of a power.
      const double log_v = std::log(v);
      const double power = std::exp((2.0 - p) * log_v);
      double means[2] = {0.0, 0.0};
      sum.value += power * power_scale - log_v + log_series(log_v, power, c, parts, means);
      sum.d_log_phi += -power * power_scale + means[0] / (1.0 - c.p);
      sum.d_p += power * power_scale * (d_power_scale - log_v) + d_g * means[0] +
                 d_alpha * (means[1] - log_v * means[0]);
    }
  });
  TweedieSaturated total;
  for (const TweedieSaturated& part : partial) {
    total.value += part.value;
    total.d_log_phi += part.d_log_phi;
    total.d_p += part.d_p;
  }
  if (floored) total.d_log_phi = 0.0;
  return total;
}

double tweedie_saturated(const Vector& y, double phi, double p) {
  return tweedie_saturated_and_slope(y, phi, p).value;
}

}  // namespace zelki::family
