#include "fit/streamed_fit.hpp"

#include <cmath>
#include <limits>
#include <optional>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "fit/criterion_penalties.hpp"
#include "fit/family_rules.hpp"
#include "fit/fit_record.hpp"
#include "fit/warm_start.hpp"
#include "fit/working_model_start.hpp"
#include "inner/gaussian_criterion_fit.hpp"
#include "linalg/cholesky_inverse.hpp"
#include "linalg/dense.hpp"
#include "outer/corrected_covariance.hpp"
#include "outer/final_quantities.hpp"
#include "outer/newton.hpp"
#include "outer/start.hpp"
#include "score/envelope.hpp"
#include "score/exact_hessian.hpp"

namespace zelki::fit {

namespace {

using family::GaussianIdentity;

// The settings of the in-memory outer fit's inner fits, and PIRLS's own constants.
constexpr std::size_t kInnerMaxIter = 50;
constexpr double kInnerTol = 1e-9;
constexpr int kMaxHalvings = 100;
constexpr double kSqrtEpsilon = 1.4901161193847656e-08;
constexpr double kTinyDeviance = 1e-30;
constexpr double kMinEigenvalueMagnitude = 1e-300;

// 1e-12 of the mean squared deviation of y, as relative_scale_floor takes it from the rows.
double scale_floor(double spread, double n) {
  constexpr double kRelativeFloor = 1e-12;
  const double floor = n > 0.0 ? kRelativeFloor * spread / n : 0.0;
  return std::isfinite(floor) && floor > 0.0 ? floor : std::numeric_limits<double>::min();
}

// ρ₀ of balanced_start from the diagonal of XᵀW₀X: a one-row matrix whose squared entries are
// that diagonal carries the same sums.
Vector balanced_start_from(const Vector& diagonal, const std::vector<Matrix>& penalties) {
  const Matrix row = diagonal.cwiseMax(0.0).cwiseSqrt().transpose();
  return outer::balanced_start(row, Vector::Ones(1), penalties);
}

// The observed information of pirls at the final iterate from Xᵀdiag(α)X, with the row sums
// Σ_i h_i α′_i ∂η_i/∂ρ_k taken by one more pass. The criterion reads them through the
// correction's leverages, derivatives and η-derivatives, here a single row of sums; the same pass
// gives what the exact Hessian and the corrected covariance read of the rows.
struct Observed {
  inner::ObservedInformation information;
  double log_det = 0.0;
  score::HessianRowSums hessian_sums;
  bool has_second = false;
};

Result<std::optional<Observed>> observed_information(const RowPass& pass, const Matrix& observed,
                                                     std::span<const Matrix> penalties,
                                                     const Vector& rho, const Matrix& s_lambda,
                                                     const Vector& beta) {
  const Eigen::Index p = observed.rows();
  const Matrix h_alpha = observed + s_lambda;
  Observed out;
  Matrix h_inv;
  if (auto l = linalg::cholesky_lower(h_alpha); l.has_value()) {
    out.log_det = 2.0 * l->diagonal().array().log().sum();
    h_inv = linalg::inverse_from_cholesky(*l);
  } else {
    auto decomposed = linalg::symmetric_eigen(h_alpha);
    const auto* eigen = std::get_if<linalg::Eigensystem>(&decomposed);
    if (eigen == nullptr) return std::optional<Observed>();
    for (Eigen::Index j = 0; j < p; ++j) {
      const double v = eigen->values[j];
      if (!std::isfinite(v) || std::abs(v) < kMinEigenvalueMagnitude) {
        return std::optional<Observed>();
      }
    }
    out.log_det = eigen->values.array().abs().log().sum();
    h_inv = eigen->vectors * eigen->values.cwiseInverse().asDiagonal() * eigen->vectors.transpose();
  }
  const auto m = static_cast<Eigen::Index>(penalties.size());
  Matrix directions(p, m);
  Vector trace(m);
  for (Eigen::Index k = 0; k < m; ++k) {
    const Matrix scaled = std::exp(rho[k]) * penalties[static_cast<std::size_t>(k)];
    directions.col(k) = -(h_inv * (scaled * beta));
    trace[k] = h_inv.cwiseProduct(scaled.transpose()).sum();
  }
  PassRequest request;
  request.kind = PassKind::kLeverage;
  request.beta = beta;
  request.h_inv = h_inv;
  request.directions = directions;
  ZELKI_TRY(PassSums sums, pass(request));
  // Σ_i a_i b_i c_ik with a = b = 1 and c the row of sums is the criterion's term.
  out.information = inner::ObservedInformation{
      std::move(trace), Vector::Ones(1),       Vector::Ones(1), sums.leverage_terms.transpose(),
      std::move(h_inv), std::move(directions), Vector()};
  out.hessian_sums =
      score::HessianRowSums{std::move(sums.weight_change_grams), std::move(sums.leverage_slope),
                            std::move(sums.curvature_cross)};
  out.has_second = sums.has_second;
  return std::optional<Observed>(std::move(out));
}

// PIRLS of pirls.cpp with each pass over the rows made by `pass`: one pass per iterate (the
// deviance of the trial β and the working cross-products for the next step) and one per step
// halving. A start β stands for the start η = Xβ + o; the iterates themselves start from β = 0
// as pirls's do. The returned fit's eta holds β̂, the start of the next fit.
class StreamedPirls {
 public:
  StreamedPirls(const RowPass& pass, std::span<const Matrix> penalties, std::size_t n)
      : pass_(pass), penalties_(penalties), n_(n) {}

  Result<inner::InnerFit> operator()(const Vector& rho, const Vector* start_beta) {
    const Matrix s_lambda = linalg::total_penalty(penalties_, rho);
    PassSums current;
    if (start_beta == nullptr) {
      ZELKI_TRY(current, cold_start());
    } else {
      ZELKI_TRY(current, iterate(*start_beta));
    }
    const Eigen::Index p = current.xtwx.rows();
    Vector beta = Vector::Zero(p);
    double deviance = current.deviance;
    double penalised = deviance;
    Matrix factor;
    std::size_t iterations = 0;
    bool converged = false;
    for (std::size_t k = 1; k <= kInnerMaxIter; ++k) {
      iterations = k;
      auto solved = linalg::cholesky_solve_guarded(current.xtwx + s_lambda, current.xtwz);
      if (!solved.has_value()) {
        ZelkiError error = std::move(solved).error();
        if (auto* singular = std::get_if<SingularSystem>(&error)) {
          singular->message = "PIRLS factor: " + singular->message;
        }
        return error;
      }
      factor = std::move(solved->factor);
      Vector beta_trial = std::move(solved->x);
      ZELKI_TRY(PassSums trial, iterate(beta_trial));
      double penalised_trial = trial.deviance + beta_trial.dot(s_lambda * beta_trial);
      const double threshold = (std::abs(penalised) + 0.1) * 10.0 * kSqrtEpsilon;
      const auto rejected = [&] {
        return !std::isfinite(penalised_trial) || !trial.all_finite ||
               (k >= 2 && penalised_trial - penalised > threshold);
      };
      for (int halvings = 0; rejected() && halvings < kMaxHalvings; ++halvings) {
        beta_trial = (beta_trial + beta) / 2.0;
        ZELKI_TRY(trial, iterate(beta_trial));
        penalised_trial = trial.deviance + beta_trial.dot(s_lambda * beta_trial);
      }
      if (rejected()) break;
      const double deviance_old = deviance;
      beta = std::move(beta_trial);
      current = std::move(trial);
      deviance = current.deviance;
      penalised = penalised_trial;
      // As in pirls: not tested after the first solve from the family's own start, but a given
      // start is a point of the same iteration.
      if ((k >= 2 || start_beta != nullptr) &&
          std::abs(deviance_old - deviance) / (std::abs(deviance_old) + kTinyDeviance) <
              kInnerTol) {
        converged = true;
        break;
      }
    }

    inner::InnerFit fit;
    fit.beta = beta;
    fit.eta = beta;
    fit.chol_h = std::move(factor);
    fit.deviance = deviance;
    fit.pearson = std::nan("");
    fit.n = n_;
    fit.p = static_cast<std::size_t>(p);
    fit.iterations = iterations;
    fit.converged = converged;
    // The observed information at the final iterate; a fit that never left its start has none.
    if (current.alpha_finite && current.observed.size() > 0) {
      ZELKI_TRY(std::optional<Observed> observed,
                observed_information(pass_, current.observed, penalties_, rho, s_lambda, beta));
      if (observed) {
        fit.log_det_h = observed->log_det;
        fit.correction = std::move(observed->information);
        remember(fit.beta, std::move(observed->hessian_sums), observed->has_second);
      }
    }
    return fit;
  }

  // The row sums of the exact Hessian of a fit this object made (known by its β̂), when the
  // family gives α″; nullptr otherwise.
  const score::HessianRowSums* hessian_sums(const inner::InnerFit& fit) const {
    for (const Remembered& r : remembered_) {
      if (r.beta.size() == fit.beta.size() && r.beta == fit.beta && r.has_second) return &r.sums;
    }
    return nullptr;
  }

  // The weight changes Xᵀdiag(α′ ∘ ∂η̂/∂ρ_k)X of a fit this object made; empty when unknown.
  std::vector<Matrix> weight_changes(const inner::InnerFit& fit) const {
    for (const Remembered& r : remembered_) {
      if (r.beta.size() == fit.beta.size() && r.beta == fit.beta) {
        return r.sums.weight_change_grams;
      }
    }
    return {};
  }

  // The working cross-products at the family's starting means, the same for every cold start.
  Result<PassSums> cold_start() {
    if (!start_) {
      PassRequest request;
      request.kind = PassKind::kStart;
      ZELKI_TRY(PassSums sums, pass_(request));
      start_ = std::move(sums);
    }
    return *start_;
  }

 private:
  Result<PassSums> iterate(const Vector& beta) {
    PassRequest request;
    request.kind = PassKind::kIterate;
    request.beta = beta;
    return pass_(request);
  }

  // The sums of the last few fits: the outer iteration asks for a Hessian at the fit it scored
  // last (a trial point it accepts), never at an older one.
  struct Remembered {
    Vector beta;
    score::HessianRowSums sums;
    bool has_second = false;
  };
  static constexpr std::size_t kRemembered = 4;

  void remember(const Vector& beta, score::HessianRowSums sums, bool has_second) {
    if (remembered_.size() == kRemembered) remembered_.erase(remembered_.begin());
    remembered_.push_back(Remembered{beta, std::move(sums), has_second});
  }

  const RowPass& pass_;
  std::span<const Matrix> penalties_;
  std::size_t n_;
  std::optional<PassSums> start_;
  std::vector<Remembered> remembered_;
};

// Vc of corrected_covariance_of_fit, with the weight changes Xᵀdiag(α′ ∘ ∂η̂/∂ρ_k)X summed by a
// pass instead of formed from the rows.
Matrix corrected_from_sums(const inner::InnerFit& fit, const std::vector<Matrix>& penalties,
                           const Vector& rho, const Matrix& h_inv, const Matrix& vcov,
                           const std::vector<Matrix>& weight_changes,
                           const outer::NewtonResult& newton) {
  const auto m = static_cast<Eigen::Index>(penalties.size());
  if (m == 0 || newton.hessian.rows() < m || newton.hessian.cols() != newton.hessian.rows()) {
    return vcov;
  }
  const Matrix v_rho = outer::rho_covariance(newton.hessian, newton.held, m);
  if (v_rho.isZero(0.0)) return vcov;
  const Matrix jacobian = outer::coefficient_jacobian(fit, penalties, rho, h_inv);
  std::vector<Matrix> derivatives;
  for (Eigen::Index k = 0; k < m; ++k) {
    Matrix dh = std::exp(rho[k]) * penalties[static_cast<std::size_t>(k)];
    if (static_cast<Eigen::Index>(weight_changes.size()) == m) {
      dh += weight_changes[static_cast<std::size_t>(k)];
    }
    const Matrix dv = -(vcov * dh * h_inv);
    derivatives.push_back(0.5 * (dv + dv.transpose()));
  }
  return outer::corrected_covariance(vcov, jacobian, derivatives, v_rho);
}

template <class F>
Result<FittedGam> fit_family(const F& family, design::Design design, const RowPass& pass) {
  constexpr bool kGaussian = std::is_same_v<F, GaussianIdentity>;
  constexpr FamilyRules rules = rules_of<F>();
  ZELKI_TRY(const PassSums moments, pass(PassRequest{}));
  const double n_real = moments.n;
  const auto n = static_cast<std::size_t>(n_real);
  if (!(moments.weight > 0.0)) {
    return InvalidParameter{"the weights sum to zero: there are no rows to fit"};
  }

  const bool unpenalised = add_placeholder_penalty(design);
  const std::vector<Matrix>& penalties = design.penalties;

  score::ScoreSpec criterion = criterion_penalties(design);
  criterion.sentinel = rules.sentinel;
  criterion.saturated.kind = rules.saturated_kind;
  criterion.saturated.n = n_real;
  criterion.saturated.constant = moments.saturated;

  Matrix xtwx;
  inner::CentredCross centred;
  Vector start_diagonal;
  score::InnerFitFn inner_fit;
  StreamedPirls pirls(pass, penalties, n);
  if constexpr (kGaussian) {
    PassRequest request;
    request.kind = PassKind::kGaussian;
    request.weighted_mean = moments.weighted_y / moments.weight;
    request.mean = moments.y_sum / n_real;
    ZELKI_TRY(PassSums cross, pass(request));
    xtwx = std::move(cross.xtwx);
    start_diagonal = xtwx.diagonal();
    centred.penalties = penalties;
    centred.xtwx = &xtwx;
    centred.xtwy_centred = std::move(cross.xtwz);
    centred.yty_centred = cross.centred_square;
    centred.mean = request.weighted_mean;
    centred.n = n;
    criterion.scale = score::ScaleRule::kProfiled;
    criterion.scale_floor = scale_floor(cross.spread, n_real);
    criterion.fixed_weights = true;
    inner_fit = [&centred](const Vector& rho, const Vector*) {
      return inner::gaussian_criterion_fit(centred, rho);
    };
  } else {
    criterion.scale = rules.score_scale;
    // Σ (y − ȳ)² from the moments: only the floor of a profiled scale reads it.
    criterion.scale_floor = scale_floor(
        std::max(moments.y_square - moments.y_sum * moments.y_sum / n_real, 0.0), n_real);
    ZELKI_TRY(const PassSums start, pirls.cold_start());
    start_diagonal = start.start_diagonal;
    inner_fit = [&pirls](const Vector& rho, const Vector* start_beta) {
      return pirls(rho, start_beta);
    };
  }

  // The evaluations of the in-memory fit: each inner fit starts from the coefficients of the last
  // Hessian point (the centre), the trial fit its line search accepted is reused for the Hessian
  // there, and the centre's fit at ρ̂ is the final fit. The Hessian is exact when the family gives
  // α″ (from the leverage pass's sums), otherwise differences of refitted gradients.
  std::optional<inner::InnerFit> centre_fit;
  Vector centre_rho;
  std::vector<Matrix> centre_weight_changes;
  std::optional<inner::InnerFit> trial_fit;
  Vector trial_rho;
  const auto same_point = [](const Vector& a, const Vector& b) {
    return a.size() == b.size() && a == b;
  };
  const auto make_centre = [&](inner::InnerFit fit, const Vector& rho) {
    if constexpr (!kGaussian) centre_weight_changes = pirls.weight_changes(fit);
    centre_fit = std::move(fit);
    centre_rho = rho;
  };
  const outer::Evaluator evaluate = [&](const Vector& rho,
                                        bool with_hessian) -> Result<outer::Evaluation> {
    // The in-memory fit's start, β̂ + (dβ̂/dρ)Δρ near the centre, the centre's β̂ otherwise.
    const Vector* start = centre_fit ? &centre_fit->eta : nullptr;
    Vector extrapolated;
    if (centre_fit && centre_fit->correction) {
      start = extrapolated_start(centre_fit->eta, centre_fit->correction->directions, centre_rho,
                                 rho, extrapolated);
    }
    const bool reusable = trial_fit && same_point(trial_rho, rho);
    if (!reusable) trial_fit.reset();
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
    const score::HessianRowSums* sums = nullptr;
    if constexpr (!kGaussian) {
      if (rho.size() == static_cast<Eigen::Index>(penalties.size())) sums = pirls.hessian_sums(fit);
    }
    outer::Evaluation evaluation;
    if (sums != nullptr) {
      score::ScoreEval centre = score::score_from_fit(criterion, fit, rho);
      Matrix hessian = score::exact_hessian_from_sums(criterion, fit, rho, centre, *sums);
      evaluation = outer::Evaluation{centre.value, std::move(centre.gradient), std::move(hessian)};
    } else {
      ZELKI_TRY(score::ScoreWithHessian s,
                score::score_with_hessian_at(criterion, inner_fit, fit, rho));
      evaluation = outer::Evaluation{s.value, std::move(s.gradient), std::move(s.hessian)};
    }
    make_centre(std::move(fit), rho);
    return evaluation;
  };
  const auto k_count = static_cast<Eigen::Index>(penalties.size());
  outer::NewtonResult newton;
  if (unpenalised) {
    // No smoothing parameter to choose: one fit, whose criterion value is still reported.
    newton.rho = Vector::Zero(k_count);
    ZELKI_TRY(inner::InnerFit fit, inner_fit(newton.rho, nullptr));
    newton.value = score::score_from_fit(criterion, fit, newton.rho).value;
    newton.converged = true;
    make_centre(std::move(fit), newton.rho);
  } else {
    const outer::RhoBounds bounds =
        outer::bounds_around(balanced_start_from(start_diagonal, penalties));
    outer::NewtonOptions options;
    options.lower = bounds.lower;
    options.upper = bounds.upper;
    // As in memory: the non-Gaussian searches start from their working model's minimum, whose
    // sums the start pass has formed.
    Vector rho_start = Vector::Zero(k_count);
    if constexpr (!kGaussian) {
      ZELKI_TRY(const PassSums start, pirls.cold_start());
      const WorkingSums working{start.xtwx, start.xtwz, start.working_square, n};
      ZELKI_TRY(rho_start, working_model_start(working, criterion, options));
    }
    ZELKI_TRY(newton, outer::outer_newton(evaluate, rho_start, options));
  }

  // The final fit: the search's fit at ρ̂ when it has one, otherwise a fit from the family's own
  // start (the Gaussian search's fit is already the closed form's at ρ̂).
  std::vector<Matrix> weight_changes;
  inner::InnerFit final_fit;
  if constexpr (kGaussian) {
    ZELKI_TRY(final_fit, inner::gaussian_criterion_fit(centred, newton.rho));
  } else {
    if (centre_fit && same_point(centre_rho, newton.rho)) {
      final_fit = std::move(*centre_fit);
      weight_changes = std::move(centre_weight_changes);
    } else {
      ZELKI_TRY(final_fit, pirls(newton.rho, nullptr));
      weight_changes = pirls.weight_changes(final_fit);
    }
  }
  outer::FinalQuantities final_q =
      outer::final_quantities(final_fit, penalties, newton.rho, criterion.shared_blocks);
  const Vector lambda = newton.rho.array().exp();

  double scale = 1.0;
  if constexpr (kGaussian) {
    double penalty_term = 0.0;
    for (Eigen::Index k = 0; k < k_count; ++k) {
      penalty_term += lambda[k] * score::penalty_quadratic(
                                      criterion.roots[static_cast<std::size_t>(k)], final_fit.beta);
    }
    const double residual_df = n_real - static_cast<double>(design.null_space_dim);
    scale = residual_df > 0.0 ? (final_fit.deviance + penalty_term) / residual_df : std::nan("");
  } else if constexpr (rules.reported_scale == ReportedScale::kPearson) {
    // The Pearson statistic at the final means: one more pass.
    PassRequest request;
    request.kind = PassKind::kIterate;
    request.beta = final_fit.beta;
    ZELKI_TRY(const PassSums at_final, pass(request));
    const double residual_df = n_real - final_q.edf_total;
    scale = residual_df > 0.0 ? at_final.pearson / residual_df : std::nan("");
  }
  Matrix vcov = outer::scaled_covariance(final_q.h_inv, scale);
  Matrix vcov_corrected = corrected_from_sums(final_fit, penalties, newton.rho, final_q.h_inv, vcov,
                                              weight_changes, newton);

  return fit_record(std::move(design.predictor),
                    SearchOutcome{std::move(final_fit), std::move(final_q), unpenalised, n, scale,
                                  std::move(vcov), std::move(vcov_corrected)},
                    newton, family.link_kind(), family::fitted_family(family));
}

}  // namespace

Result<FittedGam> streamed_fit(const StreamedFamily& family, design::Design design,
                               const RowPass& pass) {
  return std::visit([&](const auto& f) { return fit_family(f, std::move(design), pass); }, family);
}

}  // namespace zelki::fit
