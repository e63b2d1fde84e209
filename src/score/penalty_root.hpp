// A square root of one penalty, for quadratic forms βᵀSβ that stay accurate when λ is huge.
#pragma once

#include <cstddef>

#include "common/eigen.hpp"

namespace zelki::score {

// S = R Rᵀ on the rows and columns [first, first + R.rows()) where S is nonzero; R has one
// column per positive eigenvalue (the penalty's rank).
struct PenaltyRoot {
  Eigen::Index first = 0;
  Matrix root;
};

// The root from the `rank` largest eigenpairs of S's nonzero block.
PenaltyRoot penalty_root(const Matrix& s, std::size_t rank);

// βᵀSβ as ‖Rᵀβ‖²: never negative, and with an absolute error of the order of ε‖R‖²‖β_range‖‖β‖
// rather than ε‖S‖‖β‖², which λ (up to e²⁰ times its start) would magnify into the criterion.
double penalty_quadratic(const PenaltyRoot& root, const Vector& beta);

// aᵀSb as (Rᵀa)·(Rᵀb), with the same accuracy.
double penalty_bilinear(const PenaltyRoot& root, const Vector& a, const Vector& b);

}  // namespace zelki::score
