#include "fit/location_scale_pilot.hpp"

#include <algorithm>
#include <cmath>
#include <utility>
#include <variant>
#include <vector>

#include "fit/criterion_penalties.hpp"
#include "inner/gaussian_criterion_fit.hpp"
#include "inner/weighted_gram.hpp"
#include "linalg/dense.hpp"
#include "outer/corrected_covariance.hpp"
#include "outer/final_quantities.hpp"
#include "outer/newton.hpp"
#include "outer/start.hpp"
#include "score/envelope.hpp"

namespace zelki::fit {

namespace {

// Reweighting rounds after the unweighted first: the spread changes little after the second.
constexpr int kReweightings = 2;
// The spread ŝ is floored at this fraction of the mean absolute residual where its smooth runs
// low or negative (an identity-link smooth of |r| can), so that no row's precision weight w/ŝ²
// exceeds 100 times that of a row of average spread.
constexpr double kSpreadFloor = 0.1;
// The smooths' smoothing parameters are located to a gradient of 1e-9 or a Newton decrement of
// 1e-16 of the criterion (see gaussian_smooth).
constexpr double kTightGradient = 1e-9;
constexpr double kTightDecrement = 1e-16;

struct PilotSmooth {
  Vector beta;
  Matrix h_inv;           // P = (XᵀVX + S_λ)⁻¹
  Matrix penalty;         // S_λ at ρ̂
  Matrix vcov;            // φ̂ P
  Matrix vcov_corrected;  // the same, corrected for the uncertainty of ρ̂
};

bool numerical_failure(const ZelkiError& error) {
  return std::holds_alternative<SingularSystem>(error) ||
         std::holds_alternative<NotConverged>(error) || std::holds_alternative<Linalg>(error);
}

// The Gaussian REML smooth of z with precision weights v, counting the data as n_obs
// observations (Σ of the prior weights) in the profiled scale, so that a row of weight 2 is two
// rows.
Result<PilotSmooth> gaussian_smooth(const design::Design& design, bool unpenalised, const Vector& z,
                                    const Vector& v, double n_obs, const FitOptions& options) {
  const std::vector<Matrix>& penalties = design.penalties;
  const Matrix xtwx = inner::weighted_gram(design.x, v);
  const Vector xtwz = design.x.transpose() * v.cwiseProduct(z);
  inner::CentredCross cross = inner::centre_cross(penalties, xtwx, xtwz, z, &v);
  cross.n = static_cast<std::size_t>(std::llround(std::max(n_obs, 0.0)));
  const score::InnerFitFn inner_fit = [&cross](const Vector& rho, const Vector*) {
    return inner::gaussian_criterion_fit(cross, rho);
  };

  score::ScoreSpec criterion = criterion_penalties(design);
  criterion.scale = score::ScaleRule::kProfiled;
  criterion.scale_floor = score::relative_scale_floor(z);
  criterion.saturated.kind = score::SaturatedTerm::Kind::kGaussian;
  criterion.saturated.n = static_cast<double>(cross.n);
  criterion.fixed_weights = true;

  const auto k_count = static_cast<Eigen::Index>(penalties.size());
  Vector rho = Vector::Zero(k_count);
  outer::NewtonResult newton;  // no Hessian, hence no correction, without smoothing parameters
  if (!unpenalised) {
    const outer::Evaluator evaluate = [&](const Vector& at,
                                          bool with_hessian) -> Result<outer::Evaluation> {
      if (!with_hessian) {
        ZELKI_TRY(score::ScoreEval s, score::envelope_score(criterion, inner_fit, at));
        return outer::Evaluation{s.value, std::move(s.gradient), Matrix()};
      }
      ZELKI_TRY(score::ScoreWithHessian s, score::score_with_hessian(criterion, inner_fit, at));
      return outer::Evaluation{s.value, std::move(s.gradient), std::move(s.hessian)};
    };
    const outer::RhoBounds bounds =
        outer::bounds_around(outer::balanced_start_from_squares(xtwx.diagonal(), penalties));
    outer::NewtonOptions newton_options = options.outer;
    newton_options.lower = bounds.lower;
    newton_options.upper = bounds.upper;
    outer::clamp_to_bounds(rho, newton_options);
    // Located far more closely than the fit's own search needs: each evaluation costs O(p³),
    // and the quantile fit is then the same, to rounding, for any data whose pilot criterion is
    // the same (rows of weight 0 among the rows, or rows repeated as weights), rather than
    // within the search's tolerance. The caller's rules, if the tight ones cannot be met.
    outer::NewtonOptions tight = newton_options;
    tight.gradient_tol = kTightGradient;
    tight.decrement_tol = kTightDecrement;
    auto located = outer::outer_newton(evaluate, rho, tight);
    if (!located.has_value() && std::holds_alternative<NotConverged>(located.error())) {
      located = outer::outer_newton(evaluate, rho, newton_options);
    }
    ZELKI_TRY(newton, std::move(located));
    rho = newton.rho;
  }
  ZELKI_TRY(inner::InnerFit fit, inner_fit(rho, nullptr));
  const double phi = score::score_from_fit(criterion, fit, rho).phi;
  outer::FinalQuantities final_q = outer::final_quantities(fit, penalties, rho);
  PilotSmooth out;
  out.vcov = phi * final_q.h_inv;
  out.vcov_corrected = outer::corrected_covariance_of_fit(
      {&fit, &design.x, penalties, &rho, &final_q.h_inv, &out.vcov, nullptr, {}, nullptr}, newton);
  out.beta = std::move(fit.beta);
  out.h_inv = std::move(final_q.h_inv);
  out.penalty = linalg::total_penalty(penalties, rho);
  return out;
}

Result<std::optional<LocationScalePilot>> pilot_of(const design::Design& design, const Vector& y,
                                                   const Vector& w, double tau,
                                                   const FitOptions& options) {
  // A design without a smoothing parameter carries one placeholder penalty of zeros.
  bool unpenalised = true;
  for (const Matrix& s : design.penalties) unpenalised = unpenalised && s.isZero(0.0);
  const double n_obs = w.sum();
  const Matrix& x = design.x;

  Vector v = w;
  PilotSmooth location;
  PilotSmooth spread;
  Vector r;
  Vector s;
  for (int round = 0; round <= kReweightings; ++round) {
    ZELKI_TRY(location, gaussian_smooth(design, unpenalised, y, v, n_obs, options));
    r = y - x * location.beta;
    const Vector size = r.cwiseAbs();
    const double mean_size = w.dot(size) / n_obs;
    if (!(mean_size > 0.0) || !std::isfinite(mean_size)) return std::optional<LocationScalePilot>();
    ZELKI_TRY(spread, gaussian_smooth(design, unpenalised, size, v, n_obs, options));
    // Precision weights relative to a row of mean spread, w·(m/ŝ)², so that they carry no
    // units: the profiled scale and its floor then stay in the units of the response.
    s = (x * spread.beta).cwiseMax(kSpreadFloor * mean_size);
    v = (w.array() * (mean_size / s.array()).square()).matrix();
  }
  const Vector standardised = r.cwiseQuotient(s);
  const double c = weighted_order_statistic(standardised, w, tau);

  LocationScalePilot pilot;
  pilot.beta = location.beta + c * spread.beta;
  pilot.covariance = location.vcov + (c * c) * spread.vcov;
  pilot.covariance_corrected = location.vcov_corrected + (c * c) * spread.vcov_corrected;
  pilot.location_shrinkage = location.h_inv * location.penalty;
  if (!pilot.beta.allFinite() || !pilot.covariance.allFinite() ||
      !pilot.covariance_corrected.allFinite()) {
    return std::optional<LocationScalePilot>();
  }
  return std::optional<LocationScalePilot>(std::move(pilot));
}

}  // namespace

double weighted_order_statistic(const Vector& values, const Vector& weights, double tau) {
  std::vector<std::pair<double, double>> rows;
  double total = 0.0;
  for (Eigen::Index i = 0; i < values.size(); ++i) {
    if (!(weights[i] > 0.0)) continue;
    rows.emplace_back(values[i], weights[i]);
    total += weights[i];
  }
  if (rows.empty()) return 0.0;
  std::sort(rows.begin(), rows.end());
  const double position = std::max(0.0, std::round((total - 1.0) * tau));
  double covered = 0.0;
  for (const auto& [value, weight] : rows) {
    covered += weight;
    if (covered > position) return value;
  }
  return rows.back().first;
}

Result<std::optional<LocationScalePilot>> location_scale_pilot(const design::Design& design,
                                                               const Vector& y,
                                                               const Vector& weights, double tau,
                                                               const FitOptions& options) {
  auto pilot = pilot_of(design, y, weights, tau, options);
  if (!pilot.has_value() && numerical_failure(pilot.error())) {
    return std::optional<LocationScalePilot>();
  }
  return pilot;
}

}  // namespace zelki::fit
