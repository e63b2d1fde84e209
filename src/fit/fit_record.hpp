// The record of a fit of a family without shape parameters, from what its search produced.
#pragma once

#include <cstddef>

#include "common/eigen.hpp"
#include "design/predictor.hpp"
#include "family/fitted_family.hpp"
#include "family/link.hpp"
#include "fit/fitted_gam.hpp"
#include "inner/inner_fit.hpp"
#include "outer/final_quantities.hpp"
#include "outer/newton.hpp"

namespace zelki::fit {

struct SearchOutcome {
  inner::InnerFit final_fit;
  outer::FinalQuantities final_q;
  // A design of parametric terms only carries a stand-in penalty, which is no smoothing
  // parameter of the model: its ρ, λ and per-term edf are not recorded.
  bool unpenalised = false;
  std::size_t n = 0;
  double scale = 1.0;
  Matrix vcov;
  Matrix vcov_corrected;
};

FittedGam fit_record(design::Predictor predictor, SearchOutcome outcome,
                     const outer::NewtonResult& newton, family::LinkKind link,
                     family::FittedFamily fitted);

}  // namespace zelki::fit
