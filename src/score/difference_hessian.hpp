// The Hessian of a criterion in its coordinates by central differences of its exact gradient,
// with the −½ log|S_λ|₊ term's share taken exactly.
#pragma once

#include <functional>

#include "common/eigen.hpp"
#include "common/result.hpp"

namespace zelki::score {

// The gradient at a point, and the share ∂(½ log|S_λ|₊)/∂ρ of its first entries (see ScoreEval).
struct GradientParts {
  Vector gradient;
  Vector log_det_s_gradient;
};
using GradientAt = std::function<Result<GradientParts>(const Vector& point)>;

// Column j from the gradients at point ± step·e_j, each a fresh evaluation, leaving out the
// log|S_λ|₊ share; then log_det_s_hessian (that share's exact Hessian at the point) is added
// back, and the result symmetrised. Checks for an interrupt before each column.
Result<Matrix> difference_hessian(const GradientAt& gradient_at, const Vector& point, double step,
                                  const Matrix& log_det_s_hessian);

// Columns first … point.size() − 1 of the Hessian by the same differences, without the
// log|S_λ|₊ share and unsymmetrised: for a caller that has the other columns exactly.
Result<Matrix> difference_columns(const GradientAt& gradient_at, const Vector& point, double step,
                                  Eigen::Index first);

}  // namespace zelki::score
