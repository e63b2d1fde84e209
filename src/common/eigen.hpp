// Dense containers of the core. Include this header instead of Eigen directly, so that Eigen's
// own checks, in builds that keep assertions, report internal faults through the same path as
// ZELKI_ASSERT. Release builds drop them: they would check every coefficient access in the
// hot loops.
#pragma once

#include "common/assert.hpp"

#if !defined(eigen_assert) && !defined(NDEBUG)
#define eigen_assert(x) ZELKI_ASSERT((x), "Eigen check failed: " #x)
#endif

#include <Eigen/Dense>

namespace zelki {

using Matrix = Eigen::MatrixXd;
using Vector = Eigen::VectorXd;

// Read-only views of arrays held by the caller (a NumPy buffer of any row and column strides, or
// a Matrix), for the fits that read their rows a block at a time instead of copying them.
using MatrixView = Eigen::Map<const Matrix, 0, Eigen::Stride<Eigen::Dynamic, Eigen::Dynamic>>;
using VectorView = Eigen::Map<const Vector>;

inline MatrixView view_of(const Matrix& m) {
  return MatrixView(m.data(), m.rows(), m.cols(),
                    Eigen::Stride<Eigen::Dynamic, Eigen::Dynamic>(m.rows(), 1));
}

}  // namespace zelki
