// Quantile regression through the extended log-F family.
#pragma once

#include <cstddef>
#include <optional>

#include "common/eigen.hpp"
#include "common/result.hpp"
#include "design/design.hpp"
#include "fit/fit_options.hpp"
#include "fit/fitted_gam.hpp"
#include "fit/single_smooth.hpp"

namespace zelki::fit {

struct QuantileRequest {
  double tau = 0.5;
  double sigma = 0.0;   // loss scale; 0: calibrated
  double lambda = 0.0;  // loss smoothness; 0: the λ that bounds the quantile bias by 0.05
  bool pilot = true;    // correct a location-scale pilot curve (location_scale_pilot.hpp)
  DesignKind design = DesignKind::kCr;
  std::size_t k = 10;
};

// A quantile fit of one smooth. σ, when not given, is calibrated by a search over log σ that
// minimises the divergence between the posterior and the sandwich covariance of the fitted curve
// (quantile_calibration.hpp); the reported scale is the σ used.
Result<FittedGam> fit_quantile(const QuantileRequest& request, const Matrix& x, const Vector& y,
                               const std::optional<Vector>& weights);

// The same on a design already built (any number of smooth and parametric terms); the design
// and k of the request are not read. An offset o (length n, checked by the caller) is a known
// part of the quantile, q(x) = Xβ + o: the loss is on y − Xβ − o, so the fit is that of y − o
// without an offset.
Result<FittedGam> fit_quantile_design(const QuantileRequest& request, design::Design design,
                                      std::size_t n, const Vector& y,
                                      const std::optional<Vector>& weights,
                                      const std::optional<Vector>& offset = std::nullopt,
                                      const FitOptions& options = quantile_fit_options());

}  // namespace zelki::fit
