/*
 * Builds an additive design from summaries of the data instead of its rows: each term reads a
 * matrix of distinct values, one shared by all terms or one per term. Building evaluates every cr
 * and te smooth at its summary only to record the largest absolute row sum, then drops the basis
 * rows and keeps its width. raw_sums_and_maxima gives a block of rows' column sums and row-sum
 * maxima of the raw bases, laid out smooth by smooth in term order. terms turns such sums into
 * centring matrices, rescaled penalties and predictors with empty blocks. dependence_factor forms
 * the joint R factor of the dependent terms over a row block, and design resolves the dependences
 * with a given factor and assembles the design.
 */
#include "design/summary_design.hpp"

#include <algorithm>
#include <memory>
#include <string>
#include <utility>

#include "design/parametric.hpp"
#include "design/penalty.hpp"
#include "design/re.hpp"
#include "design/tensor.hpp"
#include "design/term_dependence.hpp"
#include "design/transform.hpp"

namespace zelki::design {

namespace {

// Term indices in messages start at zero.
std::string term_label(std::size_t t) { return "Additive term " + std::to_string(t); }

// Only cr and te specs carry a by-variable here; every other kind counts as having none.
bool has_by(const TermSpec& term) {
  if (const auto* cr = std::get_if<CrTermSpec>(&term)) return cr->by.column.has_value();
  if (const auto* te = std::get_if<TensorTermSpec>(&term)) return te->by.column.has_value();
  return false;
}

}  // namespace

// The first term that is not one of the five kinds, or that has a by-variable, ends the check with
// an error naming its index.
Status check_summary_terms(const std::vector<TermSpec>& terms) {
  for (std::size_t t = 0; t < terms.size(); ++t) {
    const TermSpec& term = terms[t];
    const bool covered =
        std::holds_alternative<CrTermSpec>(term) || std::holds_alternative<TensorTermSpec>(term) ||
        std::holds_alternative<ReTermSpec>(term) || std::holds_alternative<LinearTermSpec>(term) ||
        std::holds_alternative<FactorTermSpec>(term);
    if (!covered || has_by(term)) {
      return InvalidParameter{term_label(t) +
                              ": only cr and te smooths without a by-variable, re, linear and "
                              "factor terms are built from row blocks"};
    }
  }
  return Ok{};
}

Result<SummaryDesign> SummaryDesign::create(std::vector<TermSpec> terms, const Matrix& distinct) {
  ZELKI_CHECK(check_term_columns(terms, static_cast<std::size_t>(distinct.cols())));
  ZELKI_CHECK(check_summary_terms(terms));
  // Filling the vector copies one shared_ptr, so every term reads the same single copy of
  // `distinct`.
  std::vector<std::shared_ptr<const Matrix>> shared(terms.size(),
                                                    std::make_shared<const Matrix>(distinct));
  return build(std::move(terms), std::move(shared));
}

Result<SummaryDesign> SummaryDesign::create_per_term(std::vector<TermSpec> terms,
                                                     std::vector<Matrix> summaries) {
  ZELKI_ASSERT(summaries.size() == terms.size(), "SummaryDesign: one summary per term");
  ZELKI_CHECK(check_summary_terms(terms));
  std::vector<std::shared_ptr<const Matrix>> shared;
  for (Matrix& m : summaries) {
    // Every summary is checked against all the terms' columns, not only its own term's.
    ZELKI_CHECK(check_term_columns(terms, static_cast<std::size_t>(m.cols())));
    shared.push_back(std::make_shared<const Matrix>(std::move(m)));
  }
  return build(std::move(terms), std::move(shared));
}

Result<SummaryDesign> SummaryDesign::build(std::vector<TermSpec> terms,
                                           std::vector<std::shared_ptr<const Matrix>> distinct) {
  // raw[t] stays empty for re, linear and factor terms; later methods tell the smooths apart by
  // this alone.
  std::vector<std::optional<RawSmooth>> raw(terms.size());
  std::vector<double> maxima(terms.size(), 0.0);
  for (std::size_t t = 0; t < terms.size(); ++t) {
    if (const auto* cr = std::get_if<CrTermSpec>(&terms[t])) {
      ZELKI_TRY(RawSmooth smooth, cr_raw(*distinct[t], cr->column, cr->k));
      raw[t] = std::move(smooth);
    } else if (const auto* te = std::get_if<TensorTermSpec>(&terms[t])) {
      ZELKI_TRY(RawSmooth smooth, tensor_raw(*distinct[t], te->col_a, te->col_b, te->k_a, te->k_b));
      raw[t] = std::move(smooth);
    }
    // The basis at the distinct values has served for the penalty scale; only its width is kept.
    if (raw[t]) {
      // ‖B‖∞ over the distinct values, kept so terms can rescale the penalty to the rows' maximum.
      maxima[t] = max_abs_row_sum(raw[t]->basis);
      // A zero-row matrix keeps cols(), the raw width every later method reads.
      raw[t]->basis = Matrix(0, raw[t]->basis.cols());
    }
  }
  return SummaryDesign(std::move(terms), std::move(distinct), std::move(raw), std::move(maxima));
}

// The sum of the smooths' raw widths, the length of the sums vector.
Eigen::Index SummaryDesign::raw_width() const {
  Eigen::Index width = 0;
  for (const auto& smooth : raw_) {
    if (smooth) width += smooth->basis.cols();
  }
  return width;
}

// No predictor unless every term is a smooth. Each smooth's columns are placed after column 0: raw
// widths 10 and 5 give ranges {1, 11} and {11, 16}.
std::optional<Predictor> SummaryDesign::raw_predictor() const {
  AdditivePredictor out;
  std::uint64_t at = 1;
  for (const auto& smooth : raw_) {
    if (!smooth) return std::nullopt;
    const Eigen::Index q = smooth->basis.cols();
    out.term_predictors.push_back(smooth->predictor(Matrix::Identity(q, q)));
    out.cols_used.push_back(smooth->columns);
    out.term_col_ranges.push_back({at, at + static_cast<std::uint64_t>(q)});
    at += static_cast<std::uint64_t>(q);
  }
  return Predictor{std::move(out)};
}

Result<SummaryDesign::RawSums> SummaryDesign::raw_sums_and_maxima(const Matrix& x_block) const {
  RawSums out{
      Vector(raw_width()),
      Vector(static_cast<Eigen::Index>(std::count_if(
          raw_.begin(), raw_.end(), [](const auto& smooth) { return smooth.has_value(); })))};
  Eigen::Index at = 0;
  Eigen::Index index = 0;
  for (const auto& smooth : raw_) {
    if (!smooth) continue;
    const Eigen::Index q = smooth->basis.cols();
    // The predictor with Z = I evaluates the raw basis B itself.
    const Predictor identity = smooth->predictor(Matrix::Identity(q, q));
    ZELKI_TRY(const Matrix b, term_block_of(identity, x_block, smooth->columns));
    out.sums.segment(at, q) = column_sums(b);
    // An empty block contributes a maximum of zero.
    out.maxima[index++] = b.rows() > 0 ? max_abs_row_sum(b) : 0.0;
    at += q;
  }
  return out;
}

Result<Design> SummaryDesign::design(const Vector& sums, const Vector& row_sum_maxima,
                                     const Matrix& dependence) const {
  ZELKI_TRY(std::vector<TermParts> built, terms(sums, row_sum_maxima));
  // The R factor must be c×c, where c is one plus the widths of the dependent terms' blocks:
  // widths 4 and 3 need an 8×8 factor.
  const std::vector<std::size_t> involved = dependence_terms(built);
  if (!involved.empty()) {
    Eigen::Index c = 1;
    for (const std::size_t u : involved) c += built[u].block.cols();
    if (dependence.rows() != c || dependence.cols() != c) {
      return InvalidParameter{"SummaryDesign: the terms need the " + std::to_string(c) + "×" +
                              std::to_string(c) + " R factor of their dependent blocks"};
    }
    // Every built term keeps its own index, so the mapping to model terms is the identity.
    std::vector<std::size_t> model_term(built.size());
    for (std::size_t t = 0; t < built.size(); ++t) model_term[t] = t;
    ZELKI_CHECK(resolve_term_dependence(built, model_term, involved, dependence));
  }
  return assemble_terms(built);
}

Result<Matrix> SummaryDesign::dependence_factor(const Matrix& x_block, const Vector& sums,
                                                const Vector& row_sum_maxima) const {
  ZELKI_TRY(const std::vector<TermParts> built, terms(sums, row_sum_maxima));
  const std::vector<std::size_t> involved = dependence_terms(built);
  // An empty factor when no terms depend on one another, the size design then skips checking.
  if (involved.empty()) return Matrix(0, 0);
  // joint_r_factor asks the callback for a term's rows in ranges; the callback evaluates the
  // term's constrained predictor on those rows of x_block.
  return joint_r_factor(x_block.rows(), built, involved,
                        [&](std::size_t u, Eigen::Index first, Eigen::Index count,
                            Eigen::Ref<Matrix> block) -> Status {
                          ZELKI_TRY(const Matrix b, term_block_of(built[u].predictor,
                                                                  x_block.middleRows(first, count),
                                                                  built[u].cols_used));
                          block = b;
                          return Ok{};
                        });
}

Result<std::vector<TermParts>> SummaryDesign::terms(const Vector& sums,
                                                    const Vector& row_sum_maxima) const {
  ZELKI_ASSERT(sums.size() == raw_width(), "SummaryDesign: column sums of the wrong length");
  Eigen::Index smooth_index = 0;
  std::vector<TermParts> built;
  built.reserve(terms_.size());
  Eigen::Index at = 0;
  for (std::size_t t = 0; t < terms_.size(); ++t) {
    const TermSpec& term = terms_[t];
    if (raw_[t]) {
      // Sum-to-zero over all rows, as centred_smooth does over the rows it holds.
      const RawSmooth& smooth = *raw_[t];
      const Eigen::Index q = smooth.basis.cols();
      // Centring uses the sums over all the rows given; `at` steps through the sums by each
      // smooth's raw width.
      Matrix z = centring_matrix(sums.segment(at, q));
      at += q;
      // cr_raw scaled its penalty by ‖B‖∞² over `distinct`; over all rows it is ‖B‖∞² of the
      // data, when the rows' maxima are given.
      double rescale = 1.0;
      // Only cr penalties are rescaled, and only when maxima are given and the distinct maximum is
      // positive: a distinct maximum of 2 and a rows' maximum of 3 give a ratio of 1.5 and a
      // factor of 2.25.
      if (row_sum_maxima.size() > 0 && std::holds_alternative<CrTermSpec>(term) &&
          distinct_maxima_[t] > 0.0) {
        const double ratio = row_sum_maxima[smooth_index] / distinct_maxima_[t];
        rescale = ratio * ratio;
      }
      // The index advances for te smooths too, matching the order of the maxima from
      // raw_sums_and_maxima.
      ++smooth_index;
      std::vector<Matrix> penalties;
      for (const Matrix& s : smooth.penalties) {
        penalties.push_back(rescale * ((z.transpose() * s) * z));
      }
      const Eigen::Index width = z.cols();
      // The block has no rows but the constrained width q₀ − constraints, which placement reads.
      built.push_back(TermParts{Matrix(0, width), std::move(penalties),
                                smooth.predictor(std::move(z)), smooth.columns, false});
    } else if (const auto* re = std::get_if<ReTermSpec>(&term)) {
      // The levels come from this term's summary.
      ZELKI_TRY(ReTerm r, re_term(*distinct_[t], re->column));
      const auto l = static_cast<Eigen::Index>(r.levels.size());
      built.push_back(TermParts{Matrix(0, l),
                                {std::move(r.penalty)},
                                Predictor{RePredictor{std::move(r.levels)}},
                                {re->column},
                                false});
    } else if (const auto* linear = std::get_if<LinearTermSpec>(&term)) {
      // A linear term is one unpenalised column.
      built.push_back(TermParts{
          Matrix(0, 1), {}, Predictor{LinearPredictor{linear->column}}, {linear->column}, true});
    } else {
      // Any term left here is a factor: the checks admit only five kinds, and every cr and te term
      // has a raw smooth.
      const auto& factor = std::get<FactorTermSpec>(term);
      ZELKI_TRY(ParametricTerm f, factor_term(*distinct_[t], factor.column));
      built.push_back(
          TermParts{Matrix(0, f.block.cols()), {}, std::move(f.predictor), {factor.column}, true});
    }
  }

  return built;
}

}  // namespace zelki::design
