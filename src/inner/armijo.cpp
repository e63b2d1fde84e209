#include "inner/armijo.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <string>
#include <string_view>
#include <variant>

#include "family/logistic.hpp"
#include "inner/observed_information.hpp"
#include "inner/weighted_gram.hpp"
#include "linalg/dense.hpp"

namespace zelki::inner {

namespace {

// Diagonal ridge of the Newton system, relative to the largest diagonal entry of its data part
// Xᵀdiag(h)X. It keeps the system positive definite when most logistic weights h_i underflow far
// from the quantile.
constexpr double kRelativeRidge = 1e-7;
// Slack of the line search: a trial is accepted when F rises by at most this much (rounding).
constexpr double kObjectiveSlack = 1e-10;
// Working weights below this leave the working response at η.
constexpr double kMinWorkingWeight = 1e-12;

double largest_diagonal(const Matrix& a) {
  double largest = 0.0;
  for (Eigen::Index i = 0; i < a.rows(); ++i) {
    const double d = std::abs(a(i, i));
    if (!std::isnan(d)) largest = std::max(largest, d);
  }
  return largest;
}

// H = Xᵀdiag(h)X + S_λ with its ridge. The ridge follows the data part, which is in the units of
// the loss (those of y): taken relative to all of H, a heavily penalised term (λ near its upper
// bound, as for a correction shrunk to its null space) would make it large beside the data's
// own curvature in the unpenalised directions, and shorten every Newton step along them, and
// distort H⁻¹ there. Only when the data part vanishes altogether does the penalty set it.
Matrix ridged_hessian(const Matrix& x, const Vector& h, const Matrix& s_lambda) {
  Matrix hessian = weighted_gram(x, h);
  double reference = largest_diagonal(hessian);
  hessian += s_lambda;
  if (!(reference > 0.0)) reference = largest_diagonal(hessian);
  hessian.diagonal().array() +=
      kRelativeRidge * std::max(reference, std::numeric_limits<double>::min());
  return hessian;
}

// Largest |a_j − b_j|, NaN differences skipped.
double largest_change(const Vector& a, const Vector& b) {
  double c = 0.0;
  for (Eigen::Index j = 0; j < a.size(); ++j) {
    const double d = std::abs(a[j] - b[j]);
    if (!std::isnan(d)) c = std::max(c, d);
  }
  return c;
}

}  // namespace

Result<Matrix> cholesky_with_prefix(const Matrix& a, std::string_view prefix) {
  auto factor = linalg::cholesky_lower(a);
  if (factor.has_value()) return factor;
  ZelkiError error = std::move(factor).error();
  // The factorisation reports "Cholesky failed: <LAPACK message>"; keep only the LAPACK part.
  if (auto* singular = std::get_if<SingularSystem>(&error)) {
    constexpr std::string_view kPlain = "Cholesky failed: ";
    std::string text = std::move(singular->message);
    if (text.starts_with(kPlain)) text.erase(0, kPlain.size());
    singular->message = std::string(prefix) + "Cholesky: " + text;
  }
  return error;
}

namespace {

// Σ_i w_i d(y_i, x_iᵀβ), +∞ as soon as one unit deviance is not finite.
double data_objective(const ArmijoProblem& problem, const Vector& beta) {
  const Vector eta = *problem.x * beta;
  return family::elf_deviance_sum(problem.family, *problem.y, eta, problem.weights);
}

}  // namespace

Result<InnerFit> armijo_fit(const ArmijoProblem& problem, const Vector& rho) {
  ZELKI_ASSERT(problem.x != nullptr && problem.y != nullptr, "armijo_fit: incomplete problem");
  ZELKI_CHECK(family::check_elf_parameters(problem.family));
  const Matrix& x = *problem.x;
  const Vector& y = *problem.y;
  const Eigen::Index n = x.rows();
  const Eigen::Index p = x.cols();
  ZELKI_ASSERT(y.size() == n, "armijo_fit: y of the wrong length");
  ZELKI_ASSERT(problem.initial_beta == nullptr || problem.initial_beta->size() == p,
               "armijo_fit: initial_beta of the wrong length");
  const family::ElfIdentity& elf = problem.family;

  const Matrix s_lambda = linalg::total_penalty(problem.penalties, rho);
  Vector beta = problem.initial_beta == nullptr ? Vector::Zero(p) : *problem.initial_beta;
  // F(β) = D(β) + βᵀS_λβ; only the data part D is held, the penalty enters through differences.
  double data_part = data_objective(problem, beta);

  Vector eta(n), h(n), g(n);
  // η, g and h at β.
  const auto derivatives_at = [&](const Vector& b) {
    eta.noalias() = x * b;
    for (Eigen::Index i = 0; i < n; ++i) {
      const family::ElfDerivatives d = family::elf_derivatives(elf, y[i], eta[i]);
      const double w = problem.weights == nullptr ? 1.0 : (*problem.weights)[i];
      g[i] = w * d.g;
      h[i] = w * d.h;
    }
  };

  std::size_t iterations = 0;
  bool converged = false;
  for (std::size_t k = 1; k <= problem.max_iter; ++k) {
    iterations = k;
    derivatives_at(beta);
    // Newton step δ = H⁻¹(Xᵀg − S_λβ) to the minimiser of the quadratic model of F/2 at β, −½∇F
    // being Xᵀg − S_λβ. The ridge of H only shortens the step: δ vanishes where ∇F does, so the
    // fixed point is the optimum of F itself (a target H⁻¹Xᵀ(h⊙η + g) would carry the ridge into
    // it, a pull −εH⁻¹β towards 0 that F's line search then refuses near the optimum).
    ZELKI_TRY(const Matrix factor, cholesky_with_prefix(ridged_hessian(x, h, s_lambda), "ELF "));
    const Vector direction = linalg::solve_lower_transposed(
        factor, linalg::solve_lower(factor, x.transpose() * g - s_lambda * beta));
    // A full step below the tolerance: β is the optimum to that tolerance already, and a line
    // search could only compare values of F that differ by rounding.
    if (largest_change(beta + direction, beta) <= problem.tol * beta.cwiseAbs().maxCoeff()) {
      converged = true;
      break;
    }

    // Halve the step until F does not rise beyond the slack. The change of the penalty along
    // the step, 2tδᵀS_λβ + t²δᵀS_λδ, is formed as such: βᵀS_λβ itself carries rounding errors
    // of order ε·λ_max·|β|² from the cancellation in S_λβ (unpenalised directions of a heavily
    // penalised term), which would swamp the slack when λ is large.
    const Vector s_beta = s_lambda * beta;
    const double penalty_linear = 2.0 * direction.dot(s_beta);
    const double penalty_quadratic = direction.dot(s_lambda * direction);
    double step = 1.0;
    bool accepted = false;
    Vector trial;
    double trial_data = 0.0;
    for (std::size_t t = 0; t < problem.max_step_halvings; ++t) {
      trial = beta + step * direction;
      trial_data = data_objective(problem, trial);
      const double rise =
          (trial_data - data_part) + step * penalty_linear + step * step * penalty_quadratic;
      if (std::isfinite(trial_data) && rise <= kObjectiveSlack) {
        accepted = true;
        break;
      }
      step *= 0.5;
    }
    if (!accepted) break;
    const double change = largest_change(trial, beta);
    beta = std::move(trial);
    data_part = trial_data;
    // Relative to the size of β, which carries the units of y.
    if (change <= problem.tol * beta.cwiseAbs().maxCoeff()) {
      converged = true;
      break;
    }
  }

  // Final stage at the returned β: working weights h, working response η + g/h, the factor of
  // the ridged Hessian and the unpenalised deviance.
  derivatives_at(beta);
  Vector z(n);
  for (Eigen::Index i = 0; i < n; ++i) {
    z[i] = h[i] > kMinWorkingWeight ? eta[i] + g[i] / h[i] : eta[i];
  }
  const double deviance = family::elf_deviance_sum(elf, y, eta, problem.weights);
  ZELKI_TRY(Matrix chol_h, linalg::cholesky_lower(ridged_hessian(x, h, s_lambda)));
  // h′ = dh/dη: with p = F(u), u = (y − η)/λ, dp/du = p(1 − p), so dh/dη = −(1 − 2p)h/λ.
  Vector h_derivative(n);
  for (Eigen::Index i = 0; i < n; ++i) {
    const double prob = family::logistic_cdf((y[i] - eta[i]) / elf.lambda);
    h_derivative[i] = -(1.0 - 2.0 * prob) * h[i] / elf.lambda;
  }

  InnerFit fit;
  fit.beta = std::move(beta);
  fit.eta = eta;
  fit.mu = std::move(eta);
  fit.working_weights = std::move(h);
  fit.working_response = std::move(z);
  fit.chol_h = std::move(chol_h);
  fit.deviance = deviance;
  fit.pearson = deviance;
  fit.n = static_cast<std::size_t>(n);
  fit.p = static_cast<std::size_t>(p);
  fit.iterations = iterations;
  fit.converged = converged;
  add_observed_information(ModelRows{&x}, fit.working_weights, std::move(h_derivative),
                           problem.penalties, rho, s_lambda, fit);
  return fit;
}

}  // namespace zelki::inner
