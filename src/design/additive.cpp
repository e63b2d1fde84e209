#include "design/additive.hpp"

#include <algorithm>
#include <cmath>
#include <string>
#include <utility>

#include "common/format.hpp"
#include "common/parallel.hpp"
#include "design/cr.hpp"
#include "design/cr_stable.hpp"
#include "design/cyclic.hpp"
#include "design/parametric.hpp"
#include "design/penalty.hpp"
#include "design/re.hpp"
#include "design/smooth_constraint.hpp"
#include "design/tensor.hpp"
#include "design/thin_plate.hpp"
#include "design/transform.hpp"

namespace zelki::design {

namespace {

template <class... Ts>
struct Overloaded : Ts... {
  using Ts::operator()...;
};
template <class... Ts>
Overloaded(Ts...) -> Overloaded<Ts...>;

using BuiltTerm = TermParts;

std::string term_label(std::size_t t) { return "Additive term " + std::to_string(t); }

// A smooth with its by-variable applied, or centred when it has none.
Result<std::vector<BuiltTerm>> constrain(const Matrix& x, RawSmooth raw, const ByOption& by) {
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

// The matrix whose columns are the columns of a smooth's block: the last factor of its
// predictor. Dropping columns of it drops the same columns of the block. Parametric terms and
// random effects have none.
Matrix* final_factor(Predictor& predictor) {
  return std::visit(Overloaded{
                        [](CrPredictor& p) -> Matrix* { return &p.centring; },
                        [](CrStablePredictor& p) -> Matrix* { return &p.reparam_v; },
                        [](TensorPredictor& p) -> Matrix* { return &p.centring; },
                        [](CyclicPredictor& p) -> Matrix* { return &p.centring; },
                        [](ThinPlatePredictor& p) -> Matrix* { return &p.centring; },
                        [](ByPredictor& p) -> Matrix* {
                          return p.smooth.size() == 1 ? final_factor(p.smooth.front()) : nullptr;
                        },
                        [](auto&) -> Matrix* { return nullptr; },
                    },
                    predictor.variant);
}

// Relative size below which a column of a tensor block counts as lying in the span of the terms
// nested in it: √ε, far above the rounding of an exact dependence and far below any genuine
// direction of a smooth of two variables.
constexpr double kDependenceTolerance = 1.4901161193847656e-8;

bool reads_only(const std::vector<std::uint64_t>& inner, const std::vector<std::uint64_t>& outer) {
  return std::all_of(inner.begin(), inner.end(), [&outer](std::uint64_t c) {
    return std::find(outer.begin(), outer.end(), c) != outer.end();
  });
}

// A smooth can contain directions that other terms of the model already carry: a tensor term
// of (x_a, x_b) contains every function of x_a in its margin-a space (margin b is a partition of
// unity), in particular the straight lines that a one-dimensional smooth of x_a leaves
// unpenalised; a centred smooth of x contains the straight line of a linear term in x; a smooth
// with a numeric by-variable z contains z itself. With both terms in the model that direction is
// unpenalised twice over and the penalised Hessian is singular at every λ. As in the usual side
// conditions for nested terms, the smooth gives up the columns that lie in the span of
// [1 | blocks of the terms nested in it]: parametric terms of its columns, smooths of fewer of
// its columns, and for a tensor term earlier tensor terms of the same pair. A pivoted QR of the
// block's residual after projection on that span finds them, and they are removed from the last
// factor of the predictor, so the predictor reproduces the reduced block exactly. Terms without
// nesting are left untouched.
Status drop_nested_dependence(const Matrix& x, std::vector<BuiltTerm>& built, std::size_t t,
                              std::size_t model_t) {
  Matrix* factor = final_factor(built[t].predictor);
  if (factor == nullptr) return Ok{};
  const bool t_is_tensor = std::holds_alternative<TensorPredictor>(built[t].predictor.variant);
  const auto nested_in_t = [&built, t, t_is_tensor](std::size_t u) {
    if (u == t || !reads_only(built[u].cols_used, built[t].cols_used)) return false;
    if (built[u].parametric) return true;
    if (t_is_tensor) {
      return built[u].cols_used.size() < built[t].cols_used.size() || u < t;
    }
    return !std::holds_alternative<RePredictor>(built[u].predictor.variant) &&
           built[u].cols_used.size() < built[t].cols_used.size();
  };
  Eigen::Index nested_width = 1;
  for (std::size_t u = 0; u < built.size(); ++u) {
    if (nested_in_t(u)) nested_width += built[u].block.cols();
  }
  if (nested_width == 1) return Ok{};
  const Eigen::Index n = x.rows();
  const Eigen::Index width = built[t].block.cols();
  const Eigen::Index c = nested_width + width;
  // The R factor of [N | X_t], N = [1 | nested blocks], by row groups (a tall-skinny QR): the
  // groups' R factors stacked and factored again give the R of the whole. Its trailing block
  // R₂₂ is the R factor of the residual of X_t after projection on span(N), since
  // R₂₂ᵀR₂₂ = X_tᵀ(I − P_N)X_t; a pivoted QR of R₂₂ orders and sizes the residual's columns as
  // one of the residual itself would, and no n-row copy of N or of X_t is made.
  //
  // Within a group the rows are taken a short block at a time below the R of the rows before:
  // the QR of [R; block] is the R of both. A tall group factored whole spends its time in
  // rank-one updates that stream the group from memory; a block of a few hundred rows stays in
  // cache.
  constexpr Eigen::Index kBlockRows = 512;
  const parallel::RowGroups groups(n);
  std::vector<Matrix> parts(static_cast<std::size_t>(groups.count()));
  parallel::for_each(groups.count(), [&](Eigen::Index g) {
    Matrix work(c + kBlockRows, c);
    Matrix r = Matrix::Zero(c, c);
    const Eigen::Index end = groups.start(g) + groups.rows(g);
    for (Eigen::Index first = groups.start(g); first < end; first += kBlockRows) {
      const Eigen::Index rows = std::min(kBlockRows, end - first);
      work.topRows(c) = r;
      auto block = work.middleRows(c, rows);
      block.col(0).setOnes();
      Eigen::Index at = 1;
      for (std::size_t u = 0; u < built.size(); ++u) {
        if (nested_in_t(u)) {
          block.middleCols(at, built[u].block.cols()) = built[u].block.middleRows(first, rows);
          at += built[u].block.cols();
        }
      }
      block.rightCols(width) = built[t].block.middleRows(first, rows);
      work.bottomRows(kBlockRows - rows).setZero();
      const Eigen::HouseholderQR<Eigen::Ref<Matrix>> qr(work);
      r = work.topRows(c).triangularView<Eigen::Upper>();
    }
    parts[static_cast<std::size_t>(g)] = std::move(r);
  });
  Eigen::Index stacked_rows = 0;
  for (const Matrix& part : parts) stacked_rows += part.rows();
  Matrix stacked(stacked_rows, c);
  Eigen::Index at = 0;
  for (const Matrix& part : parts) {
    stacked.middleRows(at, part.rows()) = part;
    at += part.rows();
  }
  const Eigen::HouseholderQR<Matrix> whole_qr(stacked);
  const Eigen::Index r_rows = std::min(stacked_rows, c);
  const Matrix r = whole_qr.matrixQR().topRows(r_rows).triangularView<Eigen::Upper>();
  const Eigen::Index q1 = std::min(nested_width, r_rows);
  const Eigen::ColPivHouseholderQR<Matrix> residual_qr(
      r.block(q1, nested_width, r_rows - q1, width));
  // The rank is judged against the size of the block itself, not against the largest pivot of
  // the residual: a block that lies wholly in the nested span leaves a residual of rounding
  // noise, whose largest pivot is noise too.
  const double scale = built[t].block.colwise().norm().maxCoeff();
  const auto pivots = residual_qr.matrixQR().diagonal();
  Eigen::Index rank = 0;
  while (rank < pivots.size() && std::abs(pivots[rank]) > kDependenceTolerance * scale) ++rank;
  if (rank == width) return Ok{};
  if (rank == 0) {
    return InvalidParameter{term_label(model_t) +
                            ": the model is not identifiable: every column of the smooth lies in "
                            "the span of the intercept and the terms nested in it"};
  }

  std::vector<bool> keep(static_cast<std::size_t>(width), true);
  for (Eigen::Index m = rank; m < width; ++m) {
    keep[static_cast<std::size_t>(residual_qr.colsPermutation().indices()[m])] = false;
  }
  std::vector<Eigen::Index> kept;
  for (Eigen::Index m = 0; m < width; ++m) {
    if (keep[static_cast<std::size_t>(m)]) kept.push_back(m);
  }
  *factor = Matrix((*factor)(Eigen::all, kept));
  for (Matrix& s : built[t].penalties) s = Matrix(s(kept, kept));
  // The block's columns are those of the last factor: the kept ones move forward in place
  // (each to a position at or before its own) and the storage is cut to them, so no second
  // n-row block is made.
  Matrix& block = built[t].block;
  for (std::size_t m = 0; m < kept.size(); ++m) {
    const auto to = static_cast<Eigen::Index>(m);
    if (kept[m] != to) block.col(to) = block.col(kept[m]);
  }
  block.conservativeResize(n, static_cast<Eigen::Index>(kept.size()));
  return Ok{};
}

// The parametric columns [1 | linear and factor blocks] must have full column rank, or their
// coefficients are not identifiable whatever the penalties: the first term whose block adds less
// than its width to the rank clashes with the intercept and the parametric terms before it.
Status check_parametric_rank(const std::vector<BuiltTerm>& built,
                             const std::vector<std::size_t>& model_term) {
  Matrix columns(built.empty() ? 0 : built.front().block.rows(), 1);
  if (built.empty()) return Ok{};
  columns.col(0).setOnes();
  std::vector<std::size_t> earlier;
  for (std::size_t u = 0; u < built.size(); ++u) {
    if (!built[u].parametric) continue;
    Matrix grown(columns.rows(), columns.cols() + built[u].block.cols());
    grown << columns, built[u].block;
    Eigen::ColPivHouseholderQR<Matrix> qr(grown);
    qr.setThreshold(kDependenceTolerance);
    if (qr.rank() < grown.cols()) {
      std::string clash = "the intercept";
      for (const std::size_t e : earlier) clash += " and term " + std::to_string(e);
      return InvalidParameter{term_label(model_term[u]) +
                              ": the model is not identifiable: its columns are linearly "
                              "dependent on " +
                              clash};
    }
    earlier.push_back(model_term[u]);
    columns = std::move(grown);
  }
  return Ok{};
}

}  // namespace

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

Status check_basis_size(std::size_t t, const char* basis, std::uint64_t k, std::uint64_t k_min) {
  if (k >= k_min) return Ok{};
  return term_fault(t, "k = " + std::to_string(k) + " is too small for basis " + basis +
                           " (needs k ≥ " + std::to_string(k_min) + ")");
}

// A by column must not be smoothed by the same term, must hold no NaN and, as a factor, must
// have at least two levels (one level is a smooth of all rows, better written without `by`).
Status check_by(std::size_t t, const ByOption& by, const std::vector<std::uint64_t>& smoothed,
                const Matrix& x) {
  if (!by.column) return Ok{};
  const std::uint64_t c = *by.column;
  if (std::find(smoothed.begin(), smoothed.end(), c) != smoothed.end()) {
    return term_fault(t, "by column " + std::to_string(c) + " is also a smoothed column");
  }
  const auto values = x.col(static_cast<Eigen::Index>(c));
  for (Eigen::Index r = 0; r < values.size(); ++r) {
    if (std::isnan(values[r])) {
      return term_fault(
          t, "by column " + std::to_string(c) + " holds NaN at row " + std::to_string(r));
    }
  }
  if (by.factor) {
    ZELKI_TRY(const std::vector<double> levels, re_levels(values));
    if (levels.size() < 2) {
      return term_fault(t, "factor by column " + std::to_string(c) + " has a single level");
    }
  }
  return Ok{};
}

Status check_one_term(std::size_t t, const TermSpec& term, const Matrix& x) {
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
            ZELKI_CHECK(check_basis_size(t, "te", std::min(s.k_a, s.k_b), 3));
            return check_by(t, s.by, {s.col_a, s.col_b}, x);
          },
          [&](const LinearTermSpec&) -> Status { return Ok{}; },
          [&](const FactorTermSpec& s) -> Status {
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
            ZELKI_CHECK(check_basis_size(t, "cc", s.k, 4));
            if (s.period) {
              const auto [lo, hi] = *s.period;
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
            if (s.k > kMaxThinPlateKnots) {
              return term_fault(t, "k = " + std::to_string(s.k) + " exceeds the " +
                                       std::to_string(kMaxThinPlateKnots) +
                                       " knots a tp basis is built from");
            }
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

Status check_terms(const std::vector<TermSpec>& terms, const Matrix& x) {
  for (std::size_t t = 0; t < terms.size(); ++t) ZELKI_CHECK(check_one_term(t, terms[t], x));
  return Ok{};
}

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
  ZELKI_CHECK(check_term_columns(terms, static_cast<std::size_t>(x.cols())));

  ZELKI_CHECK(check_terms(terms, x));

  std::vector<BuiltTerm> built;
  std::vector<std::size_t> model_term;  // the model term each design term comes from
  built.reserve(terms.size());
  Eigen::Index p = 1;
  for (std::size_t t = 0; t < terms.size(); ++t) {
    ZELKI_TRY(std::vector<BuiltTerm> parts, build_term(x, terms[t]));
    for (BuiltTerm& term : parts) {
      p += term.block.cols();
      built.push_back(std::move(term));
      model_term.push_back(t);
    }
  }
  ZELKI_CHECK(check_parametric_rank(built, model_term));
  for (std::size_t t = 0; t < built.size(); ++t) {
    ZELKI_CHECK(drop_nested_dependence(x, built, t, model_term[t]));
  }
  p = 1;
  for (const BuiltTerm& term : built) p += term.block.cols();

  Design out;
  AdditivePredictor predictor;
  Eigen::Index start = 1;
  std::size_t rank_sum = 0;
  // [1 | blocks], built so that the blocks' storage is given back as the model matrix fills.
  std::vector<Matrix> columns;
  std::vector<Eigen::Index> widths;
  columns.reserve(built.size() + 1);
  columns.push_back(Matrix::Ones(x.rows(), 1));
  for (BuiltTerm& term : built) {
    widths.push_back(term.block.cols());
    columns.push_back(std::move(term.block));
  }
  out.x = concatenate_columns(columns);
  for (std::size_t t = 0; t < built.size(); ++t) {
    BuiltTerm& term = built[t];
    const Eigen::Index width = widths[t];
    const std::size_t first_penalty = out.penalties.size();
    for (const Matrix& s : term.penalties) {
      // The rank and log pseudo-determinant of the embedded matrix are those of the term's own
      // block (the added rows and columns are zero), so they are taken from the small matrix.
      const PenaltyRank rank = penalty_rank_log_det(s);
      out.penalties.push_back(embed_penalty(s, p, start));
      out.penalty_ranks.push_back(rank.rank);
      out.penalty_log_dets.push_back(rank.log_det);
    }
    if (term.penalties.size() == 1) {
      rank_sum += out.penalty_ranks.back();
    } else if (term.penalties.size() > 1) {
      // Penalties sharing a block overlap: the unpenalised space of the term is the null space
      // of their sum, not what the separate ranks would leave.
      Matrix sum = Matrix::Zero(width, width);
      for (const Matrix& s : term.penalties) sum += s;
      const std::size_t rank = penalty_rank_log_det(sum).rank;
      rank_sum += rank;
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
  out.null_space_dim = p_count > rank_sum ? p_count - rank_sum : 0;
  out.predictor = Predictor{std::move(predictor)};
  return out;
}

Result<Matrix> AdditivePredictor::evaluate(const Matrix& x_new) const {
  const auto c_new = static_cast<std::uint64_t>(x_new.cols());
  std::vector<Matrix> blocks;
  blocks.reserve(term_predictors.size());
  Eigen::Index p = 1;
  for (std::size_t t = 0; t < term_predictors.size(); ++t) {
    // A stored predictor may lack the columns of a term: refuse rather than guess.
    // Tensor, thin-plate and by terms store the columns they read themselves.
    const auto& variant = term_predictors[t].variant;
    const bool reads_own_columns = std::holds_alternative<TensorPredictor>(variant) ||
                                   std::holds_alternative<ThinPlatePredictor>(variant) ||
                                   std::holds_alternative<ByPredictor>(variant);
    if (std::holds_alternative<AdditivePredictor>(variant)) {
      return InvalidParameter{"AdditivePredictor: term " + std::to_string(t) +
                              " is itself an additive predictor"};
    }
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
