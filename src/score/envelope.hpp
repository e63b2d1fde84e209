// The REML/LAML criterion in the log smoothing parameters ρ, its envelope gradient (coefficients
// and working weights held at the inner solution) and a central-difference Hessian.
#pragma once

#include <cstddef>
#include <functional>
#include <vector>

#include "common/eigen.hpp"
#include "common/result.hpp"
#include "inner/inner_fit.hpp"
#include "score/penalty_root.hpp"

namespace zelki::design {
class LocalRows;
}  // namespace zelki::design

namespace zelki::score {

// How the scale φ enters the criterion.
enum class ScaleRule {
  kFixed,     // φ = 1 (Poisson, Bernoulli, quantile)
  kProfiled,  // φ̂ = max(D_p / (n − M_p), floor) (Gaussian, quasi families, inverse Gaussian)
  kGamma,     // φ̂ solves the Gamma criterion's stationarity equation by Newton's method
};

// The saturated log-likelihood l₀(φ) = constant + a φ-dependent part over n observations.
struct SaturatedTerm {
  enum class Kind {
    kConstant,  // l₀ = constant
    kGaussian,  // l₀ = constant − (n/2) ln(2πφ)
    kGamma,     // l₀ = constant + n (ν ln ν − ν − ln Γ(ν)), ν = 1/φ
  };
  Kind kind = Kind::kConstant;
  double constant = 0.0;
  double n = 0.0;
  double value(double phi) const;
};

// Penalties first_penalty … first_penalty + count − 1 act on the coefficient block
// [first_col, first_col + width) together; `rank` is the rank of their sum.
struct SharedPenaltyBlock {
  std::size_t first_penalty = 0;
  std::size_t count = 0;
  Eigen::Index first_col = 0;
  Eigen::Index width = 0;
  std::size_t rank = 0;
};

// What the criterion reads besides the inner fit.
struct ScoreSpec {
  const std::vector<Matrix>* penalties = nullptr;  // S_k, each p×p
  std::vector<std::size_t> ranks;                  // r_k
  std::vector<double> log_dets;                    // ℓ_k, log pseudo-determinants
  // Roots of the S_k for the quadratic forms β̂ᵀS_kβ̂ (empty: the forms are taken from S_k).
  std::vector<PenaltyRoot> roots;
  std::size_t null_space_dim = 0;  // M_p
  // Overlapping penalties: log|S_λ|₊ of each block is taken from the weighted sum itself.
  std::vector<SharedPenaltyBlock> shared_blocks;
  ScaleRule scale = ScaleRule::kFixed;
  // The least profiled scale φ̂, which keeps ln φ̂ finite for a fit that interpolates. Drivers set
  // it relative to the spread of y (see relative_scale_floor), so that it never binds on data
  // measured in small units.
  double scale_floor = 1e-8;
  bool sentinel = false;  // degenerate fits give 1e12 with a zero gradient
  SaturatedTerm saturated;
  // The n×p model matrix of the inner fits. When it is set and the inner fit carries the second
  // η-derivative of its observed weights, the Hessian in ρ is formed exactly rather than by
  // differences of refitted gradients.
  const Matrix* x = nullptr;
  const design::LocalRows* local = nullptr;  // the same rows in local form, when they have one
  // The working weights do not move with η (the Gaussian family's identity link): H = XᵀWX + S_λ
  // changes with ρ through S_λ alone, so the exact Hessian needs H⁻¹ and β̂ only, no rows.
  bool fixed_weights = false;
};

struct ScoreEval {
  double value = 0.0;
  Vector gradient;
  // The −½ log|S_λ|₊ term's share, kept apart because its exact Hessian is cheap while its
  // gradient, taken from eigenvalues of a penalty sum whose λ differ by many orders, carries
  // rounding that a finite difference would magnify: ∂(½ log|S_λ|₊)/∂ρ and its Hessian.
  Vector log_det_s_gradient;
  Matrix log_det_s_hessian;
  // The scale of the value, and ∂²V/∂φ² when φ̂ minimises V inside its range (0 when φ is
  // fixed, given or held at its floor): the Hessian of the profile in ρ needs the latter.
  double phi = 1.0;
  double phi_curvature = 0.0;
  bool degenerate = false;  // the sentinel value of a degenerate fit, flat in ρ
};

struct ScoreWithHessian {
  double value = 0.0;
  Vector gradient;
  Matrix hessian;
};

// The inner fit at ρ. An iterative fit may start from start_eta (nullptr: its own start); the
// optimum does not depend on the start, only the number of iterations does.
using InnerFitFn =
    std::function<Result<inner::InnerFit>(const Vector& rho, const Vector* start_eta)>;

// The dispersion and saturated log-likelihood of a family that carries them itself (a family
// with shape parameters): they replace the criterion's own scale rule and saturated term.
struct GivenScale {
  double phi = 1.0;
  double saturated = 0.0;
};

// Criterion value and gradient in ρ from an inner fit made at ρ.
ScoreEval score_from_fit(const ScoreSpec& criterion, const inner::InnerFit& fit, const Vector& rho,
                         const GivenScale* given = nullptr);

// Runs the inner fit at ρ and scores it.
Result<ScoreEval> envelope_score(const ScoreSpec& criterion, const InnerFitFn& inner_fit,
                                 const Vector& rho, const Vector* start_eta = nullptr);

// Adds the Hessian: exact when the criterion has its model matrix and the fit its α″ (see
// exact_hessian.hpp), otherwise as central differences (step 1e-5) of the gradient, symmetrised.
// The perturbed inner fits start from the linear predictor of the fit at ρ, which they differ
// from by O(1e-5): they then converge in the minimum of iterations.
Result<ScoreWithHessian> score_with_hessian(const ScoreSpec& criterion, const InnerFitFn& inner_fit,
                                            const Vector& rho, const Vector* start_eta = nullptr);

// The same from an inner fit already made at ρ (inner_fit then only serves the differences).
Result<ScoreWithHessian> score_with_hessian_at(const ScoreSpec& criterion,
                                               const InnerFitFn& inner_fit,
                                               const inner::InnerFit& centre_fit,
                                               const Vector& rho);

// 1e-12 times the mean squared deviation of y about its mean (the smallest positive double when
// y is constant): a floor of the profiled scale that follows the units of y.
double relative_scale_floor(const Vector& y);

// The Gamma scale: the root of M_p φ + 2n (ln φ + ψ(1/φ)) + D_p by safeguarded Newton steps.
double gamma_scale(double penalised_deviance, double n, double null_space_dim);

}  // namespace zelki::score
