// Category probabilities of the models whose response is a category: the K ordered categories of
// an ordered-categorical fit and the two outcomes of a binomial one, with intervals.
#pragma once

#include <optional>

#include "common/eigen.hpp"
#include "common/result.hpp"
#include "fit/fitted_gam.hpp"

namespace zelki::fit {

// Row i, column j: P(y = j + 1) at row i of x_new. An ordered-categorical model with cut points
// α₁ < … < α_{K−1} gives n × K, with P(y ≤ j) = F(α_j − η) and F the logistic distribution
// function; a binomial or quasi-binomial model gives n × 2, (1 − μ, μ), which is the same formula
// with the one cut point 0. Each row sums to 1 up to rounding. An offset adds to η as in
// predict. Any other family, or a model saved without its family whose link is not the logit,
// is InvalidParameter.
Result<Matrix> predict_proba(const FittedGam& model, const Matrix& x_new,
                             const std::optional<Vector>& offset = std::nullopt);

struct ProbabilityIntervals {
  Matrix fit;
  Matrix lo;
  Matrix hi;
};

// The probabilities with intervals at `level`: each category's interval is the image of the
// Wald interval of η (that of predict_ci on the link scale) under η ↦ P(y = j | η), so it holds
// the true probability whenever the η interval holds the true η, and its coverage is at least
// that of the η interval. The cut points are taken as known: the covariance of the record is that
// of the coefficients only. Fails as predict_proba does, or for a level outside (0, 1).
Result<ProbabilityIntervals> predict_proba_ci(const FittedGam& model, const Matrix& x_new,
                                              double level,
                                              const std::optional<Vector>& offset = std::nullopt);

}  // namespace zelki::fit
