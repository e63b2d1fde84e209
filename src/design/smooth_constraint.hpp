// Smooths before their identifiability constraint, and the constraints applied to them: the
// sum-to-zero centring of an ordinary smooth, none for a numeric by-variable, and centring within
// each level for a factor by-variable.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <utility>
#include <vector>

#include "basis/cr.hpp"
#include "common/eigen.hpp"
#include "common/result.hpp"
#include "design/predictor.hpp"

namespace zelki::design {

// The basis of a smooth at the data, its penalties, and the recipe of its predictor given the
// constraint matrix Z (q₀×q) whose columns the term keeps: the term block is B·Z.
struct RawSmooth {
  Matrix basis;                                         // B, n×q₀
  std::vector<Matrix> penalties;                        // each q₀×q₀
  std::function<Predictor(Matrix centring)> predictor;  // the predictor of B·Z
  std::vector<std::uint64_t> columns;                   // the columns of x the smooth reads
};

// A term ready for placement: its block, its penalties in the block's coordinates, its predictor
// and the columns it reads.
struct TermParts {
  Matrix block;
  std::vector<Matrix> penalties;
  Predictor predictor;
  std::vector<std::uint64_t> cols_used;
  bool parametric = false;  // unpenalised: a linear or factor term
};

// Cubic regression spline of one column before centring, penalty scaled to the basis.
Result<RawSmooth> cr_raw(const Matrix& x, std::uint64_t column, std::uint64_t k);

// The block of a single-term predictor at x, reading `columns` (the term's columns, in order).
Result<Matrix> term_block_of(const Predictor& term, const Matrix& x,
                             const std::vector<std::uint64_t>& columns);

// The smooth under the sum-to-zero constraint over the data.
Result<TermParts> centred_smooth(RawSmooth raw);

// z·f(x) for a numeric by column (no constraint: the by-variable's own slope is part of the term),
// or one term per level l of a factor by column, 1{z = l}·f_l(x), each centred over its rows and
// carrying its own copy of the penalties.
Result<std::vector<TermParts>> by_smooths(const Matrix& x, RawSmooth raw, std::uint64_t by_column,
                                          bool by_factor);

// The largest absolute row sum of a, ‖a‖∞. Penalties are scaled by ‖B‖∞²/‖S‖∞, the scale of BᵀB,
// so that smoothing parameters start from a comparable footing whatever the covariate's units.
double max_abs_row_sum(const Matrix& a);

// The cr basis's penalty in the unit coordinate, scaled by ‖B‖∞²/‖S‖∞ with ‖B‖∞ = `basis_norm`,
// the largest absolute row sum of the basis over the data.
Matrix scaled_cr_penalty(const basis::CrBasis& basis, double basis_norm);

}  // namespace zelki::design
