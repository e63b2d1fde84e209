#include "score/shape_aware_families.hpp"

#include <algorithm>
#include <cmath>

#include "common/parallel.hpp"
#include "family/negbin.hpp"
#include "family/row_blocks.hpp"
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
  return memo_.get(t, 0.0, [&] {
    if (!counts_) counts_ = family::response_counts(*data_.y);
    return family::negbin_saturated(*counts_, t);
  });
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

family::TweedieSaturated TweedieShapeFamily::saturated_pass(double phi, double p) const {
  const family::TweedieSaturated all = family::tweedie_saturated_and_slope(*data_.y, phi, p);
  memo_.get(phi, p, [&] { return all.value; });
  slope_memo_.get(phi, p, [&] { return all.d_log_phi; });
  p_slope_memo_.get(phi, p, [&] { return all.d_p; });
  return all;
}

double TweedieShapeFamily::saturated(const Vector& theta) const {
  const family::TweedieShape shape = family::tweedie_shape_from(theta.tail(2)[0], theta.tail(2)[1]);
  return memo_.get(shape.phi, shape.p, [&] { return saturated_pass(shape.phi, shape.p).value; });
}

// l₀ and its slopes come from one pass; each memo keeps what the others were asked for.
std::optional<double> TweedieShapeFamily::saturated_derivative(const Vector& theta,
                                                               std::size_t s) const {
  const family::TweedieShape shape = family::tweedie_shape_from(theta.tail(2)[0], theta.tail(2)[1]);
  if (s == 0) {
    // φ is held at its bound there and does not move with ln φ.
    if (shape.phi_at_bound) return 0.0;
    return slope_memo_.get(shape.phi, shape.p,
                           [&] { return saturated_pass(shape.phi, shape.p).d_log_phi; });
  }
  // p = 1 + 1/(1 + e^(−θ₂)) moves by dp/dθ₂ = (p − 1)(2 − p), and not at all where it is
  // clamped to its bounds.
  if (shape.p_at_bound) return 0.0;
  const double d_p =
      p_slope_memo_.get(shape.phi, shape.p, [&] { return saturated_pass(shape.phi, shape.p).d_p; });
  return d_p * (shape.p - 1.0) * (2.0 - shape.p);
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

bool TweedieShapeFamily::row_term_derivatives(const Vector& theta, const Vector& mu,
                                              std::vector<RowTerms>& out) const {
  const family::TweedieShape shape = family::tweedie_shape_from(theta.tail(2)[0], theta.tail(2)[1]);
  const Vector& y = *data_.y;
  const Eigen::Index n = y.size();
  out.assign(2, RowTerms{Vector::Zero(n), Vector::Zero(n), Vector::Zero(n)});
  // p is clamped at its bounds, where the rows do not move with θ₂.
  if (shape.p_at_bound) return true;
  const double p = shape.p;
  const double q = 1.0 - p;
  const double r = 2.0 - p;
  const double dp = (p - 1.0) * r;  // dp/dθ₂
  RowTerms& d = out[1];
  // With m = max(μ, 1e-300), L = ln m, b = m^(2−p) and a = m^(1−p): ∂b/∂p = −Lb, ∂a/∂p = −La,
  // and for y > 0, t = y^(2−p) has ∂t/∂p = −t ln y. Differentiating the row quantities
  //   d = 2[t/(qr) − y a/q + b/r],  u′ = w(b − y a),  α = w(r b − q y a):
  //   ∂d/∂p = 2[t/(qr)·(1/q + 1/r − ln y) − y a(1 − qL)/q² + b(1 − rL)/r²]
  //   ∂u′/∂p = −wL(b − y a),  ∂α/∂p = w[−b − rLb + y a + qLy a],
  // each then times dp/dθ₂.
  // Taken a block of rows at a time in Eigen's vector forms: two logarithms and two
  // exponentials a row.
  using family::row_blocks::BlockArray;
  using family::row_blocks::kBlock;
  parallel::for_each_group(parallel::RowGroups(n), [&](Eigen::Index begin, Eigen::Index rows) {
    BlockArray m, log_m, b, a, log_y, t, positive, deviance, scale;
    for (Eigen::Index first = begin; first < begin + rows; first += kBlock) {
      const Eigen::Index count = std::min(kBlock, begin + rows - first);
      const auto v = y.segment(first, count).array();
      m = mu.segment(first, count).array().max(family::kMeanFloor);
      log_m = m.log();
      b = (r * log_m).exp();
      a = b / m;
      positive = (v > 0.0).cast<double>();
      log_y = v.max(family::kMeanFloor).log();
      t = (r * log_y).exp();
      deviance =
          b * (1.0 - r * log_m) / (r * r) + positive * (t / (q * r) * (1.0 / q + 1.0 / r - log_y) -
                                                        v * a * (1.0 - q * log_m) / (q * q));
      if (data_.weights == nullptr) {
        scale.setConstant(count, dp);
      } else {
        scale = dp * data_.weights->segment(first, count).array();
      }
      d.deviance.segment(first, count).array() = 2.0 * scale * deviance;
      d.score.segment(first, count).array() = -scale * log_m * (b - v * a);
      d.weight.segment(first, count).array() =
          scale * (-b - r * log_m * b + v * a + q * log_m * v * a);
    }
  });
  return true;
}

}  // namespace zelki::score
