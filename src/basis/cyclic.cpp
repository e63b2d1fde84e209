#include "basis/cyclic.hpp"

#include <cmath>
#include <string>

namespace zelki::basis {

namespace {

// The cyclic tridiagonal systems of the spline. With m = k − 1 intervals of widths h_i and the
// knot values β_i (i mod m), continuity of the slope at every knot of the cycle reads
//   h_{i−1}/6 γ_{i−1} + (h_{i−1} + h_i)/3 γ_i + h_i/6 γ_{i+1}
//     = (β_{i+1} − β_i)/h_i − (β_i − β_{i−1})/h_{i−1},
// B γ = D β, for the second derivatives γ at the knots.
struct CyclicSystem {
  Matrix b;
  Matrix d;
};

CyclicSystem cyclic_system(const Vector& knots) {
  const Eigen::Index m = knots.size() - 1;
  Vector h(m);
  for (Eigen::Index i = 0; i < m; ++i) h[i] = knots[i + 1] - knots[i];
  CyclicSystem s{Matrix::Zero(m, m), Matrix::Zero(m, m)};
  for (Eigen::Index i = 0; i < m; ++i) {
    const Eigen::Index prev = (i + m - 1) % m;
    const Eigen::Index next = (i + 1) % m;
    const double h_prev = h[prev];
    const double h_here = h[i];
    s.b(i, prev) += h_prev / 6.0;
    s.b(i, i) += (h_prev + h_here) / 3.0;
    s.b(i, next) += h_here / 6.0;
    s.d(i, prev) += 1.0 / h_prev;
    s.d(i, i) -= 1.0 / h_prev + 1.0 / h_here;
    s.d(i, next) += 1.0 / h_here;
  }
  return s;
}

}  // namespace

CyclicBasis::CyclicBasis(Vector knots) : knots_(std::move(knots)) {
  const CyclicSystem s = cyclic_system(knots_);
  // B is strictly diagonally dominant, so the LU solve is stable without pivoting concerns.
  f_ = s.b.partialPivLu().solve(s.d);
}

Result<CyclicBasis> CyclicBasis::from_knots(Vector knots) {
  if (knots.size() < 4) {
    return InvalidParameter{"Cyclic spline needs k ≥ 4 (got " + std::to_string(knots.size()) + ")"};
  }
  for (Eigen::Index i = 1; i < knots.size(); ++i) {
    if (!(knots[i] > knots[i - 1])) {
      return InvalidParameter{"Cyclic spline knots must be strictly increasing"};
    }
  }
  if (!std::isfinite(knots[knots.size() - 1] - knots[0])) {
    return InvalidParameter{"Cyclic spline knots must span a finite period"};
  }
  return CyclicBasis(std::move(knots));
}

Matrix CyclicBasis::evaluate_values(const Eigen::Ref<const Vector>& values) const {
  const Eigen::Index m = knots_.size() - 1;
  const double first = knots_[0];
  const double period = knots_[m] - first;
  Matrix out = Matrix::Zero(values.size(), m);
  for (Eigen::Index r = 0; r < values.size(); ++r) {
    double v = values[r];
    if (std::isnan(v)) {
      out.row(r).setConstant(v);
      continue;
    }
    // Whole periods are removed; the rounding of fmod can leave v a hair below first or at the
    // end of the range, both of which stand for the first knot.
    v = first + std::fmod(v - first, period);
    if (v < first) v += period;
    if (v >= knots_[m]) v = first;
    Eigen::Index lo = 0;
    Eigen::Index hi = m;
    while (lo < hi - 1) {
      const Eigen::Index mid = (lo + hi) / 2;
      if (v < knots_[mid]) {
        hi = mid;
      } else {
        lo = mid;
      }
    }
    // On [κ_j, κ_{j+1}] with a = κ_{j+1} − v, b = v − κ_j and h = a + b:
    // f(v) = (a β_j + b β_{j+1})/h + (a³/h − a h) γ_j/6 + (b³/h − b h) γ_{j+1}/6.
    const Eigen::Index next = (lo + 1) % m;
    const double h = knots_[lo + 1] - knots_[lo];
    const double a = knots_[lo + 1] - v;
    const double b = v - knots_[lo];
    const double ca = (a * a * a / h - a * h) / 6.0;
    const double cb = (b * b * b / h - b * h) / 6.0;
    out.row(r) = ca * f_.row(lo) + cb * f_.row(next);
    out(r, lo) += a / h;
    out(r, next) += b / h;
  }
  return out;
}

Matrix CyclicBasis::penalty() const {
  // ∫ f''² over the period: f'' is piecewise linear through γ = Fβ, whose Gram matrix is B, so
  // ∫ f''² = γᵀBγ = βᵀ Dᵀ B⁻¹ D β = βᵀ Dᵀ F β.
  const CyclicSystem s = cyclic_system(knots_);
  const Matrix p = s.d.transpose() * f_;
  return (p + p.transpose()) / 2.0;
}

}  // namespace zelki::basis
