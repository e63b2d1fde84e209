#include "design/local_rows.hpp"

#include <algorithm>
#include <cmath>
#include <type_traits>
#include <utility>

#include "common/assert.hpp"
#include "common/parallel.hpp"
#include "design/factored_rows.hpp"
#include "linalg/tall_qr.hpp"

namespace zelki::design {

namespace {

using Piece = LocalRows::Piece;

// The local form is taken when its multiply-adds per row, times this allowance for scattered
// scalar work against the blocked dense update, stay below the dense rows' p(p+1)/2.
constexpr Eigen::Index kScalarAllowance = 2;
// Doubles in one group's tables of sums at most (4 MB); beyond that the dense passes are used.
constexpr Eigen::Index kTableBudget = Eigen::Index{1} << 19;
// Rows a pass of the cross-product takes through every pair of pieces before the next rows.
constexpr Eigen::Index kRunRows = 512;
// Doubles in all groups' tables together (64 MB).
constexpr Eigen::Index kAllTablesBudget = Eigen::Index{1} << 23;

// Calls f with the width as a compile-time constant for the usual widths (the intercept 1, a
// cubic regression spline 4, a tensor product of two 16) and as 0, meaning "read it at run
// time", for the others.
template <class F>
void with_width(Eigen::Index width, F&& f) {
  switch (width) {
    case 1:
      f(std::integral_constant<Eigen::Index, 1>{});
      break;
    case 4:
      f(std::integral_constant<Eigen::Index, 4>{});
      break;
    case 16:
      f(std::integral_constant<Eigen::Index, 16>{});
      break;
    default:
      f(std::integral_constant<Eigen::Index, 0>{});
      break;
  }
}

// The margin of a piece kept as two margins (a cubic spline's local width; build checks it): its
// rows' products are formed in buffers of kFormed doubles.
constexpr Eigen::Index kMargin = 4;
constexpr Eigen::Index kFormed = kMargin * kMargin;

// Row i's weights of a piece: where they are stored, or, for a piece kept as two margins, their
// products a_r·b_c formed in `formed` (kFormed doubles).
inline const double* row_weights(const Piece& piece, Eigen::Index i, double* formed) {
  if (piece.margin == 0) return piece.weight.data() + i * piece.width;
  const double* a = piece.weight.data() + i * 2 * kMargin;
  const double* b = a + kMargin;
  for (Eigen::Index r = 0; r < kMargin; ++r) {
    for (Eigen::Index c = 0; c < kMargin; ++c) formed[r * kMargin + c] = a[r] * b[c];
  }
  return formed;
}

// Rows [first, first + count) of a piece's weights, row-major from row `first`: where they are
// stored, or formed in `buffer`.
const double* run_weights(const Piece& piece, Eigen::Index first, Eigen::Index count,
                          std::vector<double>& buffer) {
  if (piece.margin == 0) return piece.weight.data() + first * piece.width;
  buffer.resize(static_cast<std::size_t>(count * piece.width));
  for (Eigen::Index i = 0; i < count; ++i) {
    row_weights(piece, first + i, buffer.data() + i * piece.width);
  }
  return buffer.data();
}

// The layout of the tables of sums: per piece a, the diagonal pair's keys_a × width_a² sums, per
// pair a < b the keys_a·keys_b × width_a·width_b sums, and per piece the keys_a × width_a sums with
// z.
struct TableLayout {
  std::vector<Eigen::Index> pair_offset;  // (a, b) at a·pieces + b, a ≤ b
  std::vector<Eigen::Index> z_offset;
  Eigen::Index size = 0;

  explicit TableLayout(const std::vector<Piece>& pieces) {
    const std::size_t m = pieces.size();
    pair_offset.assign(m * m, 0);
    for (std::size_t a = 0; a < m; ++a) {
      for (std::size_t b = a; b < m; ++b) {
        pair_offset[a * m + b] = size;
        size += (a == b) ? pieces[a].keys * pieces[a].width * pieces[a].width
                         : pieces[a].keys * pieces[b].keys * pieces[a].width * pieces[b].width;
      }
    }
    for (std::size_t a = 0; a < m; ++a) {
      z_offset.push_back(size);
      size += pieces[a].keys * pieces[a].width;
    }
  }
};

// A row group's values: v's rows [first, first + count) in place, or their products with
// factor's, formed in `product` (the group's rows stay in cache). It is an Eigen vector, aligned
// as every other: the vector sums over the values peel to the alignment of their data, and a
// buffer placed anywhere would make their order, and so their rounding, vary from call to call.
const double* group_values(const double* v, const double* factor, Eigen::Index first,
                           Eigen::Index count, Vector& product) {
  if (factor == nullptr) return v + first;
  product = Eigen::Map<const Vector>(v + first, count)
                .cwiseProduct(Eigen::Map<const Vector>(factor + first, count));
  return product.data();
}

// Σ w_i l_ia l_iaᵀ (full squares) and Σ w_i z_i l_ia over rows [first, first + count), by key;
// w, z and the weights point at row `first`.
// With the width known at compile time each cell update is a few vector multiply-adds.
// With `ones` given, also Σ w_i l_ia, which is the pair of a with the intercept.
template <Eigen::Index W>
void add_diagonal(const Piece& a, const double* weights, const double* w, const double* z,
                  Eigen::Index first, Eigen::Index count, double* table, double* z_table,
                  double* ones) {
  const std::int32_t* keys = a.key.data();
  if constexpr (W > 0) {
    using Square = Eigen::Matrix<double, W, W>;
    using Column = Eigen::Matrix<double, W, 1>;
    for (Eigen::Index i = first; i < first + count; ++i) {
      const Eigen::Map<const Column> l(weights + (i - first) * W);
      const Eigen::Index key = keys[i];
      const Column scaled = w[i - first] * l;
      Eigen::Map<Square>(table + key * W * W).noalias() += scaled * l.transpose();
      if (z != nullptr) Eigen::Map<Column>(z_table + key * W) += z[i - first] * scaled;
      if (ones != nullptr) Eigen::Map<Column>(ones + key * W) += scaled;
    }
  } else {
    const Eigen::Index width = a.width;
    for (Eigen::Index i = first; i < first + count; ++i) {
      const double* l = weights + (i - first) * width;
      const Eigen::Index key = keys[i];
      double* cell = table + key * width * width;
      const double wi = w[i - first];
      for (Eigen::Index r = 0; r < width; ++r) {
        const double s = wi * l[r];
        for (Eigen::Index c = 0; c < width; ++c) cell[r * width + c] += s * l[c];
      }
      if (z != nullptr) {
        double* zc = z_table + key * width;
        const double wz = wi * z[i - first];
        for (Eigen::Index r = 0; r < width; ++r) zc[r] += wz * l[r];
      }
      if (ones != nullptr) {
        for (Eigen::Index r = 0; r < width; ++r) ones[key * width + r] += wi * l[r];
      }
    }
  }
}

// The pairs r1 ≤ r2 of a margin, and the pair that holds (r1, r2) either way.
constexpr Eigen::Index kMarginPairs = kMargin * (kMargin + 1) / 2;
constexpr Eigen::Index margin_pair(Eigen::Index r1, Eigen::Index r2) {
  const Eigen::Index lo = r1 < r2 ? r1 : r2;
  const Eigen::Index hi = r1 < r2 ? r2 : r1;
  return lo * kMargin - lo * (lo - 1) / 2 + (hi - lo);
}

// add_diagonal for a piece kept as two margins, whose rows are a_i ⊗ b_i: the square's block
// (r1, r2) is Σ w_i a_ir1 a_ir2 · b_i b_iᵀ, the same as block (r2, r1), so only the blocks
// r1 ≤ r2 are summed, into `blocks` (keys × kMarginPairs × kFormed), and
// place_margin_blocks fills the squares from them: fewer multiply-adds a row than the full
// square, and a smaller table. The weights (formed, from row `first`) serve the sums with z
// and the intercept.
void add_margin_diagonal(const Piece& a, const double* formed, const double* w, const double* z,
                         Eigen::Index first, Eigen::Index count, double* blocks, double* z_table,
                         double* ones) {
  using Column = Eigen::Matrix<double, kFormed, 1>;
  const std::int32_t* keys = a.key.data();
  for (Eigen::Index i = first; i < first + count; ++i) {
    const double* ma = a.weight.data() + i * 2 * kMargin;
    const double* mb = ma + kMargin;
    Column outer;
    for (Eigen::Index c1 = 0; c1 < kMargin; ++c1) {
      for (Eigen::Index c2 = 0; c2 < kMargin; ++c2) outer[c1 * kMargin + c2] = mb[c1] * mb[c2];
    }
    const double wi = w[i - first];
    double* cell = blocks + Eigen::Index{keys[i]} * kMarginPairs * kFormed;
    for (Eigen::Index r1 = 0; r1 < kMargin; ++r1) {
      const double scaled = wi * ma[r1];
      for (Eigen::Index r2 = r1; r2 < kMargin; ++r2) {
        Eigen::Map<Column>(cell + margin_pair(r1, r2) * kFormed) += (scaled * ma[r2]) * outer;
      }
    }
    const Eigen::Map<const Column> l(formed + (i - first) * kFormed);
    if (z != nullptr) Eigen::Map<Column>(z_table + keys[i] * kFormed) += (wi * z[i - first]) * l;
    if (ones != nullptr) Eigen::Map<Column>(ones + keys[i] * kFormed) += wi * l;
  }
}

// The full squares (keys × kFormed², row-major) from the blocks of add_margin_diagonal, added
// into `table`: entry (r1·m + c1, r2·m + c2) is entry (c1, c2) of block (r1, r2).
void place_margin_blocks(Eigen::Index keys, const double* blocks, double* table) {
  for (Eigen::Index key = 0; key < keys; ++key) {
    const double* cell = blocks + key * kMarginPairs * kFormed;
    double* square = table + key * kFormed * kFormed;
    for (Eigen::Index r1 = 0; r1 < kMargin; ++r1) {
      for (Eigen::Index c1 = 0; c1 < kMargin; ++c1) {
        for (Eigen::Index r2 = 0; r2 < kMargin; ++r2) {
          const double* block = cell + margin_pair(r1, r2) * kFormed + c1 * kMargin;
          double* row = square + (r1 * kMargin + c1) * kFormed + r2 * kMargin;
          for (Eigen::Index c2 = 0; c2 < kMargin; ++c2) row[c2] += block[c2];
        }
      }
    }
  }
}

// Σ w_i l_ia l_ibᵀ over rows [first, first + count), by pair of keys (cells row-major in a's
// coordinate, that is column-major W_b × W_a blocks); w and the weights la_all, lb_all point at
// row `first`.
template <Eigen::Index WA, Eigen::Index WB>
void add_pair(const Piece& a, const Piece& b, const double* la_all, const double* lb_all,
              const double* w, Eigen::Index first, Eigen::Index count, double* table) {
  const std::int32_t* ka = a.key.data();
  const std::int32_t* kb = b.key.data();
  const Eigen::Index keys_b = b.keys;
  if constexpr (WA > 0 && WB > 0) {
    using Block = Eigen::Matrix<double, WB, WA>;
    using ColumnA = Eigen::Matrix<double, WA, 1>;
    using ColumnB = Eigen::Matrix<double, WB, 1>;
    for (Eigen::Index i = first; i < first + count; ++i) {
      const Eigen::Map<const ColumnA> la(la_all + (i - first) * WA);
      const Eigen::Map<const ColumnB> lb(lb_all + (i - first) * WB);
      const ColumnB scaled = w[i - first] * lb;
      Eigen::Map<Block>(table + (Eigen::Index{ka[i]} * keys_b + kb[i]) * WA * WB).noalias() +=
          scaled * la.transpose();
    }
  } else {
    const Eigen::Index wa = a.width;
    const Eigen::Index wb = b.width;
    for (Eigen::Index i = first; i < first + count; ++i) {
      const double* la = la_all + (i - first) * wa;
      const double* lb = lb_all + (i - first) * wb;
      double* cell = table + (Eigen::Index{ka[i]} * keys_b + kb[i]) * wa * wb;
      const double wi = w[i - first];
      for (Eigen::Index r = 0; r < wa; ++r) {
        const double s = wi * la[r];
        for (Eigen::Index c = 0; c < wb; ++c) cell[r * wb + c] += s * lb[c];
      }
    }
  }
}

// Σ_i l_iaᵀ B_a,b(keys) l_ib over rows, for blocks of B laid out as the tables of sums (full
// squares on the diagonal), added into out. With `linear` (diagonal only), also 2 c(key)ᵀ l_ia
// for the per-key vectors c: the pair of a with the intercept.
template <Eigen::Index WA, Eigen::Index WB>
void quadratic_pair(const Piece& a, const Piece& b, bool diagonal, const double* blocks,
                    const double* linear, Eigen::Index first, Eigen::Index count, double* out) {
  const Eigen::Index wa = WA > 0 ? WA : a.width;
  const Eigen::Index wb = WB > 0 ? WB : b.width;
  const std::int32_t* ka = a.key.data();
  const std::int32_t* kb = b.key.data();
  if constexpr (WA > 0 && WB > 0) {
    // Widths known at compile time: each row's form is a few vector multiply-adds.
    using Block = Eigen::Matrix<double, WB, WA>;  // row-major WA × WB cells, read transposed
    using ColumnA = Eigen::Matrix<double, WA, 1>;
    using ColumnB = Eigen::Matrix<double, WB, 1>;
    const double factor = diagonal ? 1.0 : 2.0;
    double formed_a[kFormed];
    double formed_b[kFormed];
    for (Eigen::Index i = first; i < first + count; ++i) {
      const Eigen::Map<const ColumnA> la(row_weights(a, i, formed_a));
      const Eigen::Map<const ColumnB> lb(row_weights(b, i, formed_b));
      const Eigen::Index cell_index = diagonal ? Eigen::Index{ka[i]} : ka[i] * b.keys + kb[i];
      const Eigen::Map<const Block> cell(blocks + cell_index * WA * WB);
      double sum = lb.dot(cell * la);
      if (linear != nullptr) sum += 2.0 * Eigen::Map<const ColumnA>(linear + ka[i] * WA).dot(la);
      out[i - first] += factor * sum;
    }
    return;
  }
  double formed_a[kFormed];
  double formed_b[kFormed];
  for (Eigen::Index i = first; i < first + count; ++i) {
    const double* la = row_weights(a, i, formed_a);
    const double* lb = row_weights(b, i, formed_b);
    const Eigen::Index cell_index = diagonal ? Eigen::Index{ka[i]} : ka[i] * b.keys + kb[i];
    const double* cell = blocks + cell_index * wa * wb;
    double sum = 0.0;
    for (Eigen::Index r = 0; r < wa; ++r) {
      double inner = 0.0;
      for (Eigen::Index c = 0; c < wb; ++c) inner += cell[r * wb + c] * lb[c];
      sum += la[r] * inner;
    }
    if (linear != nullptr) {
      const double* c = linear + Eigen::Index{ka[i]} * wa;
      double line = 0.0;
      for (Eigen::Index r = 0; r < wa; ++r) line += c[r] * la[r];
      sum += 2.0 * line;
    }
    out[i - first] += diagonal ? sum : 2.0 * sum;
  }
}

}  // namespace

std::shared_ptr<const LocalRows> LocalRows::build(const Predictor& predictor, const Matrix& x) {
  auto factored = FactoredRows::build(predictor, x);
  if (!factored.has_value()) return nullptr;
  const FactoredRows& rows = *factored;
  const Eigen::Index n = rows.rows();
  const Eigen::Index p = rows.map().cols();
  const Eigen::Index local_dim = rows.map().rows();
  if (n == 0 || n > Eigen::Index{1} << 31) return nullptr;

  auto out = std::make_shared<LocalRows>();
  out->n_ = n;
  out->local_dim_ = local_dim;
  out->map_ = rows.map();
  Eigen::Index per_row = 0;
  for (const FactoredRows::Block& block : rows.blocks()) {
    Piece piece;
    piece.width = block.width;
    piece.margin = rows.margin_width(out->pieces_->size());
    ZELKI_ASSERT(piece.margin == 0 || (piece.margin == kMargin && piece.width == kFormed),
                 "LocalRows::build: a piece's margins do not give its width");
    piece.key.resize(static_cast<std::size_t>(n));
    piece.weight.resize(static_cast<std::size_t>(n * piece.stored_width()));
    per_row += block.width * (block.width + 1) / 2;
    out->pieces_->push_back(std::move(piece));
  }
  for (std::size_t a = 0; a < out->pieces_->size(); ++a) {
    for (std::size_t b = a + 1; b < out->pieces_->size(); ++b) {
      per_row += (*out->pieces_)[a].width * (*out->pieces_)[b].width;
    }
  }
  if (kScalarAllowance * per_row > p * (p + 1) / 2) return nullptr;

  // Each row's coordinates are split among the pieces. A piece's key is the first local
  // coordinate its row touches; every row of a key must touch the same coordinates, which the
  // local forms guarantee (a spline's coordinates follow from its interval) and which is checked
  // for the others (a dense term, a term with a by-variable). Rows are read by row groups,
  // each group noting the coordinates of every first coordinate it meets; the keys are then
  // numbered in the order of their first coordinates, which depends on the data alone.
  const std::size_t m = out->pieces_->size();
  const Eigen::Index width = rows.width();
  // Each group also sums its rows' weights by first coordinate, for the column sums Xᵀ1, which
  // the design's constraints need at once: summed here, while the weights are written, they
  // take no pass of their own.
  struct GroupPatterns {
    std::vector<std::vector<Eigen::Index>> pattern;  // per piece, local_dim × width_a
    std::vector<std::vector<char>> seen;             // per piece, local_dim
    std::vector<std::vector<double>> sums;           // per piece, local_dim × width_a
    bool consistent = true;
  };
  const parallel::RowGroups groups(n);
  std::vector<GroupPatterns> found(static_cast<std::size_t>(groups.count()));
  parallel::for_each(groups.count(), [&](Eigen::Index g) {
    GroupPatterns& mine = found[static_cast<std::size_t>(g)];
    mine.pattern.resize(m);
    mine.seen.assign(m, std::vector<char>(static_cast<std::size_t>(local_dim), 0));
    mine.sums.resize(m);
    for (std::size_t a = 0; a < m; ++a) {
      const auto size = static_cast<std::size_t>(local_dim * (*out->pieces_)[a].width);
      mine.pattern[a].resize(size);
      mine.sums[a].assign(size, 0.0);
    }
    std::vector<Eigen::Index> index(static_cast<std::size_t>(width));
    std::vector<double> formed(static_cast<std::size_t>(width));
    // A piece at a time down the group's rows: a row's coordinates are checked against those
    // first seen with its head only where they do not follow from the head by construction.
    for (std::size_t a = 0; a < m; ++a) {
      Piece& piece = (*out->pieces_)[a];
      const Eigen::Index w = piece.width;
      const bool check = !rows.keyed_by_head(a);
      Eigen::Index* stored_all = mine.pattern[a].data();
      std::vector<char>& seen = mine.seen[a];
      double* sums_all = mine.sums[a].data();
      for (Eigen::Index i = groups.start(g); i < groups.start(g) + groups.rows(g); ++i) {
        // A piece kept as two margins stores them, and its products serve the sums only.
        double* kept = piece.weight.data() + i * piece.stored_width();
        double* weight = piece.margin > 0 ? formed.data() : kept;
        rows.piece_row(a, i, index.data(), weight, piece.margin > 0 ? kept : nullptr);
        const Eigen::Index head = index[0];
        double* sums = sums_all + head * w;
        for (Eigen::Index r = 0; r < w; ++r) sums[r] += weight[r];
        Eigen::Index* stored = stored_all + head * w;
        if (!seen[static_cast<std::size_t>(head)]) {
          seen[static_cast<std::size_t>(head)] = 1;
          std::copy(index.data(), index.data() + w, stored);
        } else if (check && !std::equal(index.data(), index.data() + w, stored)) {
          mine.consistent = false;
        }
        piece.key[static_cast<std::size_t>(i)] = static_cast<std::int32_t>(head);
      }
    }
  });
  for (const GroupPatterns& group : found) {
    if (!group.consistent) return nullptr;
  }
  for (std::size_t a = 0; a < m; ++a) {
    Piece& piece = (*out->pieces_)[a];
    const Eigen::Index w = piece.width;
    std::vector<std::int32_t> number(static_cast<std::size_t>(local_dim), -1);
    for (Eigen::Index head = 0; head < local_dim; ++head) {
      const Eigen::Index* first_seen = nullptr;
      for (const GroupPatterns& group : found) {
        if (!group.seen[a][static_cast<std::size_t>(head)]) continue;
        const Eigen::Index* stored = group.pattern[a].data() + head * w;
        if (first_seen == nullptr) {
          first_seen = stored;
        } else if (!std::equal(stored, stored + w, first_seen)) {
          return nullptr;
        }
      }
      if (first_seen == nullptr) continue;
      number[static_cast<std::size_t>(head)] = static_cast<std::int32_t>(piece.keys++);
      piece.pattern.insert(piece.pattern.end(), first_seen, first_seen + w);
    }
    std::vector<char> all_ones(static_cast<std::size_t>(groups.count()), 1);
    parallel::for_each(groups.count(), [&](Eigen::Index g) {
      for (Eigen::Index i = groups.start(g); i < groups.start(g) + groups.rows(g); ++i) {
        std::int32_t& key = piece.key[static_cast<std::size_t>(i)];
        key = number[static_cast<std::size_t>(key)];
        if (w == 1 && piece.weight[static_cast<std::size_t>(i)] != 1.0) {
          all_ones[static_cast<std::size_t>(g)] = 0;
        }
      }
    });
    piece.constant = w == 1 && piece.keys == 1 &&
                     std::all_of(all_ones.begin(), all_ones.end(), [](char c) { return c != 0; });
  }
  if (TableLayout(*out->pieces_).size > kTableBudget) return nullptr;
  // Each group's sums placed at their pieces' coordinates key by key, the groups added in order:
  // the sums transpose_times(1) would form.
  for (std::size_t g = 0; g < found.size(); ++g) {
    Vector local = Vector::Zero(local_dim);
    for (std::size_t a = 0; a < m; ++a) {
      const Piece& piece = (*out->pieces_)[a];
      const std::vector<double>& sums = found[g].sums[a];
      for (Eigen::Index key = 0; key < piece.keys; ++key) {
        const Eigen::Index* pattern = piece.pattern.data() + key * piece.width;
        const double* sum = sums.data() + pattern[0] * piece.width;
        for (Eigen::Index r = 0; r < piece.width; ++r) local[pattern[r]] += sum[r];
      }
    }
    if (g == 0) {
      out->local_sums_ = std::move(local);
    } else {
      out->local_sums_ += local;
    }
  }
  return out;
}

Matrix LocalRows::gram(const Vector& w, const Vector* z, Vector* xtwz) const {
  ZELKI_ASSERT(w.size() == n_ && (z == nullptr || z->size() == n_),
               "LocalRows::gram: weights or response of the wrong length");
  return gram_of(w.data(), nullptr, z == nullptr ? nullptr : z->data(), xtwz);
}

Matrix LocalRows::gram_filled(
    const std::function<void(Eigen::Index, Eigen::Index, Eigen::Index)>& fill, const Vector& w,
    const Vector& z, Vector* xtwz) const {
  ZELKI_ASSERT(w.size() == n_ && z.size() == n_,
               "LocalRows::gram_filled: weights or response of the wrong length");
  return gram_of(w.data(), nullptr, z.data(), xtwz, &fill);
}

parallel::RowGroups LocalRows::gram_groups() const {
  const TableLayout layout(pieces());
  return parallel::RowGroups(
      n_, std::clamp<Eigen::Index>(kAllTablesBudget / std::max<Eigen::Index>(layout.size, 1), 1,
                                   parallel::RowGroups::kMaxGroups));
}

Matrix LocalRows::gram_of_product(const Vector& a, const Eigen::Ref<const Vector>& b) const {
  ZELKI_ASSERT(a.size() == n_ && b.size() == n_,
               "LocalRows::gram_of_product: weights of the wrong length");
  return gram_of(a.data(), b.data(), nullptr, nullptr);
}

Matrix LocalRows::gram_of(
    const double* w_all, const double* factor, const double* z_all, Vector* xtwz,
    const std::function<void(Eigen::Index, Eigen::Index, Eigen::Index)>* fill) const {
  const TableLayout layout(pieces());
  const std::size_t m = pieces().size();
  const parallel::RowGroups groups = gram_groups();
  std::vector<std::vector<double>> partial(static_cast<std::size_t>(groups.count()));
  parallel::for_each(groups.count(), [&](Eigen::Index g) {
    std::vector<double>& table = partial[static_cast<std::size_t>(g)];
    table.assign(static_cast<std::size_t>(layout.size), 0.0);
    const Eigen::Index first = groups.start(g);
    const Eigen::Index count = groups.rows(g);
    if (fill != nullptr) (*fill)(g, first, count);
    Vector product;
    const double* w = group_values(w_all, factor, first, count, product);
    const double* z = z_all == nullptr ? nullptr : z_all + first;
    // A constant first piece (the intercept) needs no pass of its own: its sums are Σ w_i and
    // Σ w_i z_i, and its pair with each other piece b is Σ w_i l_ib, summed in b's pass.
    const bool constant_first = m > 0 && pieces()[0].constant;
    if (constant_first) {
      const Eigen::Map<const Vector> w_group(w, count);
      table[static_cast<std::size_t>(layout.pair_offset[0])] += w_group.sum();
      if (z != nullptr) {
        table[static_cast<std::size_t>(layout.z_offset[0])] +=
            w_group.dot(Eigen::Map<const Vector>(z, count));
      }
    }
    // A short run of rows at a time through every pair of pieces, so that the run's keys and
    // weights are read from cache by all but the first pair. A piece kept as two margins has
    // its run's weights formed once, for all its pairs.
    std::vector<std::vector<double>> formed(m);
    std::vector<const double*> l_run(m);
    // The blocks of the diagonal pairs of pieces kept as two margins.
    std::vector<std::vector<double>> margin_blocks(m);
    for (std::size_t a = 0; a < m; ++a) {
      if (pieces()[a].margin > 0) {
        margin_blocks[a].assign(static_cast<std::size_t>(pieces()[a].keys * kMarginPairs * kFormed),
                                0.0);
      }
    }
    for (Eigen::Index run = first; run < first + count; run += kRunRows) {
      const Eigen::Index rows = std::min(kRunRows, first + count - run);
      const double* w_run = w + (run - first);
      const double* z_run = z == nullptr ? nullptr : z + (run - first);
      for (std::size_t a = constant_first ? 1 : 0; a < m; ++a) {
        l_run[a] = run_weights(pieces()[a], run, rows, formed[a]);
      }
      for (std::size_t a = constant_first ? 1 : 0; a < m; ++a) {
        const Piece& pa = pieces()[a];
        double* ones = constant_first ? table.data() + layout.pair_offset[a] : nullptr;
        if (pa.margin > 0) {
          add_margin_diagonal(pa, l_run[a], w_run, z_run, run, rows, margin_blocks[a].data(),
                              table.data() + layout.z_offset[a], ones);
        } else {
          with_width(pa.width, [&](auto wa) {
            add_diagonal<decltype(wa)::value>(pa, l_run[a], w_run, z_run, run, rows,
                                              table.data() + layout.pair_offset[a * m + a],
                                              table.data() + layout.z_offset[a], ones);
          });
        }
        for (std::size_t b = a + 1; b < m; ++b) {
          const Piece& pb = pieces()[b];
          with_width(pa.width, [&](auto wa) {
            with_width(pb.width, [&](auto wb) {
              add_pair<decltype(wa)::value, decltype(wb)::value>(
                  pa, pb, l_run[a], l_run[b], w_run, run, rows,
                  table.data() + layout.pair_offset[a * m + b]);
            });
          });
        }
      }
    }
    for (std::size_t a = 0; a < m; ++a) {
      if (margin_blocks[a].empty()) continue;
      place_margin_blocks(pieces()[a].keys, margin_blocks[a].data(),
                          table.data() + layout.pair_offset[a * m + a]);
    }
  });
  std::vector<double>& table = partial[0];
  for (std::size_t g = 1; g < partial.size(); ++g) {
    for (std::size_t j = 0; j < table.size(); ++j) table[j] += partial[g][j];
  }

  // G = Σ_i w_i l_i l_iᵀ from the sums, each cell placed at its key's coordinates.
  Matrix local = Matrix::Zero(local_dim_, local_dim_);
  Vector local_z = Vector::Zero(local_dim_);
  for (std::size_t a = 0; a < m; ++a) {
    const Piece& pa = pieces()[a];
    const Eigen::Index wa = pa.width;
    for (Eigen::Index k = 0; k < pa.keys; ++k) {
      const Eigen::Index* pat = pa.pattern.data() + k * wa;
      const double* cell = table.data() + layout.pair_offset[a * m + a] + k * wa * wa;
      for (Eigen::Index r = 0; r < wa; ++r) {
        for (Eigen::Index c = 0; c < wa; ++c) local(pat[r], pat[c]) += cell[r * wa + c];
      }
      const double* zc = table.data() + layout.z_offset[a] + k * wa;
      for (Eigen::Index r = 0; r < wa; ++r) local_z[pat[r]] += zc[r];
    }
    for (std::size_t b = a + 1; b < m; ++b) {
      const Piece& pb = pieces()[b];
      const Eigen::Index wb = pb.width;
      const double* cells = table.data() + layout.pair_offset[a * m + b];
      for (Eigen::Index ka = 0; ka < pa.keys; ++ka) {
        const Eigen::Index* pat_a = pa.pattern.data() + ka * wa;
        for (Eigen::Index kb = 0; kb < pb.keys; ++kb) {
          const Eigen::Index* pat_b = pb.pattern.data() + kb * wb;
          const double* cell = cells + (ka * pb.keys + kb) * wa * wb;
          for (Eigen::Index r = 0; r < wa; ++r) {
            for (Eigen::Index c = 0; c < wb; ++c) {
              const double v = cell[r * wb + c];
              local(pat_a[r], pat_b[c]) += v;
              local(pat_b[c], pat_a[r]) += v;
            }
          }
        }
      }
    }
  }
  Matrix xtwx = map_.transpose() * (local * map_);
  // Exactly symmetric, as the dense update gives it.
  xtwx.triangularView<Eigen::StrictlyUpper>() = xtwx.transpose();
  if (xtwz != nullptr) *xtwz = map_.transpose() * local_z;
  return xtwx;
}

void LocalRows::times(const Vector& b, Eigen::Index first, Eigen::Index count, double* out) const {
  const Vector coefficient = map_ * b;
  std::fill(out, out + count, 0.0);
  std::vector<double> gathered;
  for (const Piece& piece : pieces()) {
    // The coefficients each key's weights multiply, contiguous per key.
    gathered.resize(static_cast<std::size_t>(piece.keys * piece.width));
    for (std::size_t j = 0; j < gathered.size(); ++j) gathered[j] = coefficient[piece.pattern[j]];
    with_width(piece.width, [&](auto wc) {
      constexpr Eigen::Index W = decltype(wc)::value;
      const Eigen::Index width = W > 0 ? W : piece.width;
      const std::int32_t* keys = piece.key.data();
      double formed[kFormed];
      for (Eigen::Index i = first; i < first + count; ++i) {
        const double* l = row_weights(piece, i, formed);
        const double* c = gathered.data() + keys[i] * width;
        double sum = 0.0;
        for (Eigen::Index r = 0; r < width; ++r) sum += l[r] * c[r];
        out[i - first] += sum;
      }
    });
  }
}

Matrix LocalRows::times(const Matrix& d, Matrix out) const {
  const Matrix coefficient = map_ * d;  // local_dim × K
  const Eigen::Index k_count = d.cols();
  // Zeroed by row groups on the threads of the passes below (the first touch of its pages).
  out.resize(n_, k_count);
  parallel::for_each_group(parallel::RowGroups(n_), [&](Eigen::Index first, Eigen::Index count) {
    out.middleRows(first, count).setZero();
  });
  std::vector<double> gathered;
  for (const Piece& piece : pieces()) {
    // Per key, the width × K coefficients its weights multiply, contiguous.
    const Eigen::Index width = piece.width;
    gathered.resize(static_cast<std::size_t>(piece.keys * width * k_count));
    for (Eigen::Index key = 0; key < piece.keys; ++key) {
      for (Eigen::Index r = 0; r < width; ++r) {
        for (Eigen::Index c = 0; c < k_count; ++c) {
          gathered[static_cast<std::size_t>((key * k_count + c) * width + r)] =
              coefficient(piece.pattern[static_cast<std::size_t>(key * width + r)], c);
        }
      }
    }
    parallel::for_each_group(parallel::RowGroups(n_), [&](Eigen::Index first, Eigen::Index count) {
      with_width(width, [&](auto wc) {
        constexpr Eigen::Index W = decltype(wc)::value;
        const Eigen::Index w_run = W > 0 ? W : width;
        double formed[kFormed];
        for (Eigen::Index c = 0; c < k_count; ++c) {
          double* column = out.col(c).data();
          for (Eigen::Index i = first; i < first + count; ++i) {
            const double* l = row_weights(piece, i, formed);
            const double* g = gathered.data() + (piece.key[i] * k_count + c) * w_run;
            double sum = 0.0;
            for (Eigen::Index r = 0; r < w_run; ++r) sum += l[r] * g[r];
            column[i] += sum;
          }
        }
      });
    });
  }
  return out;
}

std::shared_ptr<const LocalRows> LocalRows::mapped(const Matrix& t) const {
  ZELKI_ASSERT(t.rows() == map_.cols(), "LocalRows::mapped: a map of the wrong height");
  auto out = std::make_shared<LocalRows>();
  out->n_ = n_;
  out->local_dim_ = local_dim_;
  out->map_ = map_ * t;
  out->pieces_ = pieces_;
  out->local_sums_ = local_sums_;
  return out;
}

namespace {
// Columns per lane of a dense row: a lane is summed over a piece's weights in a register.
constexpr Eigen::Index kLane = 8;
}  // namespace

LocalRows::Columns LocalRows::columns(Eigen::Index col, Eigen::Index cols) const {
  ZELKI_ASSERT(col >= 0 && cols >= 0 && col + cols <= map_.cols(),
               "LocalRows::columns: columns outside the matrix");
  Columns out;
  out.rows_ = this;
  out.cols_ = cols;
  out.padded_ = (cols + kLane - 1) / kLane * kLane;
  if (cols == 0) return out;
  std::vector<Eigen::Index> range(static_cast<std::size_t>(cols));
  for (Eigen::Index j = 0; j < cols; ++j) range[static_cast<std::size_t>(j)] = col + j;
  out.gathered_ = maps_by_key(range, out.padded_);
  return out;
}

std::vector<std::pair<std::size_t, LocalRows::RowMajor>> LocalRows::maps_by_key(
    const std::vector<Eigen::Index>& columns, Eigen::Index padded) const {
  const auto c = static_cast<Eigen::Index>(columns.size());
  const Matrix selected = map_(Eigen::all, columns);
  std::vector<std::pair<std::size_t, RowMajor>> out;
  for (std::size_t a = 0; a < pieces().size(); ++a) {
    const Piece& piece = pieces()[a];
    RowMajor gathered = RowMajor::Zero(piece.keys * piece.width, padded);
    for (Eigen::Index j = 0; j < gathered.rows(); ++j) {
      gathered.row(j).head(c) = selected.row(piece.pattern[static_cast<std::size_t>(j)]);
    }
    // A piece whose coordinates do not reach the columns adds nothing.
    if (gathered.cwiseAbs().maxCoeff() > 0.0) out.emplace_back(a, std::move(gathered));
  }
  return out;
}

void LocalRows::Columns::padded_rows(Eigen::Index first, Eigen::Index count, RowMajor& sum) const {
  // Row i is Σ_pieces Σ_r l_ir · M(pattern(key_i)_r, ·), summed in a row-major buffer.
  using Lane = Eigen::Matrix<double, kLane, 1>;
  if (sum.rows() < count || sum.cols() != padded_) sum.resize(count, padded_);
  sum.topRows(count).setZero();
  for (const auto& entry : gathered_) {
    // Named, not bound: the lambda below reads it.
    const RowMajor& gathered = entry.second;
    const Piece& piece = rows_->pieces()[entry.first];
    with_width(piece.width, [&](auto wc) {
      constexpr Eigen::Index W = decltype(wc)::value;
      const Eigen::Index w_run = W > 0 ? W : piece.width;
      double formed[kFormed];
      for (Eigen::Index i = 0; i < count; ++i) {
        const Eigen::Index row = first + i;
        const double* l = row_weights(piece, row, formed);
        const double* g =
            gathered.data() + piece.key[static_cast<std::size_t>(row)] * w_run * padded_;
        double* o = sum.data() + i * padded_;
        for (Eigen::Index lane = 0; lane < padded_; lane += kLane) {
          Lane acc = Eigen::Map<const Lane>(o + lane);
          for (Eigen::Index r = 0; r < w_run; ++r) {
            acc += l[r] * Eigen::Map<const Lane>(g + r * padded_ + lane);
          }
          Eigen::Map<Lane>(o + lane) = acc;
        }
      }
    });
  }
}

void LocalRows::Columns::rows(Eigen::Index first, Eigen::Index count,
                              Eigen::Ref<Matrix> out) const {
  ZELKI_ASSERT(
      out.rows() == count && out.cols() == cols_ && first >= 0 && first + count <= rows_->rows(),
      "LocalRows::Columns::rows: rows or columns outside the matrix");
  RowMajor sum;
  padded_rows(first, count, sum);
  out = sum.leftCols(cols_);
}

double LocalRows::Columns::max_abs_row_sum(Eigen::Index first, Eigen::Index count,
                                           RowMajor& buffer) const {
  ZELKI_ASSERT(count >= 0 && first >= 0 && first + count <= rows_->rows(),
               "LocalRows::Columns::max_abs_row_sum: rows outside the matrix");
  // Each row's sum is taken from the row-major rows while they are in cache, in column order.
  padded_rows(first, count, buffer);
  double largest = 0.0;
  for (Eigen::Index i = 0; i < count; ++i) {
    const double* row = buffer.data() + i * padded_;
    double total = 0.0;
    for (Eigen::Index j = 0; j < cols_; ++j) total += std::abs(row[j]);
    largest = std::max(largest, total);
  }
  return largest;
}

void LocalRows::dense_rows(Eigen::Index first, Eigen::Index count, Eigen::Index col,
                           Eigen::Ref<Matrix> out) const {
  columns(col, out.cols()).rows(first, count, out);
}

namespace {

// Rows gathered under a combination's R before they are folded into it.
constexpr Eigen::Index kFoldRows = 128;

// Folds the `count` rows gathered in the top rows of `b` (column-major, kFoldRows rows) into the
// upper-triangular w×w R: the R of [R; rows] by Householder reflections. Reflection j acts on R's
// row j and the gathered rows only (R is zero below its diagonal), so each costs a dot product
// and an update per column to its right over the gathered rows. A full fold runs on columns of
// fixed length, whose vector loops have no remainder.
template <Eigen::Index N>
void fold_columns(Matrix& r, Matrix& b, Eigen::Index count) {
  const Eigen::Index w = r.cols();
  const auto column = [&](Eigen::Index j) {
    if constexpr (N > 0) {
      return b.col(j).template head<N>();
    } else {
      return b.col(j).head(count);
    }
  };
  for (Eigen::Index j = 0; j < w; ++j) {
    auto v = column(j);
    const double tail = v.squaredNorm();
    if (tail == 0.0) continue;  // nothing below R's diagonal to eliminate
    const double rjj = r(j, j);
    const double norm = std::sqrt(rjj * rjj + tail);
    // v = [r − α; b] with α = −sign(r)‖(r, b)‖, so that r − α adds magnitudes; H = I − 2vvᵀ/vᵀv
    // sends (r, b) to (α, 0).
    const double alpha = rjj >= 0.0 ? -norm : norm;
    const double v0 = rjj - alpha;
    const double scale = 2.0 / (v0 * v0 + tail);
    for (Eigen::Index k = j + 1; k < w; ++k) {
      auto other = column(k);
      const double f = scale * (v0 * r(j, k) + v.dot(other));
      r(j, k) -= f * v0;
      other -= f * v;
    }
    r(j, j) = alpha;
    v.setZero();
  }
}

void fold_rows(Matrix& r, Matrix& b, Eigen::Index count) {
  if (count == kFoldRows) {
    fold_columns<kFoldRows>(r, b, count);
  } else {
    fold_columns<0>(r, b, count);
  }
}

}  // namespace

std::optional<Matrix> LocalRows::r_factor(const std::vector<Eigen::Index>& columns) const {
  // Key combinations beyond which the per-combination factors cost more than they save.
  constexpr Eigen::Index kMaxCombinations = 1024;
  const auto c = static_cast<Eigen::Index>(columns.size());
  // The pieces that reach the columns, their map rows per key, and the combination strides.
  struct Reach {
    std::size_t piece = 0;
    Eigen::Index offset = 0;  // of its weights within a combination's local row
    Eigen::Index stride = 0;
    RowMajor map;  // keys·width × c
  };
  std::vector<Reach> reach;
  Eigen::Index width = 0;
  Eigen::Index combinations = 1;
  for (auto& [a, map] : maps_by_key(columns, c)) {
    const Piece& piece = pieces()[a];
    reach.push_back(Reach{a, width, combinations, std::move(map)});
    width += piece.width;
    combinations *= piece.keys;
    if (combinations > kMaxCombinations) return std::nullopt;
  }
  if (reach.empty()) return Matrix::Zero(c, c);

  // Per row group and combination, the R of the combination's local rows, with the rows gathered
  // since its last fold. The groups are few and long (kRFactorGroups at most, still enough to
  // share among a few threads): a combination then gathers full folds of kFoldRows rows in each,
  // where the usual groups of some 16000 rows would leave it about one partial fold per group
  // and a stack of as many R factors per combination to merge.
  constexpr Eigen::Index kRFactorGroups = 16;
  const parallel::RowGroups groups(n_, kRFactorGroups);
  struct Combination {
    Matrix r;  // w×w, empty until the first row
    // Rows gathered since the last fold, a row's weights contiguous.
    Eigen::Matrix<double, Eigen::Dynamic, Eigen::Dynamic, Eigen::RowMajor> rows;
    Eigen::Index gathered = 0;
  };
  std::vector<std::vector<Combination>> found(static_cast<std::size_t>(groups.count()));
  parallel::for_each(groups.count(), [&](Eigen::Index g) {
    std::vector<Combination>& mine = found[static_cast<std::size_t>(g)];
    mine.resize(static_cast<std::size_t>(combinations));
    // The gathered rows, column-major, where the fold takes place.
    Matrix gathered(kFoldRows, width);
    double formed[kFormed];
    const auto fold = [&gathered](Combination& combination) {
      const Eigen::Index count = combination.gathered;
      gathered.topRows(count) = combination.rows.topRows(count);
      fold_rows(combination.r, gathered, count);
      combination.gathered = 0;
    };
    for (Eigen::Index i = groups.start(g); i < groups.start(g) + groups.rows(g); ++i) {
      Eigen::Index index = 0;
      for (const Reach& r : reach) {
        index += pieces()[r.piece].key[static_cast<std::size_t>(i)] * r.stride;
      }
      Combination& combination = mine[static_cast<std::size_t>(index)];
      if (combination.r.size() == 0) {
        combination.r = Matrix::Zero(width, width);
        combination.rows.resize(kFoldRows, width);
      }
      double* row = combination.rows.row(combination.gathered).data();
      for (const Reach& r : reach) {
        const Piece& piece = pieces()[r.piece];
        const double* l = row_weights(piece, i, formed);
        for (Eigen::Index j = 0; j < piece.width; ++j) row[r.offset + j] = l[j];
      }
      if (++combination.gathered == kFoldRows) fold(combination);
    }
    // Only the R factors outlive the group; the gathering buffers go back to the allocator for
    // the next group.
    for (Combination& combination : mine) {
      if (combination.gathered > 0) fold(combination);
      combination.rows = decltype(combination.rows)();
    }
  });

  // Each combination's R over all groups, times its map (combinations at once, each on its own),
  // then stacked in combination order.
  std::vector<Matrix> mapped(static_cast<std::size_t>(combinations));
  parallel::for_each(combinations, [&](Eigen::Index index) {
    std::vector<const Matrix*> parts;
    for (const auto& mine : found) {
      const Matrix& r = mine[static_cast<std::size_t>(index)].r;
      if (r.size() > 0) parts.push_back(&r);
    }
    if (parts.empty()) return;
    Matrix r;
    if (parts.size() == 1) {
      r = *parts.front();
    } else {
      Matrix all(width * static_cast<Eigen::Index>(parts.size()), width);
      for (std::size_t q = 0; q < parts.size(); ++q) {
        all.middleRows(width * static_cast<Eigen::Index>(q), width) = *parts[q];
      }
      r = linalg::r_factor_of(std::move(all));
    }
    Matrix map(width, c);
    for (const Reach& reached : reach) {
      const Eigen::Index w = pieces()[reached.piece].width;
      const Eigen::Index key = (index / reached.stride) % pieces()[reached.piece].keys;
      map.middleRows(reached.offset, w) = reached.map.middleRows(key * w, w);
    }
    mapped[static_cast<std::size_t>(index)] = r * map;
  });
  Matrix stacked(combinations * width, c);
  Eigen::Index used = 0;
  for (const Matrix& part : mapped) {
    if (part.size() == 0) continue;
    stacked.middleRows(used, width) = part;
    used += width;
  }
  return linalg::r_factor_of(stacked.topRows(used));
}

Vector LocalRows::column_sums() const { return map_.transpose() * local_sums_; }

Vector LocalRows::max_abs_row_sums(
    const std::vector<std::pair<Eigen::Index, Eigen::Index>>& ranges) const {
  const parallel::RowGroups groups(n_);
  const auto m = static_cast<Eigen::Index>(ranges.size());
  std::vector<Vector> partial(static_cast<std::size_t>(groups.count()), Vector::Zero(m));
  std::vector<Columns> plans;
  for (const auto& [col, cols] : ranges) plans.push_back(columns(col, cols));
  parallel::for_each(groups.count(), [&](Eigen::Index g) {
    constexpr Eigen::Index kBlockRows = 512;
    RowMajor buffer;
    for (Eigen::Index r = 0; r < m; ++r) {
      double& largest = partial[static_cast<std::size_t>(g)][r];
      const Eigen::Index end = groups.start(g) + groups.rows(g);
      for (Eigen::Index first = groups.start(g); first < end; first += kBlockRows) {
        const Eigen::Index count = std::min(kBlockRows, end - first);
        largest = std::max(
            largest, plans[static_cast<std::size_t>(r)].max_abs_row_sum(first, count, buffer));
      }
    }
  });
  Vector out = Vector::Zero(m);
  for (const Vector& part : partial) out = out.cwiseMax(part);
  return out;
}

Vector LocalRows::transpose_times(const Vector& v) const {
  ZELKI_ASSERT(v.size() == n_, "LocalRows::transpose_times: vector of the wrong length");
  return transpose_times_of(v.data(), nullptr);
}

Vector LocalRows::transpose_times_of_product(const Vector& a, const Vector& b) const {
  ZELKI_ASSERT(a.size() == n_ && b.size() == n_,
               "LocalRows::transpose_times_of_product: vectors of the wrong length");
  return transpose_times_of(a.data(), b.data());
}

Vector LocalRows::transpose_times_of(const double* v_all, const double* factor) const {
  // Per piece, the sums Σ v_i l_i of the rows of each key first (a table that stays in cache and
  // is indexed by the key alone), then each key's sums placed at its local coordinates: the row
  // loop has no scattered stores.
  const parallel::RowGroups groups(n_);
  std::vector<Vector> partial(static_cast<std::size_t>(groups.count()));
  parallel::for_each(groups.count(), [&](Eigen::Index g) {
    const Eigen::Index first = groups.start(g);
    const Eigen::Index count = groups.rows(g);
    Vector local = Vector::Zero(local_dim_);
    Vector product;
    const double* v = group_values(v_all, factor, first, count, product);
    std::vector<double> sums;
    for (const Piece& piece : pieces()) {
      if (piece.constant) {
        local[piece.pattern[0]] += Eigen::Map<const Vector>(v, count).sum();
        continue;
      }
      sums.assign(static_cast<std::size_t>(piece.keys * piece.width), 0.0);
      with_width(piece.width, [&](auto wc) {
        constexpr Eigen::Index W = decltype(wc)::value;
        const Eigen::Index width = W > 0 ? W : piece.width;
        const std::int32_t* keys = piece.key.data();
        double formed[kFormed];
        for (Eigen::Index i = first; i < first + count; ++i) {
          const double* l = row_weights(piece, i, formed);
          double* s = sums.data() + keys[i] * width;
          const double vi = v[i - first];
          for (Eigen::Index r = 0; r < width; ++r) s[r] += vi * l[r];
        }
      });
      for (std::size_t j = 0; j < sums.size(); ++j) local[piece.pattern[j]] += sums[j];
    }
    partial[static_cast<std::size_t>(g)] = std::move(local);
  });
  Vector local = std::move(partial[0]);
  for (std::size_t g = 1; g < partial.size(); ++g) local += partial[g];
  return map_.transpose() * local;
}

Vector LocalRows::quadratic_diagonal(const Matrix& a, Vector out) const {
  // B = M A Mᵀ in the local coordinates, cut into the blocks each pair of keys reads.
  const Matrix local = map_ * a * map_.transpose();
  const TableLayout layout(pieces());
  const std::size_t m = pieces().size();
  std::vector<double> blocks(static_cast<std::size_t>(layout.size), 0.0);
  for (std::size_t pa = 0; pa < m; ++pa) {
    for (std::size_t pb = pa; pb < m; ++pb) {
      const Piece& A = pieces()[pa];
      const Piece& B = pieces()[pb];
      double* cells = blocks.data() + layout.pair_offset[pa * m + pb];
      const bool diagonal = pa == pb;
      for (Eigen::Index ka = 0; ka < A.keys; ++ka) {
        for (Eigen::Index kb = diagonal ? ka : 0; kb < (diagonal ? ka + 1 : B.keys); ++kb) {
          const Eigen::Index* pat_a = A.pattern.data() + ka * A.width;
          const Eigen::Index* pat_b = B.pattern.data() + kb * B.width;
          for (Eigen::Index r = 0; r < A.width; ++r) {
            for (Eigen::Index c = 0; c < B.width; ++c) *cells++ = local(pat_a[r], pat_b[c]);
          }
        }
      }
    }
  }
  // A constant first piece (the intercept) adds B₀₀ to every row, and its pair with piece b is
  // folded into b's own pass as a linear term.
  const bool constant_first = m > 0 && pieces()[0].constant;
  out.resize(n_);
  parallel::for_each_group(parallel::RowGroups(n_), [&](Eigen::Index first, Eigen::Index count) {
    out.segment(first, count).setConstant(constant_first ? blocks[0] : 0.0);
    for (std::size_t pa = constant_first ? 1 : 0; pa < m; ++pa) {
      for (std::size_t pb = pa; pb < m; ++pb) {
        const Piece& A = pieces()[pa];
        const Piece& B = pieces()[pb];
        const double* linear =
            (constant_first && pa == pb) ? blocks.data() + layout.pair_offset[pa] : nullptr;
        with_width(A.width, [&](auto wa) {
          with_width(B.width, [&](auto wb) {
            quadratic_pair<decltype(wa)::value, decltype(wb)::value>(
                A, B, pa == pb, blocks.data() + layout.pair_offset[pa * m + pb], linear, first,
                count, out.data() + first);
          });
        });
      }
    }
  });
  return out;
}

}  // namespace zelki::design
