// The fitted model: everything a prediction, an interval or a saved file needs.
#pragma once

#include <cstdint>
#include <optional>

#include "common/eigen.hpp"
#include "design/predictor.hpp"
#include "family/fitted_family.hpp"
#include "family/link.hpp"

namespace zelki::fit {

struct FittedGam {
  design::Predictor predictor;  // rebuilds the model matrix at new covariates
  Vector beta;
  Vector rho;     // log smoothing parameters, one per penalty
  Vector lambda;  // exp(rho)
  // The dispersion, or for the families with estimated shape parameters the one the record has
  // always held: negbin θ, tdist σ², tweedie φ, quantile σ (ocat: 1). `family` names them all.
  double scale = 1.0;
  double edf_total = 0.0;
  Vector edf_per_term;
  std::uint64_t n = 0;
  std::uint64_t n_iters = 0;
  bool converged = false;
  double reml_value = 0.0;
  family::LinkKind link_kind = family::LinkKind::Identity;
  Matrix vcov;  // posterior covariance of beta
  // The family with its parameters; absent in a model saved before it was recorded.
  std::optional<family::FittedFamily> family;
  // The posterior covariance corrected for the uncertainty of rho (Wood, Pya and Säfken 2016);
  // empty when the record does not carry it (a model read from a saved frame).
  Matrix vcov_corrected;
};

}  // namespace zelki::fit
