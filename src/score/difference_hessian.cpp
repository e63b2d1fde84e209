#include "score/difference_hessian.hpp"

#include "common/interrupt.hpp"

namespace zelki::score {

Result<Matrix> difference_hessian(const GradientAt& gradient_at, const Vector& point, double step,
                                  const Matrix& log_det_s_hessian) {
  const Eigen::Index m = point.size();
  const Eigen::Index k = log_det_s_hessian.rows();
  Matrix hessian(m, m);
  for (Eigen::Index j = 0; j < m; ++j) {
    if (interrupt_requested()) return Interrupted{};
    Vector plus = point;
    Vector minus = point;
    plus[j] += step;
    minus[j] -= step;
    ZELKI_TRY(const GradientParts up, gradient_at(plus));
    ZELKI_TRY(const GradientParts down, gradient_at(minus));
    // The log|S_λ|₊ share comes from eigenvalues of a penalty sum whose λ may differ by many
    // orders: its rounding, divided by 2·step, would swamp the Hessian, so it is differenced
    // out here and its exact Hessian added below.
    Vector difference = up.gradient - down.gradient;
    difference.head(k) += up.log_det_s_gradient - down.log_det_s_gradient;
    hessian.col(j) = difference / (2.0 * step);
  }
  hessian.topLeftCorner(k, k) -= log_det_s_hessian;
  return Matrix(0.5 * (hessian + hessian.transpose()));
}

}  // namespace zelki::score
