/*
 * Validates fit inputs before any numerical work: lengths, the response's range and spread,
 * finiteness, prior weights and spline size against a column. Each check returns Ok or the first
 * InvalidParameter, naming the argument and, where there is one, the row. Several checks first run
 * a parallel whole-vector test and scan row by row only to find the row to report. Callers run
 * them in sequence and stop at the first error.
 */
#include "fit/data_checks.hpp"

#include <cmath>
#include <string>
#include <vector>

#include "basis/cr.hpp"
#include "common/format.hpp"
#include "common/row_sums.hpp"

namespace zelki::fit {

Status check_lengths(std::size_t n, const Vector& y, const std::optional<Vector>& weights) {
  return check_lengths(n, y.size(),
                       weights ? std::optional<Eigen::Index>(weights->size()) : std::nullopt);
}

Status check_lengths(std::size_t n, Eigen::Index y_length,
                     std::optional<Eigen::Index> weights_length) {
  const auto n_y = static_cast<std::size_t>(y_length);
  if (n != n_y) {
    return InvalidParameter{"x and y must have the same number of rows; got x.nrows()=" +
                            std::to_string(n) + ", y.len()=" + std::to_string(n_y)};
  }
  // Absent weights skip this test; only y must match n.
  if (weights_length && static_cast<std::size_t>(*weights_length) != n) {
    return InvalidParameter{"prior_weights length must match x rows; got weights.len()=" +
                            std::to_string(*weights_length) + ", x.nrows()=" + std::to_string(n)};
  }
  return Ok{};
}

Status check_response_range(const Eigen::Ref<const Vector>& y, ResponseRange range,
                            const std::string& family_name) {
  // kAny accepts every value, NaN included; finiteness is left to check_finite.
  if (range == ResponseRange::kAny) return Ok{};
  for (Eigen::Index i = 0; i < y.size(); ++i) {
    const double v = y[i];
    std::string requirement;
    // NaN fails the unit-interval test and passes the sign tests.
    if (range == ResponseRange::kNonNegative && v < 0.0) requirement = "y ≥ 0";
    if (range == ResponseRange::kUnitInterval && !(v >= 0.0 && v <= 1.0))
      requirement = "y in [0, 1]";
    if (range == ResponseRange::kPositive && v <= 0.0) requirement = "y > 0";
    // The first failing row wins: a Poisson-style kNonNegative range with y = −1 at row 3 reports
    // "… requires y ≥ 0; got y=-1 at row 3".
    if (!requirement.empty()) {
      return InvalidParameter{family_name + " requires " + requirement +
                              "; got y=" + format_number(v) + " at row " + std::to_string(i)};
    }
  }
  return Ok{};
}

Status check_finite(const Eigen::Ref<const Vector>& values, const std::string& argument) {
  // One vector reduction by row groups; the row is searched for only when there is one to name.
  if (parallel::all_finite(values)) return Ok{};
  // Reached only when the vector test found a non-finite value, so this loop always returns
  // inside.
  for (Eigen::Index i = 0; i < values.size(); ++i) {
    if (!std::isfinite(values[i])) {
      return InvalidParameter{argument + " must be finite; got " + format_number(values[i]) +
                              " at row " + std::to_string(i)};
    }
  }
  return Ok{};
}

Status check_weights(const std::optional<Vector>& weights) {
  if (!weights) return Ok{};
  return check_weights(Eigen::Ref<const Vector>(*weights));
}

Status check_weights(const Eigen::Ref<const Vector>& weights) {
  // No rows means no observation to require, so the all-zero test does not apply.
  if (weights.size() == 0) return Ok{};
  // Vector scans by row groups; the rows are searched one by one only to name a bad one.
  const bool finite = parallel::all_finite(weights);
  const parallel::Range range = parallel::range(weights);
  // A NaN weight fails the finite test even if range.min does not flag it; the loop then names the
  // first bad row.
  if (!finite || range.min < 0.0) {
    for (Eigen::Index i = 0; i < weights.size(); ++i) {
      const double w = weights[i];
      if (!std::isfinite(w) || w < 0.0) {
        return InvalidParameter{"weights must be finite and ≥ 0; got " + format_number(w) +
                                " at row " + std::to_string(i)};
      }
    }
  }
  // Negatives are already excluded here, so a maximum of 0 means every weight is 0: (0, 0, 0)
  // fails, (0, 2) passes.
  if (range.max == 0.0) {
    return InvalidParameter{
        "weights are all 0; a fit needs at least one observation of positive weight"};
  }
  return Ok{};
}

Status check_response_spread(const Eigen::Ref<const Vector>& y) {
  // Squares of residuals this small are below 1e-300, a few hundred times the smallest normal
  // double: the criterion and the scale would be computed from underflowed, subnormal values.
  constexpr double kSmallestSpread = 1e-150;
  // An empty response has no range to measure.
  if (y.size() == 0) return Ok{};
  const parallel::Range range = parallel::range(y);
  const double spread = range.max - range.min;
  // A constant y has spread 0 and passes; y = (0, 1e-200) has spread 1e-200 and fails.
  if (spread > 0.0 && spread < kSmallestSpread) {
    return InvalidParameter{
        "y varies by less than 1e-150 (max − min); its squared residuals underflow a double, so "
        "rescale y before fitting"};
  }
  return Ok{};
}

Status check_spline_size(const Eigen::Ref<const Vector>& column, std::uint64_t k,
                         const std::string& column_name, const std::string& k_name) {
  if (k < 3) return Ok{};
  // Fast path: when k is within the limit and the column has enough distinct values, the list of
  // distinct values is never built.
  if (k <= basis::kMaxBasisSize && basis::has_distinct_values(column, k)) return Ok{};
  const std::vector<double> distinct = basis::distinct_values(column);
  // The checks below run in order: count, then range, then k against the count, then the size
  // limit. A column with 5 distinct values and k = 10 reaches the k > m message.
  const std::size_t m = distinct.size();
  constexpr std::size_t kMinDistinct = 3;
  if (m == 0) {
    return InvalidParameter{column_name + " has no values; a smooth needs at least " +
                            std::to_string(kMinDistinct) + " distinct values"};
  }
  if (m == 1) {
    return InvalidParameter{column_name + " has a single distinct value; a smooth needs at least " +
                            std::to_string(kMinDistinct)};
  }
  if (m < kMinDistinct) {
    return InvalidParameter{column_name + " has " + std::to_string(m) +
                            " distinct values; a smooth needs at least " +
                            std::to_string(kMinDistinct)};
  }
  // back() − front() is taken as max − min; values −1e308 and 1e308 give an infinite difference.
  if (!std::isfinite(distinct.back() - distinct.front())) {
    return InvalidParameter{column_name +
                            " spans a range too wide for a double (max − min overflows); rescale "
                            "it before fitting a smooth"};
  }
  if (k > m) {
    return InvalidParameter{k_name + "=" + std::to_string(k) + " exceeds the " + std::to_string(m) +
                            " distinct values of " + column_name +
                            "; a cubic regression spline of it can use at most " +
                            std::to_string(m) + " knots"};
  }
  // Reached only when the column has at least k distinct values but k exceeds the basis limit.
  if (k > basis::kMaxBasisSize) {
    return InvalidParameter{k_name + "=" + std::to_string(k) +
                            " is too large to be meaningful; a smooth takes at most " +
                            std::to_string(basis::kMaxBasisSize) + " basis functions"};
  }
  return Ok{};
}

}  // namespace zelki::fit
