/*
 * Builds a square root of one penalty from the leading eigenpairs of its nonzero block, then
 * evaluates βᵀSβ and aᵀSb through that root. The forms read only the stored offset and root, and
 * both return 0 for an empty root, which a rank of 0 or an all-zero penalty produces.
 */
#include "score/penalty_root.hpp"

#include <variant>

#include "common/assert.hpp"
#include "linalg/dense.hpp"

namespace zelki::score {

PenaltyRoot penalty_root(const Matrix& s, std::size_t rank) {
  PenaltyRoot out;
  const Eigen::Index p = s.rows();
  // The nonzero rows of a penalty form one contiguous block: the columns of its term.
  Eigen::Index first = p;
  // first = p and last = −1 leave last < first when no row is nonzero, which the empty-root case
  // below catches.
  Eigen::Index last = -1;
  for (Eigen::Index i = 0; i < p; ++i) {
    if (s.row(i).cwiseAbs().maxCoeff() > 0.0) {
      first = std::min(first, i);
      last = i;
    }
  }
  if (rank == 0 || last < first) {
    out.root = Matrix::Zero(0, 0);
    return out;
  }
  const Eigen::Index w = last - first + 1;
  const Matrix block = s.block(first, first, w, w);
  // Averaging with the transpose removes rounding asymmetry before the symmetric solver.
  auto eigen = linalg::symmetric_eigen(0.5 * (block + block.transpose()));
  ZELKI_ASSERT(std::holds_alternative<linalg::Eigensystem>(eigen),
               "eigen-decomposition of a finite symmetric penalty failed");
  const auto& system = std::get<linalg::Eigensystem>(eigen);
  // Capping at w keeps tail() within the block: rank 5 with width 3 takes 3 eigenpairs.
  const auto r = std::min(static_cast<Eigen::Index>(rank), w);
  // Ascending order: the positive part is the last r eigenpairs.
  const Vector roots = system.values.tail(r).cwiseMax(0.0).cwiseSqrt();
  out.first = first;
  out.root = system.vectors.rightCols(r) * roots.asDiagonal();
  return out;
}

double penalty_quadratic(const PenaltyRoot& root, const Vector& beta) {
  if (root.root.size() == 0) return 0.0;
  return (root.root.transpose() * beta.segment(root.first, root.root.rows())).squaredNorm();
}

double penalty_bilinear(const PenaltyRoot& root, const Vector& a, const Vector& b) {
  if (root.root.size() == 0) return 0.0;
  const Eigen::Index w = root.root.rows();
  return (root.root.transpose() * a.segment(root.first, w))
      .dot(root.root.transpose() * b.segment(root.first, w));
}

}  // namespace zelki::score
