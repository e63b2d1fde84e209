/*
 * Parallel reductions and elementwise passes over vectors and matrices, split into the row groups
 * of RowGroups. Reductions compute one partial result per group inside for_each, store it in a
 * slot indexed by the group, and then add or fold the slots serially in group order, so the order
 * of combination follows the group index and not the thread that finishes first. Elementwise
 * passes (product, copy, ones) instead write disjoint segments of an output allocated beforehand.
 */
#include "common/row_sums.hpp"

#include <algorithm>
#include <cmath>
#include <vector>

#include "common/parallel.hpp"

namespace zelki::parallel {

// One flag per group, filled in parallel and scanned afterwards, so no thread writes shared state
// other than its own slot.
bool all_finite(const Eigen::Ref<const Vector>& v) {
  const RowGroups groups(v.size());
  std::vector<char> finite(static_cast<std::size_t>(groups.count()), 1);
  for_each(groups.count(), [&](Eigen::Index g) {
    // v·0 is 0 for a finite entry and NaN otherwise: one vector reduction.
    const double probe = (v.segment(groups.start(g), groups.rows(g)).array() * 0.0).sum();
    // Any NaN or infinity in the segment turns the whole sum into NaN, because NaN propagates
    // through the addition.
    finite[static_cast<std::size_t>(g)] = std::isnan(probe) ? 0 : 1;
  });
  for (const char f : finite) {
    if (f == 0) return false;
  }
  return true;
}

// Each group forms C_gᵀ(a_g ⊙ b_g) from its own rows, a vector of c.cols() entries, so the full
// product a ⊙ b is never stored. a and b must have c.rows() entries.
Vector weighted_column_sums(const Vector& a, const Vector& b, const Matrix& c) {
  const RowGroups groups(c.rows());
  std::vector<Vector> partial(static_cast<std::size_t>(groups.count()));
  for_each(groups.count(), [&](Eigen::Index g) {
    const Eigen::Index first = groups.start(g);
    const Eigen::Index rows = groups.rows(g);
    const Vector ab = a.segment(first, rows).cwiseProduct(b.segment(first, rows));
    partial[static_cast<std::size_t>(g)] = c.middleRows(first, rows).transpose() * ab;
  });
  // Starts from zero, so when there are no groups the result is a zero vector of length c.cols().
  Vector total = Vector::Zero(c.cols());
  for (const Vector& part : partial) total += part;
  return total;
}

namespace {

// A null b means the weights are a alone. Otherwise a ⊙ b is formed one group at a time. Each
// group adds C_gᵀ diag(w_g) C_g, a c.cols()×c.cols() matrix, and the partials are summed in group
// order.
Matrix cross_of_columns(const Matrix& c, const Vector& a, const Vector* b) {
  const RowGroups groups(c.rows());
  std::vector<Matrix> partial(static_cast<std::size_t>(groups.count()));
  for_each(groups.count(), [&](Eigen::Index g) {
    const Eigen::Index first = groups.start(g);
    const Eigen::Index rows = groups.rows(g);
    const auto block = c.middleRows(first, rows);
    if (b == nullptr) {
      partial[static_cast<std::size_t>(g)] =
          block.transpose() * a.segment(first, rows).asDiagonal() * block;
    } else {
      const Vector w = a.segment(first, rows).cwiseProduct(b->segment(first, rows));
      partial[static_cast<std::size_t>(g)] = block.transpose() * w.asDiagonal() * block;
    }
  });
  Matrix total = Matrix::Zero(c.cols(), c.cols());
  for (const Matrix& part : partial) total += part;
  return total;
}

}  // namespace

Matrix weighted_cross_of_columns(const Matrix& c, const Vector& w) {
  return cross_of_columns(c, w, nullptr);
}

Matrix weighted_cross_of_columns(const Matrix& c, const Vector& a, const Vector& b) {
  return cross_of_columns(c, a, &b);
}

// b must have at least a.size() entries. Each group writes only its own segment of out.
Vector product(const Vector& a, const Eigen::Ref<const Vector>& b) {
  Vector out(a.size());
  for_each_group(RowGroups(a.size()), [&](Eigen::Index first, Eigen::Index rows) {
    out.segment(first, rows) = a.segment(first, rows).cwiseProduct(b.segment(first, rows));
  });
  return out;
}

Vector copy(const Eigen::Ref<const Vector>& v) {
  Vector out(v.size());
  for_each_group(RowGroups(v.size()), [&](Eigen::Index first, Eigen::Index rows) {
    out.segment(first, rows) = v.segment(first, rows);
  });
  return out;
}

Matrix copy(const MatrixView& x) {
  Matrix out(x.rows(), x.cols());
  for_each_group(RowGroups(x.rows()), [&](Eigen::Index first, Eigen::Index rows) {
    out.middleRows(first, rows) = x.middleRows(first, rows);
  });
  return out;
}

Vector ones(Eigen::Index n) {
  Vector out(n);
  for_each_group(RowGroups(n), [&](Eigen::Index first, Eigen::Index rows) {
    out.segment(first, rows).setOnes();
  });
  return out;
}

// The minimum and maximum of each group are taken in parallel and then folded serially.
Range range(const Eigen::Ref<const Vector>& v) {
  const RowGroups groups(v.size());
  std::vector<Range> parts(static_cast<std::size_t>(groups.count()));
  for_each(groups.count(), [&](Eigen::Index g) {
    const auto segment = v.segment(groups.start(g), groups.rows(g));
    parts[static_cast<std::size_t>(g)] = Range{segment.minCoeff(), segment.maxCoeff()};
  });
  // Seeded from group 0's range. Folding that range in again in the loop leaves the result
  // unchanged.
  Range out = parts.front();
  for (const Range& part : parts) {
    out.min = std::min(out.min, part.min);
    out.max = std::max(out.max, part.max);
  }
  return out;
}

}  // namespace zelki::parallel
