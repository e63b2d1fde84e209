/*
 * Builds the design of an additive model from typed term specs. The column indices of every term
 * are checked against x first; then each term's own fields and column values are checked, and only
 * after that is anything built. Each term is built by its per-type builder into one design term,
 * or into one design term per level of a factor by-variable. The dependences between terms are
 * then resolved, and the blocks are concatenated behind an intercept column into [1 | blocks].
 * assemble_terms embeds the penalties and records their ranks, log determinants, shared blocks and
 * the null-space dimension. AdditivePredictor::evaluate rebuilds the same column layout on new
 * data from the stored term predictors and column lists.
 */
#include "design/additive.hpp"

#include <algorithm>
#include <cmath>
#include <string>
#include <utility>

#include "common/format.hpp"
#include "common/overloaded.hpp"
#include "common/parallel.hpp"
#include "design/cr.hpp"
#include "design/cr_stable.hpp"
#include "design/cyclic.hpp"
#include "design/parametric.hpp"
#include "design/penalty.hpp"
#include "design/re.hpp"
#include "design/smooth_constraint.hpp"
#include "design/tensor.hpp"
#include "design/term_dependence.hpp"
#include "design/thin_plate.hpp"
#include "design/transform.hpp"

namespace zelki::design {

namespace {

using BuiltTerm = TermParts;

// t is the 0-based index of the term in the spec list, and this label prefixes every term fault.
std::string term_label(std::size_t t) { return "Additive term " + std::to_string(t); }

// A smooth with its by-variable applied, or centred when it has none.
Result<std::vector<BuiltTerm>> constrain(const Matrix& x, RawSmooth raw, const ByOption& by) {
  // by_smooths may return several terms, one per factor level. Without a by-variable the raw
  // smooth is centred into a single term.
  if (by.column) return by_smooths(x, std::move(raw), *by.column, by.factor);
  ZELKI_TRY(BuiltTerm term, centred_smooth(std::move(raw)));
  std::vector<BuiltTerm> out;
  out.push_back(std::move(term));
  return out;
}

std::vector<BuiltTerm> one(BuiltTerm term) {
  std::vector<BuiltTerm> out;
  out.push_back(std::move(term));
  return out;
}

// The design terms of one model term: one, or one per level of a factor by-variable.
Result<std::vector<BuiltTerm>> build_term(const Matrix& x, const TermSpec& term_spec) {
  // Cr and tensor terms without a by-variable use dedicated builders that return the block already
  // centred. With a by-variable, the raw, uncentred smooth goes through constrain instead. Cyclic
  // and thin-plate terms always go through constrain. Only the linear and factor terms carry no
  // penalties and set the final field to true.
  return std::visit(
      Overloaded{
          [&x](const CrTermSpec& s) -> Result<std::vector<BuiltTerm>> {
            if (s.by.column) {
              ZELKI_TRY(RawSmooth raw, cr_raw(x, s.column, s.k));
              return constrain(x, std::move(raw), s.by);
            }
            ZELKI_TRY(CrTerm t, cr_term(x, s.column, s.k));
            return one(BuiltTerm{std::move(t.block),
                                 {std::move(t.penalty)},
                                 Predictor{CrPredictor{std::move(t.knots), std::move(t.centring)}},
                                 {s.column},
                                 false});
          },
          [&x](const CrStableTermSpec& s) -> Result<std::vector<BuiltTerm>> {
            ZELKI_TRY(CrStableTerm t, cr_stable_term(x, s.column, s.k));
            return one(
                BuiltTerm{std::move(t.block),
                          {std::move(t.penalty)},
                          Predictor{CrStablePredictor{std::move(t.knots), std::move(t.centring),
                                                      std::move(t.reparam_v)}},
                          {s.column},
                          false});
          },
          [&x](const ReTermSpec& s) -> Result<std::vector<BuiltTerm>> {
            ZELKI_TRY(ReTerm t, re_term(x, s.column));
            return one(BuiltTerm{std::move(t.block),
                                 {std::move(t.penalty)},
                                 Predictor{RePredictor{std::move(t.levels)}},
                                 {s.column},
                                 false});
          },
          [&x](const TensorTermSpec& s) -> Result<std::vector<BuiltTerm>> {
            if (s.by.column) {
              ZELKI_TRY(RawSmooth raw, tensor_raw(x, s.col_a, s.col_b, s.k_a, s.k_b));
              return constrain(x, std::move(raw), s.by);
            }
            ZELKI_TRY(TensorTerm t, tensor_term(x, s.col_a, s.col_b, s.k_a, s.k_b));
            return one(BuiltTerm{std::move(t.block), std::move(t.penalties),
                                 Predictor{std::move(t.predictor)}, std::move(t.cols_used), false});
          },
          [&x](const LinearTermSpec& s) -> Result<std::vector<BuiltTerm>> {
            // linear_term returns no Result, so this branch cannot fail.
            ParametricTerm t = linear_term(x, s.column);
            return one(BuiltTerm{std::move(t.block), {}, std::move(t.predictor), {s.column}, true});
          },
          [&x](const FactorTermSpec& s) -> Result<std::vector<BuiltTerm>> {
            ZELKI_TRY(ParametricTerm t, factor_term(x, s.column));
            return one(BuiltTerm{std::move(t.block), {}, std::move(t.predictor), {s.column}, true});
          },
          [&x](const CyclicTermSpec& s) -> Result<std::vector<BuiltTerm>> {
            ZELKI_TRY(RawSmooth raw, cyclic_raw(x, s.column, s.k, s.period));
            return constrain(x, std::move(raw), s.by);
          },
          [&x](const ThinPlateTermSpec& s) -> Result<std::vector<BuiltTerm>> {
            ZELKI_TRY(RawSmooth raw, thin_plate_raw(x, s.columns, s.k));
            return constrain(x, std::move(raw), s.by);
          },
      },
      term_spec);
}

}  // namespace

// Example: a tensor term on columns 2 and 5 with by column 0 gives {2, 5, 0}.
std::vector<std::uint64_t> columns_read(const TermSpec& term) {
  const auto with_by = [](std::vector<std::uint64_t> columns, const ByOption& by) {
    if (by.column) columns.push_back(*by.column);
    return columns;
  };
  return std::visit(Overloaded{
                        [&](const TensorTermSpec& s) {
                          return with_by(std::vector{s.col_a, s.col_b}, s.by);
                        },
                        [&](const ThinPlateTermSpec& s) { return with_by(s.columns, s.by); },
                        [&](const CrTermSpec& s) { return with_by({s.column}, s.by); },
                        [&](const CyclicTermSpec& s) { return with_by({s.column}, s.by); },
                        [](const auto& s) { return std::vector{s.column}; },
                    },
                    term);
}

namespace {

Status term_fault(std::size_t t, const std::string& what) {
  return InvalidParameter{term_label(t) + ": " + what};
}

// Example: cr with k = 2 and k_min = 3 fails with "k = 2 is too small for basis cr (needs k ≥ 3)".
Status check_basis_size(std::size_t t, const char* basis, std::uint64_t k, std::uint64_t k_min) {
  if (k >= k_min) return Ok{};
  return term_fault(t, "k = " + std::to_string(k) + " is too small for basis " + basis +
                           " (needs k ≥ " + std::to_string(k_min) + ")");
}

// A by column must not be smoothed by the same term, must hold no NaN and, as a factor, must
// have at least two levels (one level is a smooth of all rows, better written without `by`).
Status check_by(std::size_t t, const ByOption& by, const std::vector<std::uint64_t>& smoothed,
                const MatrixView& x) {
  if (!by.column) return Ok{};
  const std::uint64_t c = *by.column;
  // A by column that is also a smoothed column would multiply the smooth by its own covariate.
  if (std::find(smoothed.begin(), smoothed.end(), c) != smoothed.end()) {
    return term_fault(t, "by column " + std::to_string(c) + " is also a smoothed column");
  }
  const auto values = x.col(static_cast<Eigen::Index>(c));
  // Only the first NaN row is reported.
  for (Eigen::Index r = 0; r < values.size(); ++r) {
    if (std::isnan(values[r])) {
      return term_fault(
          t, "by column " + std::to_string(c) + " holds NaN at row " + std::to_string(r));
    }
  }
  if (by.factor) {
    // re_levels may fail itself, and its error is returned unchanged.
    ZELKI_TRY(const std::vector<double> levels, re_levels(values));
    if (levels.size() < 2) {
      return term_fault(t, "factor by column " + std::to_string(c) + " has a single level");
    }
  }
  return Ok{};
}

// Re and linear terms have no checks here, and cr_stable checks only its basis size, since it has
// no by-variable.
Status check_one_term(std::size_t t, const TermSpec& term, const MatrixView& x) {
  return std::visit(
      Overloaded{
          [&](const CrTermSpec& s) -> Status {
            ZELKI_CHECK(check_basis_size(t, "cr", s.k, 3));
            return check_by(t, s.by, {s.column}, x);
          },
          [&](const CrStableTermSpec& s) -> Status {
            return check_basis_size(t, "cr_stable", s.k, 3);
          },
          [&](const ReTermSpec&) -> Status { return Ok{}; },
          [&](const TensorTermSpec& s) -> Status {
            // Both tensor margins must have at least 3 basis functions, so the smaller of the two
            // is the one tested.
            ZELKI_CHECK(check_basis_size(t, "te", std::min(s.k_a, s.k_b), 3));
            return check_by(t, s.by, {s.col_a, s.col_b}, x);
          },
          [&](const LinearTermSpec&) -> Status { return Ok{}; },
          [&](const FactorTermSpec& s) -> Status {
            // The NaN scan runs before re_levels, so a NaN is reported with its row rather than
            // being treated as a level.
            const auto values = x.col(static_cast<Eigen::Index>(s.column));
            for (Eigen::Index r = 0; r < values.size(); ++r) {
              if (std::isnan(values[r])) {
                return term_fault(t, "factor column " + std::to_string(s.column) +
                                         " holds NaN at row " + std::to_string(r));
              }
            }
            ZELKI_TRY(const std::vector<double> levels, re_levels(values));
            if (levels.size() < 2) {
              return term_fault(t, "factor column " + std::to_string(s.column) +
                                       " has a single level (" + format_number(levels.front()) +
                                       ")");
            }
            return Ok{};
          },
          [&](const CyclicTermSpec& s) -> Status {
            // A cyclic basis needs one more basis function than cr.
            ZELKI_CHECK(check_basis_size(t, "cc", s.k, 4));
            if (s.period) {
              const auto [lo, hi] = *s.period;
              // Written as a negation so that NaN bounds, whose comparisons are all false, also
              // fail.
              if (!(std::isfinite(lo) && std::isfinite(hi) && hi > lo)) {
                return term_fault(t,
                                  "period must be a finite interval (lo, hi) with lo < hi; got (" +
                                      format_number(lo) + ", " + format_number(hi) + ")");
              }
            }
            return check_by(t, s.by, {s.column}, x);
          },
          [&](const ThinPlateTermSpec& s) -> Status {
            const std::size_t d = s.columns.size();
            if (d < 1 || d > 3) {
              return term_fault(t, "a tp smooth takes 1 to 3 columns, got " + std::to_string(d));
            }
            // Pairwise comparison is enough with at most 3 columns.
            for (std::size_t i = 0; i < d; ++i) {
              for (std::size_t j = 0; j < i; ++j) {
                if (s.columns[i] == s.columns[j]) {
                  return term_fault(
                      t, "tp column " + std::to_string(s.columns[i]) + " is given twice");
                }
              }
            }
            // The polynomials of degree ≤ 1 take d + 1 columns, one of which is the intercept's:
            // at least one penalised direction needs k ≥ d + 2.
            ZELKI_CHECK(check_basis_size(t, "tp", s.k, d + 2));
            ZELKI_CHECK(check_by(t, s.by, s.columns, x));
            // The cap comes before the distinct-row count, so a k above it is reported without
            // scanning the rows.
            if (s.k > kMaxThinPlateKnots) {
              return term_fault(t, "k = " + std::to_string(s.k) + " exceeds the " +
                                       std::to_string(kMaxThinPlateKnots) +
                                       " knots a tp basis is built from");
            }
            // Example: k = 10 over columns with only 7 distinct rows fails, because the basis
            // would have more functions than distinct points.
            const std::size_t distinct = distinct_row_count(x, s.columns);
            if (distinct < s.k) {
              return term_fault(t, "k = " + std::to_string(s.k) + " exceeds the " +
                                       std::to_string(distinct) +
                                       " distinct rows of the tp columns");
            }
            return Ok{};
          },
      },
      term);
}

}  // namespace

// Stops at the first term that fails; later terms are not checked.
Status check_terms(const std::vector<TermSpec>& terms, const MatrixView& x) {
  for (std::size_t t = 0; t < terms.size(); ++t) ZELKI_CHECK(check_one_term(t, terms[t], x));
  return Ok{};
}

// Example: with c_x = 3, a term reading column 3 fails, since the columns are indexed 0 to 2.
Status check_term_columns(const std::vector<TermSpec>& terms, std::size_t c_x) {
  for (std::size_t t = 0; t < terms.size(); ++t) {
    for (const std::uint64_t column : columns_read(terms[t])) {
      if (column >= c_x) {
        return InvalidParameter{"Additive term " + std::to_string(t) + " reads column " +
                                std::to_string(column) + " but x has only " + std::to_string(c_x) +
                                " columns"};
      }
    }
  }
  return Ok{};
}

Result<Design> additive_design(const Matrix& x, const std::vector<TermSpec>& terms) {
  // Must come first, because check_terms reads x.col at each term's column indices.
  ZELKI_CHECK(check_term_columns(terms, static_cast<std::size_t>(x.cols())));

  ZELKI_CHECK(check_terms(terms, view_of(x)));

  std::vector<BuiltTerm> built;
  // Kept parallel to built, so that the several terms of a factor by-variable stay tied to the one
  // spec they came from.
  std::vector<std::size_t> model_term;  // the model term each design term comes from
  // This is only a lower bound, since a factor by-variable adds one entry per level.
  built.reserve(terms.size());
  for (std::size_t t = 0; t < terms.size(); ++t) {
    ZELKI_TRY(std::vector<BuiltTerm> parts, build_term(x, terms[t]));
    for (BuiltTerm& term : parts) {
      built.push_back(std::move(term));
      model_term.push_back(t);
    }
  }
  // Runs while every block still holds its rows, before they are moved into the model matrix.
  ZELKI_CHECK(resolve_term_dependence(x.rows(), built, model_term, held_term_rows(built)));

  // [1 | blocks], built so that the blocks' storage is given back as the model matrix fills.
  std::vector<Matrix> columns;
  columns.reserve(built.size() + 1);
  // The intercept column comes first, so the term blocks start at column 1.
  columns.push_back(Matrix::Ones(x.rows(), 1));
  for (BuiltTerm& term : built) {
    columns.push_back(std::move(term.block));
    // Only the column count is left behind, which is all that assemble_terms reads from block.
    term.block = Matrix(0, columns.back().cols());
  }
  Matrix model_matrix = concatenate_columns(columns);
  // assemble_terms leaves x with no rows, and the next line replaces it with the real model
  // matrix.
  Design out = assemble_terms(built);
  out.x = std::move(model_matrix);
  return out;
}

// p is the intercept plus the width of every block. Example: widths 9 and 8 give p = 18, with
// column ranges [1, 10) and [10, 18).
Design assemble_terms(std::vector<TermParts>& built) {
  Eigen::Index p = 1;
  for (const TermParts& term : built) p += term.block.cols();
  Design out;
  out.x = Matrix(0, p);
  AdditivePredictor predictor;
  Eigen::Index start = 1;
  std::size_t rank_sum = 0;
  for (TermParts& term : built) {
    const Eigen::Index width = term.block.cols();
    const std::size_t first_penalty = out.penalties.size();
    for (const Matrix& s : term.penalties) {
      // The rank and log pseudo-determinant of the embedded matrix are those of the term's own
      // block (the added rows and columns are zero), so they are taken from the small matrix.
      const PenaltyRank rank = penalty_rank_log_det(s);
      out.penalties.push_back(embed_penalty(s, p, start));
      out.penalty_ranks.push_back(rank.rank);
      out.penalty_log_dets.push_back(rank.log_det);
    }
    // A term with no penalties, such as a linear or factor term, adds no rank, so all its columns
    // count toward the null space.
    if (term.penalties.size() == 1) {
      rank_sum += out.penalty_ranks.back();
    } else if (term.penalties.size() > 1) {
      // Penalties sharing a block overlap: the unpenalised space of the term is the null space
      // of their sum, not what the separate ranks would leave.
      Matrix sum = Matrix::Zero(width, width);
      for (const Matrix& s : term.penalties) sum += s;
      const std::size_t rank = penalty_rank_log_det(sum).rank;
      rank_sum += rank;
      // Records which run of penalties shares the block, where the block sits and its width, and
      // the rank of the penalties' sum.
      out.shared_blocks.push_back(
          Design::SharedBlock{first_penalty, term.penalties.size(), start, width, rank});
    }
    predictor.term_predictors.push_back(std::move(term.predictor));
    predictor.cols_used.push_back(std::move(term.cols_used));
    predictor.term_col_ranges.push_back(
        {static_cast<std::uint64_t>(start), static_cast<std::uint64_t>(start + width)});
    start += width;
  }
  const auto p_count = static_cast<std::size_t>(p);
  // Example: p = 18 with rank_sum = 15 leaves a three-dimensional unpenalised space.
  out.null_space_dim = p_count > rank_sum ? p_count - rank_sum : 0;
  out.predictor = Predictor{std::move(predictor)};
  return out;
}

// Rebuilds [1 | blocks] for x_new in stored term order. Each term is checked before its block is
// built, and the first fault is returned.
Result<Matrix> AdditivePredictor::evaluate(const Matrix& x_new) const {
  const auto c_new = static_cast<std::uint64_t>(x_new.cols());
  std::vector<Matrix> blocks;
  blocks.reserve(term_predictors.size());
  Eigen::Index p = 1;
  for (std::size_t t = 0; t < term_predictors.size(); ++t) {
    // A stored predictor may lack the columns of a term: refuse rather than guess.
    // Tensor, thin-plate and by terms store the columns they read themselves.
    const auto& variant = term_predictors[t].variant;
    // Only these predictor kinds may have an empty column list.
    const bool reads_own_columns = std::holds_alternative<TensorPredictor>(variant) ||
                                   std::holds_alternative<ThinPlatePredictor>(variant) ||
                                   std::holds_alternative<ByPredictor>(variant);
    if (std::holds_alternative<AdditivePredictor>(variant)) {
      return InvalidParameter{"AdditivePredictor: term " + std::to_string(t) +
                              " is itself an additive predictor"};
    }
    // The t >= cols_used.size() test also catches a column list shorter than the list of
    // predictors.
    if (t >= cols_used.size() || (!reads_own_columns && cols_used[t].empty())) {
      return InvalidParameter{"AdditivePredictor: term " + std::to_string(t) +
                              " has no stored columns"};
    }
    for (const std::uint64_t column : cols_used[t]) {
      if (column >= c_new) {
        return InvalidParameter{"AdditivePredictor: term " + std::to_string(t) +
                                " expects column " + std::to_string(column) + " but x has only " +
                                std::to_string(c_new) + " columns"};
      }
    }
    ZELKI_TRY(Matrix block, term_block_of(term_predictors[t], x_new, cols_used[t]));
    p += block.cols();
    blocks.push_back(std::move(block));
  }
  // The width is known only once every block is built, so the blocks are gathered first and then
  // copied into place.
  Matrix out(x_new.rows(), p);
  out.col(0).setOnes();
  Eigen::Index start = 1;
  for (const Matrix& block : blocks) {
    out.middleCols(start, block.cols()) = block;
    start += block.cols();
  }
  return out;
}

}  // namespace zelki::design
