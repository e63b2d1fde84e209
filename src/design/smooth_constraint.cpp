/*
 * Turns a smooth's raw basis, penalties and predictor recipe into constrained terms: cr_raw
 * evaluates a cubic regression basis at one column and scales its penalty by the basis's largest
 * absolute row sum, and centred_smooth and by_smooths then pick a constraint matrix Z and form the
 * block B·Z, the penalties ZᵀSZ and the predictor of B·Z. term_block_of sends a predictor to the
 * term_block overload that reads the whole matrix or only the first of its stored columns.
 * ByPredictor evaluates its one inner smooth through term_block_of, then scales each row by its
 * by-variable.
 */
#include "design/smooth_constraint.hpp"

#include <algorithm>
#include <string>
#include <vector>

#include "basis/cr.hpp"
#include "common/overloaded.hpp"
#include "common/parallel.hpp"
#include "design/re.hpp"
#include "design/transform.hpp"

namespace zelki::design {

namespace {

// Each q₀×q₀ penalty S becomes the q×q ZᵀSZ, kept in the input order, so penalty i still belongs
// to smoothing parameter i.
std::vector<Matrix> constrained_penalties(const std::vector<Matrix>& penalties, const Matrix& z) {
  std::vector<Matrix> out;
  out.reserve(penalties.size());
  for (const Matrix& s : penalties) out.push_back((z.transpose() * s) * z);
  return out;
}

// The list is taken by value, so the caller's columns are untouched; the by column goes after the
// smooth's own columns.
std::vector<std::uint64_t> with_by(std::vector<std::uint64_t> columns, std::uint64_t by_column) {
  columns.push_back(by_column);
  return columns;
}

}  // namespace

double max_abs_row_sum(const Matrix& a) {
  // Row groups on as many threads as allowed; the largest of their maxima is the same maximum.
  const parallel::RowGroups groups(a.rows());
  // Each group's maximum starts at zero, so the result is never negative and rows whose sums are
  // all NaN give zero.
  std::vector<double> partial(static_cast<std::size_t>(groups.count()), 0.0);
  parallel::for_each(groups.count(), [&](Eigen::Index g) {
    double& out = partial[static_cast<std::size_t>(g)];
    for (Eigen::Index r = groups.start(g); r < groups.start(g) + groups.rows(g); ++r) {
      const double s = a.row(r).cwiseAbs().sum();
      if (s > out) out = s;  // NaN never compares greater
    }
  });
  return *std::max_element(partial.begin(), partial.end());
}

Matrix scaled_cr_penalty(const basis::CrBasis& basis, double basis_norm) {
  // In the unit coordinate: the scaling fixes its size, and the penalty in the covariate's units
  // (1/span³ of it) overflows or underflows at extreme units.
  Matrix s = basis.unit_penalty();
  const double norm_s = max_abs_row_sum(s);
  // A zero penalty is left as it is rather than divided by zero. With basis_norm 2 and norm_s 8
  // the factor is 4/8 = 0.5, so the scaled penalty's largest row sum is 4, the basis norm squared.
  if (norm_s > 0.0) s *= basis_norm * basis_norm / norm_s;
  return s;
}

Result<RawSmooth> cr_raw(const Matrix& x, std::uint64_t column, std::uint64_t k) {
  const auto values = x.col(static_cast<Eigen::Index>(column));
  ZELKI_TRY(const basis::CrBasis basis, basis::place_knots(values, k));
  Matrix b = basis.evaluate_values(values);
  // The penalty scale comes from the basis over these same rows.
  Matrix s = scaled_cr_penalty(basis, max_abs_row_sum(b));
  Vector knots = basis.knots();
  return RawSmooth{std::move(b),
                   {std::move(s)},
                   [knots](Matrix z) {
                     return Predictor{CrPredictor{knots, std::move(z)}};
                   },
                   {column}};
}

Result<Matrix> term_block_of(const Predictor& term, const Matrix& x,
                             const std::vector<std::uint64_t>& columns) {
  // Tensor, thin plate and by predictors read several columns and get the whole matrix; every
  // other single-term predictor reads one column, the first in `columns`.
  return std::visit(
      Overloaded{
          [](const AdditivePredictor&) -> Result<Matrix> {
            return InvalidParameter{"AdditivePredictor: a term is itself an additive predictor"};
          },
          [&x](const TensorPredictor& p) -> Result<Matrix> { return p.term_block(x); },
          [&x](const ThinPlatePredictor& p) -> Result<Matrix> { return p.term_block(x); },
          [&x](const ByPredictor& p) -> Result<Matrix> { return p.term_block(x); },
          [&](const auto& p) -> Result<Matrix> {
            if (columns.empty()) {
              return InvalidParameter{"AdditivePredictor: a term has no stored columns"};
            }
            return p.term_block(x.col(static_cast<Eigen::Index>(columns.front())));
          },
      },
      term.variant);
}

Result<TermParts> centred_smooth(RawSmooth raw) {
  // Z comes from the basis's column sums over these rows, so each column of B·Z sums to zero over
  // them.
  Matrix z = centring_matrix(column_sums(raw.basis));
  // B·Z with the operands and the product the predictor uses, so predictions at the training
  // rows reproduce the fitted model matrix bit for bit without evaluating the basis twice.
  Matrix block = product_in_place(std::move(raw.basis), z);
  std::vector<Matrix> penalties = constrained_penalties(raw.penalties, z);
  // Z is moved only after the block and the penalties have used it.
  Predictor predictor = raw.predictor(std::move(z));
  return TermParts{std::move(block), std::move(penalties), std::move(predictor), raw.columns,
                   false};
}

Result<std::vector<TermParts>> by_smooths(const Matrix& x, RawSmooth raw, std::uint64_t by_column,
                                          bool by_factor) {
  const auto by_values = x.col(static_cast<Eigen::Index>(by_column));
  // Each term's block is evaluated through its own ByPredictor, so the block and later predictions
  // go through one path.
  const auto make = [&](Matrix z, double level) -> Result<TermParts> {
    std::vector<Matrix> penalties = constrained_penalties(raw.penalties, z);
    ByPredictor by{by_column, by_factor, level, raw.columns, {raw.predictor(std::move(z))}};
    Predictor predictor{std::move(by)};
    ZELKI_TRY(Matrix block, term_block_of(predictor, x, with_by(raw.columns, by_column)));
    return TermParts{std::move(block), std::move(penalties), std::move(predictor),
                     with_by(raw.columns, by_column), false};
  };
  std::vector<TermParts> out;
  const Eigen::Index q0 = raw.basis.cols();
  if (!by_factor) {
    // A numeric by-variable keeps all q₀ columns with Z = I; the level 0.0 is never read, since
    // the row factor is then the by value itself.
    ZELKI_TRY(TermParts term, make(Matrix::Identity(q0, q0), 0.0));
    out.push_back(std::move(term));
    return out;
  }
  // One term per distinct level, each with its own Z and its own copy of the penalties.
  ZELKI_TRY(const std::vector<double> levels, re_levels(by_values));
  for (const double level : levels) {
    // Centred over the rows of the level: the level's mean belongs to the factor term.
    Vector sums = Vector::Zero(q0);
    for (Eigen::Index r = 0; r < raw.basis.rows(); ++r) {
      // Rows match a level by exact equality: with by values 1, 2, 1 and level 1, rows 0 and 2 are
      // summed.
      if (by_values[r] == level) sums += raw.basis.row(r).transpose();
    }
    ZELKI_TRY(TermParts term, make(centring_matrix(sums), level));
    out.push_back(std::move(term));
  }
  return out;
}

Result<Matrix> ByPredictor::term_block(const Matrix& x_new) const {
  if (smooth.size() != 1) {
    return InvalidParameter{"ByPredictor: expected exactly one smooth, got " +
                            std::to_string(smooth.size())};
  }
  const auto c_new = static_cast<std::uint64_t>(x_new.cols());
  // Every column the term reads is checked against x_new before any is read.
  if (by_column >= c_new) {
    return InvalidParameter{"ByPredictor: by column " + std::to_string(by_column) +
                            " but x has only " + std::to_string(c_new) + " columns"};
  }
  for (const std::uint64_t c : smooth_columns) {
    if (c >= c_new) {
      return InvalidParameter{"ByPredictor: smooth column " + std::to_string(c) +
                              " but x has only " + std::to_string(c_new) + " columns"};
    }
  }
  // The inner smooth may not itself be a by or additive predictor.
  if (std::holds_alternative<ByPredictor>(smooth.front().variant) ||
      std::holds_alternative<AdditivePredictor>(smooth.front().variant)) {
    return InvalidParameter{"ByPredictor: the smooth must be a single smooth"};
  }
  ZELKI_TRY(Matrix block, term_block_of(smooth.front(), x_new, smooth_columns));
  const auto z = x_new.col(static_cast<Eigen::Index>(by_column));
  for (Eigen::Index r = 0; r < block.rows(); ++r) {
    // A factor by-variable keeps the row when its value equals the level and zeroes it otherwise;
    // a numeric one scales row r by z[r], so a value of 2 doubles the row.
    const double factor = by_factor ? (z[r] == level ? 1.0 : 0.0) : z[r];
    block.row(r) *= factor;
  }
  return block;
}

Result<Matrix> ByPredictor::evaluate(const Matrix& x_new) const {
  ZELKI_TRY(const Matrix block, term_block(x_new));
  // The block gains an intercept column through add_intercept_column.
  return add_intercept_column(block);
}

}  // namespace zelki::design
