// Rows of a model matrix in factored form, x_iᵀ = l_iᵀ M: l_i has a few nonzeros per term (a
// cubic regression spline row touches the values and second derivatives at the two knots around
// its x, a tensor row the products of its margins' four), and M maps those local coordinates to
// the coefficients, identifiability constraint included. Sums and quadratic forms of the rows
// then cost O(nonzeros) per row against a transformed β or V instead of O(p) or O(p²).
#pragma once

#include <vector>

#include "basis/cr.hpp"
#include "common/eigen.hpp"
#include "common/result.hpp"
#include "design/predictor.hpp"

namespace zelki::design {

class FactoredRows {
 public:
  // The rows of `predictor` at x_new. The predictor must already evaluate at x_new without error
  // (its dense evaluation gives the messages): terms without a local form are evaluated densely
  // here and enter with the identity map, and only their errors are returned.
  static Result<FactoredRows> build(const Predictor& predictor, const Matrix& x_new);

  Eigen::Index rows() const { return rows_; }
  // Nonzeros per row, the same for every row (a coordinate may repeat with weight 0).
  Eigen::Index width() const { return width_; }
  // M, R×p.
  const Matrix& map() const { return map_; }
  // The width() local coordinates and weights of row i.
  void row(Eigen::Index i, Eigen::Index* index, double* weight) const;
  // Piece a's share of row i (blocks()[a].width coordinates and weights); returns that width.
  // For a piece with margins (margin_width(a) > 0), `margins`, when given, receives the two
  // margins' weights, margin a's then margin b's: the weights are their products a_r·b_c.
  Eigen::Index piece_row(std::size_t a, Eigen::Index i, Eigen::Index* index, double* weight,
                         double* margins = nullptr) const;
  // The width of each margin when piece a's weights are the outer product of two margins' (a
  // tensor term without a by-variable), 0 otherwise.
  Eigen::Index margin_width(std::size_t a) const;
  // Whether piece a's coordinates follow from its first one alone (every piece but a dense term
  // and a term with a by-variable, whose zero weights still sit at its coordinates).
  bool keyed_by_head(std::size_t a) const;

  // The coefficients of one term (the intercept is one too) and the nonzeros its rows have.
  struct Block {
    Eigen::Index first_col = 0;
    Eigen::Index cols = 0;
    Eigen::Index width = 0;
  };
  const std::vector<Block>& blocks() const { return blocks_; }

  // One term's share of the rows, placed at `offset` among the local coordinates.
  struct Piece {
    enum class Kind { kIntercept, kCr, kTensor, kDense };
    Kind kind = Kind::kIntercept;
    Eigen::Index offset = 0;
    std::vector<basis::CrBasis> bases;  // one (cr) or the two margins (tensor)
    std::vector<Eigen::Index> columns;  // the columns of x_new the bases read
    Matrix dense;                       // kDense: the term block
    // A by-variable multiplies the term: z, or 1{z = level} for a factor level.
    Eigen::Index by_column = -1;
    bool by_factor = false;
    double level = 0.0;
  };

 private:
  const Matrix* x_ = nullptr;
  Eigen::Index rows_ = 0;
  Eigen::Index width_ = 0;
  Matrix map_;
  std::vector<Piece> pieces_;
  std::vector<Block> blocks_;
};

}  // namespace zelki::design
