// Parametric terms of an additive model: a column as one unpenalised coefficient, and the
// treatment-contrast dummies of a column's levels.
#pragma once

#include <cstdint>
#include <vector>

#include "common/eigen.hpp"
#include "common/result.hpp"
#include "design/predictor.hpp"

namespace zelki::design {

struct ParametricTerm {
  Matrix block;         // n×1 for a linear term, n×(L−1) for a factor
  Predictor predictor;  // LinearPredictor or FactorPredictor
};

// The column itself.
ParametricTerm linear_term(const Matrix& x, std::uint64_t column);

// Dummies of every level but the smallest. Fails when the column has fewer than two levels.
Result<ParametricTerm> factor_term(const Matrix& x, std::uint64_t column);

}  // namespace zelki::design
