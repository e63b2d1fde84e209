/*
 * Solves Gaussian penalised least squares at a given ρ from cross products formed once by the
 * caller. It factors H = XᵀWX + S_λ, solves Hβ = XᵀWy, and makes one pass over X by row groups for
 * the fitted values. The weighted residual sum of squares comes from those fitted values. The
 * result is a one-iteration, converged inner fit: η and μ are both Xβ̂, the working weights are
 * the prior weights (or ones), and the working response is y.
 */
#include "inner/closed_form.hpp"

#include <vector>

#include "common/parallel.hpp"
#include "common/row_sums.hpp"
#include "linalg/dense.hpp"

namespace zelki::inner {

Result<InnerFit> closed_form_fit(const GaussianProblem& problem, const Vector& rho) {
  ZELKI_ASSERT(problem.x != nullptr && problem.y != nullptr && problem.xtwx != nullptr &&
                   problem.xtwy != nullptr,
               "closed_form_fit: incomplete problem");
  const ModelRows x{problem.x, problem.local};
  const Vector& y = *problem.y;
  const Eigen::Index n = x.rows();
  ZELKI_ASSERT(y.size() == n, "closed_form_fit: y of the wrong length");
  ZELKI_ASSERT(problem.weights == nullptr || problem.weights->size() == n,
               "closed_form_fit: weights of the wrong length");

  // H = XᵀWX + S_λ.
  Matrix h = *problem.xtwx;
  h += linalg::total_penalty(problem.penalties, rho);
  // The guarded solve returns both β̂ and the factor of H, which becomes the fit's chol_h.
  ZELKI_TRY(linalg::CholeskySolution solution, linalg::cholesky_solve_guarded(h, *problem.xtwy));

  Vector fitted(n);
  parallel::for_each_group(parallel::RowGroups(n), [&](Eigen::Index first, Eigen::Index rows) {
    x.times(solution.x, first, rows, fitted.data() + first);
  });
  // RSS = Σ w_i (y_i − f_i)², unweighted without prior weights.
  // Per row group fixed by n, added in group order.
  const parallel::RowGroups groups(n);
  // One slot per group, written only by that group's task, so no locking is needed; adding the
  // slots in order below gives the same total on any number of threads.
  std::vector<double> partial(static_cast<std::size_t>(groups.count()), 0.0);
  parallel::for_each(groups.count(), [&](Eigen::Index g) {
    double& sum = partial[static_cast<std::size_t>(g)];
    for (Eigen::Index i = groups.start(g); i < groups.start(g) + groups.rows(g); ++i) {
      const double r = y[i] - fitted[i];
      sum += (problem.weights == nullptr) ? r * r : (*problem.weights)[i] * r * r;
    }
  });
  double rss = 0.0;
  for (const double part : partial) rss += part;

  InnerFit fit;
  fit.beta = std::move(solution.x);
  fit.eta = parallel::copy(fitted);
  fit.mu = std::move(fitted);
  fit.working_weights =
      (problem.weights == nullptr) ? parallel::ones(n) : parallel::copy(*problem.weights);
  fit.working_response = parallel::copy(y);
  fit.chol_h = std::move(solution.factor);
  fit.deviance = rss;
  fit.pearson = rss;
  fit.n = static_cast<std::size_t>(n);
  fit.p = static_cast<std::size_t>(x.cols());
  fit.iterations = 1;
  fit.converged = true;
  return fit;
}

}  // namespace zelki::inner
