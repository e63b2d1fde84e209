// The family name and keyword parameters shared by fit() and fit_additive(): their conversion
// and the typed family they select.
#pragma once

#include <pybind11/pybind11.h>

#include <cstdint>
#include <optional>
#include <string>

#include "bound_arguments.hpp"
#include "fit/quantile.hpp"
#include "fit/single_smooth.hpp"

namespace zelki::python {

namespace py = pybind11;

struct FamilyArgs {
  std::optional<double> theta, nu, sigma2, tweedie_p, tweedie_phi, tau, elf_sigma, elf_lambda;
  std::optional<bool> elf_pilot;
  std::optional<std::uint64_t> r;
};

// The family's keyword parameters, all defaulting to None (absent), in their order in the
// signatures of fit() and fit_additive().
#define ZELKI_FAMILY_PARAMETERS                                                                 \
  Parameter{"theta", std::monostate{}}, Parameter{"nu", std::monostate{}},                      \
      Parameter{"sigma2", std::monostate{}}, Parameter{"tweedie_p", std::monostate{}},          \
      Parameter{"tweedie_phi", std::monostate{}}, Parameter{"r", std::monostate{}},             \
      Parameter{"tau", std::monostate{}}, Parameter{"elf_sigma", std::monostate{}}, Parameter { \
    "elf_lambda", std::monostate {}                                                             \
  }

// The family's keyword-only parameters, after the positional ones: added later, they leave every
// call written against the positional list as it was.
#define ZELKI_FAMILY_KEYWORDS \
  Parameter { "elf_pilot", std::monostate{}, true }

// The keyword-only options that steer a fit's run rather than its model, after every other
// parameter of fit and fit_additive.
#define ZELKI_RUN_PARAMETERS \
  Parameter{"n_threads", std::monostate{}, true}, Parameter { "progress", std::monostate{}, true }

// The progress argument: None, or a callable (TypeError otherwise).
pybind11::object read_progress_arg(const BoundArguments& a);

// Converts the keyword values (None for absent), naming the argument in any TypeError.
FamilyArgs read_family_args(const BoundArguments& a);

// The typed family of a name, with its defaults and the checks that need no data.
struct ParsedFamily {
  enum class Route { kSingleSmooth, kOcat, kQuantile } route = Route::kSingleSmooth;
  std::optional<fit::SingleSmoothFamily> single;
  std::uint64_t n_cats = 0;
  fit::QuantileRequest quantile;
};

// Raises ValueError for an unknown name or a parameter out of its range.
ParsedFamily parse_family(const std::string& name, const FamilyArgs& a);

}  // namespace zelki::python
