#include "score/shape_aware.hpp"

#include <algorithm>
#include <cmath>
#include <string>

#include "inner/model_rows.hpp"
#include "score/difference_hessian.hpp"
#include "score/exact_hessian.hpp"

namespace zelki::score {

namespace {

// Central-difference steps: refits of the shape gradient (only when the fit carries no observed
// information), gradient differences of the Hessian columns, and differences of closed-form
// row functions in a shape coordinate at fixed μ (no refit noise, so a smaller step).
constexpr double kShapeStep = 1e-5;
constexpr double kHessianStep = 1e-4;
constexpr double kRowStep = 1e-6;

// The pieces of V(θ) and g_ρ that come from one fit.
struct CentralTerms {
  double value = 0.0;
  Vector grad_rho;
  double penalised_deviance = 0.0;  // D + Σ_k λ_k β̂ᵀS_kβ̂
  Vector log_det_s_gradient;
  Matrix log_det_s_hessian;
  double phi = 1.0;
  bool degenerate = false;
};

// V(θ) and ∂V/∂ρ by the Laplace criterion of every family, at the dispersion and saturated
// term of the shape values of θ.
CentralTerms central_terms(const JointContext& context, const inner::InnerFit& fit,
                           const Vector& theta) {
  const auto m = static_cast<Eigen::Index>(context.rho_count());
  const Vector rho = theta.head(m);
  const GivenScale given{context.family->scale(theta), context.family->saturated(theta)};
  ScoreEval score = score_from_fit(*context.criterion, fit, rho, &given);
  CentralTerms c;
  c.value = score.value;
  c.grad_rho = std::move(score.gradient);
  c.log_det_s_gradient = std::move(score.log_det_s_gradient);
  c.log_det_s_hessian = std::move(score.log_det_s_hessian);
  c.phi = score.phi;
  c.degenerate = score.degenerate;
  c.penalised_deviance = fit.deviance;
  const ScoreSpec& criterion = *context.criterion;
  for (Eigen::Index k = 0; k < m; ++k) {
    const auto uk = static_cast<std::size_t>(k);
    const double quadratic = criterion.roots.empty()
                                 ? fit.beta.dot((*criterion.penalties)[uk] * fit.beta)
                                 : penalty_quadratic(criterion.roots[uk], fit.beta);
    c.penalised_deviance += std::exp(rho[k]) * quadratic;
  }
  return c;
}

// V at θ from a fresh fit started at start_eta.
Result<double> refit_value(const JointContext& context, const Vector& theta,
                           const Vector* start_eta) {
  ZELKI_TRY(const inner::InnerFit fit, context.family->fit(theta, start_eta));
  return central_terms(context, fit, theta).value;
}

// ∂V/∂θ_j ≈ (V(θ + h e_j) − V(θ − h e_j))/2h by refits.
Result<double> refit_difference(const JointContext& context, const Vector& theta, Eigen::Index j,
                                const Vector* start_eta) {
  Vector plus = theta;
  Vector minus = theta;
  plus[j] += kShapeStep;
  minus[j] -= kShapeStep;
  ZELKI_TRY(const double up, refit_value(context, plus, start_eta));
  ZELKI_TRY(const double down, refit_value(context, minus, start_eta));
  return (up - down) / (2.0 * kShapeStep);
}

// ∂V/∂θ_s of a shape coordinate, exactly, from the fit at θ and its observed information.
// V = ½ log|H_α| + D_p/(2φ) − (M_p/2) ln(2πφ) − ½ log|S_λ|₊ − l₀ moves with θ_s at fixed β̂
// through α, D, φ and l₀, and through β̂(θ): the penalised deviance is stationary in β, so only
// log|H_α| feels the latter, by ½ Σ_i h_i α′_i (X dβ̂/dθ_s)_i with dβ̂/dθ_s = −H_α⁻¹ Xᵀ ∂u′/∂θ_s
// (the derivative of the stationarity condition Xᵀu′ + S_λβ = 0). Writing v = H_α⁻¹Xᵀ(h∘α′),
// that term is −½ (Xv)ᵀ ∂u′/∂θ_s. The partial derivatives of the row functions at fixed μ are
// central differences of closed forms.
// ∂/∂θ_s of the row quantities at fixed μ for every shape coordinate s: the family's closed
// forms, or central differences of row_terms.
std::vector<RowTerms> shape_row_derivatives(const ShapeFamily& family, const Vector& theta,
                                            Eigen::Index m, const Vector& mu) {
  std::vector<RowTerms> out;
  if (family.row_term_derivatives(theta, mu, out)) return out;
  const double h2 = 2.0 * kRowStep;
  for (Eigen::Index j = m; j < theta.size(); ++j) {
    if (!family.row_terms_read(static_cast<std::size_t>(j - m))) {
      const Vector zero = Vector::Zero(mu.size());
      out.push_back(RowTerms{zero, zero, zero});
      continue;
    }
    Vector plus = theta;
    Vector minus = theta;
    plus[j] += kRowStep;
    minus[j] -= kRowStep;
    RowTerms up;
    RowTerms down;
    family.row_terms(plus, mu, up);
    family.row_terms(minus, mu, down);
    out.push_back(RowTerms{(up.deviance - down.deviance) / h2, (up.score - down.score) / h2,
                           (up.weight - down.weight) / h2});
  }
  return out;
}

double shape_derivative(const JointContext& context, const inner::InnerFit& fit,
                        const CentralTerms& c, const Vector& theta, Eigen::Index j,
                        const Vector& xv, const RowTerms& d_rows) {
  const ShapeFamily& family = *context.family;
  const auto& o = *fit.correction;
  Vector plus = theta;
  Vector minus = theta;
  plus[j] += kRowStep;
  minus[j] -= kRowStep;
  const double h2 = 2.0 * kRowStep;
  const double d_deviance = d_rows.deviance.sum();
  const double log_det_part = 0.5 * o.a.dot(d_rows.weight);
  const double implicit_part = -0.5 * xv.dot(d_rows.score);
  const double phi = family.scale(theta);
  const double d_phi = (family.scale(plus) - family.scale(minus)) / h2;
  const std::optional<double> closed =
      family.saturated_derivative(theta, static_cast<std::size_t>(j - context.rho_count()));
  const double d_saturated =
      closed ? *closed : (family.saturated(plus) - family.saturated(minus)) / h2;
  const double penalised = c.penalised_deviance;
  const double mp = static_cast<double>(context.criterion->null_space_dim);
  return log_det_part + implicit_part + d_deviance / (2.0 * phi) -
         (penalised / (2.0 * phi * phi) + mp / (2.0 * phi)) * d_phi - d_saturated;
}

// The gradient at θ from the fit made there: exact in every coordinate when the fit carries its
// observed information, with the shape coordinates by refit differences of V otherwise.
Result<Vector> exact_gradient(const JointContext& context, const inner::InnerFit& fit,
                              const CentralTerms& c, const Vector& theta) {
  const auto m = static_cast<Eigen::Index>(context.rho_count());
  Vector gradient(theta.size());
  gradient.head(m) = c.grad_rho;
  if (fit.correction && context.family->has_row_terms()) {
    const auto& o = *fit.correction;
    const inner::ModelRows x{context.x, context.local};
    const Vector xv = x.times(Vector(o.h_inv * x.transpose_times(o.a.cwiseProduct(o.b))));
    const std::vector<RowTerms> d_rows = shape_row_derivatives(*context.family, theta, m, fit.mu);
    for (Eigen::Index j = m; j < theta.size(); ++j) {
      gradient[j] =
          shape_derivative(context, fit, c, theta, j, xv, d_rows[static_cast<std::size_t>(j - m)]);
    }
    return gradient;
  }
  for (Eigen::Index j = m; j < theta.size(); ++j) {
    ZELKI_TRY(gradient[j], refit_difference(context, theta, j, &fit.eta));
  }
  return gradient;
}

void check_theta(const JointContext& context, const Vector& theta) {
  ZELKI_ASSERT(context.family != nullptr && context.criterion != nullptr && context.x != nullptr,
               "joint criterion: incomplete context");
  ZELKI_ASSERT(theta.size() ==
                   static_cast<Eigen::Index>(context.rho_count() + context.family->shape_count()),
               "joint criterion: θ must hold ρ and every shape coordinate");
}

}  // namespace

Result<JointEval> joint_eval(const JointContext& context, const Vector& theta,
                             const Vector* start_eta) {
  check_theta(context, theta);
  ZELKI_TRY(const inner::InnerFit fit, context.family->fit(theta, start_eta));
  return joint_eval_at(context, fit, theta);
}

Result<JointEval> joint_eval_at(const JointContext& context, const inner::InnerFit& fit,
                                const Vector& theta) {
  check_theta(context, theta);
  const CentralTerms c = central_terms(context, fit, theta);
  JointEval out;
  out.value = c.value;
  ZELKI_TRY(out.gradient, exact_gradient(context, fit, c, theta));
  out.eta = fit.eta;
  out.log_det_s_gradient = c.log_det_s_gradient;
  out.log_det_s_hessian = c.log_det_s_hessian;
  return out;
}

Result<JointEval> joint_eval_with_hessian(const JointContext& context, const Vector& theta,
                                          const Vector* start_eta) {
  check_theta(context, theta);
  ZELKI_TRY(const inner::InnerFit fit, context.family->fit(theta, start_eta));
  return joint_eval_with_hessian_at(context, fit, theta);
}

Result<JointEval> joint_eval_with_hessian_at(const JointContext& context,
                                             const inner::InnerFit& fit, const Vector& theta) {
  check_theta(context, theta);
  const CentralTerms c = central_terms(context, fit, theta);
  // Every perturbed fit differs from the central one by O(step): starting there, it converges
  // in the fewest iterations.
  const Vector* warm = &fit.eta;

  JointEval out;
  out.value = c.value;
  ZELKI_TRY(out.gradient, exact_gradient(context, fit, c, theta));

  // Central differences of the exact gradient along each coordinate, each side refitted.
  const GradientAt gradient_at = [&](const Vector& point) -> Result<GradientParts> {
    ZELKI_TRY(JointEval e, joint_eval(context, point, warm));
    return GradientParts{std::move(e.gradient), std::move(e.log_det_s_gradient)};
  };
  // At fixed shape values the family is an exponential family with a given scale, so the ρρ
  // block is exact when the fit carries α″; then only the shape columns are differenced (two
  // refits each instead of two per coordinate), and give the ρ–shape block too.
  const auto m = static_cast<Eigen::Index>(context.rho_count());
  ScoreEval at_rho;
  at_rho.phi = c.phi;
  at_rho.degenerate = c.degenerate;
  at_rho.log_det_s_hessian = c.log_det_s_hessian;
  if (std::optional<Matrix> rho_block =
          exact_hessian(*context.criterion, fit, theta.head(m), at_rho)) {
    const Eigen::Index t = theta.size();
    const Eigen::Index s = t - m;
    out.hessian.resize(t, t);
    out.hessian.topLeftCorner(m, m) = *rho_block;
    ZELKI_TRY(const Matrix shape_columns, difference_columns(gradient_at, theta, kHessianStep, m));
    out.hessian.rightCols(s) = shape_columns;
    out.hessian.bottomLeftCorner(s, m) = out.hessian.topRightCorner(m, s).transpose();
    const Matrix shape_block = out.hessian.bottomRightCorner(s, s);
    out.hessian.bottomRightCorner(s, s) = 0.5 * (shape_block + shape_block.transpose());
    out.eta = fit.eta;
    return out;
  }
  ZELKI_TRY(out.hessian, difference_hessian(gradient_at, theta, kHessianStep, c.log_det_s_hessian));
  out.eta = fit.eta;
  return out;
}

Result<JointEval> JointSearch::evaluate(const Vector& theta, bool with_hessian) {
  const auto same_point = [&](const Vector& a) { return a.size() == theta.size() && a == theta; };
  const Vector* start = centre_fit_ ? &centre_fit_->eta : nullptr;
  const bool reusable = trial_fit_ && same_point(trial_theta_);
  if (!reusable) trial_fit_.reset();
  if (!with_hessian) {
    ZELKI_TRY(inner::InnerFit fit, context_.family->fit(theta, start));
    ZELKI_TRY(JointEval e, joint_eval_at(context_, fit, theta));
    trial_fit_ = std::move(fit);
    trial_theta_ = theta;
    return e;
  }
  inner::InnerFit fit;
  if (reusable) {
    fit = std::move(*trial_fit_);
    trial_fit_.reset();
  } else {
    ZELKI_TRY(fit, context_.family->fit(theta, start));
  }
  ZELKI_TRY(JointEval e, joint_eval_with_hessian_at(context_, fit, theta));
  centre_fit_ = std::move(fit);
  centre_theta_ = theta;
  return e;
}

std::optional<inner::InnerFit> JointSearch::take_fit_at(const Vector& theta) {
  trial_fit_.reset();
  std::optional<inner::InnerFit> out;
  if (centre_fit_ && centre_theta_.size() == theta.size() && centre_theta_ == theta) {
    out = std::move(centre_fit_);
  }
  centre_fit_.reset();
  return out;
}

std::optional<ShapeSensitivity> shape_sensitivity(const JointContext& context,
                                                  const inner::InnerFit& fit, const Vector& theta) {
  const ShapeFamily& family = *context.family;
  if (!fit.correction || !family.has_row_terms()) return std::nullopt;
  const auto& o = *fit.correction;
  const inner::ModelRows x{context.x, context.local};
  const auto m = static_cast<Eigen::Index>(context.rho_count());
  const auto s = static_cast<Eigen::Index>(family.shape_count());
  ShapeSensitivity out;
  out.coefficient_jacobian.resize(fit.beta.size(), s);
  out.log_dispersion_derivatives.resize(s);
  const double h2 = 2.0 * kRowStep;
  const std::vector<RowTerms> d_rows = shape_row_derivatives(family, theta, m, fit.mu);
  for (Eigen::Index j = 0; j < s; ++j) {
    Vector plus = theta;
    Vector minus = theta;
    plus[m + j] += kRowStep;
    minus[m + j] -= kRowStep;
    const RowTerms& d = d_rows[static_cast<std::size_t>(j)];
    out.coefficient_jacobian.col(j) = -(o.h_inv * x.transpose_times(d.score));
    const Vector d_eta = x.times(Vector(out.coefficient_jacobian.col(j)));
    const Vector d_alpha = d.weight + o.b.cwiseProduct(d_eta);
    out.information_derivatives.push_back(x.gram(d_alpha));
    out.log_dispersion_derivatives[j] =
        (std::log(family.scale(plus)) - std::log(family.scale(minus))) / h2;
  }
  return out;
}

}  // namespace zelki::score
