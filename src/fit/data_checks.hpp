// Checks of the data handed to a fit, made before any numerical work.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

#include "common/eigen.hpp"
#include "common/result.hpp"
#include "family/registry.hpp"

namespace zelki::fit {

// Row counts of x and y, and the length of the prior weights.
Status check_lengths(std::size_t n, const Vector& y, const std::optional<Vector>& weights);
Status check_lengths(std::size_t n, Eigen::Index y_length,
                     std::optional<Eigen::Index> weights_length);

using family::ResponseRange;

// The first row outside the family's range, scanning in row order: "{name} requires y ≥ 0; ...".
Status check_response_range(const Eigen::Ref<const Vector>& y, ResponseRange range,
                            const std::string& family_name);

// Every value finite, naming the argument and the first offending row. A non-finite covariate,
// response or weight would otherwise produce a model of NaNs or a "converged" fit of garbage.
Status check_finite(const Eigen::Ref<const Vector>& values, const std::string& argument);

// Prior weights finite and non-negative, and not all 0 when there are rows: a fit of no
// observations would report the start values as converged.
Status check_weights(const std::optional<Vector>& weights);
Status check_weights(const Eigen::Ref<const Vector>& weights);

// A response on an unrestricted scale whose spread (max − min) is positive but below 1e-150: its
// squared residuals underflow, and every fit of it would be rounding. A constant response is
// allowed (its fit is exact).
Status check_response_spread(const Eigen::Ref<const Vector>& y);

// A cubic regression spline of k knots on a finite column, checked before anything of size k is
// allocated. The column needs at least 3 distinct values (fewer hold no curvature to smooth), a
// range whose width is a finite double, and at least k distinct values: knots beyond the distinct
// values add columns that no data point can tell apart. k below 3 is left to the basis, which
// reports it in its own words. `column_name` ("x[:, 0]") and `k_name` ("k") name the arguments.
Status check_spline_size(const Eigen::Ref<const Vector>& column, std::uint64_t k,
                         const std::string& column_name, const std::string& k_name);

}  // namespace zelki::fit
