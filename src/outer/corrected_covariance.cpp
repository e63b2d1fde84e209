#include "outer/corrected_covariance.hpp"

#include <cmath>
#include <limits>
#include <variant>

#include "inner/model_rows.hpp"
#include "linalg/dense.hpp"

namespace zelki::outer {

namespace {

// Eigenvalues of the criterion's Hessian below this multiple of the largest times the rounding
// unit are numerically zero: the criterion is flat along them to working precision, and their
// inverse would be rounding error magnified.
constexpr double kEigenRelativeFloor = 100.0 * std::numeric_limits<double>::epsilon();

// dL for V = L Lᵀ and a symmetric perturbation dV: dL = L Φ(L⁻¹ dV L⁻ᵀ), Φ keeping the strict
// lower triangle and half the diagonal (the derivative of the Cholesky factorisation).
Matrix cholesky_derivative(const Matrix& l, const Matrix& dv) {
  const auto lower = l.triangularView<Eigen::Lower>();
  Matrix inner = lower.solve(dv);                             // L⁻¹ dV
  inner = lower.solve(inner.transpose()).transpose().eval();  // L⁻¹ dV L⁻ᵀ (symmetric)
  Matrix phi = inner.triangularView<Eigen::StrictlyLower>();
  phi.diagonal() = 0.5 * inner.diagonal();
  return l * phi;
}

}  // namespace

Matrix rho_covariance(const Matrix& hessian, const std::vector<bool>& held, Eigen::Index m) {
  const Eigen::Index total = hessian.rows();
  Matrix out = Matrix::Zero(m, m);
  std::vector<Eigen::Index> free;
  for (Eigen::Index k = 0; k < total; ++k) {
    const bool is_held =
        static_cast<std::size_t>(k) < held.size() && held[static_cast<std::size_t>(k)];
    if (!is_held) free.push_back(k);
  }
  const auto f = static_cast<Eigen::Index>(free.size());
  if (f == 0) return out;
  Matrix sub(f, f);
  for (Eigen::Index a = 0; a < f; ++a) {
    for (Eigen::Index b = 0; b < f; ++b) {
      sub(a, b) =
          0.5 * (hessian(free[static_cast<std::size_t>(a)], free[static_cast<std::size_t>(b)]) +
                 hessian(free[static_cast<std::size_t>(b)], free[static_cast<std::size_t>(a)]));
    }
  }
  auto decomposed = linalg::symmetric_eigen(sub);
  const auto* eigen = std::get_if<linalg::Eigensystem>(&decomposed);
  if (eigen == nullptr || !eigen->values.allFinite()) return out;
  const double floor = kEigenRelativeFloor * static_cast<double>(f) * eigen->values.maxCoeff();
  Vector inverse_values = Vector::Zero(f);
  for (Eigen::Index j = 0; j < f; ++j) {
    if (eigen->values[j] > floor && eigen->values[j] > 0.0)
      inverse_values[j] = 1.0 / eigen->values[j];
  }
  const Matrix pseudo_inverse =
      eigen->vectors * inverse_values.asDiagonal() * eigen->vectors.transpose();
  for (Eigen::Index a = 0; a < f; ++a) {
    const Eigen::Index ka = free[static_cast<std::size_t>(a)];
    if (ka >= m) continue;
    for (Eigen::Index b = 0; b < f; ++b) {
      const Eigen::Index kb = free[static_cast<std::size_t>(b)];
      if (kb < m) out(ka, kb) = pseudo_inverse(a, b);
    }
  }
  return out;
}

Matrix corrected_covariance(const Matrix& vcov, const Matrix& jacobian,
                            std::span<const Matrix> vcov_derivatives, const Matrix& v_rho) {
  Matrix out = vcov + jacobian * v_rho * jacobian.transpose();
  const auto m = v_rho.rows();
  if (static_cast<Eigen::Index>(vcov_derivatives.size()) == m && m > 0) {
    auto l = linalg::cholesky_lower(vcov);
    if (l.has_value()) {
      std::vector<Matrix> dl;
      dl.reserve(static_cast<std::size_t>(m));
      for (const Matrix& dv : vcov_derivatives) dl.push_back(cholesky_derivative(*l, dv));
      // V″ = Σ_kl (V_ρ)_kl dL_k dL_lᵀ = Σ_k dL_k (Σ_l (V_ρ)_kl dL_l)ᵀ.
      for (Eigen::Index k = 0; k < m; ++k) {
        Matrix mixed = Matrix::Zero(vcov.rows(), vcov.cols());
        for (Eigen::Index j = 0; j < m; ++j) {
          if (v_rho(k, j) != 0.0) mixed += v_rho(k, j) * dl[static_cast<std::size_t>(j)];
        }
        out.noalias() += dl[static_cast<std::size_t>(k)] * mixed.transpose();
      }
    }
  }
  // The sum is symmetric in exact arithmetic; the products above leave rounding asymmetry.
  return 0.5 * (out + out.transpose());
}

Matrix coefficient_jacobian(const inner::InnerFit& fit, std::span<const Matrix> penalties,
                            const Vector& rho, const Matrix& h_inv) {
  const Matrix& h_alpha_inv = fit.correction ? fit.correction->h_inv : h_inv;
  const auto m = static_cast<Eigen::Index>(penalties.size());
  Matrix jacobian(fit.beta.size(), m);
  for (Eigen::Index k = 0; k < m; ++k) {
    const Vector penalty_gradient =
        std::exp(rho[k]) * (penalties[static_cast<std::size_t>(k)] * fit.beta);
    jacobian.col(k) = -(h_alpha_inv * penalty_gradient);
  }
  return jacobian;
}

Matrix corrected_covariance_of_fit(const CorrectionInputs& inputs, const NewtonResult& newton) {
  const Matrix& vcov = *inputs.vcov;
  const auto m = static_cast<Eigen::Index>(inputs.penalties.size());
  const Eigen::Index s = inputs.shape_jacobian != nullptr ? inputs.shape_jacobian->cols() : 0;
  if (m == 0 || newton.hessian.rows() < m + s || newton.hessian.cols() != newton.hessian.rows()) {
    return vcov;
  }
  const Matrix v_rho = rho_covariance(newton.hessian, newton.held, m + s);
  if (v_rho.isZero(0.0)) return vcov;

  const inner::InnerFit& fit = *inputs.fit;
  const Vector& rho = *inputs.rho;
  const Eigen::Index p = vcov.rows();
  Matrix jacobian(p, m + s);
  jacobian.leftCols(m) = coefficient_jacobian(fit, inputs.penalties, rho, *inputs.h_inv);
  if (s > 0) jacobian.rightCols(s) = *inputs.shape_jacobian;
  std::vector<Matrix> vcov_derivatives;
  vcov_derivatives.reserve(static_cast<std::size_t>(m + s));
  const auto add_derivative = [&](const Matrix& dh, double d_log_dispersion) {
    // V = φ H⁻¹: dV = −V dH H⁻¹ + V d log φ, symmetric when V is a multiple of H⁻¹;
    // symmetrise away the rounding.
    Matrix dv = -(vcov * dh * (*inputs.h_inv));
    if (d_log_dispersion != 0.0) dv += d_log_dispersion * vcov;
    vcov_derivatives.push_back(0.5 * (dv + dv.transpose()));
  };
  for (Eigen::Index k = 0; k < m; ++k) {
    Matrix dh = std::exp(rho[k]) * inputs.penalties[static_cast<std::size_t>(k)];
    if (fit.correction) {
      // dα_i/dρ_k = α′_i ∂η̂_i/∂ρ_k moves XᵀWX with ρ_k.
      const Vector weight_change = fit.correction->b.cwiseProduct(fit.correction->c.col(k));
      dh += inner::ModelRows{inputs.x, inputs.local}.gram(weight_change);
    }
    add_derivative(dh, 0.0);
  }
  for (Eigen::Index j = 0; j < s; ++j) {
    add_derivative(inputs.shape_information_derivatives[static_cast<std::size_t>(j)],
                   (*inputs.shape_log_dispersion_derivatives)[j]);
  }
  return corrected_covariance(vcov, jacobian, vcov_derivatives, v_rho);
}

}  // namespace zelki::outer
