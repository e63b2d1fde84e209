/*
 * Fits one smooth of x's first column by building its design, with the local-row builder when the
 * family fits from local rows, attaching x's rows to the design, and passing it with y, weights
 * and x's row count to the general design fit.
 */
#include "fit/single_smooth.hpp"

#include "fit/additive_fit.hpp"
#include "fit/data_checks.hpp"
#include "fit/design_choice.hpp"

namespace zelki::fit {

Result<FittedGam> fit_single_smooth(const SingleSmoothRequest& request, const Matrix& x,
                                    const Vector& y, const std::optional<Vector>& weights) {
  // The designs read column 0; knots and levels placed from non-finite values are meaningless.
  if (x.cols() > 0) ZELKI_CHECK(check_finite(x.col(0), "x[:, 0]"));
  // A failed design build returns its error before any fit is tried.
  ZELKI_TRY(design::Design design,
            fits_from_local_rows(request.family)
                ? build_single_smooth_design_locally(request.design, x, request.k)
                : build_single_smooth_design(request.design, x, request.k));
  attach_local_rows(request.family, design, x);
  return fit_design(request.family, std::move(design), static_cast<std::size_t>(x.rows()), y,
                    weights);
}

}  // namespace zelki::fit
