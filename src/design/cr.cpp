#include "design/cr.hpp"

#include <utility>

#include "basis/cr.hpp"
#include "common/parallel.hpp"
#include "design/local_rows.hpp"
#include "design/smooth_constraint.hpp"
#include "design/transform.hpp"

namespace zelki::design {

namespace {

struct CentringAndPenalty {
  Matrix centring;
  Matrix penalty;
};

// From the basis's column sums and largest absolute row sum over the data. Sum-to-zero: the
// coefficients β = Zα satisfy 1ᵀBβ = cᵀZα = 0 with c = Bᵀ1, so the term cannot absorb the
// intercept (column sums rather than means: Z is invariant to c's scale). The penalty, scaled
// to BᵀB so that the smoothing parameter starts from a comparable footing whatever the
// covariate's units, is then ZᵀSZ.
CentringAndPenalty centring_and_penalty(const basis::CrBasis& basis, const Vector& sums,
                                        double basis_norm) {
  Matrix z = centring_matrix(sums);
  Matrix penalty = (z.transpose() * scaled_cr_penalty(basis, basis_norm)) * z;
  return {std::move(z), std::move(penalty)};
}

}  // namespace

Result<CrPieces> cr_pieces(const Matrix& x, std::size_t column, std::size_t k) {
  ZELKI_ASSERT(static_cast<Eigen::Index>(column) < x.cols(), "cr_term: column outside x");
  const auto values = x.col(static_cast<Eigen::Index>(column));
  ZELKI_TRY(const basis::CrBasis basis, basis::place_knots(values, k));

  // The one evaluation of the basis: it gives the penalty scale, the constraint and the block.
  Matrix b = basis.evaluate_values(values);
  auto [z, penalty] = centring_and_penalty(basis, column_sums(b), max_abs_row_sum(b));
  return CrPieces{basis.knots(), std::move(b), std::move(z), std::move(penalty)};
}

Result<CrTerm> cr_term(const Matrix& x, std::size_t column, std::size_t k) {
  ZELKI_TRY(CrPieces pieces, cr_pieces(x, column, k));
  Matrix block = product_in_place(std::move(pieces.basis), pieces.centring);
  return CrTerm{std::move(pieces.knots), std::move(pieces.centring), std::move(block),
                std::move(pieces.penalty)};
}

Result<Design> cr_design(const Matrix& x, std::size_t k) {
  ZELKI_CHECK(require_column_zero(x, "cr_design"));
  ZELKI_TRY(CrPieces pieces, cr_pieces(x, 0, k));
  // [1 | B·Z] in the storage of B; the predictor rebuilds it the same way.
  Matrix model = intercept_then_products(std::move(pieces.basis), {&pieces.centring});
  return single_smooth_design_from_x(
      Predictor{CrPredictor{std::move(pieces.knots), std::move(pieces.centring)}}, std::move(model),
      pieces.penalty);
}

Result<Design> cr_local_design(const Matrix& x, std::size_t k) {
  ZELKI_CHECK(require_column_zero(x, "cr_design"));
  const auto values = x.col(0);
  ZELKI_TRY(const basis::CrBasis basis, basis::place_knots(values, k));
  const auto q = static_cast<Eigen::Index>(basis.k());
  // The rows of [1 | B] first: the constraint and the penalty's scale come from them, and the
  // rows of [1 | B·Z] are the same rows mapped by diag(1, Z).
  const auto raw =
      LocalRows::build(Predictor{CrPredictor{basis.knots(), Matrix::Identity(q, q)}}, x);
  if (raw == nullptr) return cr_design(x, k);
  auto [z, penalty] =
      centring_and_penalty(basis, raw->column_sums().tail(q), raw->max_abs_row_sums({{1, q}})[0]);
  Matrix t = Matrix::Zero(q + 1, q);
  t(0, 0) = 1.0;
  t.bottomRightCorner(q, q - 1) = z;
  std::shared_ptr<const LocalRows> local = raw->mapped(t);
  Design out = single_smooth_design_from_x(Predictor{CrPredictor{basis.knots(), std::move(z)}},
                                           Matrix(0, q), penalty);
  out.local = std::move(local);
  return out;
}

}  // namespace zelki::design
