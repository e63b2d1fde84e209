#include "linalg/tall_qr.hpp"

#include <algorithm>
#include <optional>
#include <vector>

#include "common/parallel.hpp"

namespace zelki::linalg {

Result<Matrix> tall_r_factor(Eigen::Index n, Eigen::Index c, const RowFill& fill) {
  // By row groups (a tall-skinny QR): the groups' R factors stacked and factored again give the
  // R of the whole, since AᵀA is the sum of the groups' RᵀR. Within a group the rows are taken a
  // short block at a time below the R of the rows before: the QR of [R; block] is the R of both.
  // A tall group factored whole spends its time in rank-one updates that stream the group from
  // memory; a block of a few hundred rows stays in cache.
  constexpr Eigen::Index kBlockRows = 512;
  const parallel::RowGroups groups(n);
  std::vector<Matrix> parts(static_cast<std::size_t>(groups.count()));
  std::vector<std::optional<ZelkiError>> faults(static_cast<std::size_t>(groups.count()));
  parallel::for_each(groups.count(), [&](Eigen::Index g) {
    Matrix work(c + kBlockRows, c);
    Matrix r = Matrix::Zero(c, c);
    const Eigen::Index end = groups.start(g) + groups.rows(g);
    for (Eigen::Index first = groups.start(g); first < end; first += kBlockRows) {
      const Eigen::Index rows = std::min(kBlockRows, end - first);
      work.topRows(c) = r;
      Status filled = fill(first, rows, work.middleRows(c, rows));
      if (!filled.has_value()) {
        faults[static_cast<std::size_t>(g)] = std::move(filled).error();
        return;
      }
      work.bottomRows(kBlockRows - rows).setZero();
      const Eigen::HouseholderQR<Eigen::Ref<Matrix>> qr(work);
      r = work.topRows(c).triangularView<Eigen::Upper>();
    }
    parts[static_cast<std::size_t>(g)] = std::move(r);
  });
  for (auto& fault : faults) {
    if (fault) return std::move(*fault);
  }
  Matrix stacked(c * static_cast<Eigen::Index>(parts.size()), c);
  for (std::size_t g = 0; g < parts.size(); ++g) {
    stacked.middleRows(c * static_cast<Eigen::Index>(g), c) = parts[g];
  }
  return r_factor_of(std::move(stacked));
}

Matrix r_factor_of(Matrix stacked) {
  const Eigen::Index c = stacked.cols();
  const Eigen::HouseholderQR<Eigen::Ref<Matrix>> qr(stacked);
  Matrix r = Matrix::Zero(c, c);
  const Eigen::Index top = std::min(stacked.rows(), c);
  r.topRows(top) = stacked.topRows(top).triangularView<Eigen::Upper>();
  return r;
}

}  // namespace zelki::linalg
