// The linear dependences between the blocks of an additive design, judged over all rows: smooths
// give up the columns that terms nested in them already span, and the parametric columns must be
// of full rank. The rows of each block come through a callback, so that the same rules serve a
// design that holds its blocks and one that only knows how to evaluate them.
#pragma once

#include <cstddef>
#include <functional>
#include <vector>

#include "common/eigen.hpp"
#include "common/result.hpp"
#include "design/smooth_constraint.hpp"

namespace zelki::design {

// Writes rows [first, first + rows) of design term u's block into `block` (rows × width of the
// block). Calls for different row ranges may run at once on different threads.
using TermRows = std::function<Status(std::size_t u, Eigen::Index first, Eigen::Index rows,
                                      Eigen::Ref<Matrix> block)>;

// Over the n rows: fails when the parametric columns [1 | linear and factor blocks] are rank
// deficient, naming the first term that adds less than its width; then drops from each smooth
// the columns that lie in the span of the intercept and the terms nested in it, cutting them from
// its last factor, its penalties and (when held) its block. model_term[u] is the model term that
// design term u came from, for the messages. When `kept` is given, kept[u] receives the columns
// of term u's block that stay, ascending (all of them for a term that loses none).
Status resolve_term_dependence(Eigen::Index n, std::vector<TermParts>& built,
                               const std::vector<std::size_t>& model_term, const TermRows& rows,
                               std::vector<std::vector<Eigen::Index>>* kept = nullptr);

// The same in steps, for rows held elsewhere: the terms whose blocks the dependences involve
// (parametric terms, and each smooth with the terms nested in it), in term order; the R factor
// of [1 | their blocks] over all rows, c×c with c = 1 + Σ widths, from the rows or added up by
// a tall QR elsewhere; and the resolution from that one factor, as the column subsets of R give
// the R factors of the matching column subsets of the rows.
std::vector<std::size_t> dependence_terms(const std::vector<TermParts>& built);
Result<Matrix> joint_r_factor(Eigen::Index n, const std::vector<TermParts>& built,
                              const std::vector<std::size_t>& terms, const TermRows& rows);
Status resolve_term_dependence(std::vector<TermParts>& built,
                               const std::vector<std::size_t>& model_term,
                               const std::vector<std::size_t>& terms, const Matrix& r_joint,
                               std::vector<std::vector<Eigen::Index>>* kept = nullptr);

// The rows callback of blocks held whole.
TermRows held_term_rows(const std::vector<TermParts>& built);

}  // namespace zelki::design
