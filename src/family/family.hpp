// The exponential families of the PIRLS and closed-form fits: starting values, guarded links,
// link derivatives, variance functions and deviances, each family a type of its own so that the
// inner fit is instantiated per family and its row loops are free of run-time dispatch.
#pragma once

#include <algorithm>
#include <cmath>
#include <concepts>
#include <variant>

#include "common/eigen.hpp"
#include "family/link.hpp"
#include "family/rows_curvature.hpp"
#include "family/rows_deviance.hpp"

namespace zelki::family {

// Means and variances are floored here so that 1/μ, ln μ and 1/V stay finite.
inline constexpr double kMeanFloor = 1e-300;
// Bernoulli probabilities are clamped to [1e-15, 1 − 1e-15] wherever they enter a logarithm or
// the logit link derivative, so that the deviance of a fitted 0 or 1 stays finite.
inline constexpr double kProbabilityMin = 1e-15;
inline constexpr double kProbabilityMax = 0.999999999999999;
// Beyond |g′| < 1e-12 the observed weight's η-derivative α′ is taken as 0: under the log link,
// a mean above 1e12.
inline constexpr double kMinLinkDerivative = 1e-12;
inline constexpr double kLargestLogLinkMean = 1e12;

// m⁺ = max(μ, 1e-300).
inline double floor_mean(double mu) { return std::max(mu, kMeanFloor); }

// m_b = μ clamped to [1e-15, 1 − 1e-15].
inline double clamp_probability(double mu) {
  return std::clamp(mu, kProbabilityMin, kProbabilityMax);
}

// η₀ = g(μ₀) with the guards of the starting values: the log of the floored mean, the logit of
// the clamped probability.
inline double guarded_link(LinkKind kind, double mu) {
  switch (kind) {
    case LinkKind::Identity:
      return mu;
    case LinkKind::Log:
      return std::log(floor_mean(mu));
    case LinkKind::Logit: {
      const double m = clamp_probability(mu);
      return std::log(m / (1.0 - m));
    }
  }
  return mu;
}

// The interface that the PIRLS iteration reads from a family. Every operation is total: it
// returns a number (possibly non-finite) for any input and never fails.
template <class F>
concept Family = requires(const F& f, double y, double mu, double eta, const Vector& v,
                          const Vector* w) {
  { f.initial_mu(v) } -> std::same_as<Vector>;
  { f.link_guarded(mu) } -> std::same_as<double>;
  { f.inverse_link(eta) } -> std::same_as<double>;
  { f.link_derivative(mu) } -> std::same_as<double>;
  { f.variance(mu) } -> std::same_as<double>;
  { f.unit_deviance(y, mu) } -> std::same_as<double>;
  { f.deviance(v, v, w) } -> std::same_as<double>;
  { f.link_kind() } -> std::same_as<LinkKind>;
};

namespace detail {

// μ₀ row by row from a family's scalar start.
template <class F>
Vector start_means(const F& family, const Vector& y) {
  Vector mu(y.size());
  for (Eigen::Index i = 0; i < y.size(); ++i) mu[i] = family.initial_mu(y[i]);
  return mu;
}

// D = Σ w_i d(y_i, μ_i), summed in row order; absent weights count as ones.
template <class F>
double sum_deviance(const F& family, const Vector& y, const Vector& mu, const Vector* w) {
  ZELKI_ASSERT(mu.size() == y.size(), "deviance: length mismatch between y and mu");
  ZELKI_ASSERT(w == nullptr || w->size() == y.size(), "deviance: weights of the wrong length");
  double total = 0.0;
  for (Eigen::Index i = 0; i < y.size(); ++i) {
    const double d = family.unit_deviance(y[i], mu[i]);
    total += (w == nullptr) ? d : (*w)[i] * d;
  }
  return total;
}

// y·ln(y/m) with the convention 0·ln 0 = 0 used by the count and binary deviances.
inline double y_log_y_over(double y, double m) { return y > 0.0 ? y * std::log(y / m) : 0.0; }

}  // namespace detail

// V′(μ)/V(μ) and V″(μ)/V(μ) of a variance function.
struct VarianceRatios {
  double first = 0.0;
  double second = 0.0;
};

// g″(μ)/g′(μ) and g‴(μ)/g′(μ) of a link, with the guards of the link derivative.
inline VarianceRatios link_ratios(LinkKind kind, double mu) {
  switch (kind) {
    case LinkKind::Identity:
      return {0.0, 0.0};
    case LinkKind::Log: {
      const double m = floor_mean(mu);
      return {-1.0 / m, 2.0 / (m * m)};
    }
    case LinkKind::Logit: {
      // g′ = 1/v with v = m(1 − m): g″/g′ = −v′/v, g‴/g′ = 2/v + 2v′²/v², v′ = 1 − 2m.
      const double m = clamp_probability(mu);
      const double v = m * (1.0 - m);
      const double dv = 1.0 - 2.0 * m;
      return {-dv / v, 2.0 / v + 2.0 * dv * dv / (v * v)};
    }
  }
  return {0.0, 0.0};
}

// The observed information of one row. With u(η) = ½ w d(y, μ(η)) the row's share of the
// penalised objective, u′ = −w (y − μ)/(V g′) and the observed weight is its second derivative
//   α = u″ = Wᶠ [1 + (y − μ) B],   Wᶠ = w/(V g′²),   B = V′/V + g″/g′,
// equal to the Fisher weight Wᶠ for a canonical link (B ≡ 0) and negative where the data pull
// against the curvature of a non-canonical one. Its derivative in η, which carries the
// dependence of log|H| on β̂(ρ), is α′ = (dα/dμ)/g′ with
//   d ln Wᶠ/dμ = −(V′/V + 2g″/g′),   dB/dμ = V″/V − (V′/V)² + g‴/g′ − (g″/g′)².
struct ObservedCurvature {
  double weight = 0.0;      // α
  double derivative = 0.0;  // dα/dη
  double score = 0.0;       // u′ = ∂u/∂η
};

template <class F>
ObservedCurvature observed_curvature(const F& family, double y, double mu, double w) {
  const double g1 = family.link_derivative(mu);
  const double fisher = w / (family.variance(mu) * g1 * g1);
  const VarianceRatios v = family.variance_ratios(mu);
  const VarianceRatios g = link_ratios(family.link_kind(), mu);
  const double r = y - mu;
  const double b = v.first + g.first;
  const double f = 1.0 + r * b;
  ObservedCurvature out;
  out.weight = fisher * f;
  out.score = -w * r / (family.variance(mu) * g1);
  // Beyond |g′| < 1e-12 (a mean above 1e12 under the log link) the derivative is taken as 0.
  if (!(std::abs(g1) >= kMinLinkDerivative)) return out;
  const double db = v.second - v.first * v.first + g.second - g.first * g.first;
  const double dfisher = -fisher * (v.first + 2.0 * g.first);
  out.derivative = (dfisher * f + fisher * (db * r - b)) / g1;
  return out;
}

// The members shared by the families whose start is a function of y_i alone.
// (Without the observed curvature, for a family that writes its own.)
#define ZELKI_FAMILY_LINK_MEMBERS                                                    \
  Vector initial_mu(const Vector& y) const { return detail::start_means(*this, y); } \
  double deviance(const Vector& y, const Vector& mu, const Vector* w) const {        \
    return detail::sum_deviance(*this, y, mu, w);                                    \
  }                                                                                  \
  double link_guarded(double mu) const { return guarded_link(link_kind(), mu); }     \
  double inverse_link(double eta) const { return family::inverse_link(link_kind(), eta); }
#define ZELKI_FAMILY_COMMON_MEMBERS                                 \
  ZELKI_FAMILY_LINK_MEMBERS                                         \
  ObservedCurvature observed(double y, double mu, double w) const { \
    return observed_curvature(*this, y, mu, w);                     \
  }

// Gaussian, identity link: fitted in closed form; as a PIRLS family it converges in one solve.
struct GaussianIdentity {
  ZELKI_FAMILY_COMMON_MEMBERS
  double initial_mu(double y) const { return y; }
  double link_derivative(double) const { return 1.0; }
  double variance(double) const { return 1.0; }
  double unit_deviance(double y, double mu) const { return (y - mu) * (y - mu); }
  VarianceRatios variance_ratios(double) const { return {0.0, 0.0}; }
  LinkKind link_kind() const { return LinkKind::Identity; }
};

// The per-row work of a PIRLS step in vector form, shared by each family and its quasi twin:
// μ and Σ w d of a trial (rows_deviance), the observed weights α, α′, α″ (rows_curvature) and,
// for the log link, the working weights and responses (rows_working).
// The vector trial and curvature of a family from its two block functions.
#define ZELKI_VECTOR_ROWS(deviance_rows, curvature_rows)                                      \
  RowsDeviance rows_deviance(const double* y, const double* eta, const double* w,             \
                             Eigen::Index count, double* mu) const {                          \
    return deviance_rows(y, eta, w, count, mu);                                               \
  }                                                                                           \
  void rows_curvature(const double* y, const double* mu, const double* w, Eigen::Index count, \
                      double* alpha, double* alpha_derivative, double* alpha_second) const {  \
    curvature_rows(y, mu, w, count, alpha, alpha_derivative, alpha_second);                   \
  }
#define ZELKI_BERNOULLI_LOGIT_ROWS \
  ZELKI_VECTOR_ROWS(bernoulli_logit_rows, bernoulli_logit_curvature)
#define ZELKI_POISSON_LOG_ROWS                                                                   \
  ZELKI_VECTOR_ROWS(poisson_log_rows, poisson_log_curvature)                                     \
  void rows_working(const double* y, const double* eta, const double* mu, const double* w,       \
                    const double* offset, Eigen::Index count, double* weights, double* response) \
      const {                                                                                    \
    log_link_working(1.0, y, eta, mu, w, offset, count, weights, response);                      \
  }

// Bernoulli with the logit link. Responses strictly inside (0, 1) are allowed.
struct BernoulliLogit {
  ZELKI_FAMILY_COMMON_MEMBERS
  double initial_mu(double y) const { return (y + 0.5) / 2.0; }
  // g′(μ) = 1/(m_b(1 − m_b)).
  double link_derivative(double mu) const {
    const double m = clamp_probability(mu);
    return 1.0 / (m * (1.0 - m));
  }
  // V = μ(1 − μ) at the raw mean, then floored.
  double variance(double mu) const { return std::max(mu * (1.0 - mu), kMeanFloor); }
  // d = 2[y ln(y/m_b)] + 2[(1 − y) ln((1 − y)/(1 − m_b))], each term 0 at its boundary.
  double unit_deviance(double y, double mu) const {
    const double m = clamp_probability(mu);
    const double upper = y > 0.0 ? y * std::log(y / m) : 0.0;
    const double lower = y < 1.0 ? (1.0 - y) * std::log((1.0 - y) / (1.0 - m)) : 0.0;
    return 2.0 * upper + 2.0 * lower;
  }
  // V′/V = (1 − 2m)/v, V″/V = −2/v with v the floored variance.
  VarianceRatios variance_ratios(double mu) const {
    const double v = variance(mu);
    return {(1.0 - 2.0 * mu) / v, -2.0 / v};
  }
  // α = w m(1 − m) depends on η alone (canonical link): with v = m(1 − m), dv/dη = v(1 − 2m)
  // and d²v/dη² = v[(1 − 2m)² − 2v] = v(1 − 6v).
  double observed_second_derivative(double, double mu, double w) const {
    const double m = clamp_probability(mu);
    const double v = m * (1.0 - m);
    return w * v * (1.0 - 6.0 * v);
  }
  ZELKI_BERNOULLI_LOGIT_ROWS
  LinkKind link_kind() const { return LinkKind::Logit; }
};

// Quasi-binomial: the Bernoulli iteration; only the scale differs, and that is profiled later.
struct QuasibinomialLogit {
  ZELKI_FAMILY_COMMON_MEMBERS
  double initial_mu(double y) const { return BernoulliLogit{}.initial_mu(y); }
  double link_derivative(double mu) const { return BernoulliLogit{}.link_derivative(mu); }
  double variance(double mu) const { return BernoulliLogit{}.variance(mu); }
  double unit_deviance(double y, double mu) const { return BernoulliLogit{}.unit_deviance(y, mu); }
  VarianceRatios variance_ratios(double mu) const { return BernoulliLogit{}.variance_ratios(mu); }
  double observed_second_derivative(double y, double mu, double w) const {
    return BernoulliLogit{}.observed_second_derivative(y, mu, w);
  }
  ZELKI_BERNOULLI_LOGIT_ROWS
  LinkKind link_kind() const { return LinkKind::Logit; }
};

// Poisson with the log link. The start max(y, 0.1) keeps ln μ₀ finite for zero counts.
struct PoissonLog {
  ZELKI_FAMILY_COMMON_MEMBERS
  double initial_mu(double y) const { return std::max(y, 0.1); }
  double link_derivative(double mu) const { return 1.0 / floor_mean(mu); }
  double variance(double mu) const { return floor_mean(mu); }
  // d = 2[y ln(y/m⁺) − (y − m⁺)] for y > 0, and 2m⁺ for y = 0.
  double unit_deviance(double y, double mu) const {
    const double m = floor_mean(mu);
    if (y > 0.0) return 2.0 * (y * std::log(y / m) - (y - m));
    return 2.0 * m;
  }
  VarianceRatios variance_ratios(double mu) const { return {1.0 / floor_mean(mu), 0.0}; }
  // u = w(μ − y ln μ) with μ = e^η: every η-derivative from the second on is w μ.
  double observed_second_derivative(double, double mu, double w) const {
    return w * floor_mean(mu);
  }
  ZELKI_POISSON_LOG_ROWS
  LinkKind link_kind() const { return LinkKind::Log; }
};

// Quasi-Poisson: the Poisson iteration with a profiled scale.
struct QuasipoissonLog {
  ZELKI_FAMILY_COMMON_MEMBERS
  double initial_mu(double y) const { return PoissonLog{}.initial_mu(y); }
  double link_derivative(double mu) const { return PoissonLog{}.link_derivative(mu); }
  double variance(double mu) const { return PoissonLog{}.variance(mu); }
  double unit_deviance(double y, double mu) const { return PoissonLog{}.unit_deviance(y, mu); }
  VarianceRatios variance_ratios(double mu) const { return PoissonLog{}.variance_ratios(mu); }
  double observed_second_derivative(double y, double mu, double w) const {
    return PoissonLog{}.observed_second_derivative(y, mu, w);
  }
  ZELKI_POISSON_LOG_ROWS
  LinkKind link_kind() const { return LinkKind::Log; }
};

// Gamma with the log link.
struct GammaLog {
  ZELKI_FAMILY_COMMON_MEMBERS
  double initial_mu(double y) const { return std::max(y, 0.001); }
  double link_derivative(double mu) const { return 1.0 / floor_mean(mu); }
  double variance(double mu) const { return std::max(mu * mu, kMeanFloor); }
  // d = 2[ln(m⁺/y⁺) + (y⁺ − m⁺)/m⁺].
  double unit_deviance(double y, double mu) const {
    const double m = floor_mean(mu);
    const double yp = floor_mean(y);
    return 2.0 * (std::log(m / yp) + (yp - m) / m);
  }
  VarianceRatios variance_ratios(double mu) const {
    const double m = floor_mean(mu);
    return {2.0 / m, 2.0 / (m * m)};
  }
  // u = w(η + y e^{−η}) up to terms free of η: α = w y/μ, α′ = −w y/μ, α″ = w y/μ.
  double observed_second_derivative(double y, double mu, double w) const {
    return w * y / floor_mean(mu);
  }
  LinkKind link_kind() const { return LinkKind::Log; }
};

// Inverse Gaussian with the log link.
struct InverseGaussianLog {
  ZELKI_FAMILY_COMMON_MEMBERS
  double initial_mu(double y) const { return std::max(y, 0.001); }
  double link_derivative(double mu) const { return 1.0 / floor_mean(mu); }
  double variance(double mu) const { return std::max(mu * mu * mu, kMeanFloor); }
  VarianceRatios variance_ratios(double mu) const {
    const double m = floor_mean(mu);
    return {3.0 / m, 6.0 / (m * m)};
  }
  // d = (y⁺ − m⁺)²/(y⁺ m⁺²), without a factor 2.
  double unit_deviance(double y, double mu) const {
    const double m = floor_mean(mu);
    const double yp = floor_mean(y);
    return (yp - m) * (yp - m) / (yp * m * m);
  }
  // u = ½ w (y e^{−2η} − 2e^{−η} + 1/y): α = w(2y/μ² − 1/μ), α″ = w(8y/μ² − 1/μ).
  double observed_second_derivative(double y, double mu, double w) const {
    const double m = floor_mean(mu);
    return w * (8.0 * y / (m * m) - 1.0 / m);
  }
  LinkKind link_kind() const { return LinkKind::Log; }
};

// Negative binomial with overdispersion θ and the log link.
struct NegbinLog {
  double theta = 2.0;
  ZELKI_FAMILY_COMMON_MEMBERS
  double initial_mu(double y) const { return std::max(y, 0.1); }
  double link_derivative(double mu) const { return 1.0 / floor_mean(mu); }
  // V = μ + μ²/θ at the raw mean, then floored.
  double variance(double mu) const { return std::max(mu + mu * mu / theta, kMeanFloor); }
  // d = 2[y ln(y/m⁺) − (y + θ) ln((y + θ)/(m⁺ + θ))] for y > 0, 2θ ln((m⁺ + θ)/θ) for y = 0.
  double unit_deviance(double y, double mu) const {
    const double m = floor_mean(mu);
    if (y > 0.0) {
      return 2.0 * (y * std::log(y / m) - (y + theta) * std::log((y + theta) / (m + theta)));
    }
    return 2.0 * theta * std::log((m + theta) / theta);
  }
  // V′/V = (1 + 2μ/θ)/V, V″/V = (2/θ)/V.
  VarianceRatios variance_ratios(double mu) const {
    const double v = variance(mu);
    return {(1.0 + 2.0 * floor_mean(mu) / theta) / v, 2.0 / (theta * v)};
  }
  // u = w[(y + θ) ln(e^η + θ) − yη] up to terms free of η: with s = μ/(μ + θ) (ds/dη = s(1 − s)),
  // α = w(y + θ)s(1 − s) and α″ = α[1 − 6s(1 − s)].
  double observed_second_derivative(double y, double mu, double w) const {
    const double m = floor_mean(mu);
    const double s = m / (m + theta);
    const double v = s * (1.0 - s);
    return w * (y + theta) * v * (1.0 - 6.0 * v);
  }
  LinkKind link_kind() const { return LinkKind::Log; }
};

// Tweedie with power p in (1, 2) and the log link. The dispersion φ does not enter the
// iteration, only the likelihood.
struct TweedieLog {
  double p = 1.5;
  double phi = 1.0;
  ZELKI_FAMILY_LINK_MEMBERS
  double initial_mu(double y) const { return std::max(y, 0.1); }
  double link_derivative(double mu) const { return 1.0 / floor_mean(mu); }
  double variance(double mu) const { return std::max(std::pow(floor_mean(mu), p), kMeanFloor); }
  // With b = (m⁺)^(2−p) and a = b/m⁺ = (m⁺)^(1−p):
  //   d = 2[y^(2−p)/((1 − p)(2 − p)) − y a/(1 − p) + b/(2 − p)] for y > 0, 2b/(2 − p) otherwise.
  double unit_deviance(double y, double mu) const {
    const double m = floor_mean(mu);
    const double b = std::pow(m, 2.0 - p);
    if (y > 0.0) {
      const double a = b / m;
      return 2.0 *
             (std::pow(y, 2.0 - p) / ((1.0 - p) * (2.0 - p)) - y * a / (1.0 - p) + b / (2.0 - p));
    }
    return 2.0 * b / (2.0 - p);
  }
  // The row's curvature from one power (the general formula takes three): with u = ½ w d as a
  // function of η, u′ = w(b − y a), α = u″ = w[(2 − p)b − (1 − p)y a] and
  // α′ = w[(2 − p)²b − (1 − p)²y a]; α′ is taken as 0 beyond a mean of 1e12, as in general.
  ObservedCurvature observed(double y, double mu, double w) const {
    const double m = floor_mean(mu);
    const double b = std::pow(m, 2.0 - p);
    const double a = b / m;
    const double q = 1.0 - p;
    const double r = 2.0 - p;
    ObservedCurvature out;
    out.weight = w * (r * b - q * y * a);
    out.score = w * (b - y * a);
    out.derivative = m > kLargestLogLinkMean ? 0.0 : w * (r * r * b - q * q * y * a);
    return out;
  }
  VarianceRatios variance_ratios(double mu) const {
    const double m = floor_mean(mu);
    return {p / m, p * (p - 1.0) / (m * m)};
  }
  // u = w[(μ^(2−p))/(2 − p) − y μ^(1−p)/(1 − p)] with μ = e^η: each η-derivative multiplies the
  // two powers by (2 − p) and (1 − p), so α″ = w[(2 − p)³ μ^(2−p) − (1 − p)³ y μ^(1−p)].
  double observed_second_derivative(double y, double mu, double w) const {
    const double m = floor_mean(mu);
    const double b = std::pow(m, 2.0 - p);
    const double q = 1.0 - p;
    const double r = 2.0 - p;
    return w * (r * r * r * b - q * q * q * y * b / m);
  }
  // μ and Σ w d over a run of rows in vector form.
  RowsDeviance rows_deviance(const double* y, const double* eta, const double* w,
                             Eigen::Index count, double* mu) const {
    return tweedie_log_rows(p, y, eta, w, count, mu);
  }
  // α, α′ and α″ over a run of rows in vector form.
  void rows_curvature(const double* y, const double* mu, const double* w, Eigen::Index count,
                      double* alpha, double* alpha_derivative, double* alpha_second) const {
    tweedie_log_curvature(p, y, mu, w, count, alpha, alpha_derivative, alpha_second);
  }
  // W and z of a PIRLS step over a run of rows in vector form.
  void rows_working(const double* y, const double* eta, const double* mu, const double* w,
                    const double* offset, Eigen::Index count, double* weights,
                    double* response) const {
    log_link_working(p, y, eta, mu, w, offset, count, weights, response);
  }
  LinkKind link_kind() const { return LinkKind::Log; }
};

// Scaled t with ν degrees of freedom, scale σ² and the identity link. The unit deviance is −2
// times the log-density without its constant terms; σ² is the "variance" of the starting
// weights only.
struct TdistIdentity {
  double nu = 5.0;
  double sigma2 = 1.0;
  // μ₀ = (y_i + ȳ)/2, ȳ the arithmetic mean over all rows.
  Vector initial_mu(const Vector& y) const {
    const double mean = y.size() > 0 ? y.sum() / static_cast<double>(y.size()) : 0.0;
    return ((y.array() + mean) / 2.0).matrix();
  }
  double deviance(const Vector& y, const Vector& mu, const Vector* w) const {
    return detail::sum_deviance(*this, y, mu, w);
  }
  double link_guarded(double mu) const { return mu; }
  double inverse_link(double eta) const { return eta; }
  double link_derivative(double) const { return 1.0; }
  double variance(double) const { return std::max(sigma2, kMeanFloor); }
  // The t likelihood is fitted by iteratively re-weighted least squares with the weights
  // w (1 + ν)/(νσ² + r²), r = y − μ: W r = −u′ for u = ½ w d, so the fixed point is the penalised
  // t fit, and each step is a majorise-minimise step of it (a large residual gets a small
  // weight instead of the constant 1/σ² of least squares).
  double irls_weight(double y, double mu, double w) const {
    const double r = y - mu;
    return w * (1.0 + nu) / (nu * std::max(sigma2, kMeanFloor) + r * r);
  }
  // The expected information of a row, E[u″] = w (ν + 1)/((ν + 3)σ²).
  double fisher_weight(double w) const {
    return w * (nu + 1.0) / ((nu + 3.0) * std::max(sigma2, kMeanFloor));
  }
  // u′ = −w (1 + ν) r/(νσ² + r²), α = u″ = w (1 + ν)(νσ² − r²)/(νσ² + r²)² and
  // α′ = dα/dη = 2r w (1 + ν)(3νσ² − r²)/(νσ² + r²)³.
  ObservedCurvature observed(double y, double mu, double w) const {
    const double r = y - mu;
    const double s = nu * std::max(sigma2, kMeanFloor);
    const double q = s + r * r;
    const double c = w * (1.0 + nu);
    // Written as products of bounded ratios so that no power of q overflows at large scales.
    const double r_q = r / q;
    return {c * ((s - r * r) / q) / q, 2.0 * c * r_q * ((3.0 * s - r * r) / q) / q, -c * r_q};
  }
  // d = (1 + ν) ln(1 + (y − μ)²/(ν σ²)).
  double unit_deviance(double y, double mu) const {
    const double r = y - mu;
    return (1.0 + nu) * std::log1p(r * r / (nu * sigma2));
  }
  LinkKind link_kind() const { return LinkKind::Identity; }
};

#undef ZELKI_FAMILY_COMMON_MEMBERS

inline GaussianIdentity gaussian_identity() { return {}; }
inline BernoulliLogit bernoulli_logit() { return {}; }
inline QuasibinomialLogit quasibinomial_logit() { return {}; }
inline PoissonLog poisson_log() { return {}; }
inline QuasipoissonLog quasipoisson_log() { return {}; }
inline GammaLog gamma_log() { return {}; }
inline InverseGaussianLog inverse_gaussian_log() { return {}; }
inline NegbinLog negbin_log(double theta) { return NegbinLog{theta}; }
inline TweedieLog tweedie_log(double p, double phi) { return TweedieLog{p, phi}; }
inline TdistIdentity tdist_identity(double nu, double sigma2) { return TdistIdentity{nu, sigma2}; }

static_assert(Family<GaussianIdentity> && Family<BernoulliLogit> && Family<QuasibinomialLogit> &&
              Family<PoissonLog> && Family<QuasipoissonLog> && Family<GammaLog> &&
              Family<InverseGaussianLog> && Family<NegbinLog> && Family<TweedieLog> &&
              Family<TdistIdentity>);

// The seven families without shape parameters, as one value for the drivers.
using ExponentialFamily = std::variant<GaussianIdentity, BernoulliLogit, QuasibinomialLogit,
                                       PoissonLog, QuasipoissonLog, GammaLog, InverseGaussianLog>;

// Every family fitted by penalised iteratively re-weighted least squares: the seven above and
// those with shape parameters estimated alongside the smoothing parameters.
using ModelFamily =
    std::variant<GaussianIdentity, BernoulliLogit, PoissonLog, QuasipoissonLog, QuasibinomialLogit,
                 GammaLog, InverseGaussianLog, NegbinLog, TdistIdentity, TweedieLog>;

inline LinkKind link_kind(const ExponentialFamily& family) {
  return std::visit([](const auto& f) { return f.link_kind(); }, family);
}

}  // namespace zelki::family
