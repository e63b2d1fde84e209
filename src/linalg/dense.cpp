#include "linalg/dense.hpp"

#include <Eigen/Eigenvalues>
#include <Eigen/LU>
#include <algorithm>
#include <cmath>

#include "common/overloaded.hpp"

namespace zelki::linalg {

// The three factorisations are Eigen's, not a LAPACK library's: every buffer they use is allocated
// with operator new when the factorisation starts, so exhausted memory surfaces as std::bad_alloc
// (MemoryError in Python). OpenBLAS's LAPACK instead maps a per-thread work buffer on first use
// and, when an address-space limit refuses the mapping, retries for ever. Failures keep LAPACK's
// info convention (the 1-based index of the failing pivot), so their texts are those of LAPACK.

namespace {

// A failure at the 1-based pivot `info`, as LAPACK would report it.
LinalgError lapack_error(Eigen::Index info) { return LapackFailure{static_cast<int>(info)}; }

}  // namespace

std::string message(const LinalgError& error) {
  return std::visit(Overloaded{
                        [](const NotSquare& e) {
                          return "Not square: rows(" + std::to_string(e.rows) + ") != cols(" +
                                 std::to_string(e.cols) + ")";
                        },
                        [](const LapackInvalidArgument& e) {
                          return "Invalid value for LAPACK subroutine " +
                                 std::to_string(-e.return_code) + "-th argument";
                        },
                        [](const LapackFailure& e) {
                          return "Computational failure in LAPACK subroutine: return_code = " +
                                 std::to_string(e.return_code);
                        },
                        [](const InvalidShape&) { return std::string("Invalid shape"); },
                    },
                    error);
}

Vector matvec(const Matrix& a, const Vector& v) {
  ZELKI_ASSERT(a.cols() == v.size(), "matvec: length mismatch");
  return a * v;
}

Matrix matmul(const Matrix& a, const Matrix& b) {
  ZELKI_ASSERT(a.cols() == b.rows(), "matmul: inner size mismatch");
  return a * b;
}

double dot(const Vector& u, const Vector& v) {
  ZELKI_ASSERT(u.size() == v.size(), "dot: length mismatch");
  return u.dot(v);
}

Matrix weighted_transpose(const Matrix& x, const Vector& w) {
  ZELKI_ASSERT(w.size() >= x.rows(), "weighted_transpose: weights shorter than rows");
  return x.transpose() * w.head(x.rows()).asDiagonal();
}

Matrix total_penalty(std::span<const Matrix> penalties, const Vector& rho) {
  ZELKI_ASSERT(!penalties.empty(), "total_penalty: empty penalty list");
  ZELKI_ASSERT(rho.size() >= static_cast<Eigen::Index>(penalties.size()),
               "total_penalty: fewer log smoothing parameters than penalties");
  const Eigen::Index p = penalties[0].rows();
  Matrix s = Matrix::Zero(p, p);
  for (std::size_t j = 0; j < penalties.size(); ++j) {
    s += std::exp(rho[static_cast<Eigen::Index>(j)]) * penalties[j];
  }
  return s;
}

namespace {

LinalgResult<Matrix> potrf_lower(const Matrix& a) {
  if (a.rows() != a.cols()) {
    return LinalgError(
        NotSquare{static_cast<std::size_t>(a.rows()), static_cast<std::size_t>(a.cols())});
  }
  Matrix l = a;
  const Eigen::Index n = a.rows();
  if (n == 0) return l;
  // Eigen's blocked factorisation in place; it reads the lower triangle only.
  Eigen::LLT<Eigen::Ref<Matrix>> factor(l);
  l.triangularView<Eigen::StrictlyUpper>().setZero();
  const bool finite_positive_pivots = (l.diagonal().array() > 0.0).all() && l.allFinite();
  if (factor.info() == Eigen::Success && finite_positive_pivots) return l;
  // Failed (or NaN slipped through the pivot tests): find the first pivot that is not positive by
  // the column (Crout) recurrence, which tests exactly LAPACK's condition and ranks NaN as failed.
  l = a.triangularView<Eigen::Lower>();
  for (Eigen::Index j = 0; j < n; ++j) {
    const double pivot = a(j, j) - l.row(j).head(j).squaredNorm();
    if (!(pivot > 0.0)) return lapack_error(j + 1);
    l(j, j) = std::sqrt(pivot);
    const Eigen::Index below = n - j - 1;
    l.col(j).tail(below) =
        (a.col(j).tail(below) - l.bottomLeftCorner(below, j) * l.row(j).head(j).transpose()) /
        l(j, j);
  }
  return l;
}

Result<Matrix> as_singular(LinalgResult<Matrix> r) {
  if (auto* e = std::get_if<LinalgError>(&r)) {
    return SingularSystem{"Cholesky failed: " + message(*e)};
  }
  return std::get<Matrix>(std::move(r));
}

}  // namespace

Result<Matrix> cholesky_lower(const Matrix& a) { return as_singular(potrf_lower(a)); }

namespace {

// A factor whose pivots span more than this ratio in square says A is singular to working
// precision: a solve through it is dominated by rounding.
constexpr double kMinPivotRatio = 1e-15;

bool well_conditioned_factor(const Matrix& l) {
  if (l.rows() == 0) return true;
  const Vector pivots = l.diagonal().cwiseAbs();
  const double largest = pivots.maxCoeff();
  const double smallest = pivots.minCoeff();
  if (!(largest > 0.0) || !std::isfinite(largest)) return false;
  const double ratio = smallest / largest;
  return ratio * ratio >= kMinPivotRatio;
}

}  // namespace

Result<CholeskySolution> cholesky_solve_guarded(const Matrix& a, const Vector& b) {
  auto exact = cholesky_lower(a);
  if (exact.has_value() && well_conditioned_factor(*exact)) {
    Vector x = solve_lower_transposed(*exact, solve_lower(*exact, b));
    return CholeskySolution{std::move(exact).value(), std::move(x), 0.0};
  }
  // Fallback ridges relative to the largest diagonal magnitude, NaNs skipped; a matrix without a
  // positive diagonal entry takes the ridges as absolute.
  constexpr double kFirstRidge = 1e-12;
  constexpr double kLastRidge = 1e-6;
  constexpr double kRidgeGrowth = 100.0;
  double m = 0.0;
  for (Eigen::Index i = 0; i < a.rows(); ++i) {
    const double d = std::abs(a(i, i));
    if (!std::isnan(d)) m = std::max(m, d);
  }
  if (!(m > 0.0) || !std::isfinite(m)) m = 1.0;
  for (double c = kFirstRidge; c <= kLastRidge * 1.5; c *= kRidgeGrowth) {
    Matrix ridged = a;
    ridged.diagonal().array() += c * m;
    auto l = cholesky_lower(ridged);
    if (!l.has_value() || !well_conditioned_factor(*l)) continue;
    Vector x = solve_lower_transposed(*l, solve_lower(*l, b));
    return CholeskySolution{std::move(l).value(), std::move(x), c * m};
  }
  if (!exact.has_value()) return std::move(exact).error();
  return SingularSystem{"Cholesky failed: the matrix is singular to working precision"};
}

Vector solve_lower(const Matrix& l, const Vector& b) {
  ZELKI_ASSERT(b.size() >= l.rows(), "solve_lower: right-hand side too short");
  return l.triangularView<Eigen::Lower>().solve(b.head(l.rows()));
}

Vector solve_lower_transposed(const Matrix& l, const Vector& z) {
  ZELKI_ASSERT(z.size() >= l.rows(), "solve_lower_transposed: right-hand side too short");
  return l.transpose().triangularView<Eigen::Upper>().solve(z.head(l.rows()));
}

LinalgResult<Eigensystem> symmetric_eigen(const Matrix& a) {
  if (a.rows() != a.cols()) {
    return LinalgError(
        NotSquare{static_cast<std::size_t>(a.rows()), static_cast<std::size_t>(a.cols())});
  }
  if (a.rows() == 0) return Eigensystem{Vector(0), Matrix(0, 0)};
  // Householder tridiagonalisation and implicit symmetric QR, reading the lower triangle; the
  // eigenvalues come back ascending, each eigenvector normalised.
  Eigen::SelfAdjointEigenSolver<Matrix> solver(a, Eigen::ComputeEigenvectors);
  // The QR iteration stopped before every off-diagonal entry vanished (NaN or inf input).
  if (solver.info() != Eigen::Success || !solver.eigenvalues().allFinite()) return lapack_error(1);
  return Eigensystem{solver.eigenvalues(), solver.eigenvectors()};
}

LinalgResult<Vector> lu_solve(const Matrix& a, const Vector& b) {
  if (a.rows() != a.cols()) {
    return LinalgError(
        NotSquare{static_cast<std::size_t>(a.rows()), static_cast<std::size_t>(a.cols())});
  }
  if (b.size() != a.rows()) return LinalgError(InvalidShape{});
  if (a.rows() == 0) return b;
  const Eigen::PartialPivLU<Matrix> lu(a);
  // An exactly zero pivot of U means A is singular: LAPACK reports its 1-based index.
  const auto pivots = lu.matrixLU().diagonal();
  for (Eigen::Index i = 0; i < pivots.size(); ++i) {
    if (pivots[i] == 0.0) return lapack_error(i + 1);
  }
  return Vector(lu.solve(b));
}

double log_det_from_cholesky(const Matrix& l) { return 2.0 * l.diagonal().array().log().sum(); }

}  // namespace zelki::linalg
