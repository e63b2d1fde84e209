// Fits of additive models: smooth and parametric terms, one smoothing parameter per penalty, for
// every family.
#pragma once

#include <optional>
#include <vector>

#include "common/eigen.hpp"
#include "common/result.hpp"
#include "design/additive.hpp"
#include "design/design.hpp"
#include "family/family.hpp"
#include "fit/fit_options.hpp"
#include "fit/fitted_gam.hpp"
#include "fit/ordered_categorical.hpp"
#include "fit/quantile.hpp"

namespace zelki::fit {

// Checks the term columns against x, the terms themselves, the columns the terms read for finite
// values and the offset (one finite value per row), builds the additive design and runs the
// family's outer fit (which checks y and the weights). The offset is added to the linear
// predictor with a fixed coefficient of 1.
Result<FittedGam> fit_additive(const family::ModelFamily& family,
                               const std::vector<design::TermSpec>& terms, const Matrix& x,
                               const Vector& y, const std::optional<Vector>& weights,
                               const std::optional<Vector>& offset = std::nullopt,
                               const FitOptions& options = {});

// The checks fit_additive makes before building the design, in its order: the term columns
// against x, the terms themselves, the columns the terms read for finite values, repeated terms,
// the spline sizes against the columns' distinct values, and the offset (one finite value per
// row).
Status check_additive_inputs(const std::vector<design::TermSpec>& terms, const MatrixView& x,
                             const std::optional<VectorView>& offset);

// The rows of the design in local form (design.local), built from the covariates x it was built
// from, for a family whose fit passes over them repeatedly: every family but the Gaussian, which
// forms its cross-products once, and the scaled t, whose inner fit reads the dense rows.
// A design that already has its local rows keeps them.
void attach_local_rows(const family::ModelFamily& family, design::Design& design, const Matrix& x);

// Whether the family's fit reads the rows only through their local form when the design has one
// (the outer fit of the exponential families), so that the design need not hold its model
// matrix at all.
bool fits_from_local_rows(const family::ModelFamily& family);

// The family's fit of a design already built (one smooth, several, or parametric terms only):
// the outer fit of the seven exponential families, the joint fit of those with shape parameters.
Result<FittedGam> fit_design(const family::ModelFamily& family, design::Design design,
                             std::size_t n, const Vector& y, const std::optional<Vector>& weights,
                             const std::optional<Vector>& offset = std::nullopt,
                             const FitOptions& options = {});

// The quantile (ELF) model with the same terms and checks; the offset is a known part of the
// fitted quantile.
Result<FittedGam> fit_additive_quantile(const QuantileRequest& request,
                                        const std::vector<design::TermSpec>& terms, const Matrix& x,
                                        const Vector& y, const std::optional<Vector>& weights,
                                        const std::optional<Vector>& offset = std::nullopt,
                                        const FitOptions& options = quantile_fit_options());

// The ordered-categorical model with the same terms and checks, with its fitted cut points; the
// offset is a known part of the latent predictor.
Result<OcatFit> fit_additive_ocat(std::size_t n_cats, const std::vector<design::TermSpec>& terms,
                                  const Matrix& x, const Vector& y,
                                  const std::optional<Vector>& weights,
                                  const std::optional<Vector>& offset = std::nullopt,
                                  const FitOptions& options = {});

}  // namespace zelki::fit
