#include "family/elf.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

#include "common/format.hpp"
#include "common/gamma_functions.hpp"
#include "family/logistic.hpp"

namespace zelki::family {

namespace {

// ln(1 + e^u) without overflow: max(u, 0) + ln(1 + e^(−|u|)). For e = e^(−|u|) < 2^−27,
// ln(1 + e) = e − e²/2 + … rounds to e itself (e²/2 is below half an ulp of e), so the logarithm
// is skipped there: most rows of a fit lie many λ away from a sharp loss's quantile.
double softplus(double u) {
  constexpr double kLinearBelow = 0x1p-27;
  const double e = std::exp(-std::abs(u));
  return std::max(u, 0.0) + (e < kLinearBelow ? e : std::log1p(e));
}

// τ ln τ + (1 − τ) ln(1 − τ).
double entropy(double tau) { return tau * std::log(tau) + (1.0 - tau) * std::log(1.0 - tau); }

// Floor of σ and λ inside the normalising constant.
constexpr double kParameterFloor = std::numeric_limits<double>::min();

}  // namespace

Status check_elf_parameters(const ElfIdentity& family) {
  const double tau = family.tau;
  if (tau <= 0.0 || tau >= 1.0) {
    return InvalidParameter{"ELF τ must be in (0, 1); got " + format_number(tau)};
  }
  if (family.sigma <= 0.0 || family.lambda <= 0.0) {
    return InvalidParameter{"ELF σ and λ must be > 0; got σ=" + format_number(family.sigma) +
                            " λ=" + format_number(family.lambda)};
  }
  return Ok{};
}

double elf_deviance_unit(const ElfIdentity& f, double y, double eta) {
  const double r = y - eta;
  const double u = r / f.lambda;
  // λ(τ ln τ + (1 − τ) ln(1 − τ)) = −min_r [λ softplus(r/λ) − (1 − τ) r], so the minimum is 0.
  return (2.0 / f.sigma) * (f.lambda * softplus(u) - (1.0 - f.tau) * r + f.lambda * entropy(f.tau));
}

double elf_deviance_sum(const ElfIdentity& f, const Vector& y, const Vector& eta,
                        const Vector* weights) {
  double total = 0.0;
  double total_weight = 0.0;
  for (Eigen::Index i = 0; i < y.size(); ++i) {
    const double w = weights == nullptr ? 1.0 : (*weights)[i];
    if (w == 0.0) continue;
    const double r = y[i] - eta[i];
    const double term = f.lambda * softplus(r / f.lambda) - (1.0 - f.tau) * r;
    if (!std::isfinite(term)) return std::numeric_limits<double>::infinity();
    total += w * term;
    total_weight += w;
  }
  return (2.0 / f.sigma) * (total + total_weight * f.lambda * entropy(f.tau));
}

ElfDerivatives elf_derivatives(const ElfIdentity& f, double y, double eta) {
  const double p = logistic_cdf((y - eta) / f.lambda);
  return ElfDerivatives{(f.tau - 1.0 + p) / f.sigma, p * (1.0 - p) / (f.lambda * f.sigma)};
}

double elf_log_normaliser(const ElfIdentity& f) {
  const double sigma = std::max(f.sigma, kParameterFloor);
  const double lambda = std::max(f.lambda, kParameterFloor);
  const double a = lambda * (1.0 - f.tau) / sigma;
  const double b = lambda * f.tau / sigma;
  const double log_beta = ln_gamma(a) + ln_gamma(b) - ln_gamma(a + b);
  return b * std::log(f.tau) + a * std::log(1.0 - f.tau) - std::log(lambda) - log_beta;
}

double elf_lambda_for_bias(double tolerance, double residual_sd) {
  constexpr double kSqrtTwoPi = 2.5066282746310002;
  constexpr double kTwoLn2 = 1.3862943611198906;
  return tolerance * kSqrtTwoPi * residual_sd / kTwoLn2;
}

}  // namespace zelki::family
