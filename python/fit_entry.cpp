// fit(): the only string-keyed entry into the typed core for single-smooth models.
#include <cmath>
#include <optional>
#include <string>

#include "bound_arguments.hpp"
#include "common/format.hpp"
#include "common/row_sums.hpp"
#include "convert.hpp"
#include "entries.hpp"
#include "errors.hpp"
#include "family_args.hpp"
#include "fit/ordered_categorical.hpp"
#include "fit/quantile.hpp"
#include "fit/single_smooth.hpp"
#include "fitted_gam_class.hpp"

namespace zelki::python {

namespace {

constexpr const char* kFitDoc =
    "fit(family_name, x, y, weights=None, k=10, design=\"cr\", theta=None, nu=None, sigma2=None, "
    "tweedie_p=None, tweedie_phi=None, r=None, tau=None, elf_sigma=None, elf_lambda=None, *, "
    "elf_pilot=None, "
    "n_threads=None, progress=None)\n"
    "--\n\n"
    "Fit one smooth of column 0 of x (plus an intercept) with smoothing chosen by REML/LAML.\n\n"
    "This is the only string-keyed entry into the typed core. Family names and the typed family\n"
    "each yields (defaults in brackets):\n"
    "  \"gaussian\" -> gaussian_identity()\n"
    "  \"bernoulli\", \"binomial\" -> bernoulli_logit()\n"
    "  \"poisson\" -> poisson_log()\n"
    "  \"quasipoisson\" -> quasipoisson_log()\n"
    "  \"quasibinomial\" -> quasibinomial_logit()\n"
    "  \"gamma\" -> gamma_log()\n"
    "  \"inverse_gaussian\", \"inverse.gaussian\" -> inverse_gaussian_log()\n"
    "  \"negbin\", \"nb\" -> negbin_log(theta [2.0]), theta > 0\n"
    "  \"tdist\", \"scat\" -> tdist_identity(nu [5.0], sigma2 [from the spread of y])\n"
    "  \"tweedie\", \"tw\" -> tweedie_log(tweedie_p [1.5], tweedie_phi [from the spread of y]), 1 "
    "< p < 2\n"
    "  \"ocat\" -> ocat_identity(n_cats = r), r required, r >= 3\n"
    "  \"elf\", \"quantile\" -> elf_identity(tau [0.5], elf_sigma [0.0], elf_lambda [0.0],\n"
    "      elf_pilot [True]),\n"
    "      0 < tau < 1; the extended log-F loss of quantile regression. A sigma or lambda of 0\n"
    "      is chosen automatically, one that is given is kept exactly. lambda (the smoothness\n"
    "      of the loss) is set so that the smoothing moves the fitted quantile by at most 0.05\n"
    "      in probability for residuals of the spread of a penalised least-squares pilot fit.\n"
    "      sigma (the loss scale, or learning rate) is calibrated as in Fasiolo, Wood,\n"
    "      Zaffran, Nedellec and Goude (2021), \"Fast calibrated additive quantile\n"
    "      regression\", JASA 116(535), 1402-1412: a search over log sigma, each trial with\n"
    "      its own smoothing parameters, for the sigma whose posterior covariance of the fitted\n"
    "      curve is closest (integrated Kullback-Leibler divergence at the fitted values) to\n"
    "      the sandwich estimate of its frequentist covariance. The calibration costs several\n"
    "      fits (progress sees the iterates of each); FittedGam.scale and family_params\n"
    "      report the sigma and lambda used.\n"
    "      With elf_pilot=True (the default) the loss fits a penalised correction to a\n"
    "      location-scale pilot curve mu(x) + c*s(x), as in He (1997), \"Quantile curves\n"
    "      without crossing\", The American Statistician 51(2), 186-192: mu and s are Gaussian\n"
    "      REML smooths of y and of |y - mu| on the same terms (reweighted by 1/s^2), and c the\n"
    "      tau-quantile of (y - mu)/s. Where the responses change with x mainly in location and\n"
    "      spread, the curve keeps the precision of the least-squares smooths (at tau = 0.1 on\n"
    "      heteroscedastic normal data its RMS error is about a fifth lower); where they do\n"
    "      not (mixtures, a tail that moves on its own), the correction takes up the difference\n"
    "      as far as the data show it, and elf_pilot=False, the loss alone, can be more\n"
    "      accurate. The covariance and edf include the pilot's share; family_params['pilot']\n"
    "      says whether a pilot was used (none when its smooths fail numerically).\n\n"
    "Designs: \"cr\" (default; cubic regression spline with k knots), \"cr_stable\" (the same\n"
    "smooth, reparameterised for numerical stability) and \"re\" (random effect; ignores k).\n"
    "n_threads: the threads of the passes over the data (cross-products, linear predictors,\n"
    "per-row family work, the design): None uses every core; the result does not depend on it.\n"
    "progress: None, or a callable called as progress(iteration, criterion, largest_gradient)\n"
    "at each iterate of the smoothing-parameter iteration (an exception it raises ends the fit).\n"
    "Returns a FittedGam.";

// Accepts exactly three names. It is called for the quantile and single-smooth routes; the ocat
// route passes the design name on as a string without this check.
fit::DesignKind parse_design(const std::string& name) {
  if (name == "cr") return fit::DesignKind::kCr;
  if (name == "re") return fit::DesignKind::kRe;
  if (name == "cr_stable") return fit::DesignKind::kCrStable;
  raise_value_error("design must be 'cr', 're', or 'cr_stable'; got " + name);
}

// The signature of fit(); the docstring's first line states the same. A new parameter is one
// more row here (keyword-only ones last, with keyword_only = true).
constexpr Parameter kFitParameters[] = {{"family_name"},
                                        {"x"},
                                        {"y"},
                                        {"weights", std::monostate{}},
                                        {"k", 10L},
                                        {"design", "cr"},
                                        ZELKI_FAMILY_PARAMETERS,
                                        ZELKI_FAMILY_KEYWORDS,
                                        ZELKI_RUN_PARAMETERS};

// Arguments are converted in signature order before the family is parsed. So a TypeError in x, y,
// weights, k, design or the family keywords comes before a ValueError for an unknown family name.
py::object fit_entry(const py::args& call_args, const py::kwargs& call_kwargs) {
  const BoundArguments a = bind_arguments("fit", kFitParameters, call_args, call_kwargs);
  const py::object& family_name = a["family_name"];
  const py::object& x = a["x"];
  const py::object& y = a["y"];
  const py::object& weights = a["weights"];
  const py::object& k = a["k"];
  const py::object& design = a["design"];
  const std::string name = to_string_arg(family_name, "family_name");
  // Read in place and copied inside the fit, by row groups on its threads.
  const MatrixArg x_arg(x, "x");
  const VectorArg y_arg(y, "y");
  // Unlike x and y, the weights are copied into an owned Vector here, while the GIL is still held;
  // None gives nullopt.
  const std::optional<Vector> w = to_optional_vector_arg(weights, "weights");
  const std::uint64_t k_value = to_unsigned_arg(k, "k");
  const std::string design_name = to_string_arg(design, "design");
  const FamilyArgs args = read_family_args(a);
  const py::object progress = read_progress_arg(a);
  const std::size_t threads = to_thread_count_arg(a["n_threads"]);
  ParsedFamily parsed = parse_family(name, args);
  switch (parsed.route) {
    case ParsedFamily::Route::kOcat: {
      // OcatRequest takes the design name as the string given, with k_value, and takes the
      // category count from r through parse_family.
      fit::OcatRequest request{parsed.n_cats, design_name, k_value};
      return wrap_fitted(unwrap(without_gil(
          [&] {
            return fit::fit_ordered_categorical(request, parallel::copy(x_arg.view()),
                                                parallel::copy(y_arg.view()), w);
          },
          threads, progress)));
    }
    case ParsedFamily::Route::kQuantile: {
      // parse_family does not know the design or k, so both are written into the quantile request
      // here. A bad design name raises before the fit starts.
      parsed.quantile.design = parse_design(design_name);
      parsed.quantile.k = k_value;
      return wrap_fitted(unwrap(without_gil(
          [&] {
            // parallel::copy runs inside the lambda that without_gil runs.
            return fit::fit_quantile(parsed.quantile, parallel::copy(x_arg.view()),
                                     parallel::copy(y_arg.view()), w);
          },
          threads, progress)));
    }
    case ParsedFamily::Route::kSingleSmooth:
      break;
  }
  // parse_design runs before without_gil, so a bad design raises ValueError before any fitting. A
  // valid one is stored in the request next to the typed family and k.
  fit::SingleSmoothRequest request{*parsed.single, parse_design(design_name), k_value};
  return wrap_fitted(unwrap(without_gil(
      [&] {
        return fit::fit_single_smooth(request, parallel::copy(x_arg.view()),
                                      parallel::copy(y_arg.view()), w);
      },
      threads, progress)));
}

}  // namespace

// Registers fit_entry under the Python name fit, with kFitDoc as its docstring.
void add_fit(py::module_& m) { m.def("fit", &fit_entry, kFitDoc); }

}  // namespace zelki::python
