#include "score/shape_aware_families.hpp"

#include <cmath>

#include "common/parallel.hpp"
#include "family/negbin.hpp"
#include "family/tdist.hpp"
#include "family/tweedie.hpp"
#include "inner/pirls.hpp"

namespace zelki::score {

namespace {

template <class F>
Result<inner::InnerFit> pirls_at(const F& family, const ShapeData& data, const Vector& theta,
                                 const Vector* start_eta) {
  inner::PirlsProblem problem;
  problem.penalties = data.penalties;
  problem.x = data.x;
  problem.local = data.local;
  problem.y = data.y;
  problem.weights = data.weights;
  problem.initial_eta = start_eta;
  problem.offset = data.offset;
  problem.max_iter = data.max_iter;
  problem.tol = data.tol;
  // θ = (ρ₁ … ρ_m, shape coordinates): one ρ per penalty.
  const Vector rho = theta.head(static_cast<Eigen::Index>(data.penalties.size()));
  return inner::pirls(family, problem, rho);
}

template <class F>
void fill_row_terms(const F& family, const ShapeData& data, const Vector& mu, RowTerms& out) {
  const Vector& y = *data.y;
  const Eigen::Index n = y.size();
  out.deviance.resize(n);
  out.score.resize(n);
  out.weight.resize(n);
  parallel::for_each_group(parallel::RowGroups(n), [&](Eigen::Index first, Eigen::Index rows) {
    for (Eigen::Index i = first; i < first + rows; ++i) {
      const double w = data.weights == nullptr ? 1.0 : (*data.weights)[i];
      out.deviance[i] = w * family.unit_deviance(y[i], mu[i]);
      const family::ObservedCurvature c = family.observed(y[i], mu[i], w);
      out.score[i] = c.score;
      out.weight[i] = c.weight;
    }
  });
}

}  // namespace

family::NegbinLog NegbinShapeFamily::family_at(const Vector& theta) {
  return family::negbin_log(family::negbin_theta_from(theta.tail(1)[0]));
}

Result<inner::InnerFit> NegbinShapeFamily::fit(const Vector& theta, const Vector* start_eta) const {
  return pirls_at(family_at(theta), data_, theta, start_eta);
}

double NegbinShapeFamily::saturated(const Vector& theta) const {
  const double t = family::negbin_theta_from(theta.tail(1)[0]);
  return memo_.get(t, 0.0, [&] { return family::negbin_saturated(*data_.y, t); });
}

family::TdistIdentity TdistShapeFamily::family_at(const Vector& theta) {
  const family::TdistShape shape = family::tdist_shape_from(theta.tail(2)[0], theta.tail(2)[1]);
  return family::tdist_identity(shape.nu, shape.sigma2);
}

Result<inner::InnerFit> TdistShapeFamily::fit(const Vector& theta, const Vector* start_eta) const {
  return pirls_at(family_at(theta), data_, theta, start_eta);
}

double TdistShapeFamily::saturated(const Vector& theta) const {
  const family::TdistShape shape = family::tdist_shape_from(theta.tail(2)[0], theta.tail(2)[1]);
  return family::tdist_saturated(static_cast<std::size_t>(data_.y->size()), shape.nu, shape.sigma2);
}

family::TweedieLog TweedieShapeFamily::family_at(const Vector& theta) {
  const family::TweedieShape shape = family::tweedie_shape_from(theta.tail(2)[0], theta.tail(2)[1]);
  return family::tweedie_log(shape.p, shape.phi);
}

Result<inner::InnerFit> TweedieShapeFamily::fit(const Vector& theta,
                                                const Vector* start_eta) const {
  return pirls_at(family_at(theta), data_, theta, start_eta);
}

double TweedieShapeFamily::scale(const Vector& theta) const {
  return family::tweedie_shape_from(theta.tail(2)[0], theta.tail(2)[1]).phi;
}

double TweedieShapeFamily::saturated(const Vector& theta) const {
  const family::TweedieShape shape = family::tweedie_shape_from(theta.tail(2)[0], theta.tail(2)[1]);
  return memo_.get(shape.phi, shape.p, [&] {
    const family::TweedieSaturated both =
        family::tweedie_saturated_and_slope(*data_.y, shape.phi, shape.p);
    slope_memo_.get(shape.phi, shape.p, [&] { return both.d_log_phi; });
    return both.value;
  });
}

// l₀ and its slope in ln φ come from one pass; each memo keeps what the other was asked for.
std::optional<double> TweedieShapeFamily::saturated_derivative(const Vector& theta,
                                                               std::size_t s) const {
  if (s != 0) return std::nullopt;
  const family::TweedieShape shape = family::tweedie_shape_from(theta.tail(2)[0], theta.tail(2)[1]);
  // φ is held at its bound there and does not move with ln φ.
  if (shape.phi_at_bound) return 0.0;
  return slope_memo_.get(shape.phi, shape.p, [&] {
    const family::TweedieSaturated both =
        family::tweedie_saturated_and_slope(*data_.y, shape.phi, shape.p);
    memo_.get(shape.phi, shape.p, [&] { return both.value; });
    return both.d_log_phi;
  });
}

void NegbinShapeFamily::row_terms(const Vector& theta, const Vector& mu, RowTerms& out) const {
  fill_row_terms(family_at(theta), data_, mu, out);
}

void TdistShapeFamily::row_terms(const Vector& theta, const Vector& mu, RowTerms& out) const {
  fill_row_terms(family_at(theta), data_, mu, out);
}

void TweedieShapeFamily::row_terms(const Vector& theta, const Vector& mu, RowTerms& out) const {
  fill_row_terms(family_at(theta), data_, mu, out);
}

}  // namespace zelki::score
