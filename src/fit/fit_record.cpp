/*
 * Builds a FittedGam from a finished search. Coefficients, covariances and edf are moved out of
 * the outcome, which is taken by value; ρ, the iteration count and the criterion value come from
 * the Newton result.
 */
#include "fit/fit_record.hpp"

#include <utility>

namespace zelki::fit {

FittedGam fit_record(design::Predictor predictor, SearchOutcome outcome,
                     const outer::NewtonResult& newton, family::LinkKind link,
                     family::FittedFamily fitted) {
  FittedGam out;
  out.predictor = std::move(predictor);
  out.beta = std::move(outcome.final_fit.beta);
  out.scale = outcome.scale;
  out.edf_total = outcome.final_q.edf_total;
  // Unpenalised designs leave rho, lambda and edf_per_term empty.
  if (!outcome.unpenalised) {
    out.rho = newton.rho;
    out.lambda = newton.rho.array().exp();
    out.edf_per_term = std::move(outcome.final_q.edf_per_term);
  }
  out.n = outcome.n;
  out.n_iters = newton.iterations;
  // Requires both the outer search and the final inner refit to have converged.
  out.converged = newton.converged && outcome.final_fit.converged;
  out.reml_value = newton.value;
  out.link_kind = link;
  out.vcov = std::move(outcome.vcov);
  out.vcov_corrected = std::move(outcome.vcov_corrected);
  out.family = std::move(fitted);
  return out;
}

}  // namespace zelki::fit
