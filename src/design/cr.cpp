#include "design/cr.hpp"

#include <utility>

#include "basis/cr.hpp"
#include "common/parallel.hpp"
#include "design/local_rows.hpp"
#include "design/smooth_constraint.hpp"
#include "design/transform.hpp"

namespace zelki::design {

Result<CrPieces> cr_pieces(const Matrix& x, std::size_t column, std::size_t k) {
  ZELKI_ASSERT(static_cast<Eigen::Index>(column) < x.cols(), "cr_term: column outside x");
  const auto values = x.col(static_cast<Eigen::Index>(column));
  ZELKI_TRY(const basis::CrBasis basis, basis::place_knots(values, k));

  // The one evaluation of the basis: it gives the penalty scale, the constraint and the block.
  Matrix b = basis.evaluate_values(values);
  Matrix s = basis.unit_penalty();

  // Scale S so that its infinity norm matches ‖B‖∞², the scale of BᵀB: the smoothing parameter
  // then starts from a comparable footing whatever the units of the covariate.
  const double norm_b = max_abs_row_sum(b);
  const double norm_s = max_abs_row_sum(s);
  if (norm_s > 0.0) s *= norm_b * norm_b / norm_s;

  // Sum-to-zero over the data: coefficients β = Zα satisfy 1ᵀBβ = cᵀZα = 0 with c = Bᵀ1, so the
  // term cannot absorb the intercept. Column sums rather than means: Z is invariant to c's scale.
  Matrix z = centring_matrix(column_sums(b));
  Matrix penalty = (z.transpose() * s) * z;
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
  Matrix s = basis.unit_penalty();
  const double norm_b = raw->max_abs_row_sums({{1, q}})[0];
  const double norm_s = max_abs_row_sum(s);
  if (norm_s > 0.0) s *= norm_b * norm_b / norm_s;
  Matrix z = centring_matrix(raw->column_sums().tail(q));
  const Matrix penalty = (z.transpose() * s) * z;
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
