#include "fit/shape_aware_fit.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <string>
#include <type_traits>
#include <vector>

#include "common/format.hpp"
#include "family/fitted_family.hpp"
#include "family/negbin.hpp"
#include "family/tdist.hpp"
#include "family/tweedie.hpp"
#include "fit/criterion_penalties.hpp"
#include "fit/data_checks.hpp"
#include "outer/corrected_covariance.hpp"
#include "outer/final_quantities.hpp"
#include "outer/newton.hpp"
#include "outer/start.hpp"
#include "score/shape_aware.hpp"
#include "score/shape_aware_families.hpp"

namespace zelki::fit {

namespace {

using family::NegbinLog;
using family::TdistIdentity;
using family::TweedieLog;

bool positive_finite(double v) { return std::isfinite(v) && v > 0.0; }

// The starting shape values, then (for the count-like families) the sign of y.
template <class F>
Status check_start(const F& family, const Vector& y) {
  if constexpr (std::is_same_v<F, TdistIdentity>) {
    if (!(family.nu > 2.0) || std::isinf(family.nu)) {
      return InvalidParameter{
          "scat/TDist degrees-of-freedom init_nu must be > 2 (finite variance); got init_nu=" +
          format_number(family.nu)};
    }
    if (!positive_finite(family.sigma2)) {
      return InvalidParameter{
          "scat/TDist scale init_sigma2 must be a positive finite scalar; got init_sigma2=" +
          format_number(family.sigma2)};
    }
    return Ok{};
  } else if constexpr (std::is_same_v<F, NegbinLog>) {
    if (!std::isfinite(family.theta)) {
      return InvalidParameter{
          "NegBin overdispersion init_theta must be a positive finite scalar (small θ → high "
          "variance, large θ → Poisson limit); got init_theta=" +
          format_number(family.theta)};
    }
    constexpr const family::FamilyFacts& facts = family::family_facts(family::FamilyId::kNegbin);
    return check_response_range(y, facts.range, std::string(facts.label));
  } else {
    static_assert(std::is_same_v<F, TweedieLog>);
    if (!positive_finite(family.phi)) {
      return InvalidParameter{
          "Tweedie dispersion init_phi must be a positive finite scalar; got "
          "init_phi=" +
          format_number(family.phi)};
    }
    constexpr const family::FamilyFacts& facts = family::family_facts(family::FamilyId::kTweedie);
    return check_response_range(y, facts.range, std::string(facts.label));
  }
}

// Starting shape values that the caller left open (NaN) follow the spread of y, so that a fit
// of c·y starts where the fit of y does, scaled: the scaled t's σ² from the median absolute
// deviation (robust to the outliers that the family is chosen for), (1.4826 MAD)²; the
// Tweedie φ from the moment relation Var y = φ μ^p at the mean, Σ(y − ȳ)²/(n ȳ^p).
template <class F>
F with_data_start(F family, const Vector& y) {
  const auto n = static_cast<std::size_t>(y.size());
  // Without finite responses the data checks that follow report the fault; 1 stands in.
  const bool usable = n > 0 && y.allFinite();
  if constexpr (std::is_same_v<F, TdistIdentity>) {
    if (!std::isnan(family.sigma2)) return family;
    if (!usable) {
      family.sigma2 = 1.0;
      return family;
    }
    constexpr double kMadToSd = 1.4826;
    std::vector<double> v(y.data(), y.data() + n);
    const auto middle = v.begin() + static_cast<std::ptrdiff_t>(n / 2);
    std::nth_element(v.begin(), middle, v.end());
    const double median = *middle;
    for (double& e : v) e = std::abs(e - median);
    std::nth_element(v.begin(), middle, v.end());
    double spread = kMadToSd * *middle;
    // Over half the responses tied: fall back to the root mean square deviation.
    if (!(spread > 0.0)) spread = std::sqrt((y.array() - y.mean()).square().mean());
    family.sigma2 = spread > 0.0 && std::isfinite(spread * spread) ? spread * spread : 1.0;
  } else if constexpr (std::is_same_v<F, TweedieLog>) {
    if (!std::isnan(family.phi)) return family;
    if (!usable) {
      family.phi = 1.0;
      return family;
    }
    const double mean = y.mean();
    const double phi =
        (y.array() - mean).square().mean() / std::pow(std::max(mean, family::kMeanFloor), family.p);
    family.phi = phi > 0.0 && std::isfinite(phi) ? phi : 1.0;
  }
  return family;
}

// θ₀ = (0, transformed starting shape values).
template <class F>
Vector starting_theta(const F& family) {
  if constexpr (std::is_same_v<F, TdistIdentity>) {
    return Vector{{0.0, std::log(family.sigma2), std::log(family.nu - 2.0)}};
  } else if constexpr (std::is_same_v<F, NegbinLog>) {
    return Vector{{0.0, std::log(family.theta)}};
  } else {
    return Vector{{0.0, std::log(family.phi), std::log((family.p - 1.0) / (2.0 - family.p))}};
  }
}

template <class F>
struct ShapeFamilyOf;
template <>
struct ShapeFamilyOf<NegbinLog> {
  using type = score::NegbinShapeFamily;
};
template <>
struct ShapeFamilyOf<TdistIdentity> {
  using type = score::TdistShapeFamily;
};
template <>
struct ShapeFamilyOf<TweedieLog> {
  using type = score::TweedieShapeFamily;
};

// The record's scale: the fitted θ, σ² or φ (after its floor).
template <class F>
double reported_scale(const Vector& theta) {
  if constexpr (std::is_same_v<F, TdistIdentity>) {
    return family::tdist_shape_from(theta.tail(2)[0], theta.tail(2)[1]).sigma2;
  } else if constexpr (std::is_same_v<F, NegbinLog>) {
    return family::negbin_theta_from(theta.tail(1)[0]);
  } else {
    return family::tweedie_shape_from(theta.tail(2)[0], theta.tail(2)[1]).phi;
  }
}

// The family with its fitted shape parameters; the t's σ is the square root of the σ² that the
// record's scale keeps.
template <class F>
family::FittedFamily fitted_shape_family(const Vector& theta) {
  if constexpr (std::is_same_v<F, TdistIdentity>) {
    const family::TdistShape shape = family::tdist_shape_from(theta.tail(2)[0], theta.tail(2)[1]);
    return family::fitted::Tdist{shape.nu, std::sqrt(shape.sigma2)};
  } else if constexpr (std::is_same_v<F, NegbinLog>) {
    return family::fitted::Negbin{family::negbin_theta_from(theta.tail(1)[0])};
  } else {
    const family::TweedieShape shape =
        family::tweedie_shape_from(theta.tail(2)[0], theta.tail(2)[1]);
    return family::fitted::Tweedie{shape.p, shape.phi};
  }
}

// The dispersion by which H⁻¹ becomes the posterior covariance of β. The negative binomial and
// the scaled t carry their shape inside the working weights (1/V(μ) with V = μ + μ²/θ, or
// 1/σ²), so H⁻¹ is already the covariance; only the Tweedie weights μ^(2−p) leave φ outside.
template <class F>
double covariance_dispersion(const Vector& theta) {
  if constexpr (std::is_same_v<F, TweedieLog>) {
    return family::tweedie_shape_from(theta.tail(2)[0], theta.tail(2)[1]).phi;
  } else {
    static_cast<void>(theta);
    return 1.0;
  }
}

}  // namespace

template <class F>
Result<FittedGam> shape_aware_fit(const F& family, design::Design design, std::size_t n,
                                  const Vector& y, const std::optional<Vector>& weights,
                                  const std::optional<Vector>& offset, const FitOptions& options) {
  ZELKI_CHECK(check_lengths(n, y, weights));
  const F started = with_data_start(family, y);
  ZELKI_CHECK(check_start(started, y));
  const Vector shape0 = starting_theta(started).tail(starting_theta(started).size() - 1);
  ZELKI_CHECK(check_finite(y, "y"));
  ZELKI_CHECK(check_weights(weights));
  if constexpr (std::is_same_v<F, family::TdistIdentity>) ZELKI_CHECK(check_response_spread(y));
  ZELKI_ASSERT(!offset || offset->size() == y.size(),
               "shape_aware_fit: offset of the wrong length");

  // A design of parametric terms only gets one zero penalty of rank 0: its ρ has no effect and
  // a zero gradient, so the search holds it and moves the shape parameters alone.
  add_placeholder_penalty(design);
  const auto m = static_cast<Eigen::Index>(design.penalties.size());

  // Every evaluation borrows the design's matrix and penalties, y, the weights and the offset.
  score::ShapeData data;
  data.x = &design.x;
  data.local = design.local.get();
  data.penalties = design.penalties;
  data.y = &y;
  data.weights = weights ? &*weights : nullptr;
  data.offset = offset ? &*offset : nullptr;
  data.max_iter = options.inner.max_iter;
  data.tol = options.inner.tol;
  const typename ShapeFamilyOf<F>::type shape_family(data);

  score::ScoreSpec criterion = criterion_penalties(design);
  criterion.x = &design.x;
  criterion.local = design.local.get();
  score::JointContext context;
  context.family = &shape_family;
  context.x = &design.x;
  context.local = design.local.get();
  context.criterion = &criterion;

  // θ₀ = (ρ₀, starting shape values), ρ₀ from the working weights of a first fit at ρ = 0.
  Vector theta_start(m + shape0.size());
  theta_start.head(m).setZero();
  theta_start.tail(shape0.size()) = shape0;
  {
    ZELKI_TRY(const inner::InnerFit first, shape_family.fit(theta_start, nullptr));
    theta_start.head(m) = outer::balanced_start(design.x, first.working_weights, design.penalties);
  }

  score::JointSearch search(context);
  const outer::Evaluator evaluate = [&](const Vector& theta,
                                        bool with_hessian) -> Result<outer::Evaluation> {
    ZELKI_TRY(score::JointEval e, search.evaluate(theta, with_hessian));
    return outer::Evaluation{e.value, std::move(e.gradient), std::move(e.hessian)};
  };
  // The ρ coordinates stay within ±20 of their balanced start; the shape coordinates are free.
  const outer::RhoBounds bounds = outer::bounds_around(theta_start.head(m));
  outer::NewtonOptions newton_options = options.outer;
  newton_options.lower =
      Vector::Constant(theta_start.size(), -std::numeric_limits<double>::infinity());
  newton_options.upper =
      Vector::Constant(theta_start.size(), std::numeric_limits<double>::infinity());
  newton_options.lower.head(m) = bounds.lower;
  newton_options.upper.head(m) = bounds.upper;
  ZELKI_TRY(outer::NewtonResult newton, outer::outer_newton(evaluate, theta_start, newton_options));
  const Vector& theta = newton.rho;

  // The final fit: the search's fit at θ̂ when it has one, otherwise a fit from the family's
  // own start.
  std::optional<inner::InnerFit> searched = search.take_fit_at(theta);
  inner::InnerFit final_fit;
  if (searched) {
    final_fit = std::move(*searched);
  } else {
    ZELKI_TRY(final_fit, shape_family.fit(theta, nullptr));
  }
  const Vector rho = theta.head(m);
  outer::FinalQuantities final_q =
      outer::final_quantities(final_fit, design.penalties, rho, criterion.shared_blocks);

  Matrix vcov = outer::scaled_covariance(final_q.h_inv, covariance_dispersion<F>(theta));
  // The shape parameters' uncertainty enters the correction with their own columns of J.
  const std::optional<score::ShapeSensitivity> shape =
      score::shape_sensitivity(context, final_fit, theta);
  outer::CorrectionInputs correction{
      &final_fit, &design.x, design.penalties, &rho, &final_q.h_inv, &vcov, nullptr, {}, nullptr};
  correction.local = design.local.get();
  if (shape) {
    correction.shape_jacobian = &shape->coefficient_jacobian;
    correction.shape_information_derivatives = shape->information_derivatives;
    correction.shape_log_dispersion_derivatives = &shape->log_dispersion_derivatives;
  }
  Matrix vcov_corrected = outer::corrected_covariance_of_fit(correction, newton);

  FittedGam out;
  out.predictor = std::move(design.predictor);
  out.beta = std::move(final_fit.beta);
  out.rho = rho;
  out.lambda = rho.array().exp();
  out.scale = reported_scale<F>(theta);
  out.edf_total = final_q.edf_total;
  out.edf_per_term = std::move(final_q.edf_per_term);
  out.n = n;
  out.n_iters = newton.iterations;
  out.converged = newton.converged && final_fit.converged;
  out.reml_value = newton.value;
  out.link_kind = family.link_kind();
  out.vcov = std::move(vcov);
  out.vcov_corrected = std::move(vcov_corrected);
  out.family = fitted_shape_family<F>(theta);
  return out;
}

template Result<FittedGam> shape_aware_fit(const NegbinLog&, design::Design, std::size_t,
                                           const Vector&, const std::optional<Vector>&,
                                           const std::optional<Vector>&, const FitOptions&);
template Result<FittedGam> shape_aware_fit(const TdistIdentity&, design::Design, std::size_t,
                                           const Vector&, const std::optional<Vector>&,
                                           const std::optional<Vector>&, const FitOptions&);
template Result<FittedGam> shape_aware_fit(const TweedieLog&, design::Design, std::size_t,
                                           const Vector&, const std::optional<Vector>&,
                                           const std::optional<Vector>&, const FitOptions&);

}  // namespace zelki::fit
