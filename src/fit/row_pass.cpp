/*
 * Computes one block's contribution to each kind of pass of a streamed fit, and adds
 * contributions. block_pass checks that the block's vectors have matching rows and evaluates its
 * model-matrix rows through the predictor, except for the moments. It fills in unit weights and a
 * zero offset where they are absent, then dispatches through std::visit to pass<F>, so each
 * family's calls resolve at compile time. pass fills only the fields of the requested kind and
 * leaves the others zero or empty. add_pass_sums adds the fields, with add_or_take treating an
 * empty matrix as no contribution, so a default PassSums adds as nothing.
 */
#include "fit/row_pass.hpp"

#include <cmath>
#include <tuple>
#include <type_traits>
#include <utility>

#include "fit/family_rules.hpp"
#include "fit/working_quantities.hpp"
#include "inner/weighted_gram.hpp"

namespace zelki::fit {

namespace {

using family::GaussianIdentity;

// An empty operand stands for no contribution yet, so summing into a default PassSums returns the
// first block's value; two non-empty operands must have equal shapes.
Matrix add_or_take(Matrix a, const Matrix& b) {
  if (a.size() == 0) return b;
  if (b.size() == 0) return a;
  return a + b;
}

Vector add_or_take(Vector a, const Vector& b) {
  if (a.size() == 0) return b;
  if (b.size() == 0) return a;
  return a + b;
}

template <class F>
Result<PassSums> pass(const F& family, const Matrix& x, const Vector& y, const Vector& w,
                      const Vector& known, const PassRequest& request) {
  const Eigen::Index n = y.size();
  PassSums out;
  out.n = static_cast<double>(n);
  switch (request.kind) {
    case PassKind::kMoments: {
      for (Eigen::Index i = 0; i < n; ++i) {
        // With the identity link an offset only shifts the response.
        const double v = std::is_same_v<F, GaussianIdentity> ? y[i] - known[i] : y[i];
        out.y_sum += v;
        out.weight += w[i];
        out.weighted_y += w[i] * v;
        out.y_square += v * v;
        out.saturated += saturated_constant<F>(v);
      }
      return out;
    }
    case PassKind::kGaussian: {
      const Vector shifted = y - known;
      const inner::WeightedCross cross = inner::weighted_cross(x, w, shifted);
      out.xtwx = cross.xtwx;
      // XᵀW(y − ȳ_w) = XᵀWy − ȳ_w XᵀW1, column 0 of X being the intercept.
      out.xtwz = cross.xtwz - request.weighted_mean * cross.xtwx.col(0);
      // request.weighted_mean and request.mean must hold ȳ_w and ȳ of all rows, for example
      // weighted_y/weight and y_sum/n from a kMoments pass over every block; a block's own means
      // would give sums that do not add across blocks.
      const auto centred = shifted.array() - request.weighted_mean;
      out.centred_square = (w.array() * centred.square()).sum();
      out.spread = (shifted.array() - request.mean).square().sum();
      return out;
    }
    case PassKind::kStart: {
      Vector ww(n), z(n), w0(n);
      for (Eigen::Index i = 0; i < n; ++i) {
        // The working weights come from the mean after a round trip through the guarded link,
        // whereas W₀ below uses the raw μ₀.
        const double mu0 = family.initial_mu(y[i]);
        const double eta = family.link_guarded(mu0);
        const double mu = family.inverse_link(eta);
        std::tie(ww[i], z[i]) = working(family, y[i], eta, mu, w[i], known[i]);
        const double g0 = family.link_derivative(mu0);
        w0[i] = w[i] / (family.variance(mu0) * g0 * g0);
      }
      inner::WeightedCross cross = inner::weighted_cross(x, ww, z);
      out.xtwx = std::move(cross.xtwx);
      out.xtwz = std::move(cross.xtwz);
      // The diagonal of XᵀW₀X is Σ_i w0_i x_ij² per column j, so no p×p gram is formed.
      out.start_diagonal = (x.array().square().colwise() * w0.array()).colwise().sum().transpose();
      out.working_square = (ww.array() * z.array().square()).sum();
      return out;
    }
    case PassKind::kIterate: {
      const Vector eta = x * request.beta + known;
      Vector ww(n), z(n), alpha(n);
      for (Eigen::Index i = 0; i < n; ++i) {
        const double mu = family.inverse_link(eta[i]);
        const double d = family.unit_deviance(y[i], mu);
        // A non-finite η, μ or deviance clears the flag, but the loop still finishes the block's
        // deviance and Pearson sums.
        if (!(std::isfinite(eta[i]) && std::isfinite(mu) && std::isfinite(d))) {
          out.all_finite = false;
        }
        out.deviance += w[i] * d;
        out.pearson += pearson_term<F>(y[i], mu, w[i]);
        std::tie(ww[i], z[i]) = working(family, y[i], eta[i], mu, w[i], known[i]);
        alpha[i] = family.observed(y[i], mu, w[i]).weight;
      }
      // A non-finite block returns without xtwx, xtwz or observed; all_finite, combined by AND
      // across blocks, tells the caller so.
      if (!out.all_finite) return out;
      out.alpha_finite = alpha.allFinite();
      inner::WeightedCross cross = inner::weighted_cross(x, ww, z);
      out.xtwx = std::move(cross.xtwx);
      out.xtwz = std::move(cross.xtwz);
      // With a canonical link the observed weight is the Fisher weight (α = Wᶠ[1 + (y − μ)B] and
      // B ≡ 0); where the rows show it to rounding, the observed information is the XᵀWX just
      // formed, and a second gram of the block is saved.
      if (out.alpha_finite) {
        const double largest = ww.cwiseAbs().maxCoeff();
        // The tolerance is relative to the largest working weight: with a largest weight of 2, α
        // and W must agree within 2e-13 on every row.
        const bool fisher = n > 0 && (alpha - ww).cwiseAbs().maxCoeff() <= 1e-13 * largest;
        out.observed = fisher ? out.xtwx : inner::weighted_gram(x, alpha);
      }
      return out;
    }
    case PassKind::kLeverage: {
      const Vector eta = x * request.beta + known;
      // The requires-expression detects whether the family has α″; without it alpha_second stays
      // empty and the curvature sum is not formed.
      constexpr bool kHasSecond = requires { family.observed_second_derivative(1.0, 1.0, 1.0); };
      Vector alpha_derivative(n);
      Vector alpha_second(kHasSecond ? n : 0);
      for (Eigen::Index i = 0; i < n; ++i) {
        const double mu = family.inverse_link(eta[i]);
        alpha_derivative[i] = family.observed(y[i], mu, w[i]).derivative;
        if constexpr (kHasSecond)
          alpha_second[i] = family.observed_second_derivative(y[i], mu, w[i]);
      }
      // h_i = x_iᵀH⁻¹x_i for every row is computed as the row sums of (XH⁻¹)∘X, in O(n p²) without
      // an n×n matrix.
      const Vector leverage = (x * request.h_inv).cwiseProduct(x).rowwise().sum();
      // Column k holds c_k = X d_k, the change of η along direction k, giving an n×K matrix.
      const Matrix eta_derivatives = x * request.directions;
      const Vector slope = leverage.cwiseProduct(alpha_derivative);
      out.leverage_terms = eta_derivatives.transpose() * slope;
      out.leverage_slope = x.transpose() * slope;
      // One p×p gram per direction, so K grams in all, each weighted by α′∘c_k.
      for (Eigen::Index k = 0; k < eta_derivatives.cols(); ++k) {
        out.weight_change_grams.push_back(
            inner::weighted_gram(x, alpha_derivative.cwiseProduct(eta_derivatives.col(k))));
      }
      out.has_second = kHasSecond;
      if constexpr (kHasSecond) {
        out.curvature_cross = eta_derivatives.transpose() *
                              leverage.cwiseProduct(alpha_second).asDiagonal() * eta_derivatives;
      }
      return out;
    }
  }
  // Reached only for a kind outside the enum, returning just the row count.
  return out;
}

}  // namespace

// Each field adds across blocks. The finiteness flags combine by AND and has_second by OR. The
// per-direction grams are taken whole when a has none, otherwise added entry by entry, which
// assumes both blocks have the same K.
PassSums add_pass_sums(PassSums a, const PassSums& b) {
  a.n += b.n;
  a.y_sum += b.y_sum;
  a.weight += b.weight;
  a.weighted_y += b.weighted_y;
  a.y_square += b.y_square;
  a.saturated += b.saturated;
  a.centred_square += b.centred_square;
  a.spread += b.spread;
  a.deviance += b.deviance;
  a.pearson += b.pearson;
  a.all_finite = a.all_finite && b.all_finite;
  a.alpha_finite = a.alpha_finite && b.alpha_finite;
  a.xtwx = add_or_take(std::move(a.xtwx), b.xtwx);
  a.xtwz = add_or_take(std::move(a.xtwz), b.xtwz);
  a.start_diagonal = add_or_take(std::move(a.start_diagonal), b.start_diagonal);
  a.working_square += b.working_square;
  a.observed = add_or_take(std::move(a.observed), b.observed);
  a.leverage_terms = add_or_take(std::move(a.leverage_terms), b.leverage_terms);
  a.leverage_slope = add_or_take(std::move(a.leverage_slope), b.leverage_slope);
  a.curvature_cross = add_or_take(std::move(a.curvature_cross), b.curvature_cross);
  a.has_second = a.has_second || b.has_second;
  if (a.weight_change_grams.empty()) {
    a.weight_change_grams = b.weight_change_grams;
  } else if (!b.weight_change_grams.empty()) {
    for (std::size_t k = 0; k < a.weight_change_grams.size(); ++k) {
      a.weight_change_grams[k] += b.weight_change_grams[k];
    }
  }
  return a;
}

Result<PassSums> block_pass(const StreamedFamily& family, const design::Predictor& predictor,
                            const Matrix& x, const Vector& y, const std::optional<Vector>& weights,
                            const std::optional<Vector>& offset, const PassRequest& request) {
  const Eigen::Index n = y.size();
  if (x.rows() != n || (weights && weights->size() != n) || (offset && offset->size() != n)) {
    return InvalidParameter{"block_pass: x, y, weights and offset must have the same rows"};
  }
  // The moments need no model matrix; every other pass builds the block's rows.
  Matrix rows;
  // The moments read only y, the weights and the offset, so the predictor is not evaluated for
  // them.
  if (request.kind != PassKind::kMoments) {
    ZELKI_TRY(rows, predictor.evaluate(x));
    // Only the passes that form Xβ need β, and its length must match the evaluated columns.
    if ((request.kind == PassKind::kIterate || request.kind == PassKind::kLeverage) &&
        request.beta.size() != rows.cols()) {
      return InvalidParameter{"block_pass: beta has " + std::to_string(request.beta.size()) +
                              " entries but the design has " + std::to_string(rows.cols()) +
                              " columns"};
    }
  }
  // Absent weights count every row once, and an absent offset adds nothing to η.
  const Vector w = weights ? *weights : Vector::Ones(n);
  const Vector known = offset ? *offset : Vector::Zero(n);
  return std::visit([&](const auto& f) { return pass(f, rows, y, w, known, request); }, family);
}

}  // namespace zelki::fit
