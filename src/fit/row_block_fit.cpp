/*
 * Fits an additive model to arrays the caller keeps, either by blocks of rows or through dense
 * copies, and runs the block route. fit_additive_viewed picks the route: row_blocks_apply asks
 * whether the family converts to a StreamedFamily and the terms allow blocks, and under kAuto,
 * model_matrix_bytes weighs the dense matrix against kRowBlockBytes. The block route runs the
 * in-memory fit's checks and builds the design. It then hands streamed_fit a pass that maps
 * block_pass over row groups in parallel and adds the groups' sums in group order.
 */
#include "fit/row_block_fit.hpp"

#include <algorithm>
#include <string>
#include <utility>
#include <variant>

#include "common/parallel.hpp"
#include "common/row_sums.hpp"
#include "design/row_block_design.hpp"
#include "fit/additive_fit.hpp"
#include "fit/data_checks.hpp"
#include "fit/family_rules.hpp"
#include "fit/streamed_fit.hpp"

namespace zelki::fit {

namespace {

// Rows per block of a pass: the block's model matrix (rows × p) stays in the cache of a core.
constexpr Eigen::Index kPassRows = 2048;

// The response checks of the in-memory fit, in its order.
template <class F>
Status check_response(Eigen::Index n, const VectorView& y,
                      const std::optional<VectorView>& weights) {
  // The rules are constexpr, so the spread check below is chosen at compile time; lengths are
  // checked first so the range and finiteness checks never read past a short vector.
  constexpr FamilyRules rules = rules_of<F>();
  ZELKI_CHECK(check_lengths(static_cast<std::size_t>(n), y.size(),
                            weights ? std::optional<Eigen::Index>(weights->size()) : std::nullopt));
  ZELKI_CHECK(check_response_range(y, rules.facts->range, std::string(rules.facts->label)));
  ZELKI_CHECK(check_finite(y, "y"));
  if (weights) ZELKI_CHECK(check_weights(Eigen::Ref<const Vector>(*weights)));
  // Only families whose response range is unrestricted get the spread check.
  if constexpr (rules.facts->range == ResponseRange::kAny) ZELKI_CHECK(check_response_spread(y));
  return Ok{};
}

// block_pass takes owned vectors, so the block's slice is copied; an absent vector stays absent.
std::optional<Vector> segment_of(const std::optional<VectorView>& v, Eigen::Index first,
                                 Eigen::Index count) {
  if (!v) return std::nullopt;
  return Vector(v->segment(first, count));
}

}  // namespace

// Only family types that StreamedFamily can be constructed from are taken; any other alternative
// gives nullopt, which keeps them off the block route.
std::optional<StreamedFamily> row_block_family(const family::ModelFamily& family) {
  return std::visit(
      [](const auto& f) -> std::optional<StreamedFamily> {
        using F = std::decay_t<decltype(f)>;
        if constexpr (std::is_constructible_v<StreamedFamily, F>) {
          return StreamedFamily(f);
        } else {
          return std::nullopt;
        }
      },
      family);
}

// Columns are one intercept, k−1 per cr smooth, k_a·k_b−1 per te smooth, and one for any other
// term. Example: a cr smooth with k=10 and a 5×5 te at n=1,000,000 give 1+9+24=34 columns and
// 272,000,000 bytes, below the 1 GiB of kRowBlockBytes.
double model_matrix_bytes(const std::vector<design::TermSpec>& terms, Eigen::Index n) {
  double columns = 1.0;
  for (const design::TermSpec& term : terms) {
    if (const auto* cr = std::get_if<design::CrTermSpec>(&term)) {
      columns += static_cast<double>(cr->k) - 1.0;
    } else if (const auto* te = std::get_if<design::TensorTermSpec>(&term)) {
      columns += static_cast<double>(te->k_a * te->k_b) - 1.0;
    } else {
      columns += 1.0;
    }
  }
  // The product is taken in double, so it does not overflow an integer at very large n.
  return columns * static_cast<double>(n) * static_cast<double>(sizeof(double));
}

bool row_blocks_apply(const family::ModelFamily& family,
                      const std::vector<design::TermSpec>& terms) {
  return row_block_family(family).has_value() && design::row_block_terms(terms);
}

Result<FittedGam> fit_additive_row_blocks(const StreamedFamily& family,
                                          const std::vector<design::TermSpec>& terms,
                                          const MatrixView& x, const VectorView& y,
                                          const std::optional<VectorView>& weights,
                                          const std::optional<VectorView>& offset) {
  // The checks run before the design is built, so bad input gets the same messages as the
  // in-memory fit.
  ZELKI_CHECK(check_additive_inputs(terms, x, offset));
  ZELKI_CHECK(std::visit(
      [&](const auto& f) {
        return check_response<std::decay_t<decltype(f)>>(x.rows(), y, weights);
      },
      family));
  ZELKI_TRY(design::Design design, design::row_block_design(x, terms));

  // Each pass runs over row groups on the fit's threads, a block of rows at a time, and the
  // groups' sums are added in group order, so the result does not depend on the thread count.
  const design::Predictor predictor = design.predictor;
  // The predictor is copied out of design before design is moved into streamed_fit, since this
  // pass reads it by reference on every call.
  const RowPass pass = [&](const PassRequest& request) -> Result<PassSums> {
    const parallel::RowGroups groups(x.rows());
    // One slot per group: each thread writes only its own slot, and the slots are combined
    // serially afterwards.
    std::vector<std::optional<Result<PassSums>>> parts(static_cast<std::size_t>(groups.count()));
    parallel::for_each(groups.count(), [&](Eigen::Index g) {
      PassSums sums;
      const Eigen::Index end = groups.start(g) + groups.rows(g);
      // Blocks of at most kPassRows rows; a group of 5000 rows runs blocks of 2048, 2048 and 904.
      for (Eigen::Index first = groups.start(g); first < end; first += kPassRows) {
        const Eigen::Index count = std::min(kPassRows, end - first);
        Result<PassSums> block = block_pass(
            family, predictor, design::rows_of(x, first, count), Vector(y.segment(first, count)),
            segment_of(weights, first, count), segment_of(offset, first, count), request);
        // A failing block stores its error in the group's slot and skips the group's remaining
        // blocks.
        if (!block.has_value()) {
          parts[static_cast<std::size_t>(g)] = std::move(block);
          return;
        }
        sums = add_pass_sums(std::move(sums), *block);
      }
      parts[static_cast<std::size_t>(g)] = std::move(sums);
    });
    PassSums total;
    // Every group sets its slot on each return path; the first error in group order is returned.
    for (auto& part : parts) {
      if (!part->has_value()) return std::move(*part).error();
      total = add_pass_sums(std::move(total), **part);
    }
    return total;
  };
  return streamed_fit(family, std::move(design), pass);
}

Result<FittedGam> fit_additive_viewed(const family::ModelFamily& family,
                                      const std::vector<design::TermSpec>& terms,
                                      const MatrixView& x, const VectorView& y,
                                      const std::optional<VectorView>& weights,
                                      const std::optional<VectorView>& offset, ModelMatrix choice) {
  // kRowBlocks that does not apply is an error; kDense never uses blocks; kAuto uses them only
  // when the route applies and the estimate exceeds kRowBlockBytes.
  const bool applies = row_blocks_apply(family, terms);
  if (choice == ModelMatrix::kRowBlocks && !applies) {
    return InvalidParameter{
        "low_memory=True reads the rows by blocks, which takes the families gaussian, poisson, "
        "binomial, quasipoisson, quasibinomial, gamma and inverse_gaussian, and cr and te "
        "smooths without a by-variable, re, linear and factor terms"};
  }
  const bool blocks =
      applies &&
      (choice == ModelMatrix::kRowBlocks ||
       (choice == ModelMatrix::kAuto && model_matrix_bytes(terms, x.rows()) > kRowBlockBytes));
  if (blocks) {
    // row_block_family has a value here, because blocks requires applies.
    return fit_additive_row_blocks(*row_block_family(family), terms, x, y, weights, offset);
  }
  // Copies by row groups on the threads of the fit (a serial copy of a million rows is a part of
  // the fit a second core could not share).
  const auto copy = [](const std::optional<VectorView>& v) -> std::optional<Vector> {
    if (!v) return std::nullopt;
    return parallel::copy(*v);
  };
  return fit_additive(family, terms, parallel::copy(x), parallel::copy(y), copy(weights),
                      copy(offset));
}

}  // namespace zelki::fit
