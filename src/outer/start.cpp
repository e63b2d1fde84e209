/*
 * Picks a starting log smoothing parameter for each penalty by balancing the data's weighted
 * curvature against the penalty. It takes the log ratio of Σ w x² and the penalty's diagonal over
 * the columns that the penalty loads. Both balanced_start overloads reduce the model to those
 * per-column weighted squares. bounds_around then builds a box of ρ around the result.
 */
#include "outer/start.hpp"

#include <cmath>
#include <vector>

#include "common/parallel.hpp"

namespace zelki::outer {

Vector balanced_start_from_squares(const Vector& weighted_squares,
                                   const std::vector<Matrix>& penalties) {
  const auto m = static_cast<Eigen::Index>(penalties.size());
  Vector rho = Vector::Zero(m);
  for (Eigen::Index k = 0; k < m; ++k) {
    const Matrix& s = penalties[static_cast<std::size_t>(k)];
    double data_part = 0.0;
    double penalty_part = 0.0;
    for (Eigen::Index j = 0; j < s.cols(); ++j) {
      const double diagonal = s(j, j);
      // Columns with a zero, negative or NaN diagonal are skipped, so only penalised coefficients
      // enter either sum.
      if (!(diagonal > 0.0)) continue;
      penalty_part += diagonal;
      data_part += weighted_squares[j];
    }
    // With no positive diagonal, both sums are 0 and the ratio is NaN, so ρ_k stays 0. For
    // example, data_part 50 and penalty_part 5 give ρ_k = log 10 ≈ 2.30.
    const double ratio = data_part / penalty_part;
    if (std::isfinite(ratio) && ratio > 0.0) rho[k] = std::log(ratio);
  }
  return rho;
}

Vector balanced_start(const inner::ModelRows& x, const Vector& working_weights,
                      const std::vector<Matrix>& penalties) {
  if (x.local == nullptr || x.x->rows() == x.rows()) {
    return balanced_start(*x.x, working_weights, penalties);
  }
  return balanced_start_from_squares(x.gram(working_weights).diagonal(), penalties);
}

Vector balanced_start(const Matrix& x, const Vector& working_weights,
                      const std::vector<Matrix>& penalties) {
  // Σ_i w_i x_ij² for every column, per row group fixed by n and added in group order.
  const parallel::RowGroups groups(x.rows());
  std::vector<Vector> partial(static_cast<std::size_t>(groups.count()));
  parallel::for_each(groups.count(), [&](Eigen::Index g) {
    const Eigen::Index first = groups.start(g);
    const Eigen::Index rows = groups.rows(g);
    Vector& sums = partial[static_cast<std::size_t>(g)];
    sums.resize(x.cols());
    for (Eigen::Index j = 0; j < x.cols(); ++j) {
      sums[j] = working_weights.segment(first, rows).dot(x.col(j).segment(first, rows).cwiseAbs2());
    }
  });
  // Adding the groups' partial sums in index order gives the same total however the parallel loop
  // was scheduled.
  Vector weighted_squares = std::move(partial[0]);
  for (std::size_t g = 1; g < partial.size(); ++g) weighted_squares += partial[g];
  return balanced_start_from_squares(weighted_squares, penalties);
}

RhoBounds bounds_around(const Vector& balanced) {
  // Each bound lies a factor e²⁰ in λ_k from the balanced value.
  constexpr double kHalfWidth = 20.0;
  return RhoBounds{(balanced.array() - kHalfWidth).matrix(),
                   (balanced.array() + kHalfWidth).matrix()};
}

}  // namespace zelki::outer
