#include "score/difference_hessian.hpp"

#include "common/interrupt.hpp"

namespace zelki::score {

Result<Matrix> difference_columns(const GradientAt& gradient_at, const Vector& point, double step,
                                  Eigen::Index first) {
  const Eigen::Index t = point.size();
  Matrix columns(t, t - first);
  for (Eigen::Index j = first; j < t; ++j) {
    if (interrupt_requested()) return Interrupted{};
    Vector plus = point;
    Vector minus = point;
    plus[j] += step;
    minus[j] -= step;
    ZELKI_TRY(const GradientParts up, gradient_at(plus));
    ZELKI_TRY(const GradientParts down, gradient_at(minus));
    // The log|S_λ|₊ share comes from eigenvalues of a penalty sum whose λ may differ by many
    // orders: its rounding, divided by 2·step, would swamp the Hessian, so it is differenced
    // out here (the caller adds its exact Hessian back).
    Vector difference = up.gradient - down.gradient;
    const Eigen::Index k = up.log_det_s_gradient.size();
    difference.head(k) += up.log_det_s_gradient - down.log_det_s_gradient;
    columns.col(j - first) = difference / (2.0 * step);
  }
  return columns;
}

Result<Matrix> difference_hessian(const GradientAt& gradient_at, const Vector& point, double step,
                                  const Matrix& log_det_s_hessian) {
  const Eigen::Index k = log_det_s_hessian.rows();
  ZELKI_TRY(Matrix hessian, difference_columns(gradient_at, point, step, 0));
  hessian.topLeftCorner(k, k) -= log_det_s_hessian;
  return Matrix(0.5 * (hessian + hessian.transpose()));
}

}  // namespace zelki::score
