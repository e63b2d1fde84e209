// The R factor of a tall matrix whose rows are produced a block at a time and never held whole:
// the rank and the residual directions of a set of columns over millions of rows, from c×c work.
#pragma once

#include <functional>

#include "common/eigen.hpp"
#include "common/result.hpp"

namespace zelki::linalg {

// Writes rows [first, first + rows) of the n×c matrix A into `block` (rows×c). Calls for
// different row ranges may run at once on different threads.
using RowFill =
    std::function<Status(Eigen::Index first, Eigen::Index rows, Eigen::Ref<Matrix> block)>;

// An upper-triangular c×c R with RᵀR = AᵀA (rows of R beyond n are zero). The first error of
// `fill`, in row order, is returned unchanged. The result depends on n and c only, not on the
// number of threads.
Result<Matrix> tall_r_factor(Eigen::Index n, Eigen::Index c, const RowFill& fill);

// The c×c upper-triangular R of a stack of rows held whole (c = its columns; rows of R beyond
// the stack's are zero). Used to merge R factors stacked from parts of the rows.
Matrix r_factor_of(Matrix stacked);

}  // namespace zelki::linalg
