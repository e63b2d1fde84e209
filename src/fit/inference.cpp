#include "fit/inference.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <limits>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "common/format.hpp"
#include "design/factored_rows.hpp"
#include "family/link.hpp"
#include "linalg/dense.hpp"

namespace zelki::fit {

namespace {

template <std::size_t N>
double horner(const std::array<double, N>& coefficients, double x) {
  double value = 0.0;
  for (double c : coefficients) value = value * x + c;
  return value;
}

// The z of a two-sided interval at `level`: z = −Φ⁻¹((1 − level)/2), taken from the lower tail.
// 1 − level is exact for levels near 1 (Sterbenz), so every level below 1 has a finite z, even
// those so close to 1 that (1 + level)/2 would round to 1.
Result<double> two_sided_z(double level) {
  if (!(level > 0.0 && level < 1.0)) {
    return InvalidParameter{"level must be in (0, 1); got level=" + format_number(level)};
  }
  return -normal_quantile(0.5 * (1.0 - level));
}

// √(xᵀ V x). A quadratic form that is negative only by the rounding of its terms (at most
// p·eps·|x|ᵀ|V||x|, with a factor 8 of margin) is a variance of 0; one that is more negative, or
// NaN, has no standard error, and NaN is returned so that the interval shows it instead of
// collapsing onto the mean.
double standard_error(const Matrix& v, const Eigen::Ref<const Vector>& row) {
  const double q = row.dot(v * row);
  if (q >= 0.0) return std::sqrt(q);
  const Vector magnitude = row.cwiseAbs();
  const double rounding = 8.0 * static_cast<double>(row.size()) *
                          std::numeric_limits<double>::epsilon() *
                          magnitude.dot(v.cwiseAbs() * magnitude);
  return q >= -rounding ? 0.0 : std::numeric_limits<double>::quiet_NaN();
}

Vector apply_inverse_link(family::LinkKind kind, const Vector& eta) {
  Vector mu(eta.size());
  for (Eigen::Index i = 0; i < eta.size(); ++i) mu[i] = family::inverse_link(kind, eta[i]);
  return mu;
}

Status check_offset(const std::optional<Vector>& offset, Eigen::Index rows) {
  if (!offset) return Ok{};
  if (offset->size() != rows) {
    return InvalidParameter{"offset has length " + std::to_string(offset->size()) +
                            " but x_new has " + std::to_string(rows) + " rows"};
  }
  for (Eigen::Index i = 0; i < rows; ++i) {
    if (!std::isfinite((*offset)[i])) {
      return InvalidParameter{"offset must be finite; got " + format_number((*offset)[i]) +
                              " at row " + std::to_string(i)};
    }
  }
  return Ok{};
}

using RowMatrix = Eigen::Matrix<double, Eigen::Dynamic, Eigen::Dynamic, Eigen::RowMajor>;

// Prediction rows x_i = Mᵀ l_i in factored form with the model's β and V carried to the local
// coordinates: η_i = l_iᵀ (Mβ), and x_iᵀ V x_i = ‖Lᵀ x_i‖² = ‖Σ_j l_ij W_j‖² with V = L Lᵀ and
// W = M L, so a row costs (nonzeros)·p instead of the p² of the quadratic form and no n×p
// matrix is formed. The constraint transforms stay inside M and W: centred rows are dense, the
// local rows are not.
class LocalPredictor {
 public:
  static Result<LocalPredictor> build(const FittedGam& model, const Matrix& x_new,
                                      bool with_variance = true) {
    // The dense evaluation of no rows checks the predictor and the model's shapes with their
    // messages; the local form is then built from a predictor known to be well formed.
    ZELKI_CHECK(evaluate_lpmatrix(model, x_new.topRows(0)));
    ZELKI_TRY(design::FactoredRows rows, design::FactoredRows::build(model.predictor, x_new));
    LocalPredictor out(std::move(rows), model.vcov);
    const Matrix& m = out.rows_.map();
    ZELKI_ASSERT(m.cols() == model.beta.size(), "LocalPredictor: map and beta disagree");
    out.beta_local_ = m * model.beta;
    if (!with_variance) return out;
    const Eigen::Index p = m.cols();
    // Coefficient blocks in elimination order: with P V Pᵀ = L Lᵀ, W = M Pᵀ L and L lower
    // triangular, a term's rows of W end at the last column of its block in that order, so
    // ordering the blocks by nonzeros per column, largest first, minimises the work per row
    // (Smith's rule for weighted completion times).
    std::vector<design::FactoredRows::Block> blocks = out.rows_.blocks();
    std::stable_sort(blocks.begin(), blocks.end(), [](const auto& l, const auto& r) {
      return l.width * r.cols > r.width * l.cols;
    });
    Eigen::VectorXi order(p);
    std::vector<Eigen::Index> block_end(static_cast<std::size_t>(p), p);
    Eigen::Index position = 0;
    for (const auto& block : blocks) {
      for (Eigen::Index c = 0; c < block.cols; ++c) {
        order[position + c] = static_cast<int>(block.first_col + c);
        block_end[static_cast<std::size_t>(block.first_col + c)] = position + block.cols;
      }
      position += block.cols;
    }
    ZELKI_ASSERT(position == p, "LocalPredictor: blocks do not tile the coefficients");
    Matrix m_ordered(m.rows(), p);
    Matrix v_ordered(p, p);
    for (Eigen::Index c = 0; c < p; ++c) m_ordered.col(c) = m.col(order[c]);
    for (Eigen::Index c = 0; c < p; ++c) {
      for (Eigen::Index r = 0; r < p; ++r) v_ordered(r, c) = model.vcov(order[r], order[c]);
    }
    // V = L Lᵀ when V is positive definite; otherwise V = U Λ Uᵀ with W = M U |Λ|^½ and the
    // signs of Λ kept apart. A V with no decomposition (not finite) leaves W empty, and every
    // row takes the dense quadratic form.
    out.sign_ = Vector::Ones(p);
    out.length_.assign(static_cast<std::size_t>(m.rows()), p);
    if (auto l = linalg::cholesky_lower(v_ordered); l.has_value() && l->allFinite()) {
      out.w_ = m_ordered * *l;
      for (Eigen::Index j = 0; j < m.rows(); ++j) {
        Eigen::Index length = 0;
        for (Eigen::Index c = 0; c < p; ++c) {
          if (m(j, c) != 0.0) {
            length = std::max(length, block_end[static_cast<std::size_t>(c)]);
          }
        }
        out.length_[static_cast<std::size_t>(j)] = length;
      }
    } else if (model.vcov.allFinite()) {
      auto decomposed = linalg::symmetric_eigen(model.vcov);
      if (const auto* eigen = std::get_if<linalg::Eigensystem>(&decomposed)) {
        out.w_ = m * eigen->vectors * eigen->values.cwiseAbs().cwiseSqrt().asDiagonal();
        for (Eigen::Index k = 0; k < p; ++k) out.sign_[k] = eigen->values[k] < 0.0 ? -1.0 : 1.0;
      }
    }
    if (out.w_.rows() > 0) out.make_chunks();
    return out;
  }

  Eigen::Index rows() const { return rows_.rows(); }

  // q_b = x_bᵀ V x_b for `count` rows given as `width` local entries each (weight 0 pads), or
  // NaN for every row when V has no decomposition. Each row's r_b = Σ_j l_bj W_j is formed
  // kChunk columns at a time for all the rows of the call, so that the chunk of W they read stays
  // in the first-level cache from one row to the next instead of streaming the whole of W per row.
  void quadratic_forms(const Eigen::Index* index, const double* weight, Eigen::Index width,
                       Eigen::Index count, double* q) const {
    if (chunks_.empty()) {
      std::fill(q, q + count, std::numeric_limits<double>::quiet_NaN());
      return;
    }
    std::fill(q, q + count, 0.0);
    const Eigen::Index local_dim = w_.rows();
    const auto n_chunks = static_cast<Eigen::Index>(chunks_.size()) / (local_dim * kChunk);
    for (Eigen::Index c = 0; c < n_chunks; ++c) {
      const double* chunk = chunks_.data() + c * local_dim * kChunk;
      const double* sign = padded_sign_.data() + c * kChunk;
      const Eigen::Index first_col = c * kChunk;
      for (Eigen::Index b = 0; b < count; ++b) {
        // Fixed-size arrays, so that Eigen keeps r in vector registers.
        ChunkArray r = ChunkArray::Zero();
        const Eigen::Index* idx = index + b * width;
        const double* wt = weight + b * width;
        for (Eigen::Index j = 0; j < width; ++j) {
          // Rows of W that end before this chunk add nothing.
          if (wt[j] == 0.0 || length_[static_cast<std::size_t>(idx[j])] <= first_col) continue;
          r += wt[j] * Eigen::Map<const ChunkArray>(chunk + idx[j] * kChunk);
        }
        q[b] += (Eigen::Map<const ChunkArray>(sign) * r.square()).sum();
      }
    }
  }

  // √q for a q from quadratic_forms; a q that is negative (V indefinite by rounding) or missing
  // takes the dense row x = Mᵀ l and standard_error's rule.
  double standard_error(double q, const Eigen::Index* index, const double* weight,
                        Eigen::Index width) const {
    if (q >= 0.0) return std::sqrt(q);
    if (std::isnan(q) && !chunks_.empty()) return q;
    Vector x = Vector::Zero(rows_.map().cols());
    for (Eigen::Index j = 0; j < width; ++j) {
      if (weight[j] != 0.0) x += weight[j] * rows_.map().row(index[j]).transpose();
    }
    return fit::standard_error(vcov_, x);
  }

  Eigen::Index width() const { return rows_.width(); }
  // Row i's entries into index[0 … width) and weight[0 … width).
  void row(Eigen::Index i, Eigen::Index* index, double* weight) const {
    rows_.row(i, index, weight);
  }
  // l_iᵀ (Mβ).
  double mean(const Eigen::Index* index, const double* weight, Eigen::Index width) const {
    double total = 0.0;
    for (Eigen::Index j = 0; j < width; ++j) total += weight[j] * beta_local_[index[j]];
    return total;
  }

 private:
  // Columns of W per chunk: 32 doubles, four 512-bit or eight 256-bit registers.
  static constexpr Eigen::Index kChunk = 32;
  using ChunkArray = Eigen::Array<double, kChunk, 1>;

  LocalPredictor(design::FactoredRows rows, const Matrix& vcov)
      : rows_(std::move(rows)), vcov_(vcov) {}

  // W copied chunk by chunk ([chunk][local coordinate][column]), zero-padded to whole chunks.
  void make_chunks() {
    const Eigen::Index local_dim = w_.rows();
    const Eigen::Index p = w_.cols();
    const Eigen::Index n_chunks = (p + kChunk - 1) / kChunk;
    chunks_.assign(static_cast<std::size_t>(n_chunks * local_dim * kChunk), 0.0);
    padded_sign_.assign(static_cast<std::size_t>(n_chunks * kChunk), 0.0);
    for (Eigen::Index k = 0; k < p; ++k) padded_sign_[static_cast<std::size_t>(k)] = sign_[k];
    for (Eigen::Index j = 0; j < local_dim; ++j) {
      for (Eigen::Index k = 0; k < p; ++k) {
        chunks_[static_cast<std::size_t>((k / kChunk) * local_dim * kChunk + j * kChunk +
                                         k % kChunk)] = w_(j, k);
      }
    }
  }

  design::FactoredRows rows_;
  const Matrix& vcov_;
  Vector beta_local_;
  RowMatrix w_;
  Vector sign_;
  std::vector<Eigen::Index> length_;
  std::vector<double> chunks_;
  std::vector<double> padded_sign_;
};

// Rows per call of the quadratic forms: enough to reuse each chunk of W many times, few enough
// that the rows' entries stay in cache.
constexpr Eigen::Index kRowBlock = 256;

}  // namespace

std::vector<ColumnRange> term_col_ranges(const FittedGam& model) {
  if (const auto* additive = std::get_if<design::AdditivePredictor>(&model.predictor.variant)) {
    std::vector<ColumnRange> out;
    out.reserve(additive->term_col_ranges.size());
    for (const auto& range : additive->term_col_ranges) out.emplace_back(range[0], range[1]);
    return out;
  }
  return {ColumnRange{1, static_cast<std::size_t>(model.beta.size())}};
}

Result<Matrix> evaluate_lpmatrix(const FittedGam& model, const Matrix& x_new) {
  ZELKI_TRY(Matrix x, model.predictor.evaluate(x_new));
  // A model read from a file is not trusted to be consistent: refuse products that cannot be
  // formed rather than compute with mismatched shapes.
  const Eigen::Index p = model.beta.size();
  if (x.cols() != p || model.vcov.rows() != p || model.vcov.cols() != p) {
    return InvalidParameter{"inconsistent model: the predictor builds " + std::to_string(x.cols()) +
                            " columns, beta has " + std::to_string(p) + " entries and vcov is " +
                            std::to_string(model.vcov.rows()) + "×" +
                            std::to_string(model.vcov.cols())};
  }
  return x;
}

Result<Vector> predict(const FittedGam& model, const Matrix& x_new,
                       const std::optional<Vector>& offset) {
  ZELKI_CHECK(check_offset(offset, x_new.rows()));
  ZELKI_TRY(const LocalPredictor local, LocalPredictor::build(model, x_new, false));
  const Eigen::Index width = local.width();
  std::vector<Eigen::Index> index(static_cast<std::size_t>(width));
  std::vector<double> weight(static_cast<std::size_t>(width));
  Vector eta(x_new.rows());
  for (Eigen::Index i = 0; i < eta.size(); ++i) {
    local.row(i, index.data(), weight.data());
    eta[i] = local.mean(index.data(), weight.data(), width);
  }
  if (offset) eta += *offset;
  return eta;
}

Result<Vector> predict_response(const FittedGam& model, const Matrix& x_new,
                                const std::optional<Vector>& offset) {
  ZELKI_TRY(const Vector eta, predict(model, x_new, offset));
  return apply_inverse_link(model.link_kind, eta);
}

Result<Interval> predict_ci(const FittedGam& model, const Matrix& x_new, double level,
                            PredictionScale scale, const std::optional<Vector>& offset) {
  ZELKI_TRY(const double z, two_sided_z(level));
  ZELKI_CHECK(check_offset(offset, x_new.rows()));
  ZELKI_TRY(const LocalPredictor local, LocalPredictor::build(model, x_new));
  const Eigen::Index n = x_new.rows();
  const Eigen::Index width = local.width();
  std::vector<Eigen::Index> index(static_cast<std::size_t>(kRowBlock * width));
  std::vector<double> weight(static_cast<std::size_t>(kRowBlock * width));
  std::vector<double> q(static_cast<std::size_t>(kRowBlock));
  Vector eta(n), lo(n), hi(n);
  for (Eigen::Index start = 0; start < n; start += kRowBlock) {
    const Eigen::Index count = std::min(kRowBlock, n - start);
    for (Eigen::Index b = 0; b < count; ++b) {
      local.row(start + b, index.data() + b * width, weight.data() + b * width);
    }
    local.quadratic_forms(index.data(), weight.data(), width, count, q.data());
    for (Eigen::Index b = 0; b < count; ++b) {
      const Eigen::Index i = start + b;
      const Eigen::Index* idx = index.data() + b * width;
      const double* wt = weight.data() + b * width;
      eta[i] = local.mean(idx, wt, width) + (offset ? (*offset)[i] : 0.0);
      const double se = local.standard_error(q[static_cast<std::size_t>(b)], idx, wt, width);
      lo[i] = eta[i] - se * z;
      hi[i] = se * z + eta[i];
    }
  }
  if (scale == PredictionScale::kLink)
    return Interval{std::move(eta), std::move(lo), std::move(hi)};
  // The inverse links are increasing, so the mapped interval still brackets the mean.
  return Interval{apply_inverse_link(model.link_kind, eta), apply_inverse_link(model.link_kind, lo),
                  apply_inverse_link(model.link_kind, hi)};
}

Result<Interval> predict_diff(const FittedGam& model, const Matrix& x_a, const Matrix& x_b,
                              double level) {
  ZELKI_TRY(const double z, two_sided_z(level));
  ZELKI_TRY(const LocalPredictor a, LocalPredictor::build(model, x_a));
  ZELKI_TRY(const LocalPredictor b, LocalPredictor::build(model, x_b));
  const Eigen::Index ra = a.rows();
  const Eigen::Index rb = b.rows();
  Eigen::Index pairs = ra;
  if (ra != rb) {
    if (ra == 1) {
      pairs = rb;
    } else if (rb != 1) {
      return InvalidParameter{
          "predict_diff: row counts must match or one must be 1 (broadcast); got a=" +
          std::to_string(ra) + ", b=" + std::to_string(rb)};
    }
  }
  Interval out{Vector(pairs), Vector(pairs), Vector(pairs)};
  const Eigen::Index width = a.width();
  ZELKI_ASSERT(b.width() == width, "predict_diff: one predictor gives two row widths");
  std::vector<Eigen::Index> index_a(static_cast<std::size_t>(width));
  std::vector<double> weight_a(static_cast<std::size_t>(width));
  std::vector<Eigen::Index> index_b(static_cast<std::size_t>(width));
  std::vector<double> weight_b(static_cast<std::size_t>(width));
  if (ra == 1) a.row(0, index_a.data(), weight_a.data());
  if (rb == 1) b.row(0, index_b.data(), weight_b.data());
  const Eigen::Index merged = 2 * width;
  std::vector<Eigen::Index> index(static_cast<std::size_t>(kRowBlock * merged));
  std::vector<double> weight(static_cast<std::size_t>(kRowBlock * merged));
  std::vector<double> q(static_cast<std::size_t>(kRowBlock));
  for (Eigen::Index start = 0; start < pairs; start += kRowBlock) {
    const Eigen::Index count = std::min(kRowBlock, pairs - start);
    for (Eigen::Index r = 0; r < count; ++r) {
      if (ra != 1) a.row(start + r, index_a.data(), weight_a.data());
      if (rb != 1) b.row(start + r, index_b.data(), weight_b.data());
      // l_a − l_b. Both rows come from one predictor, so entry j of either belongs to the same
      // term; where the two share the coordinate (the intercept always, a whole term when both
      // rows fall in its same knot intervals) the weights are differenced in place, so that
      // what the rows share cancels exactly, as in the difference of the dense rows. Elsewhere
      // both entries are kept and a zero weight pads the row to its fixed width.
      Eigen::Index* idx = index.data() + r * merged;
      double* wt = weight.data() + r * merged;
      for (Eigen::Index j = 0; j < width; ++j) {
        const auto uj = static_cast<std::size_t>(j);
        idx[2 * j] = index_a[uj];
        idx[2 * j + 1] = index_b[uj];
        if (index_a[uj] == index_b[uj]) {
          wt[2 * j] = weight_a[uj] - weight_b[uj];
          wt[2 * j + 1] = 0.0;
        } else {
          wt[2 * j] = weight_a[uj];
          wt[2 * j + 1] = -weight_b[uj];
        }
      }
    }
    a.quadratic_forms(index.data(), weight.data(), merged, count, q.data());
    for (Eigen::Index r = 0; r < count; ++r) {
      const Eigen::Index i = start + r;
      const Eigen::Index* idx = index.data() + r * merged;
      const double* wt = weight.data() + r * merged;
      const double diff = a.mean(idx, wt, merged);
      const double half = a.standard_error(q[static_cast<std::size_t>(r)], idx, wt, merged) * z;
      out.mean[i] = diff;
      out.lo[i] = diff - half;
      out.hi[i] = half + diff;
    }
  }
  return out;
}

double normal_quantile(double p) {
  ZELKI_ASSERT(p > 0.0 && p < 1.0, "normal_quantile: p must be in (0,1), got " + format_number(p));
  constexpr std::array<double, 6> kA = {-39.69683028665376, 220.9460984245205,  -275.9285104469687,
                                        138.357751867269,   -30.66479806614716, 2.506628277459239};
  constexpr std::array<double, 6> kB = {-54.47609879822406, 161.5858368580409,  -155.6989798598866,
                                        66.80131188771972,  -13.28068155288572, 1.0};
  constexpr std::array<double, 6> kC = {-0.007784894002430293, -0.3223964580411365,
                                        -2.400758277161838,    -2.549732539343734,
                                        4.374664141464968,     2.938163982698783};
  constexpr std::array<double, 5> kD = {0.007784695709041462, 0.3224671290700398, 2.445134137142996,
                                        3.754408661907416, 1.0};
  // Rational approximations on the central region and the two tails.
  constexpr double kLowTail = 0.02425;
  if (p < kLowTail) {
    const double q = std::sqrt(-2.0 * std::log(p));
    return horner(kC, q) / horner(kD, q);
  }
  constexpr double kHighTail = 0.97575;
  if (p <= kHighTail) {
    const double q = p - 0.5;
    const double r = q * q;
    return horner(kA, r) * q / horner(kB, r);
  }
  const double q = std::sqrt(-2.0 * std::log(1.0 - p));
  return -horner(kC, q) / horner(kD, q);
}

}  // namespace zelki::fit
