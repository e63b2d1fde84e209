#include "inner/pirls.hpp"

#include <algorithm>
#include <cmath>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "common/parallel.hpp"
#include "inner/model_rows.hpp"
#include "inner/observed_information.hpp"
#include "linalg/dense.hpp"

namespace zelki::inner {

namespace {

// Most halvings of one step before the iteration gives up on it.
constexpr int kMaxHalvings = 100;
// √ε of double precision, 2⁻²⁶: the relative size of a rise in the penalised deviance that is
// taken as rounding noise rather than as a worse iterate.
constexpr double kSqrtEpsilon = 1.4901161193847656e-08;
// Guards the relative deviance change against a zero deviance.
constexpr double kTinyDeviance = 1e-30;
// The ridge of the starting factor, relative to the largest diagonal magnitude (at least 1).
constexpr double kRelativeRidge = 1e-12;

// Trial evaluation at a coefficient vector: η̃ = Xβ̃, μ̃ = g⁻¹(η̃), D̃ = Σ w_i d(y_i, μ̃_i), and
// whether every η̃_i, μ̃_i and d(y_i, μ̃_i) is finite. η̃ and μ̃ are written into buffers that
// live for the whole call.
struct Trial {
  double deviance = 0.0;
  bool all_finite = true;
};

// With beta given, η̃ = Xβ̃ (+ offset) first; without, η̃ is taken as it is in eta.
template <class F>
Trial evaluate_trial(const F& family, const ModelRows& x, const Vector& y, const Vector* w,
                     const Vector* offset, const Vector* beta, Vector& eta, Vector& mu) {
  // Row groups fixed by n: the deviance is summed per group and the groups in order, whatever
  // the number of threads.
  const parallel::RowGroups groups(y.size());
  std::vector<Trial> partial(static_cast<std::size_t>(groups.count()));
  parallel::for_each(groups.count(), [&](Eigen::Index g) {
    const Eigen::Index first = groups.start(g);
    const Eigen::Index rows = groups.rows(g);
    if (beta != nullptr) {
      x.times(*beta, first, rows, eta.data() + first);
      if (offset != nullptr) eta.segment(first, rows) += offset->segment(first, rows);
    }
    Trial& trial = partial[static_cast<std::size_t>(g)];
    if constexpr (requires { family.rows_deviance(nullptr, nullptr, nullptr, 0, nullptr); }) {
      const family::RowsDeviance part =
          family.rows_deviance(y.data() + first, eta.data() + first,
                               w == nullptr ? nullptr : w->data() + first, rows, mu.data() + first);
      trial.deviance = part.deviance;
      trial.all_finite = part.all_finite;
      return;
    }
    for (Eigen::Index i = first; i < first + rows; ++i) {
      const double e = eta[i];
      const double m = family.inverse_link(e);
      mu[i] = m;
      const double d = family.unit_deviance(y[i], m);
      if (!(std::isfinite(e) && std::isfinite(m) && std::isfinite(d))) trial.all_finite = false;
      trial.deviance += (w == nullptr) ? d : (*w)[i] * d;
    }
  });
  Trial trial;
  for (const Trial& part : partial) {
    trial.deviance += part.deviance;
    trial.all_finite = trial.all_finite && part.all_finite;
  }
  return trial;
}

// The working quantities of rows [first, first + rows): W_i = w_i / (V(μ_i) g′(μ_i)²) (or the
// family's own re-weighting) and z_i = η_i − o_i + (y_i − μ_i) g′(μ_i): the regression is of
// z − offset on X, the offset is not estimated.
template <class F>
void working_rows(const F& family, const Vector& y, const Vector* w, const Vector* offset,
                  const Vector& eta, const Vector& mu, Eigen::Index first, Eigen::Index rows,
                  Vector& working_weights, Vector& working_response) {
  if constexpr (requires {
                  family.rows_working(nullptr, nullptr, nullptr, nullptr, nullptr, 0, nullptr,
                                      nullptr);
                }) {
    family.rows_working(y.data() + first, eta.data() + first, mu.data() + first,
                        w == nullptr ? nullptr : w->data() + first,
                        offset == nullptr ? nullptr : offset->data() + first, rows,
                        working_weights.data() + first, working_response.data() + first);
    return;
  }
  for (Eigen::Index i = first; i < first + rows; ++i) {
    const double g = family.link_derivative(mu[i]);
    const double wi = (w == nullptr) ? 1.0 : (*w)[i];
    if constexpr (requires { family.irls_weight(y[i], mu[i], 1.0); }) {
      working_weights[i] = family.irls_weight(y[i], mu[i], wi);
    } else {
      working_weights[i] = wi / (family.variance(mu[i]) * g * g);
    }
    working_response[i] = eta[i] - (offset == nullptr ? 0.0 : (*offset)[i]) + (y[i] - mu[i]) * g;
  }
}

// Whether a PIRLS step of F on local rows evaluates its trial and the next step's sums in one
// pass (see fused_trial): families with the vector trial and no re-weighting of their own.
template <class F>
constexpr bool kFusedSteps = requires(const F& f) {
  f.rows_deviance(nullptr, nullptr, nullptr, 0, nullptr);
}
&&!requires(const F& f) { f.fisher_weight(1.0); };

// A trial as evaluate_trial gives it, and in the same pass over the local rows its working
// quantities and the sums XᵀWX, XᵀWz they give, which the next step solves with when the trial
// is accepted: each row group's fitted values, means, working weights and responses are formed
// and summed while they are in cache. The deviance is summed by the groups of the sums.
template <class F>
Trial fused_trial(const F& family, const design::LocalRows& local, const Vector& y, const Vector* w,
                  const Vector* offset, const Vector* beta, Vector& eta, Vector& mu,
                  Vector& working_weights, Vector& working_response, WeightedCross& cross) {
  const parallel::RowGroups groups = local.gram_groups();
  std::vector<Trial> partial(static_cast<std::size_t>(groups.count()));
  const auto fill = [&](Eigen::Index g, Eigen::Index first, Eigen::Index rows) {
    if (beta != nullptr) {
      local.times(*beta, first, rows, eta.data() + first);
      if (offset != nullptr) eta.segment(first, rows) += offset->segment(first, rows);
    }
    const family::RowsDeviance part =
        family.rows_deviance(y.data() + first, eta.data() + first,
                             w == nullptr ? nullptr : w->data() + first, rows, mu.data() + first);
    partial[static_cast<std::size_t>(g)] = Trial{part.deviance, part.all_finite};
    working_rows(family, y, w, offset, eta, mu, first, rows, working_weights, working_response);
  };
  cross.xtwx = local.gram_filled(fill, working_weights, working_response, &cross.xtwz);
  Trial trial;
  for (const Trial& part : partial) {
    trial.deviance += part.deviance;
    trial.all_finite = trial.all_finite && part.all_finite;
  }
  return trial;
}

// Cholesky factor of the starting system Xᵀdiag(w)X + S_λ with a small relative ridge, for a
// call that makes no solve. NaN diagonal entries are skipped when sizing the ridge.
Result<Matrix> starting_factor(const ModelRows& x, const Vector& w, const Matrix& s_lambda) {
  Matrix h = x.gram(w);
  h += s_lambda;
  double largest = 1.0;
  for (Eigen::Index i = 0; i < h.rows(); ++i) {
    const double d = std::abs(h(i, i));
    if (!std::isnan(d)) largest = std::max(largest, d);
  }
  h.diagonal().array() += kRelativeRidge * largest;
  return linalg::cholesky_lower(h);
}

// Families whose observed weights α equal their working weights W (canonical links: the
// observed and expected information agree), so that XᵀWX at the optimum is Xᵀdiag(α)X.
template <class F>
constexpr bool kCanonical =
    std::is_same_v<F, family::BernoulliLogit> || std::is_same_v<F, family::QuasibinomialLogit> ||
    std::is_same_v<F, family::PoissonLog> || std::is_same_v<F, family::QuasipoissonLog>;

// The observed weights α_i and α′_i of the family at the optimum, then the observed information
// they give. Returns without it when a weight is not finite. With `working_gram` (XᵀWX at the
// fit's η̂, for a canonical family) the information's sums are taken from it instead of another
// pass.
template <class F>
void add_family_observed_information(const F& family, const PirlsProblem& problem,
                                     const Vector& rho, const Matrix& s_lambda, InnerFit& fit,
                                     const Matrix* working_gram) {
  const Vector& y = *problem.y;
  const Eigen::Index n = y.size();
  constexpr bool kHasSecond = requires { family.observed_second_derivative(1.0, 1.0, 1.0); };
  VectorPool* pool = problem.pool;
  Vector alpha = take_vector(pool, n);
  Vector alpha_derivative = take_vector(pool, n);
  Vector alpha_second = kHasSecond ? take_vector(pool, n) : Vector();
  parallel::for_each_group(parallel::RowGroups(n), [&](Eigen::Index first, Eigen::Index rows) {
    if constexpr (requires {
                    family.rows_curvature(nullptr, nullptr, nullptr, 0, nullptr, nullptr, nullptr);
                  }) {
      const double* w = (problem.weights == nullptr) ? nullptr : problem.weights->data() + first;
      family.rows_curvature(y.data() + first, fit.mu.data() + first, w, rows, alpha.data() + first,
                            alpha_derivative.data() + first, alpha_second.data() + first);
      return;
    }
    for (Eigen::Index i = first; i < first + rows; ++i) {
      const double wi = (problem.weights == nullptr) ? 1.0 : (*problem.weights)[i];
      const family::ObservedCurvature c = family.observed(y[i], fit.mu[i], wi);
      alpha[i] = c.weight;
      alpha_derivative[i] = c.derivative;
      if constexpr (kHasSecond) {
        alpha_second[i] = family.observed_second_derivative(y[i], fit.mu[i], wi);
      }
    }
  });
  add_observed_information(ModelRows{problem.x, problem.local}, alpha, std::move(alpha_derivative),
                           problem.penalties, rho, s_lambda, fit, std::move(alpha_second), pool,
                           working_gram);
  if (pool != nullptr) pool->give(std::move(alpha));
}

}  // namespace

template <family::Family F>
Result<InnerFit> pirls(const F& family, const PirlsProblem& problem, const Vector& rho) {
  ZELKI_ASSERT(problem.x != nullptr && problem.y != nullptr, "pirls: incomplete problem");
  const ModelRows x{problem.x, problem.local};
  const Vector& y = *problem.y;
  const Eigen::Index n = x.rows();
  const Eigen::Index p = x.cols();
  ZELKI_ASSERT(y.size() == n, "pirls: y of the wrong length");
  ZELKI_ASSERT(problem.weights == nullptr || problem.weights->size() == n,
               "pirls: weights of the wrong length");
  ZELKI_ASSERT(problem.initial_eta == nullptr || problem.initial_eta->size() == n ||
                   problem.initial_eta->size() == 1,
               "pirls: initial_eta must have length n or 1");

  const Matrix s_lambda = linalg::total_penalty(problem.penalties, rho);
  // Prior weights and offset are read in place; absent, they are 1 and 0 without being stored.
  const Vector* w = problem.weights;
  const auto weight = [w](Eigen::Index i) { return (w == nullptr) ? 1.0 : (*w)[i]; };
  ZELKI_ASSERT(problem.offset == nullptr || problem.offset->size() == n,
               "pirls: offset of the wrong length");
  const Vector* known = problem.offset;
  const auto shift = [known](Eigen::Index i) { return (known == nullptr) ? 0.0 : (*known)[i]; };

  // Starting point: η₀ from the family's start through its guarded link, unless given.
  VectorPool* pool = problem.pool;
  Vector eta = take_vector(pool, n);
  if (problem.initial_eta == nullptr) {
    const Vector mu0 = family.initial_mu(y);
    parallel::for_each_group(parallel::RowGroups(n), [&](Eigen::Index first, Eigen::Index rows) {
      for (Eigen::Index i = first; i < first + rows; ++i) eta[i] = family.link_guarded(mu0[i]);
    });
  } else if (problem.initial_eta->size() == n) {
    eta = *problem.initial_eta;
  } else {
    eta.setConstant((*problem.initial_eta)[0]);
  }
  Vector mu = take_vector(pool, n);
  Vector working_weights = take_vector(pool, n);
  Vector working_response = take_vector(pool, n);
  // On local rows, a family with the vector trial evaluates each trial and the next step's sums
  // in one pass; its working quantities are then those at the returned η, and `next` holds the
  // sums of the iterate.
  const bool fused = kFusedSteps<F> && problem.local != nullptr;
  // The point at β (η as it stands without one): its means and deviance, and when the steps are
  // fused its working quantities and sums too.
  const auto evaluate = [&](const Vector* b, Vector& e, Vector& m, Vector& ww, Vector& wr,
                            WeightedCross& sums) -> Trial {
    if constexpr (kFusedSteps<F>) {
      if (fused) {
        return fused_trial(family, *problem.local, y, w, problem.offset, b, e, m, ww, wr, sums);
      }
    }
    return evaluate_trial(family, x, y, w, problem.offset, b, e, m);
  };
  WeightedCross next;
  double deviance = evaluate(nullptr, eta, mu, working_weights, working_response, next).deviance;

  Vector beta = Vector::Zero(p);
  // The working quantities of the start are reported only by a call that makes no step (every
  // step overwrites them first).
  if (problem.max_iter == 0) {
    working_weights.setOnes();
    working_response = y;
  }
  double penalised = deviance;  // βᵀS_λβ = 0 at β = 0

  // Buffers of the trial iterate, allocated once and swapped with the iterate on acceptance.
  Vector beta_trial(p);
  Vector eta_trial = take_vector(pool, n);
  Vector mu_trial = take_vector(pool, n);
  Vector weights_trial = fused ? take_vector(pool, n) : Vector();
  Vector response_trial = fused ? take_vector(pool, n) : Vector();
  WeightedCross next_trial;
  const auto try_step = [&](const Vector& b) {
    return evaluate(&b, eta_trial, mu_trial, weights_trial, response_trial, next_trial);
  };

  Matrix factor;
  std::size_t iterations = 0;
  bool converged = false;
  for (std::size_t k = 1; k <= problem.max_iter; ++k) {
    iterations = k;
    WeightedCross cross;
    if (fused) {
      cross = next;  // the sums of the iterate, from the pass that evaluated it
    } else {
      parallel::for_each_group(parallel::RowGroups(n), [&](Eigen::Index first, Eigen::Index rows) {
        working_rows(family, y, w, known, eta, mu, first, rows, working_weights, working_response);
      });
      cross = x.cross(working_weights, working_response);
    }
    cross.xtwx += s_lambda;
    auto solved = linalg::cholesky_solve_guarded(cross.xtwx, cross.xtwz);
    if (!solved.has_value()) {
      ZelkiError error = std::move(solved).error();
      if (auto* singular = std::get_if<SingularSystem>(&error)) {
        singular->message = "PIRLS factor: " + singular->message;
      }
      return error;
    }
    factor = std::move(solved->factor);
    beta_trial = std::move(solved->x);

    Trial trial = try_step(beta_trial);
    double penalised_trial = trial.deviance + beta_trial.dot(s_lambda * beta_trial);
    // A rise of the penalised deviance below t counts as rounding noise.
    const double threshold = (std::abs(penalised) + 0.1) * 10.0 * kSqrtEpsilon;
    // Non-finite values always reject; a rise beyond t rejects from the second iteration on,
    // so the first solve is taken whatever its penalised deviance, if it is finite.
    const auto rejected = [&] {
      return !std::isfinite(penalised_trial) || !trial.all_finite ||
             (k >= 2 && penalised_trial - penalised > threshold);
    };
    for (int halvings = 0; rejected() && halvings < kMaxHalvings; ++halvings) {
      beta_trial = (beta_trial + beta) / 2.0;
      trial = try_step(beta_trial);
      penalised_trial = trial.deviance + beta_trial.dot(s_lambda * beta_trial);
    }
    if (rejected()) break;  // keep the previous iterate, not converged

    const double deviance_old = deviance;
    beta.swap(beta_trial);
    eta.swap(eta_trial);
    mu.swap(mu_trial);
    if (fused) {
      working_weights.swap(weights_trial);
      working_response.swap(response_trial);
      next = std::move(next_trial);
    }
    deviance = trial.deviance;
    penalised = penalised_trial;
    // The relative change of the unpenalised deviance. It is not tested after the first solve
    // from the family's own start, an arbitrary point; a given start (the optimum at nearby
    // smoothing parameters) is a point of the same iteration, and a first solve that leaves its
    // deviance unchanged has converged as a later one would.
    if ((k >= 2 || problem.initial_eta != nullptr) &&
        std::abs(deviance_old - deviance) / (std::abs(deviance_old) + kTinyDeviance) <
            problem.tol) {
      converged = true;
      break;
    }
  }

  if (iterations == 0) {
    ZELKI_TRY(factor, starting_factor(x, (w == nullptr) ? Vector::Ones(n) : *w, s_lambda));
  }
  if constexpr (requires { family.fisher_weight(1.0); }) {
    // A family re-weighted by its own rule reports the expected information as its factor,
    // the basis of the effective degrees of freedom and the covariance.
    Vector fisher(n);
    for (Eigen::Index i = 0; i < n; ++i) fisher[i] = family.fisher_weight(weight(i));
    Matrix h = x.gram(fisher);
    h += s_lambda;
    auto expected = linalg::cholesky_solve_guarded(h, Vector::Zero(p));
    if (!expected.has_value()) return std::move(expected).error();
    factor = std::move(expected->factor);
  }

  // Pearson statistic Σ W_i (z_i − η_i)² with the last working quantities and the returned η.
  const parallel::RowGroups groups(n);
  std::vector<double> pearson_parts(static_cast<std::size_t>(groups.count()), 0.0);
  parallel::for_each(groups.count(), [&](Eigen::Index g) {
    double& part = pearson_parts[static_cast<std::size_t>(g)];
    for (Eigen::Index i = groups.start(g); i < groups.start(g) + groups.rows(g); ++i) {
      const double r = working_response[i] - (eta[i] - shift(i));
      part += working_weights[i] * r * r;
    }
  });
  double pearson = 0.0;
  for (const double part : pearson_parts) pearson += part;

  if (pool != nullptr) {
    pool->give(std::move(eta_trial));
    pool->give(std::move(mu_trial));
    pool->give(std::move(weights_trial));
    pool->give(std::move(response_trial));
  }

  InnerFit fit;
  fit.beta = std::move(beta);
  fit.eta = std::move(eta);
  fit.mu = std::move(mu);
  fit.working_weights = std::move(working_weights);
  fit.working_response = std::move(working_response);
  fit.chol_h = std::move(factor);
  fit.deviance = deviance;
  fit.pearson = pearson;
  fit.n = static_cast<std::size_t>(n);
  fit.p = static_cast<std::size_t>(p);
  fit.iterations = iterations;
  fit.converged = converged;
  if constexpr (!std::is_same_v<F, family::GaussianIdentity>) {
    const bool reuse = kCanonical<F> && fused && next.xtwx.size() > 0;
    add_family_observed_information(family, problem, rho, s_lambda, fit,
                                    reuse ? &next.xtwx : nullptr);
  }
  return fit;
}

Result<InnerFit> pirls(const family::ExponentialFamily& family, const PirlsProblem& problem,
                       const Vector& rho) {
  return std::visit([&](const auto& f) { return pirls(f, problem, rho); }, family);
}

#define ZELKI_PIRLS_INSTANCE(F) \
  template Result<InnerFit> pirls<F>(const F&, const PirlsProblem&, const Vector&);
ZELKI_PIRLS_INSTANCE(family::GaussianIdentity)
ZELKI_PIRLS_INSTANCE(family::BernoulliLogit)
ZELKI_PIRLS_INSTANCE(family::QuasibinomialLogit)
ZELKI_PIRLS_INSTANCE(family::PoissonLog)
ZELKI_PIRLS_INSTANCE(family::QuasipoissonLog)
ZELKI_PIRLS_INSTANCE(family::GammaLog)
ZELKI_PIRLS_INSTANCE(family::InverseGaussianLog)
ZELKI_PIRLS_INSTANCE(family::NegbinLog)
ZELKI_PIRLS_INSTANCE(family::TweedieLog)
ZELKI_PIRLS_INSTANCE(family::TdistIdentity)
#undef ZELKI_PIRLS_INSTANCE

}  // namespace zelki::inner
