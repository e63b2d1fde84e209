#include "fit/ordered_categorical.hpp"

#include <algorithm>
#include <cmath>
#include <optional>
#include <string>
#include <vector>

#include "common/assert.hpp"
#include "common/format.hpp"
#include "design/local_rows.hpp"
#include "family/fitted_family.hpp"
#include "family/ocat.hpp"
#include "fit/criterion_penalties.hpp"
#include "fit/data_checks.hpp"
#include "fit/design_choice.hpp"
#include "inner/full_newton.hpp"
#include "outer/corrected_covariance.hpp"
#include "outer/final_quantities.hpp"
#include "outer/newton.hpp"
#include "score/ocat_shape.hpp"
#include "score/shape_aware.hpp"

namespace zelki::fit {

namespace {

// Every response must be one of the integers 1 … K; the first row that is not is reported. A
// fractional label has no category, and rounding it silently would fit data the caller never
// had. NaN fails both tests.
Status check_categories(const Vector& y, std::size_t n_cats) {
  for (Eigen::Index i = 0; i < y.size(); ++i) {
    const double v = y[i];
    if (!(v >= 1.0 && v <= static_cast<double>(n_cats) && v == std::round(v))) {
      return InvalidParameter{"Ocat requires y to be an integer in 1..=" + std::to_string(n_cats) +
                              "; got y=" + format_number(v) + " at row " + std::to_string(i)};
    }
  }
  return Ok{};
}

// The K − 1 cut points are identified only when every category is observed: with no observation
// in category c, the likelihood keeps improving as the gap that bounds c shrinks to 0 (or, above
// the largest observed category, as the top cut points move to +∞), and the criterion has no
// minimum. Rows of weight 0 observe nothing. The labels are sorted rather than tallied in a table
// of K entries, so that a huge K costs nothing before it is refused.
Status check_categories_observed(const Vector& y, const std::optional<Vector>& weights,
                                 std::size_t n_cats) {
  std::vector<std::uint64_t> labels;
  labels.reserve(static_cast<std::size_t>(y.size()));
  for (Eigen::Index i = 0; i < y.size(); ++i) {
    if (!weights || (*weights)[i] > 0.0) labels.push_back(static_cast<std::uint64_t>(y[i]));
  }
  if (labels.empty()) return InvalidParameter{"Ocat requires at least one observation"};
  std::sort(labels.begin(), labels.end());
  labels.erase(std::unique(labels.begin(), labels.end()), labels.end());
  if (labels.size() == n_cats) return Ok{};
  // The first category in 1 … K that no row observes.
  std::uint64_t missing = 1;
  for (const std::uint64_t label : labels) {
    if (label != missing) break;
    ++missing;
  }
  return InvalidParameter{"r=" + std::to_string(n_cats) +
                          " exceeds what the data can identify: y takes " +
                          std::to_string(labels.size()) + " of the categories 1.." +
                          std::to_string(n_cats) + " (category " + std::to_string(missing) +
                          " is never observed), and the cut points next to an unobserved "
                          "category have no finite estimate"};
}

}  // namespace

Result<OcatFit> fit_ordered_categorical_with_thresholds(const OcatRequest& request, const Matrix& x,
                                                        const Vector& y,
                                                        const std::optional<Vector>& weights) {
  ZELKI_TRY(const DesignKind kind, parse_design_name(request.design_name));
  // The designs read column 0; knots and levels placed from non-finite values are meaningless.
  if (x.cols() > 0) ZELKI_CHECK(check_finite(x.col(0), "x[:, 0]"));
  ZELKI_TRY(design::Design design, build_single_smooth_design(kind, x, request.k));
  design.local = design::LocalRows::build(design.predictor, x);
  return fit_ordered_categorical_design(request.n_cats, std::move(design),
                                        static_cast<std::size_t>(x.rows()), y, weights);
}

Result<OcatFit> fit_ordered_categorical_design(std::size_t n_cats, design::Design design,
                                               std::size_t n, const Vector& y,
                                               const std::optional<Vector>& weights,
                                               const std::optional<Vector>& offset,
                                               const FitOptions& options) {
  ZELKI_CHECK(check_lengths(n, y, weights));
  ZELKI_ASSERT(!offset || offset->size() == y.size(),
               "fit_ordered_categorical_design: offset of the wrong length");
  if (n_cats < 3) {
    return InvalidParameter{
        "Ocat requires n_cats ≥ 3 (≤ 2 levels collapses to Bernoulli — use bernoulli_logit "
        "instead); got n_cats=" +
        std::to_string(n_cats)};
  }
  ZELKI_CHECK(check_categories(y, n_cats));
  ZELKI_CHECK(check_weights(weights));
  ZELKI_CHECK(check_categories_observed(y, weights, n_cats));
  // The thresholds start at 0: every gap between adjacent cut points equal to 1.
  const Vector initial_thresholds = Vector::Zero(static_cast<Eigen::Index>(n_cats - 2));
  add_placeholder_penalty(design);
  const auto m = static_cast<Eigen::Index>(design.penalties.size());
  const Matrix& model = design.x;
  const std::vector<Matrix>& penalties = design.penalties;
  const Vector* w = weights ? &*weights : nullptr;
  score::OcatData data;
  data.x = &model;
  data.local = design.local.get();
  data.penalties = penalties;
  data.y = &y;
  data.weights = w;
  data.n_cats = n_cats;
  data.offset = offset ? &*offset : nullptr;
  data.max_iter = options.inner.max_iter;
  data.tol = options.inner.tol;
  const score::OcatShapeFamily shape_family(data);
  score::ScoreSpec criterion = criterion_penalties(design);
  score::JointContext context;
  context.family = &shape_family;
  context.x = &model;
  context.local = design.local.get();
  context.criterion = &criterion;

  // θ = (ρ₁ … ρ_m, t₁ … t_{K−2}) from (0, initial thresholds). Each evaluation starts its fits
  // from the linear predictor of the previous one, which the search moves in small steps.
  Vector theta0(m + initial_thresholds.size());
  theta0.head(m).setZero();
  theta0.tail(initial_thresholds.size()) = initial_thresholds;
  score::JointSearch search(context);
  const outer::Evaluator evaluate = [&](const Vector& theta,
                                        bool with_hessian) -> Result<outer::Evaluation> {
    ZELKI_TRY(score::JointEval e, search.evaluate(theta, with_hessian));
    return outer::Evaluation{e.value, std::move(e.gradient), std::move(e.hessian)};
  };
  ZELKI_TRY(outer::NewtonResult newton, outer::outer_newton(evaluate, theta0, options.outer));

  // The final fit at ρ̂ with the fitted thresholds: the search's own when it has one,
  // otherwise a fit from the family's own start.
  const Vector rho = newton.rho.head(m);
  std::optional<inner::InnerFit> searched = search.take_fit_at(newton.rho);
  inner::InnerFit final_fit;
  if (searched) {
    final_fit = std::move(*searched);
  } else {
    ZELKI_TRY(final_fit, shape_family.fit(newton.rho, nullptr));
  }
  outer::FinalQuantities final_q =
      outer::final_quantities(final_fit, penalties, rho, criterion.shared_blocks);

  // The cut points' uncertainty enters the correction with their own columns of J.
  const std::optional<score::ShapeSensitivity> shape =
      score::shape_sensitivity(context, final_fit, newton.rho);
  outer::CorrectionInputs correction{
      &final_fit,     &model,  penalties, &rho,    &final_q.h_inv,
      &final_q.h_inv, nullptr, {},        nullptr, design.local.get()};
  if (shape) {
    correction.shape_jacobian = &shape->coefficient_jacobian;
    correction.shape_information_derivatives = shape->information_derivatives;
    correction.shape_log_dispersion_derivatives = &shape->log_dispersion_derivatives;
  }
  Matrix vcov_corrected = outer::corrected_covariance_of_fit(correction, newton);

  FittedGam out;
  out.predictor = std::move(design.predictor);
  out.beta = std::move(final_fit.beta);
  out.rho = rho;
  out.lambda = rho.array().exp();
  out.scale = 1.0;
  out.edf_total = final_q.edf_total;
  out.edf_per_term = std::move(final_q.edf_per_term);
  out.n = n;
  out.n_iters = newton.iterations;
  out.converged = newton.converged && final_fit.converged;
  out.reml_value = newton.value;
  out.link_kind = family::LinkKind::Identity;
  out.vcov = std::move(final_q.h_inv);
  out.vcov_corrected = std::move(vcov_corrected);
  Vector thresholds = newton.rho.tail(static_cast<Eigen::Index>(n_cats - 2));
  // The finite cut points α₁ … α_{K−1}, without the infinite ends.
  out.family = family::fitted::Ocat{family::ocat_cut_points(thresholds, n_cats)
                                        .segment(1, static_cast<Eigen::Index>(n_cats - 1))};
  return OcatFit{std::move(out), std::move(thresholds)};
}

Result<FittedGam> fit_ordered_categorical(const OcatRequest& request, const Matrix& x,
                                          const Vector& y, const std::optional<Vector>& weights) {
  Result<OcatFit> fit = fit_ordered_categorical_with_thresholds(request, x, y, weights);
  if (!fit.has_value()) return std::move(fit).error();
  return std::move(fit->model);
}

}  // namespace zelki::fit
