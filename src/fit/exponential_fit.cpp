#include "fit/exponential_fit.hpp"

#include <cmath>
#include <optional>
#include <tuple>
#include <type_traits>

#include "common/parallel.hpp"
#include "common/row_sums.hpp"
#include "fit/criterion_penalties.hpp"
#include "fit/data_checks.hpp"
#include "fit/family_rules.hpp"
#include "fit/fit_record.hpp"
#include "fit/warm_start.hpp"
#include "fit/working_model_start.hpp"
#include "fit/working_quantities.hpp"
#include "inner/closed_form.hpp"
#include "inner/gaussian_criterion_fit.hpp"
#include "inner/pirls.hpp"
#include "inner/weighted_gram.hpp"
#include "outer/corrected_covariance.hpp"
#include "outer/final_quantities.hpp"
#include "outer/newton.hpp"
#include "outer/start.hpp"
#include "score/envelope.hpp"

namespace zelki::fit {

namespace {

using family::BernoulliLogit;
using family::GammaLog;
using family::GaussianIdentity;
using family::InverseGaussianLog;
using family::PoissonLog;
using family::QuasibinomialLogit;
using family::QuasipoissonLog;

// The saturated log-likelihood l₀ of the criterion, with its φ-free part summed once per fit.
template <class F>
score::SaturatedTerm saturated_term(const Vector& y) {
  score::SaturatedTerm term;
  term.n = static_cast<double>(y.size());
  term.kind = rules_of<F>().saturated_kind;
  term.constant = parallel::group_sum(y.size(), [&](Eigen::Index first, Eigen::Index rows) {
    double part = 0.0;
    for (Eigen::Index i = first; i < first + rows; ++i) part += saturated_constant<F>(y[i]);
    return part;
  });
  return term;
}

// Pearson statistic Σ w (y − μ̃)²/V(μ̃) of the quasi, Gamma and inverse-Gaussian scales.
template <class F>
double pearson_statistic(const Vector& y, const Vector& mu, const std::optional<Vector>& weights) {
  return parallel::group_sum(y.size(), [&](Eigen::Index first, Eigen::Index rows) {
    double part = 0.0;
    for (Eigen::Index i = first; i < first + rows; ++i) {
      part += pearson_term<F>(y[i], mu[i], weights ? (*weights)[i] : 1.0);
    }
    return part;
  });
}

}  // namespace

template <class F>
Result<FittedGam> outer_fit(const F& family, design::Design design, std::size_t n,
                            const Vector& y_observed, const std::optional<Vector>& weights,
                            const std::optional<Vector>& offset, const FitOptions& options) {
  constexpr FamilyRules rules = rules_of<F>();
  ZELKI_CHECK(check_lengths(n, y_observed, weights));
  ZELKI_CHECK(
      check_response_range(y_observed, rules.facts->range, std::string(rules.facts->label)));
  ZELKI_CHECK(check_finite(y_observed, "y"));
  ZELKI_CHECK(check_weights(weights));
  ZELKI_ASSERT(!offset || offset->size() == y_observed.size(),
               "outer_fit: offset of the wrong length");

  // With the identity link an offset o only shifts the response: the Gaussian fit of y − o by Xβ
  // is the fit of y by Xβ + o, with the same residuals. Other links carry o inside the inner fit.
  Vector y_shifted;
  if constexpr (std::is_same_v<F, GaussianIdentity>) {
    if (offset) y_shifted = y_observed - *offset;
  }
  const Vector& y = y_shifted.size() > 0 ? y_shifted : y_observed;
  if constexpr (rules.facts->range == ResponseRange::kAny)
    ZELKI_CHECK(check_response_spread(y_observed));

  const Matrix& x = design.x;  // without rows when the design holds only its local form
  const inner::ModelRows model_rows{&x, design.local.get()};
  // A design without penalties (parametric terms only) is a plain GLM. The inner fits and the
  // criterion are written for at least one penalty, so it gets a single zero penalty of rank 0
  // at ρ = 0: the penalised fit is then exactly the unpenalised one, and no ρ is searched.
  const bool unpenalised = add_placeholder_penalty(design);
  const std::vector<Matrix>& penalties = design.penalties;
  const Vector* w = weights ? &*weights : nullptr;

  // The inner fit at ρ. The Gaussian closed form reuses XᵀWX and XᵀWy formed once here, so a
  // criterion evaluation costs O(p³) plus one pass over X for the fitted values.
  // The final refit is the full inner fit from its own start, whatever path the search took.
  Matrix xtwx;
  Vector xtwy;
  inner::CentredCross centred;
  // The inner fits' n-vectors pass from a fit that is dropped to the next one.
  inner::VectorPool pool;
  score::InnerFitFn inner_fit;
  std::function<Result<inner::InnerFit>(const Vector&)> final_inner_fit;
  if constexpr (std::is_same_v<F, GaussianIdentity>) {
    auto cross = model_rows.cross(w ? *w : parallel::ones(model_rows.rows()), y);
    xtwx = std::move(cross.xtwx);
    xtwy = std::move(cross.xtwz);
    centred = inner::centre_cross(penalties, xtwx, xtwy, y, w);
    inner_fit = [&centred](const Vector& rho, const Vector*) {
      return inner::gaussian_criterion_fit(centred, rho);
    };
    inner::GaussianProblem problem{penalties, &x, &y, &xtwx, &xtwy, w, design.local.get()};
    final_inner_fit = [problem](const Vector& rho) { return inner::closed_form_fit(problem, rho); };
  } else {
    inner::PirlsProblem problem;
    problem.pool = &pool;
    problem.penalties = penalties;
    problem.x = &x;
    problem.local = design.local.get();
    problem.y = &y;
    problem.weights = w;
    problem.offset = offset ? &*offset : nullptr;
    problem.max_iter = options.inner.max_iter;
    problem.tol = options.inner.tol;
    inner_fit = [family, problem](const Vector& rho, const Vector* start_eta) {
      inner::PirlsProblem started = problem;
      started.initial_eta = start_eta;
      return inner::pirls(family, started, rho);
    };
    final_inner_fit = [family, problem](const Vector& rho) {
      return inner::pirls(family, problem, rho);
    };
  }

  score::ScoreSpec criterion = criterion_penalties(design);
  criterion.scale = rules.score_scale;
  criterion.scale_floor = score::relative_scale_floor(y);
  criterion.sentinel = rules.sentinel;
  criterion.saturated = saturated_term<F>(y);
  criterion.x = &x;
  criterion.local = design.local.get();
  criterion.fixed_weights = std::is_same_v<F, GaussianIdentity>;

  // Each evaluation starts its inner fit from the linear predictor of the last Hessian point
  // (the centre): the search moves ρ in small steps, so PIRLS then needs a fraction of its
  // iterations. The Newton iteration asks for the Hessian at the trial point its line search
  // has just accepted; that trial's fit, made from the same start, is reused rather than
  // repeated. The centre's fit is kept too: the search ends at a centre, whose fit is then the
  // final one. At most two fits beyond the one in progress are held.
  std::optional<inner::InnerFit> centre_fit;
  Vector centre_rho;
  std::optional<inner::InnerFit> trial_fit;
  Vector trial_rho;
  const auto same_point = [](const Vector& a, const Vector& b) {
    return a.size() == b.size() && a == b;
  };
  const outer::Evaluator evaluate = [&](const Vector& rho,
                                        bool with_hessian) -> Result<outer::Evaluation> {
    // The start is the centre's predictor moved to ρ along its derivative, η̂ + (dη̂/dρ)Δρ, for
    // the short steps near the optimum where that line is accurate; the centre's own predictor
    // otherwise.
    const Vector* start = centre_fit ? &centre_fit->eta : nullptr;
    Vector extrapolated;
    if (centre_fit && centre_fit->correction) {
      start = extrapolated_start(centre_fit->eta, centre_fit->correction->c, centre_rho, rho,
                                 extrapolated);
    }
    const bool reusable = trial_fit && same_point(trial_rho, rho);
    if (!reusable && trial_fit) {
      pool.recycle(std::move(*trial_fit));
      trial_fit.reset();
    }
    if (!with_hessian) {
      ZELKI_TRY(inner::InnerFit fit, inner_fit(rho, start));
      score::ScoreEval s = score::score_from_fit(criterion, fit, rho);
      trial_fit = std::move(fit);
      trial_rho = rho;
      return outer::Evaluation{s.value, std::move(s.gradient), Matrix()};
    }
    inner::InnerFit fit;
    if (reusable) {
      fit = std::move(*trial_fit);
      trial_fit.reset();
    } else {
      ZELKI_TRY(fit, inner_fit(rho, start));
    }
    ZELKI_TRY(score::ScoreWithHessian s,
              score::score_with_hessian_at(criterion, inner_fit, fit, rho));
    if (centre_fit) pool.recycle(std::move(*centre_fit));
    centre_fit = std::move(fit);
    centre_rho = rho;
    return outer::Evaluation{s.value, std::move(s.gradient), std::move(s.hessian)};
  };
  const auto k_count = static_cast<Eigen::Index>(penalties.size());
  outer::NewtonResult newton;
  if (unpenalised) {
    // No smoothing parameter to choose: one fit, whose criterion value is still reported.
    newton.rho = Vector::Zero(k_count);
    ZELKI_TRY(inner::InnerFit fit, inner_fit(newton.rho, nullptr));
    newton.value = score::score_from_fit(criterion, fit, newton.rho).value;
    newton.converged = true;
    centre_fit = std::move(fit);
    centre_rho = newton.rho;
  } else {
    // ρ stays within ±20 of the balance of penalty and information, the latter from the
    // working weights at the family's starting means (not at a fitted mean, which separated
    // data drive to where the weights vanish).
    Vector balanced;
    WorkingSums working_sums;
    if constexpr (std::is_same_v<F, GaussianIdentity>) {
      // The identity link's working weights are the prior weights: Σ_i w_i x_ij² is the diagonal
      // of the XᵀWX already formed.
      balanced = outer::balanced_start_from_squares(xtwx.diagonal(), penalties);
    } else {
      Vector start_weights = w ? parallel::copy(*w) : parallel::ones(model_rows.rows());
      // The working model of PIRLS's first step, at η₀ = g(μ₀) and μ = g⁻¹(η₀) as the cold
      // start forms them.
      Vector working_weights(y.size());
      Vector working_response(y.size());
      const Vector mu0 = family.initial_mu(y);
      parallel::for_each_group(parallel::RowGroups(y.size()),
                               [&](Eigen::Index first, Eigen::Index rows) {
                                 for (Eigen::Index i = first; i < first + rows; ++i) {
                                   const double eta = family.link_guarded(mu0[i]);
                                   std::tie(working_weights[i], working_response[i]) =
                                       working(family, y[i], eta, family.inverse_link(eta),
                                               start_weights[i], offset ? (*offset)[i] : 0.0);
                                   const double g0 = family.link_derivative(mu0[i]);
                                   start_weights[i] /= family.variance(mu0[i]) * g0 * g0;
                                 }
                               });
      balanced = outer::balanced_start(model_rows, start_weights, penalties);
      inner::WeightedCross cross = model_rows.cross(working_weights, working_response);
      working_sums.xtwx = std::move(cross.xtwx);
      working_sums.xtwz = std::move(cross.xtwz);
      working_sums.working_square =
          parallel::group_sum(y.size(), [&](Eigen::Index first, Eigen::Index rows) {
            double part = 0.0;
            for (Eigen::Index i = first; i < first + rows; ++i) {
              part += working_weights[i] * working_response[i] * working_response[i];
            }
            return part;
          });
      working_sums.n = n;
    }
    const outer::RhoBounds bounds = outer::bounds_around(balanced);
    outer::NewtonOptions newton_options = options.outer;
    newton_options.lower = bounds.lower;
    newton_options.upper = bounds.upper;
    // The Gaussian criterion is cheap wherever it starts; the others start from the minimum of
    // their working model's.
    Vector rho_start = Vector::Zero(k_count);
    if constexpr (!std::is_same_v<F, GaussianIdentity>) {
      ZELKI_TRY(rho_start, working_model_start(working_sums, criterion, newton_options));
    }
    ZELKI_TRY(newton, outer::outer_newton(evaluate, rho_start, newton_options));
  }

  // The final fit: the search's fit at ρ̂ when it has one (a PIRLS fit converged from the
  // previous centre's predictor), otherwise a fit from the family's own start.
  // (The Gaussian search scores centred cross-products; its final fit is the closed form.)
  constexpr bool reusable_final = !std::is_same_v<F, GaussianIdentity>;
  inner::InnerFit final_fit;
  if (reusable_final && centre_fit && same_point(centre_rho, newton.rho)) {
    final_fit = std::move(*centre_fit);
  } else {
    ZELKI_TRY(final_fit, final_inner_fit(newton.rho));
  }
  trial_fit.reset();
  centre_fit.reset();
  outer::FinalQuantities final_q =
      outer::final_quantities(final_fit, penalties, newton.rho, criterion.shared_blocks);
  const Vector lambda = newton.rho.array().exp();

  const double n_real = static_cast<double>(n);
  double scale = 1.0;
  if constexpr (rules.reported_scale == ReportedScale::kGaussian) {
    double penalty_term = 0.0;
    for (Eigen::Index k = 0; k < k_count; ++k) {
      penalty_term += lambda[k] * score::penalty_quadratic(
                                      criterion.roots[static_cast<std::size_t>(k)], final_fit.beta);
    }
    const double residual_df = n_real - static_cast<double>(design.null_space_dim);
    scale = residual_df > 0.0 ? (final_fit.deviance + penalty_term) / residual_df : std::nan("");
  } else if constexpr (rules.reported_scale == ReportedScale::kPearson) {
    const double residual_df = n_real - final_q.edf_total;
    scale = residual_df > 0.0 ? pearson_statistic<F>(y, final_fit.mu, weights) / residual_df
                              : std::nan("");
  }

  Matrix vcov = outer::scaled_covariance(final_q.h_inv, scale);
  Matrix vcov_corrected = outer::corrected_covariance_of_fit({&final_fit,
                                                              &x,
                                                              penalties,
                                                              &newton.rho,
                                                              &final_q.h_inv,
                                                              &vcov,
                                                              nullptr,
                                                              {},
                                                              nullptr,
                                                              design.local.get()},
                                                             newton);

  return fit_record(std::move(design.predictor),
                    SearchOutcome{std::move(final_fit), std::move(final_q), unpenalised, n, scale,
                                  std::move(vcov), std::move(vcov_corrected)},
                    newton, family.link_kind(), family::fitted_family(family));
}

Result<FittedGam> outer_fit(const family::ExponentialFamily& family, design::Design design,
                            std::size_t n, const Vector& y, const std::optional<Vector>& weights,
                            const std::optional<Vector>& offset, const FitOptions& options) {
  return std::visit(
      [&](const auto& f) {
        return outer_fit(f, std::move(design), n, y, weights, offset, options);
      },
      family);
}

template Result<FittedGam> outer_fit(const GaussianIdentity&, design::Design, std::size_t,
                                     const Vector&, const std::optional<Vector>&,
                                     const std::optional<Vector>&, const FitOptions&);
template Result<FittedGam> outer_fit(const BernoulliLogit&, design::Design, std::size_t,
                                     const Vector&, const std::optional<Vector>&,
                                     const std::optional<Vector>&, const FitOptions&);
template Result<FittedGam> outer_fit(const PoissonLog&, design::Design, std::size_t, const Vector&,
                                     const std::optional<Vector>&, const std::optional<Vector>&,
                                     const FitOptions&);
template Result<FittedGam> outer_fit(const QuasipoissonLog&, design::Design, std::size_t,
                                     const Vector&, const std::optional<Vector>&,
                                     const std::optional<Vector>&, const FitOptions&);
template Result<FittedGam> outer_fit(const QuasibinomialLogit&, design::Design, std::size_t,
                                     const Vector&, const std::optional<Vector>&,
                                     const std::optional<Vector>&, const FitOptions&);
template Result<FittedGam> outer_fit(const GammaLog&, design::Design, std::size_t, const Vector&,
                                     const std::optional<Vector>&, const std::optional<Vector>&,
                                     const FitOptions&);
template Result<FittedGam> outer_fit(const InverseGaussianLog&, design::Design, std::size_t,
                                     const Vector&, const std::optional<Vector>&,
                                     const std::optional<Vector>&, const FitOptions&);

}  // namespace zelki::fit
