// Ordered-categorical fits: one smooth plus estimated thresholds between K ordered categories.
#pragma once

#include <cstddef>
#include <optional>
#include <string>

#include "common/eigen.hpp"
#include "common/result.hpp"
#include "design/design.hpp"
#include "fit/fit_options.hpp"
#include "fit/fitted_gam.hpp"

namespace zelki::fit {

struct OcatRequest {
  std::size_t n_cats = 3;
  std::string design_name = "cr";  // resolved by the driver itself
  std::size_t k = 10;
};

// The fitted model; its record does not keep the thresholds.
Result<FittedGam> fit_ordered_categorical(const OcatRequest& request, const Matrix& x,
                                          const Vector& y, const std::optional<Vector>& weights);

// The same fit with the estimated thresholds t̂₁ … t̂_{K−2} (log gaps between adjacent cut
// points above the first, which is fixed at −1).
struct OcatFit {
  FittedGam model;
  Vector thresholds;
};
Result<OcatFit> fit_ordered_categorical_with_thresholds(const OcatRequest& request, const Matrix& x,
                                                        const Vector& y,
                                                        const std::optional<Vector>& weights);

// The same on a design already built (one smooth, several, or parametric terms only), with one
// smoothing parameter per penalty. An offset o (length n, checked by the caller) is added to the
// latent predictor, η = Xβ + o: P(y = j) = F(α_j − η) − F(α_{j−1} − η), so a constant offset
// c moves every cut point by c and leaves the probabilities as they were.
Result<OcatFit> fit_ordered_categorical_design(std::size_t n_cats, design::Design design,
                                               std::size_t n, const Vector& y,
                                               const std::optional<Vector>& weights,
                                               const std::optional<Vector>& offset = std::nullopt,
                                               const FitOptions& options = {});

}  // namespace zelki::fit
