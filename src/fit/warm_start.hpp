// The start of an inner fit near the last Hessian point (the centre) of the outer search.
#pragma once

#include "common/eigen.hpp"
#include "common/parallel.hpp"
#include "common/row_sums.hpp"

namespace zelki::fit {

// The largest change of any ρ_k over which an inner fit starts from the centre's solution moved
// along its derivative.
inline constexpr double kExtrapolatedStep = 1.0;

// The centre's solution s (η̂, or β̂ for a fit whose rows are held elsewhere) moved to ρ along
// its derivative ds/dρ, s + (ds/dρ)(ρ − ρ_c), written into `moved`, when no ρ_k moves by more
// than kExtrapolatedStep and the result is finite; otherwise s itself, where that line is no
// better a start than the centre.
inline const Vector* extrapolated_start(const Vector& solution, const Matrix& slope,
                                        const Vector& centre_rho, const Vector& rho,
                                        Vector& moved) {
  if (slope.cols() != rho.size() || centre_rho.size() != rho.size() ||
      (rho - centre_rho).cwiseAbs().maxCoeff() > kExtrapolatedStep) {
    return &solution;
  }
  const Vector step = rho - centre_rho;
  moved.resize(solution.size());
  parallel::for_each_group(
      parallel::RowGroups(solution.size()), [&](Eigen::Index first, Eigen::Index rows) {
        moved.segment(first, rows) =
            solution.segment(first, rows) + slope.middleRows(first, rows) * step;
      });
  return parallel::all_finite(moved) ? &moved : &solution;
}

}  // namespace zelki::fit
