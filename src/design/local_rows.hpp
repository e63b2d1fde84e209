// The rows of a model matrix grouped by where their nonzeros fall, for the repeated passes of a
// fit. In factored form x_iᵀ = Σ_a l_iaᵀ M_a, and term a's local row l_ia has width_a nonzeros
// whose positions depend only on a key: the knot interval of a cubic regression spline row, the
// pair of intervals of a tensor row, nothing for the intercept or a term held densely. Every pass
// of a fit is then a pass over the keys and the few weights of each row:
//   XᵀWX = Mᵀ G M,  G = Σ_i w_i l_i l_iᵀ,
// and G needs, per pair of terms (a, b) and pair of keys, only the width_a × width_b sums
// Σ w_i l_ia l_ibᵀ of the rows with those keys: about Σ_{a≤b} width_a·width_b multiply-adds a
// row, against p(p+1)/2 for the dense rows, and the tables of sums stay in cache. The result is
// the same cross-product, summed in another order: nothing is binned or rounded to a grid.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

#include "common/eigen.hpp"
#include "common/parallel.hpp"
#include "common/row_buffer.hpp"
#include "design/predictor.hpp"

namespace zelki::design {

class LocalRows {
 public:
  // The rows of `predictor` at x (which must evaluate there without error), when every term has
  // a local form and the passes in it are cheaper than dense ones; nullptr otherwise. The rows
  // are copied in: x need not outlive the result.
  static std::shared_ptr<const LocalRows> build(const Predictor& predictor, const Matrix& x);

  Eigen::Index rows() const { return n_; }
  Eigen::Index cols() const { return map_.cols(); }

  // Σ_i w_i x_i x_iᵀ with both triangles filled, and with z also Σ_i w_i z_i x_i into *xtwz.
  Matrix gram(const Vector& w, const Vector* z = nullptr, Vector* xtwz = nullptr) const;
  // The same with the weights a_i b_i, never stored whole.
  Matrix gram_of_product(const Vector& a, const Eigen::Ref<const Vector>& b) const;
  // gram(w, &z, xtwz) with each row group's rows of w and z written just before they are
  // summed, by fill(group, first, count), while they are in cache: a pass that forms the weights (a
  // trial step's fitted values and working quantities) and the sums of the next step in one read of
  // the rows. The groups are those of gram_groups().
  Matrix gram_filled(const std::function<void(Eigen::Index, Eigen::Index, Eigen::Index)>& fill,
                     const Vector& w, const Vector& z, Vector* xtwz) const;
  parallel::RowGroups gram_groups() const;
  // Rows [first, first + count) of X·b into out[0 … count).
  void times(const Vector& b, Eigen::Index first, Eigen::Index count, double* out) const;
  // X·D for D with p rows; `out` is a buffer to write it into (resized when its shape differs).
  Matrix times(const Matrix& d, Matrix out = {}) const;
  // Xᵀv.
  Vector transpose_times(const Vector& v) const;
  // Xᵀ(a ⊙ b).
  Vector transpose_times_of_product(const Vector& a, const Vector& b) const;
  // x_iᵀ A x_i for every row, A symmetric p×p; `out` as for times.
  Vector quadratic_diagonal(const Matrix& a, Vector out = {}) const;

  // The same rows with the coefficients mapped by T (p×p′): the rows of X·T, sharing these rows'
  // keys and weights. A design built on the raw bases takes its constraints this way.
  std::shared_ptr<const LocalRows> mapped(const Matrix& t) const;
  // Columns [col, col + cols) of X, for writing dense rows of them again and again: each piece
  // that reaches them has its map rows gathered once, per key.
  using RowMajor = Eigen::Matrix<double, Eigen::Dynamic, Eigen::Dynamic, Eigen::RowMajor>;
  class Columns {
   public:
    // Rows [first, first + count) of the columns into out (count × cols).
    void rows(Eigen::Index first, Eigen::Index count, Eigen::Ref<Matrix> out) const;
    // max_i Σ_j |x_ij| over rows [first, first + count) of the columns; `buffer` is scratch space.
    double max_abs_row_sum(Eigen::Index first, Eigen::Index count, RowMajor& buffer) const;

   private:
    friend class LocalRows;
    // Rows [first, first + count) into the first `count` rows of `sum` (resized to hold them),
    // each row padded with zeros to whole lanes.
    void padded_rows(Eigen::Index first, Eigen::Index count, RowMajor& sum) const;
    const LocalRows* rows_ = nullptr;
    Eigen::Index cols_ = 0;
    Eigen::Index padded_ = 0;                                 // cols rounded up to whole lanes
    std::vector<std::pair<std::size_t, RowMajor>> gathered_;  // (piece, keys·width × padded)
  };
  Columns columns(Eigen::Index col, Eigen::Index cols) const;
  // Rows [first, first + count) of X's columns [col, col + out.cols()) into out.
  void dense_rows(Eigen::Index first, Eigen::Index count, Eigen::Index col,
                  Eigen::Ref<Matrix> out) const;
  // An upper-triangular c×c R with RᵀR = X_SᵀX_S for the columns S of X (c of them), without
  // forming X_S: the rows whose pieces have the same keys share their map, so X_S's rows of one
  // key combination are its local weights L_g times one map M_g, and the R of each L_g (Householder
  // QRs of a few weights per row) times M_g, stacked and factored again, gives R. nullopt when
  // the pieces that reach S have too many key combinations for it.
  std::optional<Matrix> r_factor(const std::vector<Eigen::Index>& columns) const;
  // Xᵀ1: the column sums.
  Vector column_sums() const;
  // For each column range (first, count): max_i Σ_j |x_ij| over the range's columns.
  Vector max_abs_row_sums(const std::vector<std::pair<Eigen::Index, Eigen::Index>>& ranges) const;

  // One term's rows: the key of each row, its width weights (row-major), and per key the local
  // coordinates its weights sit at.
  struct Piece {
    Eigen::Index width = 0;
    Eigen::Index keys = 0;
    bool constant = false;  // one key and the weight 1 in every row: the intercept
    // Nonzero for a tensor piece kept as its two margins' weights, `margin` each: row i stores
    // a_i then b_i, and its width = margin² weights a_ir·b_ic (at r·margin + c) are formed when
    // read, the same products that storing them would keep, in half the memory for two cubic
    // spline margins (8 doubles a row instead of 16).
    Eigen::Index margin = 0;
    // Filled by the row groups of build, which are the first to touch their pages: not zeroed
    // first.
    std::vector<std::int32_t, RowBufferAllocator<std::int32_t>> key;
    std::vector<double, RowBufferAllocator<double>> weight;  // n × stored_width()
    Eigen::Index stored_width() const { return margin > 0 ? 2 * margin : width; }
    std::vector<Eigen::Index> pattern;  // keys × width
  };

 private:
  // The passes behind gram and transpose_times: weights w (times factor, when given), z optional.
  Matrix gram_of(
      const double* w, const double* factor, const double* z, Vector* xtwz,
      const std::function<void(Eigen::Index, Eigen::Index, Eigen::Index)>* fill = nullptr) const;
  Vector transpose_times_of(const double* v, const double* factor) const;
  // Per piece that reaches any of the columns S, the rows of M_S its weights meet, key by key:
  // (piece, keys·width × padded), with zero columns beyond |S| up to `padded`.
  std::vector<std::pair<std::size_t, RowMajor>> maps_by_key(
      const std::vector<Eigen::Index>& columns, Eigen::Index padded) const;

  const std::vector<Piece>& pieces() const { return *pieces_; }

  Eigen::Index n_ = 0;
  Eigen::Index local_dim_ = 0;
  Matrix map_;         // M, local_dim × p
  Vector local_sums_;  // Σ_i l_i in the local coordinates, summed by build
  // Shared by the rows mapped from these (see mapped()); filled by build only.
  std::shared_ptr<std::vector<Piece>> pieces_ = std::make_shared<std::vector<Piece>>();
};

}  // namespace zelki::design
