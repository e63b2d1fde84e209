// The location-scale pilot of a quantile fit: a smooth mean and a smooth spread of the
// responses, combined into a first τ-quantile curve that the quantile loss then corrects.
#pragma once

#include <optional>

#include "common/eigen.hpp"
#include "common/result.hpp"
#include "design/design.hpp"
#include "fit/fit_options.hpp"

namespace zelki::fit {

// Many response distributions change with the covariates mainly in location and spread:
// y = μ(x) + s(x)·e with e of one distribution. Their τ-quantile is then μ(x) + c_τ·s(x)
// (He, 1997, "Quantile curves without crossing", The American Statistician 51, 186–192), and
// μ and s are estimated from every row, by smooth least squares, where a quantile loss learns
// from the rows near the curve alone: at τ = 0.1 under normal noise a sample quantile has
// 1.9 times the variance of a sample mean. The pilot is that curve, on the quantile fit's own
// design:
//   1. μ̂ = Xβ_μ, the Gaussian REML smooth of y;
//   2. ŝ = Xβ_s, the Gaussian REML smooth of |y − μ̂| (E|y − μ| ∝ s under the model);
//   3. steps 1 and 2 again, twice, with precision weights w/ŝ², which make the mean's
//      least squares efficient under the changing spread;
//   4. c = the weighted τ-quantile of the standardised residuals (y − μ̂)/ŝ.
// The pilot curve is X(β_μ + c·β_s). The quantile fit then estimates a smooth correction to
// it under the quantile loss, whose penalty shrinks the correction towards the null space of
// the penalties: where the location-scale form holds, the correction stays small and the curve
// keeps the precision of the pilot; where it does not, the correction takes up the difference,
// as much as the smoothing-parameter criterion finds in the data.
//
// Rows count as many observations as their prior weight says, as in the quantile loss: integer
// weights give the pilot of the rows repeated, and rows of weight 0 play no part.
struct LocationScalePilot {
  Vector beta;  // β_μ + c·β_s, on the design's columns
  // The posterior covariance of β_μ + c·β_s: φ_μ P_μ + c² φ_s P_s, P = (XᵀVX + S_λ)⁻¹ of each
  // smooth (the two are fitted to nearly uncorrelated data: the sign of y − μ against its size).
  Matrix covariance;
  // The same with each smooth's covariance corrected for the uncertainty of its ρ̂.
  Matrix covariance_corrected;
  // P_μ S_μ, the location smooth's shrinkage: β_μ responds to the data as I − P_μ S_μ.
  Matrix location_shrinkage;
};

// The element m = round((W − 1)τ) (half away from zero, at most W − 1) of the values sorted and
// each repeated as often as its weight says, W = Σ w over the rows of positive weight; for unit
// weights the order statistic m of the k rows. Integer weights give exactly the quantile of the
// repeated rows. 0 when no row has positive weight.
double weighted_order_statistic(const Vector& values, const Vector& weights, double tau);

// The pilot, or nothing when the data give none: residuals of no spread (the mean smooth
// interpolates), or a smooth that fails numerically. Other errors (an interrupt) are returned.
Result<std::optional<LocationScalePilot>> location_scale_pilot(const design::Design& design,
                                                               const Vector& y,
                                                               const Vector& weights, double tau,
                                                               const FitOptions& options);

}  // namespace zelki::fit
