// Passes over the rows of a model whose data stay in row blocks elsewhere: what a streamed fit
// asks of the rows, and one block's answer. Answers of blocks add (sums; finiteness by
// conjunction), so that a cluster can map the pass over its partitions and reduce the results;
// every answer is of size p, p×p or K·p×p, whatever the number of rows.
#pragma once

#include <optional>
#include <variant>
#include <vector>

#include "common/eigen.hpp"
#include "common/result.hpp"
#include "design/predictor.hpp"
#include "family/family.hpp"

namespace zelki::fit {

// The families fitted from row blocks.
using StreamedFamily =
    std::variant<family::GaussianIdentity, family::PoissonLog, family::BernoulliLogit,
                 family::QuasipoissonLog, family::QuasibinomialLogit, family::GammaLog,
                 family::InverseGaussianLog>;

enum class PassKind {
  // n, Σ y, Σ w, Σ w y, Σ y² and the saturated log-likelihood's constant Σ l(y, y) (the
  // Gaussian y less its offset).
  kMoments,
  // Gaussian cross-products about the weighted mean ȳ_w: XᵀWX, XᵀW(y − ȳ_w), Σ w (y − ȳ_w)², and
  // Σ (y − ȳ)² about the plain mean for the scale floor.
  kGaussian,
  // At the family's starting means: the working XᵀWX and XᵀWz, and the diagonal of XᵀW₀X with
  // W₀ = w / (V(μ₀) g′(μ₀)²), the information the smoothing parameters start against.
  kStart,
  // At η = Xβ + o: the deviance, the Pearson statistic and whether η, μ and every unit deviance
  // are finite, the working XᵀWX and XᵀWz for the next step, and the observed information
  // Xᵀdiag(α)X.
  kIterate,
  // At η = Xβ + o, with H_α⁻¹ and the directions D (p×K, column k = dβ̂/dρ_k), and with
  // h_i = x_iᵀH_α⁻¹x_i and c_i = Dᵀx_i: Σ_i h_i α′_i c_ik, Xᵀdiag(α′ ∘ c_k)X per k, Xᵀ(h ∘ α′)
  // and, when the family gives α″, Σ_i h_i α″_i c_ik c_ij (the criterion's gradient, its exact
  // Hessian and the corrected covariance read them).
  kLeverage,
};

struct PassRequest {
  PassKind kind = PassKind::kMoments;
  Vector beta;                  // kIterate, kLeverage
  double weighted_mean = 0.0;   // kGaussian: ȳ_w
  double mean = 0.0;            // kGaussian: ȳ
  Matrix h_inv;                 // kLeverage
  Matrix directions;            // kLeverage
  bool weight_changes = false;  // kLeverage: also Xᵀdiag(α′ ∘ c_k)X
};

struct PassSums {
  double n = 0.0;
  double y_sum = 0.0;
  double weight = 0.0;
  double weighted_y = 0.0;
  double y_square = 0.0;  // Σ y², for the scale floor of the families with a profiled scale
  double saturated = 0.0;
  double centred_square = 0.0;  // Σ w (y − ȳ_w)²
  double spread = 0.0;          // Σ (y − ȳ)²
  double deviance = 0.0;
  double pearson = 0.0;  // Σ w (y − μ)²/V(μ)
  bool all_finite = true;
  bool alpha_finite = true;
  Matrix xtwx;
  Vector xtwz;
  Vector start_diagonal;
  double working_square = 0.0;  // kStart: Σ W z², W and z the working weights and response
  Matrix observed;
  Vector leverage_terms;
  std::vector<Matrix> weight_change_grams;
  Vector leverage_slope;
  Matrix curvature_cross;
  bool has_second = false;  // curvature_cross holds the family's α″ sums
};

// The sum of two blocks' answers (an empty operand leaves the other).
PassSums add_pass_sums(PassSums a, const PassSums& b);

// One block's answer: its model-matrix rows come from the predictor, as a prediction's do; y,
// the prior weights (absent: ones) and the offset (absent: zeros) are the block's rows.
Result<PassSums> block_pass(const StreamedFamily& family, const design::Predictor& predictor,
                            const Matrix& x, const Vector& y, const std::optional<Vector>& weights,
                            const std::optional<Vector>& offset, const PassRequest& request);

}  // namespace zelki::fit
