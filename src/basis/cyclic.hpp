// Cyclic cubic regression spline basis: periodic cubic spline interpolants of unit values at the
// knots, where the last knot is the first one a period later, and their integrated squared second
// derivative.
#pragma once

#include "common/eigen.hpp"
#include "common/result.hpp"

namespace zelki::basis {

class CyclicBasis {
 public:
  // Validates a knot vector: at least 4 knots, strictly increasing. With k knots the basis has
  // k − 1 functions, one per knot of the cycle.
  static Result<CyclicBasis> from_knots(Vector knots);

  const Vector& knots() const { return knots_; }

  // n×(k−1) basis matrix at the values, each first wrapped into [knots[0], knots[k−1]) by whole
  // periods. Value, slope and curvature of every function match at the two ends.
  Matrix evaluate_values(const Eigen::Ref<const Vector>& values) const;

  // The (k−1)×(k−1) penalty Dᵀ B⁻¹ D of ∫ f''² over one period.
  Matrix penalty() const;

 private:
  explicit CyclicBasis(Vector knots);
  Vector knots_;
  Matrix f_;  // B⁻¹D: the second derivatives at the knots of each basis function
};

}  // namespace zelki::basis
