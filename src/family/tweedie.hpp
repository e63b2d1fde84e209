// The Tweedie family's shape parameters in the joint criterion: the transform from the joint
// vector with its bounds, the saturated log-density by the series of its compound Poisson–gamma
// representation.
#pragma once

#include "common/eigen.hpp"

namespace zelki::family {

// Bounds of the transform. φ is floored so that ln φ and 1/φ stay finite; p is kept away from 1
// (the Poisson limit, where the series needs ever more terms) and from 2 (the gamma limit, where
// α = (2 − p)/(1 − p) vanishes and the series degenerates).
inline constexpr double kTweediePhiMin = 1e-6;
inline constexpr double kTweediePMin = 1.01;
inline constexpr double kTweediePMax = 1.99;

struct TweedieShape {
  double p = 1.5;
  double phi = 1.0;
  // Where a bound holds, the shape value does not move with its coordinate: dp/dθ₂ = 0 or
  // dφ/d ln φ = 0 there.
  bool p_at_bound = false;
  bool phi_at_bound = false;
};

// φ = max(exp θ₁, 1e-6); p = 1 + 1/(1 + exp(−θ₂)), clamped to [1.01, 1.99].
TweedieShape tweedie_shape_from(double theta1, double theta2);

// ℓ(y; φ, p) = y^(2−p)/((1 − p)(2 − p)φ̃) − ln y + ln W(y), the log-density at μ = y, with
// W = Σ_{j≥1} exp(L_j) summed outward from its largest term; 0 for y ≤ 0. φ̃ = max(φ, 1e-12).
double tweedie_log_density(double y, double phi, double p);

// Σ_i ℓ(y_i; φ, p) over all observations, unweighted. The index-dependent parts of L_j are
// tabulated once and shared by every observation; results agree with the row-by-row
// tweedie_log_density to rounding.
double tweedie_saturated(const Vector& y, double phi, double p);

// The same sum with its derivatives in ln φ and in p, from the same pass.
struct TweedieSaturated {
  double value = 0.0;
  double d_log_phi = 0.0;  // ∂/∂ln φ at fixed p (0 below the series' floor of φ)
  double d_p = 0.0;        // ∂/∂p at fixed φ
};
TweedieSaturated tweedie_saturated_and_slope(const Vector& y, double phi, double p);

}  // namespace zelki::family
