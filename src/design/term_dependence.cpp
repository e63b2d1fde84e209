#include "design/term_dependence.hpp"

#include <algorithm>
#include <cmath>
#include <string>
#include <variant>

#include "common/overloaded.hpp"
#include "linalg/tall_qr.hpp"

namespace zelki::design {

namespace {

std::string term_label(std::size_t t) { return "Additive term " + std::to_string(t); }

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

bool has_final_factor(const Predictor& predictor) {
  return std::visit(Overloaded{
                        [](const CrPredictor&) { return true; },
                        [](const CrStablePredictor&) { return true; },
                        [](const TensorPredictor&) { return true; },
                        [](const CyclicPredictor&) { return true; },
                        [](const ThinPlatePredictor&) { return true; },
                        [](const ByPredictor& p) {
                          return p.smooth.size() == 1 && has_final_factor(p.smooth.front());
                        },
                        [](const auto&) { return false; },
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
// The design terms nested in term t (see above).
std::vector<std::size_t> nested_in(const std::vector<TermParts>& built, std::size_t t) {
  std::vector<std::size_t> out;
  if (!has_final_factor(built[t].predictor)) return out;
  const bool t_is_tensor = std::holds_alternative<TensorPredictor>(built[t].predictor.variant);
  for (std::size_t u = 0; u < built.size(); ++u) {
    if (u == t || !reads_only(built[u].cols_used, built[t].cols_used)) continue;
    bool nested = false;
    if (built[u].parametric) {
      nested = true;
    } else if (t_is_tensor) {
      nested = built[u].cols_used.size() < built[t].cols_used.size() || u < t;
    } else {
      nested = !std::holds_alternative<RePredictor>(built[u].predictor.variant) &&
               built[u].cols_used.size() < built[t].cols_used.size();
    }
    if (nested) out.push_back(u);
  }
  return out;
}

// The columns of the joint R factor that hold each involved term's kept columns.
class JointColumns {
 public:
  JointColumns(const std::vector<TermParts>& built, const std::vector<std::size_t>& terms)
      : start_(built.size(), -1), kept_(built.size()) {
    Eigen::Index at = 1;
    for (const std::size_t u : terms) {
      start_[u] = at;
      for (Eigen::Index m = 0; m < built[u].block.cols(); ++m) kept_[u].push_back(m);
      at += built[u].block.cols();
    }
  }
  // Appends term u's kept columns to s.
  void add(std::size_t u, std::vector<Eigen::Index>& s) const {
    ZELKI_ASSERT(start_[u] >= 0, "JointColumns: a term outside the joint factor");
    for (const Eigen::Index m : kept_[u]) s.push_back(start_[u] + m);
  }
  // Keeps the listed positions (in the term's current columns) of term u.
  void keep(std::size_t u, const std::vector<Eigen::Index>& positions) {
    std::vector<Eigen::Index> kept;
    for (const Eigen::Index m : positions) kept.push_back(kept_[u][static_cast<std::size_t>(m)]);
    kept_[u] = std::move(kept);
  }

 private:
  std::vector<Eigen::Index> start_;
  std::vector<std::vector<Eigen::Index>> kept_;
};

// The R factor of the columns S of a matrix from the R factor of all its columns: AᵀA = RᵀR, so
// A_SᵀA_S = R_SᵀR_S with R_S the columns S of R, and the triangular factor of R_S is that of A_S.
Matrix r_of_columns(const Matrix& r, const std::vector<Eigen::Index>& s) {
  return linalg::r_factor_of(r(Eigen::all, s));
}

Status drop_nested_dependence(const Matrix& r_joint, JointColumns& joint,
                              std::vector<TermParts>& built, std::size_t t, std::size_t model_t,
                              std::vector<Eigen::Index>* kept_out) {
  const std::vector<std::size_t> nested = nested_in(built, t);
  if (nested.empty()) return Ok{};
  Matrix* factor = final_factor(built[t].predictor);
  // The R factor of [N | X_t], N = [1 | nested blocks], over all rows. Its trailing block R₂₂ is
  // the R factor of the residual of X_t after projection on span(N), since
  // R₂₂ᵀR₂₂ = X_tᵀ(I − P_N)X_t; a pivoted QR of R₂₂ orders and sizes the residual's columns as
  // one of the residual itself would, and no n-row copy of N or of X_t is made.
  std::vector<Eigen::Index> s = {0};
  for (const std::size_t u : nested) joint.add(u, s);
  const auto nested_width = static_cast<Eigen::Index>(s.size());
  joint.add(t, s);
  const Eigen::Index width = built[t].block.cols();
  const Matrix r = r_of_columns(r_joint, s);
  const Eigen::ColPivHouseholderQR<Matrix> residual_qr(
      r.block(nested_width, nested_width, width, width));
  // The rank is judged against the size of the block itself (its largest column norm, which is
  // that of R's column), not against the largest pivot of the residual: a block that lies wholly
  // in the nested span leaves a residual of rounding noise, whose largest pivot is noise too.
  const double scale = r.rightCols(width).colwise().norm().maxCoeff();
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
  joint.keep(t, kept);
  if (kept_out != nullptr) *kept_out = kept;
  *factor = Matrix((*factor)(Eigen::all, kept));
  for (Matrix& penalty : built[t].penalties) penalty = Matrix(penalty(kept, kept));
  // A held block's columns are those of the last factor: the kept ones move forward in place
  // (each to a position at or before its own) and the storage is cut to them, so no second
  // n-row block is made. A block without rows only changes its width.
  Matrix& block = built[t].block;
  for (std::size_t m = 0; m < kept.size(); ++m) {
    const auto to = static_cast<Eigen::Index>(m);
    if (kept[m] != to) block.col(to) = block.col(kept[m]);
  }
  block.conservativeResize(block.rows(), static_cast<Eigen::Index>(kept.size()));
  return Ok{};
}

// The parametric columns [1 | linear and factor blocks] must have full column rank, or their
// coefficients are not identifiable whatever the penalties: the first term whose block adds less
// than its width to the rank clashes with the intercept and the parametric terms before it.
Status check_parametric_rank(const Matrix& r_joint, const JointColumns& joint,
                             const std::vector<TermParts>& built,
                             const std::vector<std::size_t>& model_term) {
  std::vector<std::size_t> earlier;
  std::vector<Eigen::Index> s = {0};
  for (std::size_t u = 0; u < built.size(); ++u) {
    if (!built[u].parametric) continue;
    joint.add(u, s);
    Eigen::ColPivHouseholderQR<Matrix> qr(r_of_columns(r_joint, s));
    qr.setThreshold(kDependenceTolerance);
    if (qr.rank() < static_cast<Eigen::Index>(s.size())) {
      std::string clash = "the intercept";
      for (const std::size_t e : earlier) clash += " and term " + std::to_string(e);
      return InvalidParameter{term_label(model_term[u]) +
                              ": the model is not identifiable: its columns are linearly "
                              "dependent on " +
                              clash};
    }
    earlier.push_back(model_term[u]);
  }
  return Ok{};
}

}  // namespace

std::vector<std::size_t> dependence_terms(const std::vector<TermParts>& built) {
  std::vector<bool> involved(built.size(), false);
  for (std::size_t t = 0; t < built.size(); ++t) {
    if (built[t].parametric) involved[t] = true;
    const std::vector<std::size_t> nested = nested_in(built, t);
    if (nested.empty()) continue;
    involved[t] = true;
    for (const std::size_t u : nested) involved[u] = true;
  }
  std::vector<std::size_t> out;
  for (std::size_t t = 0; t < built.size(); ++t) {
    if (involved[t]) out.push_back(t);
  }
  return out;
}

Status resolve_term_dependence(std::vector<TermParts>& built,
                               const std::vector<std::size_t>& model_term,
                               const std::vector<std::size_t>& terms, const Matrix& r_joint,
                               std::vector<std::vector<Eigen::Index>>* kept) {
  if (kept != nullptr) {
    kept->assign(built.size(), {});
    for (std::size_t t = 0; t < built.size(); ++t) {
      (*kept)[t].resize(static_cast<std::size_t>(built[t].block.cols()));
      for (Eigen::Index m = 0; m < built[t].block.cols(); ++m) {
        (*kept)[t][static_cast<std::size_t>(m)] = m;
      }
    }
  }
  JointColumns joint(built, terms);
  ZELKI_CHECK(check_parametric_rank(r_joint, joint, built, model_term));
  for (std::size_t t = 0; t < built.size(); ++t) {
    ZELKI_CHECK(drop_nested_dependence(r_joint, joint, built, t, model_term[t],
                                       kept != nullptr ? &(*kept)[t] : nullptr));
  }
  return Ok{};
}

Result<Matrix> joint_r_factor(Eigen::Index n, const std::vector<TermParts>& built,
                              const std::vector<std::size_t>& terms, const TermRows& rows) {
  Eigen::Index c = 1;
  for (const std::size_t u : terms) c += built[u].block.cols();
  return linalg::tall_r_factor(
      n, c, [&](Eigen::Index first, Eigen::Index count, Eigen::Ref<Matrix> block) -> Status {
        block.col(0).setOnes();
        Eigen::Index at = 1;
        for (const std::size_t u : terms) {
          const Eigen::Index w = built[u].block.cols();
          ZELKI_CHECK(rows(u, first, count, block.middleCols(at, w)));
          at += w;
        }
        return Ok{};
      });
}

Status resolve_term_dependence(Eigen::Index n, std::vector<TermParts>& built,
                               const std::vector<std::size_t>& model_term, const TermRows& rows,
                               std::vector<std::vector<Eigen::Index>>* kept) {
  const std::vector<std::size_t> terms = dependence_terms(built);
  // No term involved: nothing to factor, and the resolution only reports every column kept.
  Matrix r;
  if (!terms.empty()) {
    ZELKI_TRY(r, joint_r_factor(n, built, terms, rows));
  }
  return resolve_term_dependence(built, model_term, terms, r, kept);
}

TermRows held_term_rows(const std::vector<TermParts>& built) {
  return [&built](std::size_t u, Eigen::Index first, Eigen::Index count,
                  Eigen::Ref<Matrix> block) -> Status {
    block = built[u].block.middleRows(first, count);
    return Ok{};
  };
}

}  // namespace zelki::design
