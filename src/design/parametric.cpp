/*
 * Builds the parametric terms of a model from one column of x and rebuilds them at new x.
 * linear_term copies the column as its block. factor_term collects the column's levels, refuses
 * fewer than two, and codes its own rows through the same FactorPredictor::term_block that
 * prediction later uses, so training and new rows get identical dummies. Each evaluate checks
 * x_new's column 0 and prepends the intercept column to the term block.
 */
#include "design/parametric.hpp"

#include <algorithm>
#include <cmath>
#include <string>
#include <utility>

#include "common/format.hpp"
#include "design/design.hpp"
#include "design/re.hpp"
#include "design/transform.hpp"

namespace zelki::design {

ParametricTerm linear_term(const Matrix& x, std::uint64_t column) {
  const auto values = x.col(static_cast<Eigen::Index>(column));
  return ParametricTerm{Matrix(values), Predictor{LinearPredictor{column}}};
}

Result<ParametricTerm> factor_term(const Matrix& x, std::uint64_t column) {
  const auto values = x.col(static_cast<Eigen::Index>(column));
  // The levels found here become the predictor's stored levels, which term_block requires to be
  // strictly ascending.
  ZELKI_TRY(std::vector<double> levels, re_levels(values));
  if (levels.size() < 2) {
    return InvalidParameter{"factor of column " + std::to_string(column) + " has a single level (" +
                            format_number(levels.front()) +
                            "): it cannot be told from the intercept"};
  }
  FactorPredictor predictor{column, std::move(levels)};
  ZELKI_TRY(Matrix block, predictor.term_block(values));
  return ParametricTerm{std::move(block), Predictor{std::move(predictor)}};
}

Result<Matrix> LinearPredictor::term_block(const Eigen::Ref<const Vector>& column_values) const {
  return Matrix(column_values);
}

Result<Matrix> LinearPredictor::evaluate(const Matrix& x_new) const {
  ZELKI_CHECK(require_column_zero(x_new, "LinearPredictor"));
  ZELKI_TRY(const Matrix block, term_block(x_new.col(0)));
  return add_intercept_column(block);
}

Result<Matrix> FactorPredictor::term_block(const Eigen::Ref<const Vector>& column_values) const {
  if (levels.size() < 2) {
    return InvalidParameter{"FactorPredictor: a factor needs at least two levels"};
  }
  for (std::size_t m = 1; m < levels.size(); ++m) {
    // Written as a negated comparison so a NaN level also fails; lower_bound below needs a
    // strictly sorted vector.
    if (!(levels[m] > levels[m - 1])) {
      return InvalidParameter{"FactorPredictor: levels must be strictly increasing"};
    }
  }
  const auto width = static_cast<Eigen::Index>(levels.size() - 1);
  Matrix out = Matrix::Zero(column_values.size(), width);
  for (Eigen::Index r = 0; r < column_values.size(); ++r) {
    const double v = column_values[r];
    // lower_bound gives the first level not below v, so only an exact match passes: with levels
    // {1, 3, 7}, v = 3 gives m = 1 and column 0, v = 1 leaves a zero row, and v = 5 lands on 7 and
    // is refused.
    const auto it = std::lower_bound(levels.begin(), levels.end(), v);
    if (it == levels.end() || *it != v) {
      return InvalidParameter{"factor of column " + std::to_string(column) + ": value " +
                              format_number(v) + " at row " + std::to_string(r) +
                              " is not a level seen in fitting"};
    }
    const auto m = static_cast<Eigen::Index>(it - levels.begin());
    if (m > 0) out(r, m - 1) = 1.0;  // the reference level is carried by the intercept
  }
  return out;
}

Result<Matrix> FactorPredictor::evaluate(const Matrix& x_new) const {
  ZELKI_CHECK(require_column_zero(x_new, "FactorPredictor"));
  ZELKI_TRY(const Matrix block, term_block(x_new.col(0)));
  return add_intercept_column(block);
}

}  // namespace zelki::design
