/*
 * Turns a predictor's rows at x_new into factored form. Each term becomes a piece that gives a few
 * local coordinates and weights per row, together with a map from those coordinates to the term's
 * coefficients. build walks the additive terms (or a single smooth of column 0, or else the whole
 * dense evaluation). It places each piece's local coordinates after the previous piece's and
 * stacks the maps into a block-diagonal M. piece_row later reads x_new through the stored pointer,
 * so x_new must outlive the object; row writes every piece's share back to back in piece order.
 */
#include "design/factored_rows.hpp"

#include <algorithm>
#include <utility>
#include <variant>

#include "design/smooth_constraint.hpp"

namespace zelki::design {

namespace {

using Piece = FactoredRows::Piece;

// A term's piece and its map from local coordinates to the term's coefficients.
struct MappedPiece {
  Piece piece;
  Matrix map;
  Eigen::Index width = 0;
};

// Kronecker product A ⊗ B: the row-wise Kronecker product of two margins' local rows lies in
// the product of their local coordinates, margin b varying fastest as in the tensor basis.
Matrix kronecker(const Matrix& a, const Matrix& b) {
  // A 2×3 a and a 4×5 b give 8×15; entry (i, j) of a scales the copy of b at rows i·4 and columns
  // j·5.
  Matrix out(a.rows() * b.rows(), a.cols() * b.cols());
  for (Eigen::Index i = 0; i < a.rows(); ++i) {
    for (Eigen::Index j = 0; j < a.cols(); ++j) {
      out.block(i * b.rows(), j * b.cols(), b.rows(), b.cols()) = a(i, j) * b;
    }
  }
  return out;
}

// The term evaluated densely: its block enters with the identity map.
Result<MappedPiece> dense_piece(const Predictor& term, const Matrix& x,
                                const std::vector<std::uint64_t>& columns) {
  ZELKI_TRY(Matrix block, term_block_of(term, x, columns));
  MappedPiece out;
  out.piece.kind = Piece::Kind::kDense;
  // A dense block's columns serve as both its local coordinates and its coefficients.
  out.map = Matrix::Identity(block.cols(), block.cols());
  out.width = block.cols();
  out.piece.dense = std::move(block);
  return out;
}

// A cubic regression spline of one column whose constrained block is B·F₁·F₂…
std::optional<MappedPiece> cr_piece(const Vector& knots, std::uint64_t column,
                                    std::initializer_list<const Matrix*> factors) {
  auto basis = basis::CrBasis::from_knots(knots);
  if (!basis) return std::nullopt;
  // Factors are applied on the right in the order given; a shape mismatch gives up the local form,
  // and term_piece then evaluates the term densely.
  Matrix map = basis->local_map();
  for (const Matrix* f : factors) {
    if (f->rows() != map.cols()) return std::nullopt;
    map = map * *f;
  }
  MappedPiece out;
  out.piece.kind = Piece::Kind::kCr;
  out.piece.columns = {static_cast<Eigen::Index>(column)};
  out.piece.bases.push_back(*std::move(basis));
  out.map = std::move(map);
  out.width = basis::CrBasis::kLocalWidth;
  return out;
}

std::optional<MappedPiece> tensor_piece(const TensorPredictor& p) {
  auto basis_a = basis::CrBasis::from_knots(p.knots_a);
  auto basis_b = basis::CrBasis::from_knots(p.knots_b);
  if (!basis_a || !basis_b) return std::nullopt;
  // The margins' reparametrisations and the centring must conform to the Kronecker product, or the
  // term is evaluated densely.
  if (p.xp_a.rows() != p.knots_a.size() || p.xp_b.rows() != p.knots_b.size() ||
      p.centring.rows() != p.xp_a.cols() * p.xp_b.cols()) {
    return std::nullopt;
  }
  MappedPiece out;
  // Margin b varies fastest here, matching the ia·stride + ib coordinates piece_row writes.
  out.map = kronecker(basis_a->local_map() * p.xp_a, basis_b->local_map() * p.xp_b) * p.centring;
  out.piece.kind = Piece::Kind::kTensor;
  out.piece.columns = {static_cast<Eigen::Index>(p.col_a), static_cast<Eigen::Index>(p.col_b)};
  out.piece.bases.push_back(*std::move(basis_a));
  out.piece.bases.push_back(*std::move(basis_b));
  out.width = basis::CrBasis::kLocalWidth * basis::CrBasis::kLocalWidth;
  return out;
}

// The local form of a term when it has one.
std::optional<MappedPiece> local_piece(const Predictor& term,
                                       const std::vector<std::uint64_t>& columns) {
  if (const auto* cr = std::get_if<CrPredictor>(&term.variant)) {
    // With no column to read, no local form; term_piece falls back to dense evaluation.
    if (columns.empty()) return std::nullopt;
    return cr_piece(cr->knots, columns.front(), {&cr->centring});
  }
  if (const auto* stable = std::get_if<CrStablePredictor>(&term.variant)) {
    if (columns.empty()) return std::nullopt;
    return cr_piece(stable->knots, columns.front(), {&stable->centring, &stable->reparam_v});
  }
  if (const auto* tensor = std::get_if<TensorPredictor>(&term.variant)) {
    return tensor_piece(*tensor);
  }
  if (const auto* by = std::get_if<ByPredictor>(&term.variant)) {
    // Only a by-variable wrapping one smooth that is not itself a by-term has a local form.
    if (by->smooth.size() != 1 || std::holds_alternative<ByPredictor>(by->smooth[0].variant)) {
      return std::nullopt;
    }
    // The inner smooth keeps its coordinates and map; piece_row multiplies its weights by the
    // by-variable.
    auto inner = local_piece(by->smooth[0], by->smooth_columns);
    if (!inner) return std::nullopt;
    inner->piece.by_column = static_cast<Eigen::Index>(by->by_column);
    inner->piece.by_factor = by->by_factor;
    inner->piece.level = by->level;
    return inner;
  }
  return std::nullopt;
}

Result<MappedPiece> term_piece(const Predictor& term, const Matrix& x,
                               const std::vector<std::uint64_t>& columns) {
  if (auto local = local_piece(term, columns)) return *std::move(local);
  return dense_piece(term, x, columns);
}

// The intercept is one local coordinate, mapped to one coefficient, with weight 1 on every row.
MappedPiece intercept_piece() {
  MappedPiece out;
  out.piece.kind = Piece::Kind::kIntercept;
  out.map = Matrix::Ones(1, 1);
  out.width = 1;
  return out;
}

}  // namespace

Result<FactoredRows> FactoredRows::build(const Predictor& predictor, const Matrix& x_new) {
  std::vector<MappedPiece> parts;
  if (const auto* additive = std::get_if<AdditivePredictor>(&predictor.variant)) {
    parts.push_back(intercept_piece());
    for (std::size_t t = 0; t < additive->term_predictors.size(); ++t) {
      ZELKI_ASSERT(t < additive->cols_used.size(), "FactoredRows: a term without columns");
      ZELKI_TRY(MappedPiece part,
                term_piece(additive->term_predictors[t], x_new, additive->cols_used[t]));
      parts.push_back(std::move(part));
    }
  } else if (auto local = local_piece(predictor, {0})) {
    // A single smooth of column 0 behind its intercept.
    parts.push_back(intercept_piece());
    parts.push_back(*std::move(local));
  } else {
    // The whole matrix becomes one dense piece, whose identity map covers all p columns.
    ZELKI_TRY(Matrix whole, predictor.evaluate(x_new));
    MappedPiece part;
    part.piece.kind = Piece::Kind::kDense;
    part.map = Matrix::Identity(whole.cols(), whole.cols());
    part.width = whole.cols();
    part.piece.dense = std::move(whole);
    parts.push_back(std::move(part));
  }

  FactoredRows out;
  out.x_ = &x_new;
  out.rows_ = x_new.rows();
  Eigen::Index local_dim = 0;
  Eigen::Index p = 0;
  for (MappedPiece& part : parts) {
    // An intercept (map 1×1) followed by a term with a 20×9 map gets offsets 0 and 1, local_dim 21
    // and p 10.
    part.piece.offset = local_dim;
    local_dim += part.map.rows();
    p += part.map.cols();
    out.width_ += part.width;
  }
  // M is block diagonal: each term's local coordinates reach only its own coefficients.
  out.map_ = Matrix::Zero(local_dim, p);
  Eigen::Index col = 0;
  for (MappedPiece& part : parts) {
    // Off-diagonal blocks stay zero, so each term's coordinates reach only its own columns.
    out.map_.block(part.piece.offset, col, part.map.rows(), part.map.cols()) = part.map;
    out.blocks_.push_back(Block{col, part.map.cols(), part.width});
    col += part.map.cols();
    out.pieces_.push_back(std::move(part.piece));
  }
  return out;
}

// index and weight must hold width() entries; each piece advances both by its share.
void FactoredRows::row(Eigen::Index i, Eigen::Index* index, double* weight) const {
  for (std::size_t a = 0; a < pieces_.size(); ++a) {
    const Eigen::Index used = piece_row(a, i, index, weight);
    index += used;
    weight += used;
  }
}

bool FactoredRows::keyed_by_head(std::size_t a) const {
  // Dense and by-variable pieces return false, because their coordinates may differ between rows
  // with the same head.
  return pieces_[a].kind != Piece::Kind::kDense && pieces_[a].by_column < 0;
}

namespace {

Eigen::Index knot_count(const basis::CrBasis& basis) {
  return static_cast<Eigen::Index>(basis.k());
}

// The local coordinates of a cubic regression spline row whose interval starts at coordinate lo:
// f_lo, f_lo+1, γ_lo, γ_lo+1 (γ after the k values), as local_row gives them. They are formed
// again from lo rather than read back: a vector load of the four that local_row has just stored
// one by one waits for the stores to retire.
void interval_coordinates(Eigen::Index lo, Eigen::Index k, Eigen::Index* index) {
  // With lo = 3 and k = 10, the coordinates are 3, 4, 13 and 14.
  index[0] = lo;
  index[1] = lo + 1;
  index[2] = lo + k;
  index[3] = lo + k + 1;
}

}  // namespace

Eigen::Index FactoredRows::margin_width(std::size_t a) const {
  const Piece& piece = pieces_[a];
  // A tensor with a by-variable reports 0, because its weights are scaled by the by-variable and
  // are no longer a pure outer product.
  return piece.kind == Piece::Kind::kTensor && piece.by_column < 0 ? basis::CrBasis::kLocalWidth
                                                                   : 0;
}

Eigen::Index FactoredRows::piece_row(std::size_t a, Eigen::Index i, Eigen::Index* index,
                                     double* weight, double* margins) const {
  const Matrix& x = *x_;
  const Piece& piece = pieces_[a];
  Eigen::Index used = 0;
  switch (piece.kind) {
    case Piece::Kind::kIntercept:
      index[0] = piece.offset;
      weight[0] = 1.0;
      used = 1;
      break;
    case Piece::Kind::kCr:
      // local_row's first index is the interval's lower knot within the basis; the four
      // coordinates are rebuilt from it, shifted by the piece's offset.
      piece.bases[0].local_row(x(i, piece.columns[0]), index, weight);
      used = basis::CrBasis::kLocalWidth;
      interval_coordinates(piece.offset + index[0], knot_count(piece.bases[0]), index);
      break;
    case Piece::Kind::kTensor: {
      constexpr Eigen::Index kW = basis::CrBasis::kLocalWidth;
      Eigen::Index ia[kW], ib[kW];
      double wa[kW], wb[kW];
      piece.bases[0].local_row(x(i, piece.columns[0]), ia, wa);
      piece.bases[1].local_row(x(i, piece.columns[1]), ib, wb);
      // The margins' coordinates are left unshifted; the offset is added once, when they are
      // combined.
      interval_coordinates(ia[0], knot_count(piece.bases[0]), ia);
      interval_coordinates(ib[0], knot_count(piece.bases[1]), ib);
      // Margin b's local dimension is 2·k_b.
      const auto stride = static_cast<Eigen::Index>(2 * piece.bases[1].k());
      for (Eigen::Index r = 0; r < kW; ++r) {
        for (Eigen::Index c = 0; c < kW; ++c) {
          // With k_b = 8 the stride is 16, so ia = 2 and ib = 5 give offset + 37.
          index[r * kW + c] = piece.offset + ia[r] * stride + ib[c];
          weight[r * kW + c] = wa[r] * wb[c];
        }
      }
      if (margins != nullptr) {
        // Callers can keep these eight margin weights instead of the sixteen products.
        std::copy(wa, wa + kW, margins);
        std::copy(wb, wb + kW, margins + kW);
      }
      used = kW * kW;
      break;
    }
    case Piece::Kind::kDense:
      // Every column of the block is a coordinate, zeros included, so the width is the same on
      // every row.
      used = piece.dense.cols();
      for (Eigen::Index j = 0; j < used; ++j) {
        index[j] = piece.offset + j;
        weight[j] = piece.dense(i, j);
      }
      break;
  }
  if (piece.by_column >= 0) {
    const double z = x(i, piece.by_column);
    // A factor level gives 1 where z equals it and 0 elsewhere, while a numeric by-variable scales
    // by z itself; the coordinates stay in place even where the weight is 0.
    const double factor = piece.by_factor ? (z == piece.level ? 1.0 : 0.0) : z;
    for (Eigen::Index j = 0; j < used; ++j) weight[j] *= factor;
  }
  return used;
}

}  // namespace zelki::design
