/*
 * Forms the products a fit needs from the model rows, each one going to the local form when it is
 * set and otherwise working on the dense matrix x. The vector products run by row groups in
 * parallel. Each group writes only its own slice of the output, so no two groups touch the same
 * entries. Which path a call takes depends only on whether local is null, so the two paths never
 * mix within one call.
 */
#include "inner/model_rows.hpp"

#include <algorithm>
#include <utility>

#include "common/parallel.hpp"
#include "common/row_sums.hpp"

namespace zelki::inner {

namespace {
// Rows per block of the dense quadratic forms, so that no n×p product is held at once.
constexpr Eigen::Index kQuadraticBlockRows = 4096;
}  // namespace

// On the local path, gram fills xtwz through the pointer during the same pass that forms XᵀWX, so
// the rows are read once.
WeightedCross ModelRows::cross(const Vector& w, const Vector& z) const {
  if (local == nullptr) return weighted_cross(*x, w, z);
  WeightedCross out;
  out.xtwx = local->gram(w, &z, &out.xtwz);
  return out;
}

Matrix ModelRows::gram(const Vector& w) const {
  return local == nullptr ? weighted_gram(*x, w) : local->gram(w);
}

Matrix ModelRows::gram_of_product(const Vector& a, const Eigen::Ref<const Vector>& b) const {
  return local == nullptr ? weighted_gram(*x, parallel::product(a, b))
                          : local->gram_of_product(a, b);
}

Vector ModelRows::transpose_times_of_product(const Vector& a, const Vector& b) const {
  return local == nullptr ? Vector(x->transpose() * parallel::product(a, b))
                          : local->transpose_times_of_product(a, b);
}

void ModelRows::times(const Vector& b, Eigen::Index first, Eigen::Index count, double* out) const {
  if (local != nullptr) {
    local->times(b, first, count, out);
    return;
  }
  // out is mapped as a vector of count doubles, so the caller must give at least that much room.
  // noalias writes the product straight into it.
  Eigen::Map<Vector>(out, count).noalias() = x->middleRows(first, count) * b;
}

Vector ModelRows::times(const Vector& b) const {
  Vector out(rows());
  // The row groups cover [0, rows()) without overlap, and each writes out[first, first + count).
  parallel::for_each_group(
      parallel::RowGroups(rows()),
      [&](Eigen::Index first, Eigen::Index count) { times(b, first, count, out.data() + first); });
  return out;
}

Matrix ModelRows::times(const Matrix& d, Matrix out) const {
  // The dense path builds a new matrix and leaves the out buffer unused.
  return local == nullptr ? parallel::rows_times(*x, d) : local->times(d, std::move(out));
}

Vector ModelRows::transpose_times(const Vector& v) const {
  return local == nullptr ? Vector(x->transpose() * v) : local->transpose_times(v);
}

Vector ModelRows::quadratic_diagonal(const Matrix& a, Vector out) const {
  if (local != nullptr) return local->quadratic_diagonal(a, std::move(out));
  const Eigen::Index n = x->rows();
  out.resize(n);
  parallel::for_each_group(parallel::RowGroups(n), [&](Eigen::Index first, Eigen::Index count) {
    // Inside each group, rows are taken in blocks of at most 4096, which bounds the temporary
    // block·A. For example, a group of 10000 rows runs blocks of 4096, 4096 and 1808.
    for (Eigen::Index start = first; start < first + count; start += kQuadraticBlockRows) {
      const Eigen::Index rows = std::min(kQuadraticBlockRows, first + count - start);
      const auto block = x->middleRows(start, rows);
      // Row i of (X_b A) ⊙ X_b sums to x_iᵀ A x_i.
      out.segment(start, rows) = (block * a).cwiseProduct(block).rowwise().sum();
    }
  });
  return out;
}

}  // namespace zelki::inner
