// The family of a fitted model with the values of its own parameters (estimated by the fit or
// given by the caller): what a saved model needs to name its distribution and to turn a linear
// predictor into category probabilities. The dispersion (σ², φ) stays the fitted record's scale.
#pragma once

#include <limits>
#include <optional>
#include <string_view>
#include <variant>

#include "common/eigen.hpp"
#include "family/family.hpp"
#include "family/link.hpp"
#include "family/ocat.hpp"
#include "family/registry.hpp"

namespace zelki::family {

namespace fitted {

inline constexpr double kUnset = std::numeric_limits<double>::quiet_NaN();

// The families whose distribution is fixed by the mean and the scale.
struct Gaussian {
  static constexpr std::string_view kKind = family_facts(FamilyId::kGaussian).name;
};
struct Binomial {
  static constexpr std::string_view kKind = family_facts(FamilyId::kBinomial).name;
};
struct Quasibinomial {
  static constexpr std::string_view kKind = family_facts(FamilyId::kQuasibinomial).name;
};
struct Poisson {
  static constexpr std::string_view kKind = family_facts(FamilyId::kPoisson).name;
};
struct Quasipoisson {
  static constexpr std::string_view kKind = family_facts(FamilyId::kQuasipoisson).name;
};
struct Gamma {
  static constexpr std::string_view kKind = family_facts(FamilyId::kGamma).name;
};
struct InverseGaussian {
  static constexpr std::string_view kKind = family_facts(FamilyId::kInverseGaussian).name;
};

// Var y = μ + μ²/θ.
struct Negbin {
  static constexpr std::string_view kKind = family_facts(FamilyId::kNegbin).name;
  double theta = kUnset;
};

// Var y = φ μ^p, 1 < p < 2.
struct Tweedie {
  static constexpr std::string_view kKind = family_facts(FamilyId::kTweedie).name;
  double p = kUnset;
  double phi = kUnset;
};

// (y − μ)/σ follows Student's t with ν degrees of freedom (the record's scale is σ²).
struct Tdist {
  static constexpr std::string_view kKind = family_facts(FamilyId::kTdist).name;
  double nu = kUnset;
  double sigma = kUnset;
};

// The K − 1 finite cut points α₁ < … < α_{K−1} of the latent logistic variable; α₁ is fixed at
// kOcatFirstCutPoint to identify the model next to its intercept.
struct Ocat {
  static constexpr std::string_view kKind = family_facts(FamilyId::kOcat).name;
  Vector cut_points;
};

// The extended log-F loss of the τ-quantile: its level τ, loss scale σ and smoothness λ, and
// whether the loss fitted a correction to a location-scale pilot curve (unknown for models
// saved before the pilot existed, which had none).
struct Quantile {
  static constexpr std::string_view kKind = family_facts(FamilyId::kQuantile).name;
  double tau = kUnset;
  double sigma = kUnset;
  double lambda = kUnset;
  std::optional<bool> pilot;
};

}  // namespace fitted

using FittedFamily =
    std::variant<fitted::Gaussian, fitted::Binomial, fitted::Quasibinomial, fitted::Poisson,
                 fitted::Quasipoisson, fitted::Gamma, fitted::InverseGaussian, fitted::Negbin,
                 fitted::Tweedie, fitted::Tdist, fitted::Ocat, fitted::Quantile>;

// The stored name: the canonical name of the registry.
std::string_view family_name(const FittedFamily& family);

// The link every fit of the family uses.
LinkKind family_link(const FittedFamily& family);

// The record of a family without estimated parameters (the seven of the outer fit).
FittedFamily fitted_family(const GaussianIdentity&);
FittedFamily fitted_family(const BernoulliLogit&);
FittedFamily fitted_family(const QuasibinomialLogit&);
FittedFamily fitted_family(const PoissonLog&);
FittedFamily fitted_family(const QuasipoissonLog&);
FittedFamily fitted_family(const GammaLog&);
FittedFamily fitted_family(const InverseGaussianLog&);

}  // namespace zelki::family
