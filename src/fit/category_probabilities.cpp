#include "fit/category_probabilities.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <string>
#include <variant>

#include "family/fitted_family.hpp"
#include "family/ocat.hpp"
#include "fit/inference.hpp"

namespace zelki::fit {

namespace {

constexpr double kInf = std::numeric_limits<double>::infinity();

// α₀ = −∞, the finite cut points, α_K = +∞.
Vector bounded(const Vector& cut_points) {
  Vector alpha(cut_points.size() + 2);
  alpha[0] = -kInf;
  alpha.segment(1, cut_points.size()) = cut_points;
  alpha[alpha.size() - 1] = kInf;
  return alpha;
}

// The cut points of the model's categories. A binomial model is the two-category case with its
// one cut point at 0: P(y = 0) = F(0 − η) = 1 − μ under the logit link.
Result<Vector> category_cut_points(const FittedGam& model) {
  const Vector binomial = bounded(Vector::Zero(1));
  if (!model.family) {
    // A model saved before its family was recorded: only binomial fits have the logit link.
    if (model.link_kind == family::LinkKind::Logit) return binomial;
    return InvalidParameter{
        "predict_proba needs an ordered-categorical or binomial model; this model was saved "
        "without its family, and its " +
        std::string(family::link_name(model.link_kind)) +
        " link is not a binomial model's (a saved ordered-categorical model needs to be refitted "
        "for its cut points)"};
  }
  if (const auto* ocat = std::get_if<family::fitted::Ocat>(&*model.family)) {
    return bounded(ocat->cut_points);
  }
  if (std::holds_alternative<family::fitted::Binomial>(*model.family) ||
      std::holds_alternative<family::fitted::Quasibinomial>(*model.family)) {
    return binomial;
  }
  return InvalidParameter{"predict_proba needs an ordered-categorical or binomial model, not a " +
                          std::string(family::family_name(*model.family)) + " model"};
}

// P(y = j | η) = F(α_j − η) − F(α_{j−1} − η), categories j = 1 … K.
double category_probability(const Vector& alpha, Eigen::Index j, double eta) {
  return family::ocat_interval_probability(alpha[j - 1] - eta, alpha[j] - eta);
}

Matrix probabilities(const Vector& alpha, const Vector& eta) {
  const Eigen::Index k = alpha.size() - 1;
  Matrix out(eta.size(), k);
  for (Eigen::Index i = 0; i < eta.size(); ++i) {
    for (Eigen::Index j = 1; j <= k; ++j) out(i, j - 1) = category_probability(alpha, j, eta[i]);
  }
  return out;
}

}  // namespace

Result<Matrix> predict_proba(const FittedGam& model, const Matrix& x_new,
                             const std::optional<Vector>& offset) {
  ZELKI_TRY(const Vector alpha, category_cut_points(model));
  ZELKI_TRY(const Vector eta, predict(model, x_new, offset));
  return probabilities(alpha, eta);
}

Result<ProbabilityIntervals> predict_proba_ci(const FittedGam& model, const Matrix& x_new,
                                              double level, const std::optional<Vector>& offset) {
  ZELKI_TRY(const Vector alpha, category_cut_points(model));
  ZELKI_TRY(const Interval eta, predict_ci(model, x_new, level, PredictionScale::kLink, offset));
  const Eigen::Index k = alpha.size() - 1;
  ProbabilityIntervals out{probabilities(alpha, eta.mean), Matrix(eta.mean.size(), k),
                           Matrix(eta.mean.size(), k)};
  for (Eigen::Index i = 0; i < eta.mean.size(); ++i) {
    const double lo = eta.lo[i];
    const double hi = eta.hi[i];
    for (Eigen::Index j = 1; j <= k; ++j) {
      // An η without a standard error has no interval of its probabilities either.
      if (std::isnan(lo) || std::isnan(hi)) {
        out.lo(i, j - 1) = out.hi(i, j - 1) = std::numeric_limits<double>::quiet_NaN();
        continue;
      }
      // dP_j/dη = F′(α_{j−1} − η) − F′(α_j − η) with F′ even and decreasing in |·|: P_j rises
      // while η is nearer α_{j−1} than α_j and falls after, so over [lo, hi] its least value is
      // at an end and its greatest at the end or at the midpoint (α_{j−1} + α_j)/2 when that
      // lies inside (never for the first and last categories, whose P_j is monotone).
      const double at_lo = category_probability(alpha, j, lo);
      const double at_hi = category_probability(alpha, j, hi);
      out.lo(i, j - 1) = std::min(at_lo, at_hi);
      out.hi(i, j - 1) = std::max(at_lo, at_hi);
      if (j > 1 && j < k) {
        const double mode = 0.5 * (alpha[j - 1] + alpha[j]);
        if (lo <= mode && mode <= hi) out.hi(i, j - 1) = category_probability(alpha, j, mode);
      }
    }
  }
  return out;
}

}  // namespace zelki::fit
