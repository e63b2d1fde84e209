#include "fit/working_model_start.hpp"

#include <algorithm>
#include <cmath>
#include <utility>
#include <variant>

#include "common/progress.hpp"
#include "inner/gaussian_criterion_fit.hpp"

namespace zelki::fit {

Result<Vector> working_model_start(const WorkingSums& sums, const score::ScoreSpec& criterion,
                                   const outer::NewtonOptions& options) {
  // Far from the optimum the Laplace criterion of a non-Gaussian fit is far from quadratic in ρ,
  // and Newton's steps from an arbitrary start (ρ = 0) move by the step cap, then shrink slowly:
  // each costs a PIRLS fit and the Hessian's passes. The working model of PIRLS's first step is
  // Gaussian with known weights; its criterion has an exact Hessian from p×p work, and its
  // minimum estimates the same smoothness from the same data (it is the first step of Breslow
  // and Clayton's penalised quasi-likelihood). It usually lands near ρ̂, where Newton converges
  // in a step or two. Where the search stops depends on the start only within its tolerances.
  const auto m = static_cast<Eigen::Index>(criterion.penalties->size());
  const Vector zero = Vector::Zero(m);
  const Eigen::Index p = sums.xtwx.rows();
  if (p == 0 || !sums.xtwx.allFinite() || !sums.xtwz.allFinite() ||
      !std::isfinite(sums.working_square) || !(sums.xtwx(0, 0) > 0.0)) {
    return zero;
  }
  // Centred at the weighted mean z̄ = Σwz/Σw, read off the intercept's row: XᵀW(z − z̄) is
  // XᵀWz − z̄·XᵀW1 and (z − z̄)ᵀW(z − z̄) is zᵀWz − z̄·Σwz.
  inner::CentredCross centred;
  centred.penalties = *criterion.penalties;
  centred.xtwx = &sums.xtwx;
  centred.mean = sums.xtwz[0] / sums.xtwx(0, 0);
  centred.xtwy_centred = sums.xtwz - centred.mean * sums.xtwx.col(0);
  centred.yty_centred = std::max(sums.working_square - centred.mean * sums.xtwz[0], 0.0);
  centred.n = sums.n;

  score::ScoreSpec working = criterion;
  working.fixed_weights = true;
  working.x = nullptr;
  working.local = nullptr;
  working.sentinel = false;
  working.saturated.kind = score::SaturatedTerm::Kind::kGaussian;
  working.saturated.n = static_cast<double>(sums.n);
  if (working.scale != score::ScaleRule::kFixed) working.scale = score::ScaleRule::kProfiled;
  const score::InnerFitFn fit = [&centred](const Vector& rho, const Vector*) {
    return inner::gaussian_criterion_fit(centred, rho);
  };
  const outer::Evaluator evaluate = [&](const Vector& rho,
                                        bool with_hessian) -> Result<outer::Evaluation> {
    if (!with_hessian) {
      ZELKI_TRY(score::ScoreEval e, score::envelope_score(working, fit, rho));
      return outer::Evaluation{e.value, std::move(e.gradient), Matrix()};
    }
    ZELKI_TRY(score::ScoreWithHessian e, score::score_with_hessian(working, fit, rho));
    return outer::Evaluation{e.value, std::move(e.gradient), std::move(e.hessian)};
  };
  // The caller's progress reports are for the search of the fit itself.
  const ProgressScope quiet{ProgressSink{}};
  auto found = outer::outer_newton(evaluate, zero, options);
  if (!found.has_value()) {
    if (std::holds_alternative<Interrupted>(found.error())) return std::move(found).error();
    return zero;
  }
  if (!found->rho.allFinite()) return zero;
  // A coordinate that the working model holds on a plateau (a term fully penalised, or not at
  // all) starts instead at the balance of penalty and information, the middle of the bounds:
  // the Laplace criterion may be flat there too, and a search started on its plateau would stay
  // there even where the optimum lies elsewhere.
  Vector start = std::move(found->rho);
  for (Eigen::Index k = 0; k < m; ++k) {
    const auto uk = static_cast<std::size_t>(k);
    if (uk < found->held.size() && found->held[uk]) {
      start[k] = options.lower.size() == m ? 0.5 * (options.lower[k] + options.upper[k]) : 0.0;
    }
  }
  return start;
}

}  // namespace zelki::fit
