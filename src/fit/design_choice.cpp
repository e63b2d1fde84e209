/*
 * Maps a design name to its kind and builds a one-smooth design from column 0. For the two spline
 * kinds, the column is checked against k first. The local builder differs only for cr and
 * delegates every other case.
 */
#include "fit/design_choice.hpp"

#include "design/cr.hpp"
#include "design/cr_stable.hpp"
#include "design/re.hpp"
#include "fit/data_checks.hpp"

namespace zelki::fit {

Result<DesignKind> parse_design_name(const std::string& name) {
  if (name == "cr") return DesignKind::kCr;
  if (name == "re") return DesignKind::kRe;
  if (name == "cr_stable") return DesignKind::kCrStable;
  return InvalidParameter{"design must be 'cr', 're', or 'cr_stable'; got " + name};
}

Result<design::Design> build_single_smooth_design(DesignKind kind, const Matrix& x, std::size_t k) {
  // The basis size is judged against the data before the basis allocates anything of size k.
  if (kind != DesignKind::kRe && x.cols() > 0) {
    ZELKI_CHECK(check_spline_size(x.col(0), k, "x[:, 0]", "k"));
  }
  switch (kind) {
    case DesignKind::kCr:
      return design::cr_design(x, k);
    case DesignKind::kRe:
      return design::re_design(x);
    case DesignKind::kCrStable:
      return design::cr_stable_design(x, k);
  }
  // Reached only by a value outside the enum.
  ZELKI_ASSERT(false, "unknown design kind");
}

Result<design::Design> build_single_smooth_design_locally(DesignKind kind, const Matrix& x,
                                                          std::size_t k) {
  // Kinds without a local form, and an x without columns, use the dense builder.
  if (kind != DesignKind::kCr || x.cols() == 0) return build_single_smooth_design(kind, x, k);
  ZELKI_CHECK(check_spline_size(x.col(0), k, "x[:, 0]", "k"));
  return design::cr_local_design(x, k);
}

}  // namespace zelki::fit
