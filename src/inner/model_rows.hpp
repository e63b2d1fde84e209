// The model matrix as the passes of a fit read it: the dense rows, and the same rows in local
// form when the design has one, through which every pass then goes (see design/local_rows.hpp).
// Both give the same products up to the order of summation.
#pragma once

#include "common/eigen.hpp"
#include "design/local_rows.hpp"
#include "inner/weighted_gram.hpp"

namespace zelki::inner {

struct ModelRows {
  // n×p, always set; without rows (0×p) when the design holds only its local form.
  const Matrix* x = nullptr;
  const design::LocalRows* local = nullptr;  // the same rows in local form, or nullptr

  Eigen::Index rows() const { return local != nullptr ? local->rows() : x->rows(); }
  Eigen::Index cols() const { return x->cols(); }
  // XᵀWX and XᵀWz.
  WeightedCross cross(const Vector& w, const Vector& z) const;
  // XᵀWX.
  Matrix gram(const Vector& w) const;
  // Xᵀdiag(a ⊙ b)X.
  Matrix gram_of_product(const Vector& a, const Eigen::Ref<const Vector>& b) const;
  // Rows [first, first + count) of X·b into out[0 … count).
  void times(const Vector& b, Eigen::Index first, Eigen::Index count, double* out) const;
  // X·b and X·D, by row groups.
  Vector times(const Vector& b) const;
  // `out`, a buffer to write X·D into (resized when its shape differs).
  Matrix times(const Matrix& d, Matrix out = {}) const;
  // Xᵀv and Xᵀ(a ⊙ b).
  Vector transpose_times(const Vector& v) const;
  Vector transpose_times_of_product(const Vector& a, const Vector& b) const;
  // x_iᵀ A x_i for every row, into `out` as for times.
  Vector quadratic_diagonal(const Matrix& a, Vector out = {}) const;
};

}  // namespace zelki::inner
