// The ordered-categorical family: a latent logistic variable with location η falls into one of
// K ordered categories between cut points α₀ = −∞ < α₁ = −1 < α₂ < … < α_{K−1} < α_K = +∞,
// so P(category j) = F(α_j − η) − F(α_{j−1} − η) with F the logistic distribution function.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "common/eigen.hpp"

namespace zelki::family {

// K categories and the K − 2 thresholds θ: the logarithms of the gaps α_j − α_{j−1} for
// j = 2 … K − 1. The first finite cut point is pinned at −1 because the model matrix carries
// an intercept, which would otherwise trade off against a shift of every cut point.
inline constexpr double kOcatFirstCutPoint = -1.0;

struct OcatIdentity {
  std::size_t n_cats = 3;
  Vector thresholds;
};

// The family; K ≥ 3 and K − 2 thresholds are internal assertions (the drivers check first).
OcatIdentity ocat_identity(std::size_t n_cats, Vector thresholds);

// α₀ … α_K: −∞, −1, α_{j−1} + exp(θ_{j−2}) for j = 2 … K − 1, +∞.
Vector ocat_cut_points(const Vector& thresholds, std::size_t n_cats);

// y rounded to the nearest integer, halves away from zero, as a signed 64-bit integer:
// saturating beyond its range, 0 for NaN.
std::int64_t ocat_round_label(double y);

// The category 1 … K of a response: its rounded label clamped to that range.
std::size_t ocat_category(double y, std::size_t n_cats);

// F(u) − F(t) for t < u (t = −∞ or u = +∞ allowed), by formulas in e^(−|t|) and e^(−|u|) that
// neither overflow nor cancel catastrophically.
double ocat_interval_probability(double t, double u);

// The probability of each observation's category given η, from precomputed cut points.
double ocat_probability(const Vector& cut_points, std::size_t category, double eta);

// D = Σ_i −2 w_i ln max(P_i, DBL_MIN); absent weights count as ones. Never infinite: a
// probability that underflows is floored at the smallest normal double.
double ocat_deviance(const OcatIdentity& family, const Vector& y, const Vector& eta,
                     const Vector* weights);

// d′_i, d″_i and d‴_i, the first three derivatives of −2 ln P_i in η_i (without prior weights).
// The third is the rate at which the observed weight ½ d″ moves with η, which the exact
// derivative of the Laplace criterion in ρ needs. The same pass gives the deviance (that of
// ocat_deviance, up to rounding: the exponentials and logarithms here are taken a block of rows
// at a time), and with log_probability given, ln max(P_i, DBL_MIN) a row.
struct OcatDerivatives {
  Vector first;
  Vector second;
  Vector third;
  double deviance = 0.0;
};
OcatDerivatives ocat_derivatives(const OcatIdentity& family, const Vector& y, const Vector& eta,
                                 const Vector* weights = nullptr,
                                 Vector* log_probability = nullptr);

// ∂/∂t_m at fixed η of d_i = −2 ln P_i, d′_i and d″_i, one vector per threshold t_m
// (m = 0 … K − 3). Cut point α_j (2 ≤ j ≤ K − 1) is α_{j−1} + e^(t_{j−2}), so t_m moves every
// finite cut point from α_{m+2} on by e^(t_m); a row feels it through the cut points that bound
// its category. Rows whose probability sits at the floor have derivatives 0, as the floored
// function does.
struct OcatThresholdDerivatives {
  std::vector<Vector> deviance;
  std::vector<Vector> first;
  std::vector<Vector> second;
};
OcatThresholdDerivatives ocat_threshold_derivatives(const OcatIdentity& family, const Vector& y,
                                                    const Vector& eta);

}  // namespace zelki::family
