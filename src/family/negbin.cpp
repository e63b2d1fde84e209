#include "family/negbin.hpp"

#include <algorithm>
#include <cmath>
#include <vector>

#include "common/gamma_functions.hpp"

namespace zelki::family {

namespace {

// One row's term; y = 0 gives ln Γ(θ) − ln Γ(θ) + θ ln 1 = 0 exactly, and skipping it saves two
// ln Γ calls.
double saturated_term(double v, double theta, double ln_gamma_theta) {
  if (v == 0.0) return 0.0;
  double term = ln_gamma(v + theta) - ln_gamma_theta + theta * std::log(theta / (v + theta));
  if (v > 0.0) term += v * std::log(v / (v + theta));
  return term;
}

}  // namespace

double negbin_saturated(const Vector& y, double theta) {
  const double ln_gamma_theta = ln_gamma(theta);
  double total = 0.0;
  for (const double v : y) total += saturated_term(v, theta, ln_gamma_theta);
  return total;
}

ResponseCounts response_counts(const Vector& y) {
  std::vector<double> sorted(y.data(), y.data() + y.size());
  std::sort(sorted.begin(), sorted.end());
  std::vector<double> values;
  std::vector<double> counts;
  for (std::size_t i = 0; i < sorted.size();) {
    std::size_t j = i + 1;
    // Equal values only (NaN never equals itself, so each NaN stands alone).
    while (j < sorted.size() && sorted[j] == sorted[i]) ++j;
    values.push_back(sorted[i]);
    counts.push_back(static_cast<double>(j - i));
    i = j;
  }
  ResponseCounts out;
  out.values = Eigen::Map<const Vector>(values.data(), static_cast<Eigen::Index>(values.size()));
  out.counts = Eigen::Map<const Vector>(counts.data(), static_cast<Eigen::Index>(counts.size()));
  return out;
}

double negbin_saturated(const ResponseCounts& y, double theta) {
  const double ln_gamma_theta = ln_gamma(theta);
  double total = 0.0;
  for (Eigen::Index i = 0; i < y.values.size(); ++i) {
    total += y.counts[i] * saturated_term(y.values[i], theta, ln_gamma_theta);
  }
  return total;
}

}  // namespace zelki::family
