// Dense linear algebra shared by the inner fits, the criterion and the outer iteration:
// products, the pieces of penalised weighted least squares, and the Cholesky, symmetric
// eigen and LU factorisations (Eigen's, failing with LAPACK's info codes).
#pragma once

#include <span>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "common/eigen.hpp"
#include "common/result.hpp"

namespace zelki::linalg {

// Failure of a factorisation. Only the Cholesky operations turn it into a ZelkiError.
struct NotSquare {
  std::size_t rows;
  std::size_t cols;
};
struct LapackInvalidArgument {
  int return_code;  // the negative LAPACK info
};
struct LapackFailure {
  int return_code;  // the positive LAPACK info
};
struct InvalidShape {};
using LinalgError = std::variant<NotSquare, LapackInvalidArgument, LapackFailure, InvalidShape>;

std::string message(const LinalgError& error);

template <class T>
using LinalgResult = std::variant<T, LinalgError>;

struct Eigensystem {
  Vector values;   // ascending
  Matrix vectors;  // one orthonormal eigenvector per column
};

struct CholeskySolution {
  Matrix factor;       // lower Cholesky factor of the matrix solved, A + ridge·I
  Vector x;            // solution of (A + ridge·I) x = b
  double ridge = 0.0;  // 0 unless A itself could not be factorised reliably
};

Vector matvec(const Matrix& a, const Vector& v);
Matrix matmul(const Matrix& a, const Matrix& b);
double dot(const Vector& u, const Vector& v);

// Xᵀ diag(w), p×n.
Matrix weighted_transpose(const Matrix& x, const Vector& w);

// S_λ = Σ_j exp(ρ_j) S_j.
Matrix total_penalty(std::span<const Matrix> penalties, const Vector& rho);

// Lower factor L with A = L Lᵀ and exact zeros above the diagonal.
Result<Matrix> cholesky_lower(const Matrix& a);

// The exact solution of A x = b for a symmetric positive definite A, with its Cholesky factor.
// Only when A cannot be factorised, or its factor shows A singular to working precision
// ((min L_ii / max L_ii)² below 1e-15), is a ridge ε = c·max_i |A_ii| added to the diagonal, c
// growing from 1e-12 by factors of 100 up to 1e-6; the factor and the solution are then both those
// of A + εI, so that a covariance read from the factor matches the coefficients. Fails with A's
// own Cholesky error when no ridge helps.
Result<CholeskySolution> cholesky_solve_guarded(const Matrix& a, const Vector& b);

// Forward substitution L z = b and back substitution Lᵀ x = z.
Vector solve_lower(const Matrix& l, const Vector& b);
Vector solve_lower_transposed(const Matrix& l, const Vector& z);

LinalgResult<Eigensystem> symmetric_eigen(const Matrix& a);
LinalgResult<Vector> lu_solve(const Matrix& a, const Vector& b);

// 2 Σ log L_ii: log det A from its Cholesky factor.
double log_det_from_cholesky(const Matrix& l);

}  // namespace zelki::linalg
