#include "family/tweedie.hpp"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <vector>

#include "common/gamma_functions.hpp"
#include "family/family.hpp"

namespace zelki::family {

namespace {

// The series works with φ̃ = max(φ, 1e-12) so that ln φ̃ is finite.
constexpr double kSeriesPhiFloor = 1e-12;
// Terms more than 2⁻¹⁰⁴ below the mode term are dropped: 104 ln 2. Beyond the relative
// precision of a double by a wide margin, so the cut changes nothing in the sum.
constexpr double kSeriesCut = 72.0873067782343;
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

// j* = ⌊y^(2−p)/((2 − p)φ̃)⌋, the index of the largest term; NaN counts as 0.
std::int64_t mode_index(double y, const SeriesConstants& c) {
  const double j = std::floor(std::pow(y, 2.0 - c.p) / ((2.0 - c.p) * c.phi));
  if (!(j >= 0.0)) return 0;
  return static_cast<std::int64_t>(std::min(j, kMaxModeIndex));
}

// The index-dependent part of L_j = a_j + j·(g − α ln y): a_j = −ln Γ(j + 1) − ln Γ(−α j).
// Tabulated for j = 1 … J, computed directly beyond.
class IndexParts {
 public:
  IndexParts(const SeriesConstants& c, std::int64_t count) : c_(c) {
    const auto size = static_cast<std::size_t>(std::clamp<std::int64_t>(count, 0, kMaxTabulated));
    a_.resize(size);
    for (std::size_t i = 0; i < size; ++i) a_[i] = direct_a(static_cast<double>(i + 1));
  }

  double a(std::int64_t j) const {
    const auto i = static_cast<std::size_t>(j - 1);
    return i < a_.size() ? a_[i] : direct_a(static_cast<double>(j));
  }

 private:
  double direct_a(double j) const { return -ln_gamma(j + 1.0) - ln_gamma(-c_.alpha * j); }

  SeriesConstants c_;
  std::vector<double> a_;
};

// ln W of one y > 0: L_max + ln Σ exp(L_j − L_max) over the kept indices.
double log_series(double y, const SeriesConstants& c, const IndexParts& parts) {
  const double log_y = std::log(y);
  const double slope = c.g - c.alpha * log_y;  // L_j = a_j + j·slope
  const std::int64_t mode = mode_index(y, c);
  const std::int64_t k = std::max<std::int64_t>(mode, 1);
  const double l_max = parts.a(k) + static_cast<double>(k) * slope;
  const double threshold = l_max - kSeriesCut;

  double s = 0.0;
  const std::int64_t last = k + kDensityTermsPastMode;
  for (std::int64_t j = k; j <= last; ++j) {
    const double l = parts.a(j) + static_cast<double>(j) * slope;
    s += std::exp(l - l_max);
    if (l < threshold) break;
  }
  if (mode > 1) {
    for (std::int64_t j = k - 1; j >= 1; --j) {
      const double l = parts.a(j) + static_cast<double>(j) * slope;
      s += std::exp(l - l_max);
      if (l < threshold) break;
    }
  }
  return l_max + std::log(s);
}

// J = 64 + max(1, the largest mode over the positive responses).
std::int64_t table_size(const Vector& y, const SeriesConstants& c) {
  std::int64_t largest = 1;
  for (const double v : y) {
    if (v > 0.0) largest = std::max(largest, mode_index(v, c));
  }
  return std::min(largest, kMaxTabulated) + kTableMargin;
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
  const double t = std::pow(y, 2.0 - p);
  return t / ((1.0 - p) * (2.0 - p) * c.phi) - std::log(y) + log_series(y, c, direct);
}

double tweedie_saturated(const Vector& y, double phi, double p) {
  const SeriesConstants c = series_constants(phi, p);
  const IndexParts parts(c, table_size(y, c));
  const double power_scale = 1.0 / ((1.0 - p) * (2.0 - p) * c.phi);
  double total = 0.0;
  for (const double v : y) {
    if (!(v > 0.0)) continue;
    total += std::pow(v, 2.0 - p) * power_scale - std::log(v) + log_series(v, c, parts);
  }
  return total;
}

}  // namespace zelki::family
