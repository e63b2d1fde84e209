/*
 * Fits the Gaussian criterion with the response centred at its weighted mean. centre_cross forms
 * that mean, XᵀW(y − ȳ) and the centred square once. Each call of gaussian_criterion_fit then
 * solves (XᵀWX + S_λ)β = XᵀW(y − ȳ) and adds ȳ back to the intercept, so each ρ costs only p×p
 * work and no pass over rows.
 */
#include "inner/gaussian_criterion_fit.hpp"

#include "common/row_sums.hpp"
#include "linalg/dense.hpp"

namespace zelki::inner {

CentredCross centre_cross(std::span<const Matrix> penalties, const Matrix& xtwx, const Vector& xtwy,
                          const Vector& y, const Vector* weights) {
  CentredCross out;
  out.penalties = penalties;
  out.xtwx = &xtwx;
  out.n = static_cast<std::size_t>(y.size());
  // The sums over n rows by row groups, added in order: the same on any number of threads.
  const Eigen::Index n = y.size();
  const double total_weight =
      weights ? parallel::group_sum(n,
                                    [&](Eigen::Index first, Eigen::Index rows) {
                                      return weights->segment(first, rows).sum();
                                    })
              : static_cast<double>(n);
  const double weighted_sum = parallel::group_sum(n, [&](Eigen::Index first, Eigen::Index rows) {
    return weights ? weights->segment(first, rows).dot(y.segment(first, rows))
                   : y.segment(first, rows).sum();
  });
  // A zero or missing total weight leaves the mean at 0 rather than dividing by it.
  out.mean = total_weight > 0.0 ? weighted_sum / total_weight : 0.0;
  // XᵀW1 is column 0 of XᵀWX because column 0 of X is all ones.
  out.xtwy_centred = xtwy - out.mean * xtwx.col(0);
  out.yty_centred = parallel::group_sum(n, [&](Eigen::Index first, Eigen::Index rows) {
    const auto centred = y.segment(first, rows).array() - out.mean;
    return weights ? (weights->segment(first, rows).array() * centred.square()).sum()
                   : centred.square().sum();
  });
  return out;
}

Result<InnerFit> gaussian_criterion_fit(const CentredCross& cross, const Vector& rho) {
  const Matrix h = *cross.xtwx + linalg::total_penalty(cross.penalties, rho);
  ZELKI_TRY(linalg::CholeskySolution solution,
            linalg::cholesky_solve_guarded(h, cross.xtwy_centred));
  const Vector& beta_c = solution.x;
  // The residual sum of squares comes from expanding the centred quadratic form, with no pass over
  // rows; the penalty term is not included.
  const double rss =
      cross.yty_centred - 2.0 * beta_c.dot(cross.xtwy_centred) + beta_c.dot(*cross.xtwx * beta_c);
  InnerFit fit;
  fit.beta = beta_c;
  // Column 0 is all ones, so Xβ_c + ȳ = X(β_c + ȳe₀); for example ȳ = 3 and β_c[0] = 0.2 give an
  // intercept of 3.2.
  if (fit.beta.size() > 0) fit.beta[0] += cross.mean;
  fit.chol_h = std::move(solution.factor);
  fit.deviance = rss;
  fit.pearson = rss;
  fit.n = cross.n;
  fit.p = static_cast<std::size_t>(h.rows());
  fit.iterations = 1;
  fit.converged = true;
  return fit;
}

}  // namespace zelki::inner
