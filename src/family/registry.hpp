// The facts of every family by name, in one table: the names a caller may use, the link, the
// range of the response, the dispersion rule, the variance and saturated term, the shape
// parameters, and what a summary may report. The fits, the binding and the modelling layer read
// them from here.
#pragma once

#include <array>
#include <cstddef>
#include <limits>
#include <span>
#include <string>
#include <string_view>

#include "family/link.hpp"

namespace zelki::family {

enum class FamilyId {
  kGaussian,
  kBinomial,
  kPoisson,
  kQuasipoisson,
  kQuasibinomial,
  kGamma,
  kInverseGaussian,
  kNegbin,
  kTdist,
  kTweedie,
  kOcat,
  kQuantile,
};

// The values a response may take.
enum class ResponseRange { kAny, kNonNegative, kUnitInterval, kPositive };

// Whether the dispersion φ is fixed at 1 (by the distribution, or because a shape parameter
// inside the weights plays its part) or estimated with the fit.
enum class Dispersion { kFixed, kEstimated };

// A parameter of the distribution besides the mean.
struct ShapeParameter {
  std::string_view name;  // its key in a fit's family_params
  // The keyword of fit and fit_additive that gives its value or the start of its search ("":
  // none). The t's sigma2 gives σ², the square of the parameter.
  std::string_view keyword;
  // The value when the keyword is absent; NaN: chosen from the spread of y; 0: chosen by the fit
  // (the quantile loss's calibrated σ and bias-bounding λ).
  double default_value;
  // The coordinate in which the fit searches it ("": held at its given value).
  std::string_view transform;
  // Whether it counts as a degree of freedom of the likelihood, beside the coefficients and an
  // estimated dispersion; a vector-valued one counts once per value after its fixed_values.
  bool counts_in_df;
  std::size_t fixed_values = 0;
};

struct FamilyFacts {
  FamilyId id;
  std::string_view name;                      // canonical: a fit's family and a saved model's
  std::span<const std::string_view> aliases;  // other names fit and fit_additive accept
  std::string_view listed_as;                 // its name in the unknown-family message
  std::string_view label;                     // its name in data-check messages
  LinkKind link;
  ResponseRange range;
  Dispersion dispersion;
  std::string_view variance;   // V(μ), Var y = φ V(μ)
  std::string_view saturated;  // the saturated term l₀ of the Laplace criterion
  std::span<const ShapeParameter> shape;
  // What a summary may report: an adjusted R² (not for categories on a latent scale, nor for a
  // quantile); the null model as the weighted mean of y (otherwise its intercept minimises the
  // deviance); the covariance as φ·H⁻¹ (otherwise H⁻¹, the shape being inside the weights).
  bool has_r_squared;
  bool null_is_mean;
  bool dispersion_in_covariance;
};

namespace registry_detail {

inline constexpr double kFromData = std::numeric_limits<double>::quiet_NaN();

inline constexpr std::array<std::string_view, 0> kNoAliases{};
inline constexpr std::array<std::string_view, 1> kBinomialAliases{"bernoulli"};
inline constexpr std::array<std::string_view, 1> kInverseGaussianAliases{"inverse.gaussian"};
inline constexpr std::array<std::string_view, 1> kNegbinAliases{"nb"};
inline constexpr std::array<std::string_view, 1> kTdistAliases{"scat"};
inline constexpr std::array<std::string_view, 1> kTweedieAliases{"tw"};
inline constexpr std::array<std::string_view, 1> kQuantileAliases{"elf"};

inline constexpr std::array<ShapeParameter, 0> kNoShape{};
inline constexpr std::array<ShapeParameter, 1> kNegbinShape{{
    {"theta", "theta", 2.0, "log θ", true},
}};
inline constexpr std::array<ShapeParameter, 2> kTdistShape{{
    {"nu", "nu", 5.0, "log(ν − 2)", true},
    {"sigma", "sigma2", kFromData, "log σ²", true},
}};
inline constexpr std::array<ShapeParameter, 2> kTweedieShape{{
    {"p", "tweedie_p", 1.5, "log((p − 1)/(2 − p))", true},
    {"phi", "tweedie_phi", kFromData, "log φ", false},
}};
inline constexpr std::array<ShapeParameter, 1> kOcatShape{{
    {"cut_points", "", kFromData, "log gaps between adjacent cut points", true, 1},
}};
inline constexpr std::array<ShapeParameter, 3> kQuantileShape{{
    {"tau", "tau", 0.5, "", false},
    {"sigma", "elf_sigma", 0.0, "log σ (calibrated)", false},
    {"lambda", "elf_lambda", 0.0, "", false},
}};

}  // namespace registry_detail

// Every family once, in the order the unknown-family message lists them.
inline constexpr std::array<FamilyFacts, 12> kFamilyTable{{
    {FamilyId::kGaussian, "gaussian", registry_detail::kNoAliases, "gaussian", "Gaussian",
     LinkKind::Identity, ResponseRange::kAny, Dispersion::kEstimated, "1",
     "the Gaussian constant −½n log(2πφ)", registry_detail::kNoShape, true, true, true},
    {FamilyId::kBinomial, "binomial", registry_detail::kBinomialAliases, "bernoulli", "Bernoulli",
     LinkKind::Logit, ResponseRange::kUnitInterval, Dispersion::kFixed, "μ(1 − μ)",
     "Σ y log y + (1 − y) log(1 − y)", registry_detail::kNoShape, true, true, true},
    {FamilyId::kPoisson, "poisson", registry_detail::kNoAliases, "poisson", "Poisson",
     LinkKind::Log, ResponseRange::kNonNegative, Dispersion::kFixed, "μ", "Σ y log y − y",
     registry_detail::kNoShape, true, true, true},
    {FamilyId::kQuasipoisson, "quasipoisson", registry_detail::kNoAliases, "quasipoisson",
     "QuasiPoisson", LinkKind::Log, ResponseRange::kNonNegative, Dispersion::kEstimated, "μ",
     "the Gaussian constant −½n log(2πφ)", registry_detail::kNoShape, true, true, true},
    {FamilyId::kQuasibinomial, "quasibinomial", registry_detail::kNoAliases, "quasibinomial",
     "QuasiBinomial", LinkKind::Logit, ResponseRange::kUnitInterval, Dispersion::kEstimated,
     "μ(1 − μ)", "the Gaussian constant −½n log(2πφ)", registry_detail::kNoShape, true, true, true},
    {FamilyId::kGamma, "gamma", registry_detail::kNoAliases, "gamma", "Gamma", LinkKind::Log,
     ResponseRange::kPositive, Dispersion::kEstimated, "μ²",
     "the gamma density's terms in φ, and −Σ log y", registry_detail::kNoShape, true, true, true},
    {FamilyId::kInverseGaussian, "inverse_gaussian", registry_detail::kInverseGaussianAliases,
     "inverse_gaussian", "InverseGaussian", LinkKind::Log, ResponseRange::kPositive,
     Dispersion::kEstimated, "μ³", "the Gaussian constant −½n log(2πφ), and −(3/2) Σ log y",
     registry_detail::kNoShape, true, true, true},
    {FamilyId::kNegbin, "negbin", registry_detail::kNegbinAliases, "negbin", "NegBin",
     LinkKind::Log, ResponseRange::kNonNegative, Dispersion::kFixed, "μ + μ²/θ",
     "the log-likelihood at μ = y, a function of θ", registry_detail::kNegbinShape, true, true,
     false},
    {FamilyId::kTdist, "tdist", registry_detail::kTdistAliases, "tdist", "scat/TDist",
     LinkKind::Identity, ResponseRange::kAny, Dispersion::kFixed, "σ² (Var y = σ²ν/(ν − 2))",
     "the t density's constant in ν and σ", registry_detail::kTdistShape, true, true, false},
    {FamilyId::kTweedie, "tweedie", registry_detail::kTweedieAliases, "tweedie", "Tweedie",
     LinkKind::Log, ResponseRange::kNonNegative, Dispersion::kEstimated, "μ^p",
     "the log of the Tweedie series at μ = y, a function of p and φ",
     registry_detail::kTweedieShape, true, true, true},
    {FamilyId::kOcat, "ocat", registry_detail::kNoAliases, "ocat", "Ocat", LinkKind::Identity,
     ResponseRange::kAny, Dispersion::kFixed, "none (categories 1 … K on a latent logistic scale)",
     "0: a saturated categorical model gives every observation probability 1",
     registry_detail::kOcatShape, false, false, true},
    {FamilyId::kQuantile, "quantile", registry_detail::kQuantileAliases, "elf", "elf/quantile",
     LinkKind::Identity, ResponseRange::kAny, Dispersion::kFixed,
     "none (the extended log-F loss of the τ-quantile)",
     "the ELF density's normalising constant, Σ w times c(τ, σ, λ)",
     registry_detail::kQuantileShape, false, false, false},
}};

// The table is indexed by FamilyId.
constexpr bool table_in_id_order() {
  for (std::size_t i = 0; i < kFamilyTable.size(); ++i) {
    if (static_cast<std::size_t>(kFamilyTable[i].id) != i) return false;
  }
  return true;
}
static_assert(table_in_id_order(), "kFamilyTable rows must follow the order of FamilyId");

// The facts of one family.
constexpr const FamilyFacts& family_facts(FamilyId id) {
  return kFamilyTable[static_cast<std::size_t>(id)];
}

// The family a name (canonical or alias) selects; nullptr for an unknown name. Names are exact:
// no case folding, no trimming.
const FamilyFacts* find_family(std::string_view name);

// "gaussian, bernoulli, …, elf": the names the unknown-family message lists.
std::string listed_family_names();

// The default of a shape parameter of the family by its name in family_params.
double shape_default(const FamilyFacts& facts, std::string_view name);

}  // namespace zelki::family
