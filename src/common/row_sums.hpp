// Reductions over the rows of n-vectors that the fits take once per criterion evaluation,
// spread over the row groups of common/parallel.hpp: the same results on any number of threads.
// Serial, these passes were the part of a fit that a second core could not share.
#pragma once

#include <vector>

#include "common/eigen.hpp"
#include "common/parallel.hpp"

namespace zelki::parallel {

// Σ over the row groups of n rows of part(first, rows), the groups added in order.
template <class Part>
double group_sum(Eigen::Index n, const Part& part) {
  const RowGroups groups(n);
  std::vector<double> parts(static_cast<std::size_t>(groups.count()), 0.0);
  for_each(groups.count(), [&](Eigen::Index g) {
    parts[static_cast<std::size_t>(g)] = part(groups.start(g), groups.rows(g));
  });
  double total = 0.0;
  for (const double p : parts) total += p;
  return total;
}

// The smallest and largest entries of v (NaN entries ignored as minCoeff and maxCoeff do).
struct Range {
  double min = 0.0;
  double max = 0.0;
};
Range range(const Eigen::Ref<const Vector>& v);

// Whether every entry of v is finite.
bool all_finite(const Eigen::Ref<const Vector>& v);

// Σ_i a_i b_i C_ik for every column k of C (n rows).
Vector weighted_column_sums(const Vector& a, const Vector& b, const Matrix& c);

// Cᵀ diag(w) C for C with n rows, and Cᵀ diag(a ⊙ b) C with the product formed a row group at a
// time.
Matrix weighted_cross_of_columns(const Matrix& c, const Vector& w);
Matrix weighted_cross_of_columns(const Matrix& c, const Vector& a, const Vector& b);

// a ⊙ b.
Vector product(const Vector& a, const Eigen::Ref<const Vector>& b);

// A copy of v, and a vector of n ones, written by row groups (the first touch of their pages
// shared among the threads).
Vector copy(const Eigen::Ref<const Vector>& v);
Matrix copy(const MatrixView& x);
Vector ones(Eigen::Index n);

}  // namespace zelki::parallel
