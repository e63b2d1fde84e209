// How each exponential family is scored and how its reported scale is estimated, and its
// per-row pieces of the saturated log-likelihood and the Pearson statistic: one definition for
// the fit of rows in memory and the fit of rows held in blocks elsewhere.
#pragma once

#include <algorithm>
#include <cmath>
#include <type_traits>

#include "family/family.hpp"
#include "family/registry.hpp"
#include "score/envelope.hpp"

namespace zelki::fit {

enum class ReportedScale { kGaussian, kFixed, kPearson };

struct FamilyRules {
  const family::FamilyFacts* facts;  // the name in messages and the range of the response
  score::ScaleRule score_scale;
  bool sentinel;
  ReportedScale reported_scale;
  score::SaturatedTerm::Kind saturated_kind;
};

template <class F>
constexpr FamilyRules rules_of() {
  using family::family_facts;
  using family::FamilyId;
  using score::ScaleRule;
  using Kind = score::SaturatedTerm::Kind;
  if constexpr (std::is_same_v<F, family::GaussianIdentity>) {
    return {&family_facts(FamilyId::kGaussian), ScaleRule::kProfiled, true,
            ReportedScale::kGaussian, Kind::kGaussian};
  } else if constexpr (std::is_same_v<F, family::BernoulliLogit>) {
    return {&family_facts(FamilyId::kBinomial), ScaleRule::kFixed, false, ReportedScale::kFixed,
            Kind::kConstant};
  } else if constexpr (std::is_same_v<F, family::PoissonLog>) {
    return {&family_facts(FamilyId::kPoisson), ScaleRule::kFixed, false, ReportedScale::kFixed,
            Kind::kConstant};
  } else if constexpr (std::is_same_v<F, family::QuasipoissonLog>) {
    return {&family_facts(FamilyId::kQuasipoisson), ScaleRule::kProfiled, true,
            ReportedScale::kPearson, Kind::kGaussian};
  } else if constexpr (std::is_same_v<F, family::QuasibinomialLogit>) {
    return {&family_facts(FamilyId::kQuasibinomial), ScaleRule::kProfiled, true,
            ReportedScale::kPearson, Kind::kGaussian};
  } else if constexpr (std::is_same_v<F, family::GammaLog>) {
    return {&family_facts(FamilyId::kGamma), ScaleRule::kGamma, true, ReportedScale::kPearson,
            Kind::kGamma};
  } else {
    static_assert(std::is_same_v<F, family::InverseGaussianLog>);
    return {&family_facts(FamilyId::kInverseGaussian), ScaleRule::kProfiled, true,
            ReportedScale::kPearson, Kind::kGaussian};
  }
}

// One response's share of the φ-free part of the saturated log-likelihood l₀.
template <class F>
double saturated_constant(double y) {
  const auto log_floored = [](double v) { return std::log(std::max(v, family::kMeanFloor)); };
  if constexpr (std::is_same_v<F, family::PoissonLog>) {
    return y > 0.0 ? y * std::log(y) - y : 0.0;
  } else if constexpr (std::is_same_v<F, family::BernoulliLogit>) {
    if (!(y > 0.0 && y < 1.0)) return 0.0;
    const double t = family::clamp_probability(y);
    return t * std::log(t) + (1.0 - t) * std::log(1.0 - t);
  } else if constexpr (std::is_same_v<F, family::GammaLog>) {
    return -log_floored(y);
  } else if constexpr (std::is_same_v<F, family::InverseGaussianLog>) {
    return -1.5 * log_floored(y);
  } else {
    return 0.0;
  }
}

// One row's term w (y − μ)²/V(μ) of the Pearson statistic, with the means guarded as the fit
// guards them.
template <class F>
double pearson_term(double y, double mu, double w) {
  double residual = 0.0;
  double variance = 1.0;
  if constexpr (std::is_same_v<F, family::QuasibinomialLogit> ||
                std::is_same_v<F, family::BernoulliLogit>) {
    const double m = family::clamp_probability(mu);
    residual = y - std::max(mu, family::kProbabilityMin);
    variance = m * (1.0 - m);
  } else {
    const double m = std::max(mu, family::kMeanFloor);
    residual = y - m;
    if constexpr (std::is_same_v<F, family::QuasipoissonLog> ||
                  std::is_same_v<F, family::PoissonLog>) {
      variance = m;
    }
    if constexpr (std::is_same_v<F, family::GammaLog>) variance = m * m;
    if constexpr (std::is_same_v<F, family::InverseGaussianLog>) variance = m * m * m;
  }
  return w * residual * residual / variance;
}

}  // namespace zelki::fit
