// Additive designs of data that stay in row blocks elsewhere (the partitions of a cluster): the
// knots, levels and penalty scales come from the distinct values of each column, the sum-to-zero
// constraints from basis column sums added over the blocks, and the result is the design that
// additive_design builds from all the rows at once, without its model matrix.
#pragma once

#include <memory>
#include <optional>
#include <vector>

#include "common/eigen.hpp"
#include "common/result.hpp"
#include "design/additive.hpp"
#include "design/design.hpp"
#include "design/smooth_constraint.hpp"

namespace zelki::design {

// The terms this construction covers: cr and te smooths without a by-variable, re, linear and
// factor terms. The first other term fails with InvalidParameter naming it. Terms may read common
// columns: the design then frees nested smooths of what they share over all rows (design()).
Status check_summary_terms(const std::vector<TermSpec>& terms);

// The design in two steps: the raw smooths from the distinct values, then their constraints from
// the column sums of the raw bases over all rows.
class SummaryDesign {
 public:
  // `distinct` has one column per column of x holding that column's distinct values (a column
  // with fewer distinct values than rows repeats one of them; a column no term reads holds
  // anything finite). Knots placed from it and penalties scaled over it are those of the full
  // data: the quantiles of the distinct values and the largest basis row sum depend only on the
  // set of values taken.
  static Result<SummaryDesign> create(std::vector<TermSpec> terms, const Matrix& distinct);

  // The same with a summary of its own per term, holding in the columns that term reads its
  // knots (cr and te terms: a column of exactly the k knots, which places the knots back where
  // they were) or its levels (re and factor terms). Terms may read common columns; their nested
  // dependence is then for the caller to resolve over the rows (term_dependence.hpp), and the cr
  // penalties' scale needs the row-sum maxima of the rows.
  static Result<SummaryDesign> create_per_term(std::vector<TermSpec> terms,
                                               std::vector<Matrix> summaries);

  // The length of raw_sums_and_maxima's sums: Σ over the cr and te terms of their unconstrained
  // basis size.
  Eigen::Index raw_width() const;

  // Per cr and te term in term order, from one evaluation of its unconstrained basis B over the
  // rows of x_block: Σ_r B(x_r), concatenated (blocks add), and the largest Σ_j |B_rj| (0 for a
  // block without rows; blocks combine by the maximum).
  struct RawSums {
    Vector sums;
    Vector maxima;
  };
  Result<RawSums> raw_sums_and_maxima(const Matrix& x_block) const;

  // When every term is a cr or te smooth: the additive predictor of their unconstrained bases
  // (each term's Z the identity), whose rows [1 | B_1 | B_2 | …] give raw_sums_and_maxima's sums
  // by their column sums. nullopt when a term is of another kind.
  std::optional<Predictor> raw_predictor() const;

  // The design whose smooths are centred by the column sums over all rows; its x has no rows.
  // When `distinct` held only each column's knots (the knots of a cr or te term, the levels of a
  // re or factor term) rather than all its distinct values, row_sum_maxima (the maxima of
  // raw_sums_and_maxima over all blocks) supply the cr penalties' scale ‖B‖∞², which the knots
  // alone do not fix; empty keeps the scale taken over `distinct`.
  // Terms nested in others, and parametric terms, need `dependence`: the R factor of their
  // blocks over all rows, dependence_factor's per block combined by a tall QR (the R factor of
  // the blocks' factors stacked).
  Result<Design> design(const Vector& column_sums, const Vector& row_sum_maxima = Vector(),
                        const Matrix& dependence = Matrix()) const;

  // The R factor of the dependent blocks over the rows of x_block (0×0 when no term depends on
  // another and none is parametric), from the same sums and maxima as design.
  Result<Matrix> dependence_factor(const Matrix& x_block, const Vector& column_sums,
                                   const Vector& row_sum_maxima = Vector()) const;

  // The design's terms before assembly (one per model term), each block without rows.
  Result<std::vector<TermParts>> terms(const Vector& column_sums,
                                       const Vector& row_sum_maxima = Vector()) const;

 private:
  static Result<SummaryDesign> build(std::vector<TermSpec> terms,
                                     std::vector<std::shared_ptr<const Matrix>> distinct);
  SummaryDesign(std::vector<TermSpec> terms, std::vector<std::shared_ptr<const Matrix>> distinct,
                std::vector<std::optional<RawSmooth>> raw, std::vector<double> distinct_maxima)
      : terms_(std::move(terms)),
        distinct_(std::move(distinct)),
        raw_(std::move(raw)),
        distinct_maxima_(std::move(distinct_maxima)) {}
  std::vector<TermSpec> terms_;
  std::vector<std::shared_ptr<const Matrix>> distinct_;  // per term: the values it was built from
  std::vector<std::optional<RawSmooth>> raw_;  // per term: the raw smooth of a cr or te term
  std::vector<double> distinct_maxima_;        // per term: ‖B‖∞ over its summary (cr terms)
};

}  // namespace zelki::design
