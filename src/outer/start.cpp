#include "outer/start.hpp"

#include <cmath>

namespace zelki::outer {

Vector balanced_start(const Matrix& x, const Vector& working_weights,
                      const std::vector<Matrix>& penalties) {
  const auto m = static_cast<Eigen::Index>(penalties.size());
  Vector rho = Vector::Zero(m);
  for (Eigen::Index k = 0; k < m; ++k) {
    const Matrix& s = penalties[static_cast<std::size_t>(k)];
    double data_part = 0.0;
    double penalty_part = 0.0;
    for (Eigen::Index j = 0; j < s.cols(); ++j) {
      const double diagonal = s(j, j);
      if (!(diagonal > 0.0)) continue;
      penalty_part += diagonal;
      data_part += working_weights.dot(x.col(j).cwiseAbs2());
    }
    const double ratio = data_part / penalty_part;
    if (std::isfinite(ratio) && ratio > 0.0) rho[k] = std::log(ratio);
  }
  return rho;
}

RhoBounds bounds_around(const Vector& balanced) {
  constexpr double kHalfWidth = 20.0;
  return RhoBounds{(balanced.array() - kHalfWidth).matrix(),
                   (balanced.array() + kHalfWidth).matrix()};
}

}  // namespace zelki::outer
