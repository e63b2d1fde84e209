#include "score/ocat_shape.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

#include "inner/full_newton.hpp"

namespace zelki::score {

family::OcatIdentity OcatShapeFamily::family_at(const Vector& theta) const {
  const auto thresholds = static_cast<Eigen::Index>(data_.n_cats - 2);
  return family::ocat_identity(data_.n_cats, theta.tail(thresholds));
}

Result<inner::InnerFit> OcatShapeFamily::fit(const Vector& theta, const Vector* start_eta) const {
  inner::FullNewtonProblem problem;
  problem.penalties = data_.penalties;
  problem.x = data_.x;
  problem.local = data_.local;
  problem.y = data_.y;
  problem.family = family_at(theta);
  problem.weights = data_.weights;
  problem.offset = data_.offset;
  problem.initial_eta = start_eta;
  problem.max_iter = data_.max_iter;
  problem.tol = data_.tol;
  // θ = (ρ₁ … ρ_m, t₁ … t_{K−2}): one ρ per penalty.
  return inner::full_newton_fit(problem,
                                theta.head(static_cast<Eigen::Index>(data_.penalties.size())));
}

// The deviance −2 Σ w ln P is already the full negative log-likelihood (a saturated
// categorical model has every probability 1), so there is nothing to add.
double OcatShapeFamily::saturated(const Vector&) const { return 0.0; }

void OcatShapeFamily::row_terms(const Vector& theta, const Vector& mu, RowTerms& out) const {
  const family::OcatIdentity family = family_at(theta);
  const Vector& y = *data_.y;
  const Eigen::Index n = y.size();
  const Vector w = data_.weights != nullptr ? *data_.weights : Vector::Ones(n);
  Vector log_probability;
  const family::OcatDerivatives d =
      family::ocat_derivatives(family, y, mu, nullptr, &log_probability);
  // The same floor as the deviance of the fit, so that both describe one function.
  out.deviance = (-2.0 * w.array() * log_probability.array()).matrix();
  out.score = (0.5 * w.array() * d.first.array()).matrix();
  out.weight = (0.5 * w.array() * d.second.array()).matrix();
}

bool OcatShapeFamily::row_term_derivatives(const Vector& theta, const Vector& mu,
                                           std::vector<RowTerms>& out) const {
  const Vector& y = *data_.y;
  const Eigen::Index n = y.size();
  const Vector w = data_.weights != nullptr ? *data_.weights : Vector::Ones(n);
  const family::OcatThresholdDerivatives d =
      family::ocat_threshold_derivatives(family_at(theta), y, mu);
  out.clear();
  for (std::size_t m = 0; m < d.deviance.size(); ++m) {
    out.push_back(RowTerms{(w.array() * d.deviance[m].array()).matrix(),
                           (0.5 * w.array() * d.first[m].array()).matrix(),
                           (0.5 * w.array() * d.second[m].array()).matrix()});
  }
  return true;
}

}  // namespace zelki::score
