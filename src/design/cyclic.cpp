#include "design/cyclic.hpp"

#include <cmath>
#include <utility>

#include "basis/cr.hpp"
#include "basis/cyclic.hpp"
#include "design/design.hpp"
#include "design/transform.hpp"

namespace zelki::design {

Result<RawSmooth> cyclic_raw(const Matrix& x, std::uint64_t column, std::uint64_t k,
                             const std::optional<std::array<double, 2>>& period) {
  const auto values = x.col(static_cast<Eigen::Index>(column));
  Vector placed;
  if (period) {
    const auto [lo, hi] = *period;
    // The values wrapped into [lo, hi), with both ends added, so that the end knots are the ends
    // of the period and the inner knots fall at quantiles of the data.
    placed.resize(values.size() + 2);
    const double length = hi - lo;
    for (Eigen::Index r = 0; r < values.size(); ++r) {
      double v = lo + std::fmod(values[r] - lo, length);
      if (v < lo) v += length;
      placed[r] = v;
    }
    placed[values.size()] = lo;
    placed[values.size() + 1] = hi;
  } else {
    placed = values;
  }
  // The knot placement of the cubic regression spline; the knots are re-validated for the cycle.
  ZELKI_TRY(const basis::CrBasis cr, basis::place_knots(placed, k));
  ZELKI_TRY(const basis::CyclicBasis basis, basis::CyclicBasis::from_knots(cr.knots()));
  Matrix b = basis.evaluate_values(values);
  Matrix s = basis.penalty();
  const double norm_b = max_abs_row_sum(b);
  const double norm_s = max_abs_row_sum(s);
  if (norm_s > 0.0) s *= norm_b * norm_b / norm_s;
  Vector knots = basis.knots();
  return RawSmooth{std::move(b),
                   {std::move(s)},
                   [knots](Matrix z) {
                     return Predictor{CyclicPredictor{knots, std::move(z)}};
                   },
                   {column}};
}

Result<Matrix> CyclicPredictor::term_block(const Eigen::Ref<const Vector>& column_values) const {
  ZELKI_TRY(const basis::CyclicBasis basis, basis::CyclicBasis::from_knots(knots));
  if (centring.rows() != knots.size() - 1) {
    return InvalidParameter{"CyclicPredictor: centring has " + std::to_string(centring.rows()) +
                            " rows; expected " + std::to_string(knots.size() - 1)};
  }
  return Matrix(basis.evaluate_values(column_values) * centring);
}

Result<Matrix> CyclicPredictor::evaluate(const Matrix& x_new) const {
  ZELKI_CHECK(require_column_zero(x_new, "CyclicPredictor"));
  ZELKI_TRY(const Matrix block, term_block(x_new.col(0)));
  return add_intercept_column(block);
}

}  // namespace zelki::design
