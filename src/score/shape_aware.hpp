// The joint criterion of the families whose shape parameters are estimated together with the
// log smoothing parameter: V(θ) over θ = (ρ, transformed shape parameters), its exact gradient
// (through β̂(θ) and the observed information) and its Hessian by differences of that gradient.
// One routine serves every such family; a family plugs in through ShapeFamily.
#pragma once

#include <cstddef>
#include <optional>
#include <string_view>
#include <vector>

#include "common/eigen.hpp"
#include "common/result.hpp"
#include "inner/inner_fit.hpp"
#include "score/envelope.hpp"

namespace zelki::score {

// A family's per-row quantities at fixed means μ: w_i d(y_i, μ_i), the score u′_i = ∂u_i/∂η_i
// and the observed weight α_i = ∂²u_i/∂η_i², u_i = ½ w_i d(y_i, μ_i). Their derivatives in a
// shape coordinate (at fixed μ) give the exact shape gradient without a refit.
struct RowTerms {
  Vector deviance;
  Vector score;
  Vector weight;
};

struct JointContext;

// What the joint criterion needs from a family with shape parameters. Implementations borrow
// their data (model matrix, penalty, y, weights) for the lifetime of the fit.
class ShapeFamily {
 public:
  virtual ~ShapeFamily() = default;

  // Number of shape coordinates, the entries of θ after ρ.
  virtual std::size_t shape_count() const = 0;

  // The inner fit at ρ = θ₀ with the shape values of θ fixed. An iterative fit may start from
  // start_eta (nullptr: its own start); its optimum does not depend on the start.
  virtual Result<inner::InnerFit> fit(const Vector& theta, const Vector* start_eta) const = 0;

  // The dispersion φ of the criterion at θ: 1 unless the family carries one.
  virtual double scale(const Vector& theta) const { return static_cast<void>(theta), 1.0; }

  // The saturated log-likelihood l₀ at the shape values of θ (independent of the fit).
  virtual double saturated(const Vector& theta) const = 0;
  // ∂l₀/∂θ along shape coordinate s, when the family has it in closed form (otherwise central
  // differences of saturated are taken).
  virtual std::optional<double> saturated_derivative(const Vector& theta, std::size_t s) const {
    static_cast<void>(theta), static_cast<void>(s);
    return std::nullopt;
  }

  // Whether row_terms is available: families without it get their shape gradient by refit
  // differences of V.
  virtual bool has_row_terms() const { return false; }
  // The per-row quantities at the shape values of θ and the means μ (leaves out empty for a
  // family without them).
  virtual void row_terms(const Vector& theta, const Vector& mu, RowTerms& out) const {
    static_cast<void>(theta), static_cast<void>(mu), static_cast<void>(out);
  }
  // Whether row_terms varies with shape coordinate s (0 for the first after ρ): the derivatives
  // in one it does not read are 0, and no differences are taken.
  virtual bool row_terms_read(std::size_t s) const { return static_cast<void>(s), true; }
  // The derivatives of row_terms's three quantities in each shape coordinate at fixed μ, one
  // RowTerms a coordinate, when the family has them in closed form; false leaves them to
  // central differences of row_terms.
  virtual bool row_term_derivatives(const Vector& theta, const Vector& mu,
                                    std::vector<RowTerms>& out) const {
    static_cast<void>(theta), static_cast<void>(mu), static_cast<void>(out);
    return false;
  }
};

// The evaluation context: the family, the model matrix and the criterion's penalty data.
// Everything is borrowed.
struct JointContext {
  const ShapeFamily* family = nullptr;
  const Matrix* x = nullptr;                 // model matrix
  const design::LocalRows* local = nullptr;  // the same rows in local form, when they have one
  const ScoreSpec* criterion = nullptr;      // penalties, their ranks and log-determinants, M_p
  // The number of log smoothing parameters, the first entries of θ.
  std::size_t rho_count() const { return criterion->penalties->size(); }
};
struct JointEval {
  double value = 0.0;
  Vector gradient;
  Matrix hessian;  // empty from joint_eval
  Vector eta;      // linear predictor of the central fit, to warm-start the next evaluation
  // ∂(½ log|S_λ|₊)/∂ρ and its exact Hessian (see ScoreEval).
  Vector log_det_s_gradient;
  Matrix log_det_s_hessian;
};

// Value and gradient at θ. start_eta warm-starts the central fit.
Result<JointEval> joint_eval(const JointContext& context, const Vector& theta,
                             const Vector* start_eta = nullptr);

// Value, gradient and the symmetrised Hessian at θ: what the outer Newton iteration calls.
Result<JointEval> joint_eval_with_hessian(const JointContext& context, const Vector& theta,
                                          const Vector* start_eta = nullptr);

// The same two from a fit already made at θ.
Result<JointEval> joint_eval_at(const JointContext& context, const inner::InnerFit& fit,
                                const Vector& theta);
Result<JointEval> joint_eval_with_hessian_at(const JointContext& context,
                                             const inner::InnerFit& fit, const Vector& theta);

// What the outer Newton iteration over θ calls. Each fit starts from the linear predictor of
// the last Hessian point (the centre), which the search moves in small steps. The iteration
// asks for the Hessian at the trial point its line search has just accepted: that trial's fit,
// made from the same start, is reused rather than repeated. The centre's fit is kept too, since
// the search ends at a centre whose fit can then serve as the final one. At most two fits
// beyond the one in progress are held.
class JointSearch {
 public:
  explicit JointSearch(const JointContext& context) : context_(context) {}
  Result<JointEval> evaluate(const Vector& theta, bool with_hessian);
  // Hands over the centre's fit if it was made at θ, and drops every kept fit.
  std::optional<inner::InnerFit> take_fit_at(const Vector& theta);

 private:
  const JointContext& context_;
  std::optional<inner::InnerFit> centre_fit_;
  Vector centre_theta_;
  std::optional<inner::InnerFit> trial_fit_;
  Vector trial_theta_;
};

// How the fit at θ moves with each shape coordinate θ_s: dβ̂/dθ_s = −H_α⁻¹ Xᵀ ∂u′/∂θ_s (the
// derivative of the stationarity condition Xᵀu′ + S_λβ = 0), the change of the observed
// information ∂H_α/∂θ_s = Xᵀ diag(∂α/∂θ_s + α′ ∘ X dβ̂/dθ_s) X, and d log φ/dθ_s of the
// family's dispersion. Empty when the family has no row functions or the fit carries no
// observed information.
struct ShapeSensitivity {
  Matrix coefficient_jacobian;                  // p×s
  std::vector<Matrix> information_derivatives;  // s matrices, p×p
  Vector log_dispersion_derivatives;            // s entries
};
std::optional<ShapeSensitivity> shape_sensitivity(const JointContext& context,
                                                  const inner::InnerFit& fit, const Vector& theta);

}  // namespace zelki::score
