#include "design/thin_plate.hpp"

#include <algorithm>
#include <cmath>
#include <numeric>
#include <random>
#include <string>
#include <utility>

#include "design/design.hpp"
#include "design/transform.hpp"
#include "linalg/dense.hpp"

namespace zelki::design {

namespace {

constexpr double kPi = 3.14159265358979323846;
// Seed of the knot subset of large data sets: fixed, so that a fit is reproducible.
constexpr std::uint64_t kKnotSeed = 20240611;
// Rows of the radial matrix formed at a time: n_knots doubles per row stay in cache.
constexpr Eigen::Index kRadialBlockRows = 512;

// η of the second-order thin-plate penalty in d dimensions, the Green's function of ∫ Σ f''²,
// from the squared distance r²: r³/12 (d = 1), r² log r / (8π) = r² log r² / (16π) (d = 2),
// −r/(8π) (d = 3).
double radial_of_squared(double r2, Eigen::Index d) {
  switch (d) {
    case 1:
      return r2 * std::sqrt(r2) / 12.0;
    case 2:
      return r2 > 0.0 ? r2 * std::log(r2) / (16.0 * kPi) : 0.0;
    default:
      return -std::sqrt(r2) / (8.0 * kPi);
  }
}

// Rows of x restricted to `columns`, n×d.
Matrix gather(const Matrix& x, const std::vector<std::uint64_t>& columns) {
  Matrix out(x.rows(), static_cast<Eigen::Index>(columns.size()));
  for (std::size_t j = 0; j < columns.size(); ++j) {
    out.col(static_cast<Eigen::Index>(j)) = x.col(static_cast<Eigen::Index>(columns[j]));
  }
  return out;
}

// Indices of the distinct rows, in lexicographic order of the rows.
std::vector<Eigen::Index> distinct_rows(const Matrix& xd) {
  std::vector<Eigen::Index> order(static_cast<std::size_t>(xd.rows()));
  std::iota(order.begin(), order.end(), Eigen::Index{0});
  const auto less = [&xd](Eigen::Index a, Eigen::Index b) {
    for (Eigen::Index j = 0; j < xd.cols(); ++j) {
      if (xd(a, j) != xd(b, j)) return xd(a, j) < xd(b, j);
    }
    return false;
  };
  std::sort(order.begin(), order.end(), less);
  std::vector<Eigen::Index> out;
  for (const Eigen::Index i : order) {
    if (out.empty() || less(out.back(), i)) out.push_back(i);
  }
  return out;
}

// [E(x)·U | T(x)], the basis before the constraint, for the rows of xd (n×d).
Matrix unconstrained_rows(const Matrix& xd, const Matrix& knots, const Vector& shift,
                          const Matrix& u) {
  const Eigen::Index n = xd.rows();
  const Eigen::Index d = xd.cols();
  const Eigen::Index n_knots = knots.rows();
  const Eigen::Index q_radial = u.cols();
  Matrix out(n, q_radial + d + 1);
  Matrix e(std::min(kRadialBlockRows, n), n_knots);
  for (Eigen::Index start = 0; start < n; start += kRadialBlockRows) {
    const Eigen::Index rows = std::min(kRadialBlockRows, n - start);
    for (Eigen::Index j = 0; j < n_knots; ++j) {
      for (Eigen::Index r = 0; r < rows; ++r) {
        double r2 = 0.0;
        for (Eigen::Index c = 0; c < d; ++c) {
          const double diff = xd(start + r, c) - knots(j, c);
          r2 += diff * diff;
        }
        e(r, j) = radial_of_squared(r2, d);
      }
    }
    out.block(start, 0, rows, q_radial).noalias() = e.topRows(rows) * u;
  }
  out.col(q_radial).setOnes();
  for (Eigen::Index c = 0; c < d; ++c) {
    out.col(q_radial + 1 + c) = xd.col(c).array() - shift[c];
  }
  return out;
}

// The k eigenpairs of largest |λ| of the symmetric E, largest first.
struct TruncatedEigen {
  Matrix vectors;  // n_knots×k
  Vector values;   // k
};

// Up to this many knots the full eigen-decomposition is cheap; above, subspace iteration.
constexpr Eigen::Index kFullEigenKnots = 400;
// Subspace iteration stops when every kept Ritz pair has ‖E v − θ v‖ ≤ this × |θ_max|: the
// eigenvectors are then accurate to that over the relative gap, far below the rounding of a fit.
constexpr double kRitzResidualTolerance = 1e-12;
constexpr int kMaxSubspaceIterations = 300;

// Column indices of `values` by decreasing magnitude.
std::vector<Eigen::Index> by_magnitude(const Vector& values) {
  std::vector<Eigen::Index> order(static_cast<std::size_t>(values.size()));
  std::iota(order.begin(), order.end(), Eigen::Index{0});
  std::stable_sort(order.begin(), order.end(), [&values](Eigen::Index a, Eigen::Index b) {
    return std::abs(values[a]) > std::abs(values[b]);
  });
  return order;
}

Result<TruncatedEigen> full_truncated_eigen(const Matrix& e, Eigen::Index k) {
  auto decomposition = linalg::symmetric_eigen(e);
  if (const auto* error = std::get_if<linalg::LinalgError>(&decomposition)) {
    return Linalg{"eigh failed in the thin-plate basis: " + linalg::message(*error)};
  }
  const auto& eigen = std::get<linalg::Eigensystem>(decomposition);
  const std::vector<Eigen::Index> order = by_magnitude(eigen.values);
  TruncatedEigen out{Matrix(e.rows(), k), Vector(k)};
  for (Eigen::Index j = 0; j < k; ++j) {
    out.vectors.col(j) = eigen.vectors.col(order[static_cast<std::size_t>(j)]);
    out.values[j] = eigen.values[order[static_cast<std::size_t>(j)]];
  }
  return out;
}

// Subspace iteration with Rayleigh–Ritz on a block of 2k + 10 vectors: each pass costs one
// n_knots²×block product, and the kept directions converge at the rate |λ_{block+1} / λ_k|,
// which the fast decay of the radial spectrum makes small. The fixed start makes the result
// reproducible. Falls back to the full decomposition if it does not converge.
Result<TruncatedEigen> truncated_eigen(const Matrix& e, Eigen::Index k) {
  const Eigen::Index n = e.rows();
  if (n <= kFullEigenKnots) return full_truncated_eigen(e, k);
  const Eigen::Index block = std::min(n, 2 * k + 10);
  std::mt19937_64 engine(kKnotSeed);
  Matrix q(n, block);
  // Uniform draws on [−1, 1) from the top 53 bits: a fixed, platform-independent start.
  constexpr double kTwoToMinus52 = 2.220446049250313e-16;
  for (Eigen::Index j = 0; j < block; ++j) {
    for (Eigen::Index i = 0; i < n; ++i) {
      q(i, j) = static_cast<double>(engine() >> 11) * kTwoToMinus52 - 1.0;
    }
  }
  Matrix y(n, block);
  for (int pass = 0; pass < kMaxSubspaceIterations; ++pass) {
    const Eigen::HouseholderQR<Matrix> qr(q);
    q = qr.householderQ() * Matrix::Identity(n, block);
    y.noalias() = e * q;
    Matrix small = q.transpose() * y;
    small = ((small + small.transpose()) / 2.0).eval();
    const Eigen::SelfAdjointEigenSolver<Matrix> ritz(small);
    if (ritz.info() != Eigen::Success) break;
    const std::vector<Eigen::Index> order = by_magnitude(ritz.eigenvalues());
    Matrix rotation(block, block);
    for (Eigen::Index j = 0; j < block; ++j) {
      rotation.col(j) = ritz.eigenvectors().col(order[static_cast<std::size_t>(j)]);
    }
    // Ritz vectors V = Q·W and E·V = Y·W, sorted by |θ|.
    const Matrix v = q * rotation;
    Matrix ev = y * rotation;
    const double scale = std::abs(ritz.eigenvalues()[order[0]]);
    bool converged = true;
    for (Eigen::Index j = 0; j < k && converged; ++j) {
      const double theta = ritz.eigenvalues()[order[static_cast<std::size_t>(j)]];
      converged = (ev.col(j) - theta * v.col(j)).norm() <= kRitzResidualTolerance * scale;
    }
    if (converged) {
      TruncatedEigen out{v.leftCols(k), Vector(k)};
      for (Eigen::Index j = 0; j < k; ++j) {
        out.values[j] = ritz.eigenvalues()[order[static_cast<std::size_t>(j)]];
      }
      return out;
    }
    q = std::move(ev);  // E applied once more to the current Ritz basis
  }
  return full_truncated_eigen(e, k);
}

}  // namespace

std::size_t distinct_row_count(const MatrixView& x, const std::vector<std::uint64_t>& columns) {
  Matrix xd(x.rows(), static_cast<Eigen::Index>(columns.size()));
  for (std::size_t j = 0; j < columns.size(); ++j) {
    xd.col(static_cast<Eigen::Index>(j)) = x.col(static_cast<Eigen::Index>(columns[j]));
  }
  return distinct_rows(xd).size();
}

Result<RawSmooth> thin_plate_raw(const Matrix& x, const std::vector<std::uint64_t>& columns,
                                 std::uint64_t k) {
  const Matrix xd = gather(x, columns);
  const Eigen::Index d = xd.cols();
  const Eigen::Index m_null = d + 1;  // polynomials of degree ≤ 1 in d variables
  std::vector<Eigen::Index> rows = distinct_rows(xd);
  if (rows.size() < k) {
    return InvalidParameter{"thin-plate basis of size " + std::to_string(k) + " needs at least " +
                            std::to_string(k) + " distinct rows; the data have " +
                            std::to_string(rows.size())};
  }
  if (rows.size() > kMaxThinPlateKnots) {
    // A partial Fisher–Yates shuffle with a fixed seed: the first kMaxThinPlateKnots entries are
    // a uniform sample, reproducible on every platform (mt19937_64 is fully specified).
    std::mt19937_64 engine(kKnotSeed);
    for (std::size_t i = 0; i < kMaxThinPlateKnots; ++i) {
      const std::size_t j = i + static_cast<std::size_t>(engine() % (rows.size() - i));
      std::swap(rows[i], rows[j]);
    }
    rows.resize(kMaxThinPlateKnots);
    std::sort(rows.begin(), rows.end());
  }
  const auto n_knots = static_cast<Eigen::Index>(rows.size());
  Matrix knots(n_knots, d);
  for (Eigen::Index i = 0; i < n_knots; ++i)
    knots.row(i) = xd.row(rows[static_cast<std::size_t>(i)]);
  // The polynomial part uses centred covariates for conditioning; it spans the same functions.
  const Vector shift = knots.colwise().mean().transpose();

  Matrix e(n_knots, n_knots);
  for (Eigen::Index j = 0; j < n_knots; ++j) {
    for (Eigen::Index i = 0; i < n_knots; ++i) {
      e(i, j) = radial_of_squared((knots.row(i) - knots.row(j)).squaredNorm(), d);
    }
  }
  const auto k_index = static_cast<Eigen::Index>(k);
  ZELKI_TRY(const TruncatedEigen truncated, truncated_eigen(e, k_index));
  e = Matrix();
  const Matrix& u_k = truncated.vectors;
  const Vector& d_k = truncated.values;
  // δ = U_k·δ_k must satisfy Tᵀδ = 0 (T the polynomials at the knots): δ_k in the null space of
  // (U_kᵀT)ᵀ, the last k − d − 1 columns of the full Q of U_kᵀT.
  Matrix t(n_knots, m_null);
  t.col(0).setOnes();
  for (Eigen::Index c = 0; c < d; ++c) t.col(1 + c) = knots.col(c).array() - shift[c];
  const Matrix ut = u_k.transpose() * t;
  const Eigen::HouseholderQR<Matrix> qr(ut);
  const Matrix q_full = qr.householderQ() * Matrix::Identity(k_index, k_index);
  const Matrix z_k = q_full.rightCols(k_index - m_null);
  Matrix radial_transform = u_k * z_k;

  const Eigen::Index q0 = k_index;
  Matrix s = Matrix::Zero(q0, q0);
  Matrix s_radial = z_k.transpose() * d_k.asDiagonal() * z_k;
  s.topLeftCorner(k_index - m_null, k_index - m_null) = (s_radial + s_radial.transpose()) / 2.0;

  Matrix b = unconstrained_rows(xd, knots, shift, radial_transform);
  const double norm_b = max_abs_row_sum(b);
  const double norm_s = max_abs_row_sum(s);
  if (norm_s > 0.0) s *= norm_b * norm_b / norm_s;
  return RawSmooth{
      std::move(b),
      {std::move(s)},
      [columns, knots, shift, radial_transform](Matrix z) {
        return Predictor{ThinPlatePredictor{columns, knots, shift, radial_transform, std::move(z)}};
      },
      columns};
}

Result<Matrix> ThinPlatePredictor::term_block(const Matrix& x_new) const {
  const auto d = static_cast<Eigen::Index>(columns.size());
  if (d < 1 || d > 3) {
    return InvalidParameter{"ThinPlatePredictor: needs 1 to 3 columns, got " + std::to_string(d)};
  }
  for (const std::uint64_t c : columns) {
    if (c >= static_cast<std::uint64_t>(x_new.cols())) {
      return InvalidParameter{"ThinPlatePredictor: term reads column " + std::to_string(c) +
                              " but x has only " + std::to_string(x_new.cols()) + " columns"};
    }
  }
  if (knots.cols() != d || shift.size() != d || radial.rows() != knots.rows() ||
      centring.rows() != radial.cols() + d + 1) {
    return InvalidParameter{"ThinPlatePredictor: stored shapes disagree"};
  }
  const Matrix xd = gather(x_new, columns);
  const Matrix b = unconstrained_rows(xd, knots, shift, radial);
  return Matrix(b * centring);
}

Result<Matrix> ThinPlatePredictor::evaluate(const Matrix& x_new) const {
  ZELKI_TRY(const Matrix block, term_block(x_new));
  return add_intercept_column(block);
}

}  // namespace zelki::design
