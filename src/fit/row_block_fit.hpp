// Additive fits of rows too many to hold as a model matrix: the data stay in the caller's arrays
// (viewed, never copied), and every quantity of the fit that needs the rows comes from a pass
// that evaluates the model matrix a block of rows at a time (the fit of streamed_fit.hpp, with
// the passes mapped over row groups on the threads of the fit). Memory beyond the caller's
// arrays is one column's sorted copy while its knots are placed, and a few blocks of rows per
// thread; the model matrix (n×p) is never formed.
#pragma once

#include <optional>
#include <vector>

#include "common/eigen.hpp"
#include "common/result.hpp"
#include "design/additive.hpp"
#include "family/family.hpp"
#include "fit/fitted_gam.hpp"
#include "fit/row_pass.hpp"

namespace zelki::fit {

// The family as one fitted from row blocks, when it is one.
std::optional<StreamedFamily> row_block_family(const family::ModelFamily& family);

// Bytes of the dense model matrix of the terms at n rows, counting a random effect or a factor
// as one column (their levels are not known before the data are read).
double model_matrix_bytes(const std::vector<design::TermSpec>& terms, Eigen::Index n);

// A dense model matrix above this size makes fit_additive read its rows by blocks, where the
// family and the terms allow it.
constexpr double kRowBlockBytes = 1024.0 * 1024.0 * 1024.0;

// Whether the row-block fit takes the family and the terms: the families of StreamedFamily, and
// cr and te smooths without a by-variable, re, linear and factor terms.
bool row_blocks_apply(const family::ModelFamily& family,
                      const std::vector<design::TermSpec>& terms);

// The fit of fit_additive, with its checks and messages, of rows read by blocks. Equal to the
// in-memory fit up to the order of summation.
Result<FittedGam> fit_additive_row_blocks(const StreamedFamily& family,
                                          const std::vector<design::TermSpec>& terms,
                                          const MatrixView& x, const VectorView& y,
                                          const std::optional<VectorView>& weights,
                                          const std::optional<VectorView>& offset);

// How fit_additive_viewed holds the model matrix.
enum class ModelMatrix {
  kAuto,   // by row blocks when the dense matrix would pass kRowBlockBytes and the route applies
  kDense,  // whole, as fit_additive does
  kRowBlocks,  // by row blocks; InvalidParameter when the family or a term does not allow it
};

// fit_additive of arrays viewed where the caller keeps them: the row-block fit, or fit_additive
// of copies of them.
Result<FittedGam> fit_additive_viewed(const family::ModelFamily& family,
                                      const std::vector<design::TermSpec>& terms,
                                      const MatrixView& x, const VectorView& y,
                                      const std::optional<VectorView>& weights,
                                      const std::optional<VectorView>& offset, ModelMatrix choice);

}  // namespace zelki::fit
