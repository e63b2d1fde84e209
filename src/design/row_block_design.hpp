// Additive designs of rows that stay where the caller keeps them (an in-memory array too large to
// copy into a model matrix): the design additive_design builds from all the rows, without its
// model matrix. The knots and levels come from the columns, the centring constraints from basis
// column sums and the penalty scales from basis row sums added over row blocks, and the nested
// dependences and the parametric rank from R factors of the blocks' rows; nothing of n rows is
// held beyond one column's sorted copy while its knots are placed.
#pragma once

#include <vector>

#include "common/eigen.hpp"
#include "common/result.hpp"
#include "design/additive.hpp"
#include "design/design.hpp"

namespace zelki::design {

// Whether row_block_design builds these terms: cr and te smooths without a by-variable, re,
// linear and factor terms.
bool row_block_terms(const std::vector<TermSpec>& terms);

// How a column is sorted for its knots: in place in one buffer of n values (the least memory),
// or by a radix sort that takes three such buffers and a fraction of the time.
enum class ColumnSort { kInPlace, kRadix };

// The design of the terms over the rows of x, whose x has no rows; the terms and the columns they
// read must have passed the checks of an additive fit. Equal to additive_design's up to the order
// of summation.
Result<Design> row_block_design(const MatrixView& x, const std::vector<TermSpec>& terms,
                                ColumnSort sort = ColumnSort::kInPlace);

// The same design with its model matrix, filled a chunk of rows at a time from the terms'
// predictors: additive_design's result up to the order of summation, for the terms
// row_block_terms accepts. The model matrix is the only allocation of n rows, so its pages are
// touched once, where building a block per term and joining them touches every page twice.
Result<Design> filled_row_block_design(const MatrixView& x, const std::vector<TermSpec>& terms);

// The same design held in local form only (its x has no rows, its local rows are set), when every
// term is a cr or te smooth without a by-variable: the local rows of the raw bases give the
// constraints' column sums and the penalty scales, the rows mapped by the constraints the
// dependences between the terms, and no model matrix is formed. Otherwise, or when the rows
// have no cheaper local form, filled_row_block_design's design.
Result<Design> local_row_block_design(const Matrix& x, const std::vector<TermSpec>& terms);

// Rows [first, first + count) of x, all its columns.
Matrix rows_of(const MatrixView& x, Eigen::Index first, Eigen::Index count);

}  // namespace zelki::design
