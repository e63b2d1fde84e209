/*
 * Gives each fitted family record its stored registry name and its link, and builds the records of
 * the seven families that carry no estimated parameters.
 */
#include "family/fitted_family.hpp"

#include <type_traits>

namespace zelki::family {

std::string_view family_name(const FittedFamily& family) {
  // Reads the static kKind of whichever alternative the variant holds, so the record's own members
  // are never touched.
  return std::visit([](const auto& f) { return std::decay_t<decltype(f)>::kKind; }, family);
}

LinkKind family_link(const FittedFamily& family) {
  return std::visit(
      [](const auto& f) {
        using F = std::decay_t<decltype(f)>;
        if constexpr (std::is_same_v<F, fitted::Binomial> ||
                      std::is_same_v<F, fitted::Quasibinomial>) {
          return LinkKind::Logit;
        } else if constexpr (std::is_same_v<F, fitted::Gaussian> ||
                             std::is_same_v<F, fitted::Tdist> || std::is_same_v<F, fitted::Ocat> ||
                             std::is_same_v<F, fitted::Quantile>) {
          return LinkKind::Identity;
        } else {
          // Poisson, Quasipoisson, Gamma, InverseGaussian, Negbin and Tweedie land here, as would
          // any alternative added to the variant without its own branch.
          return LinkKind::Log;
        }
      },
      family);
}

// Each overload returns a record that has no fields to fill.
FittedFamily fitted_family(const GaussianIdentity&) { return fitted::Gaussian{}; }
FittedFamily fitted_family(const BernoulliLogit&) { return fitted::Binomial{}; }
FittedFamily fitted_family(const QuasibinomialLogit&) { return fitted::Quasibinomial{}; }
FittedFamily fitted_family(const PoissonLog&) { return fitted::Poisson{}; }
FittedFamily fitted_family(const QuasipoissonLog&) { return fitted::Quasipoisson{}; }
FittedFamily fitted_family(const GammaLog&) { return fitted::Gamma{}; }
FittedFamily fitted_family(const InverseGaussianLog&) { return fitted::InverseGaussian{}; }

}  // namespace zelki::family
