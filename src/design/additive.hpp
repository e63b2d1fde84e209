// Additive designs: an intercept and one block per smooth term, [1 | C_1 | C_2 | …], with each
// term's penalties embedded in the full coefficient space.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <variant>
#include <vector>

#include "common/eigen.hpp"
#include "common/result.hpp"
#include "design/design.hpp"
#include "design/smooth_constraint.hpp"

namespace zelki::design {

// The typed terms of an additive model. Column indices refer to the columns of x.

// A by-variable of a smooth: none, a numeric column multiplying the smooth, or a factor column
// giving one smooth per level.
struct ByOption {
  std::optional<std::uint64_t> column;
  bool factor = false;
};

struct CrTermSpec {
  std::uint64_t column = 0;
  std::uint64_t k = 10;
  ByOption by = {};
};
struct CrStableTermSpec {
  std::uint64_t column = 0;
  std::uint64_t k = 10;
};
struct ReTermSpec {
  std::uint64_t column = 0;
};
struct TensorTermSpec {
  std::uint64_t col_a = 0;
  std::uint64_t col_b = 1;
  std::uint64_t k_a = 10;
  std::uint64_t k_b = 10;
  ByOption by = {};
};
// The column as one unpenalised coefficient.
struct LinearTermSpec {
  std::uint64_t column = 0;
};
// Treatment-contrast dummies of the column's levels, unpenalised.
struct FactorTermSpec {
  std::uint64_t column = 0;
};
// Cyclic cubic regression spline; the cycle is the data range unless a period (lo, hi) is given.
struct CyclicTermSpec {
  std::uint64_t column = 0;
  std::uint64_t k = 10;
  std::optional<std::array<double, 2>> period;
  ByOption by = {};
};
// Thin-plate regression spline of 1 to 3 columns, basis size k.
struct ThinPlateTermSpec {
  std::vector<std::uint64_t> columns;
  std::uint64_t k = 10;
  ByOption by = {};
};
using TermSpec = std::variant<CrTermSpec, CrStableTermSpec, ReTermSpec, TensorTermSpec,
                              LinearTermSpec, FactorTermSpec, CyclicTermSpec, ThinPlateTermSpec>;

// The columns of x a term reads, in order: the smoothed columns ([column], [col_a, col_b] or the
// thin-plate columns), then the by column if any.
std::vector<std::uint64_t> columns_read(const TermSpec& term);

// What can be said of the terms from their own fields and the values of the columns they read,
// before any basis is built; the first fault fails with "Additive term {t}: …": a basis size too
// small for the basis, a by column that the smooth also smooths, a by-variable on a term without
// one, a period that is not an interval, a thin-plate term of no or more than 3 (or repeated)
// columns or with fewer distinct rows than k, a factor or factor-by column with one level, and
// NaN in a by or factor column. Columns must have been checked against x.
Status check_terms(const std::vector<TermSpec>& terms, const MatrixView& x);

// Every column every term reads must exist in x, which has c_x columns; the first that does not
// fails with "Additive term {t} reads column {column} but x has only {c_x} columns".
Status check_term_columns(const std::vector<TermSpec>& terms, std::size_t c_x);

// The design of intercept plus terms: columns checked for all terms first, then each term built
// in order (its builder's error is returned unchanged). Penalties come per term in term order
// (two for a tensor term), with their ranks and log pseudo-determinants; the null-space dimension
// is p − Σ ranks, saturating at 0.
Result<Design> additive_design(const Matrix& x, const std::vector<TermSpec>& terms);

// The design without rows of terms already built, constrained and freed of their dependences:
// penalties embedded behind the intercept in term order with their ranks and log
// pseudo-determinants, the shared blocks of tensor margins, the null-space dimension and the
// predictor. Only each block's width is read; the terms are moved from.
Design assemble_terms(std::vector<TermParts>& built);

}  // namespace zelki::design
