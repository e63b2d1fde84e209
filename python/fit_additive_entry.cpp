// fit_additive(): the term list and family name of an additive model become typed values here;
// the core sees only TermSpec and the typed family.
#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "convert.hpp"
#include "design/additive.hpp"
#include "entries.hpp"
#include "errors.hpp"
#include "family/family.hpp"
#include "family_args.hpp"
#include "fit/additive_fit.hpp"
#include "fit/row_block_fit.hpp"
#include "fitted_gam_class.hpp"
#include "term_args.hpp"

namespace zelki::python {

namespace {

constexpr const char* kFitAdditiveDoc =
    "fit_additive(family_name, x, y, terms, weights=None, offset=None, theta=None, nu=None, "
    "sigma2=None, tweedie_p=None, tweedie_phi=None, r=None, tau=None, elf_sigma=None, "
    "elf_lambda=None, *, elf_pilot=None, n_threads=None, progress=None, low_memory=None)\n"
    "--\n\n"
    "Fit an additive model eta = offset + b0 + term_1 + term_2 + ... with one smoothing parameter\n"
    "per penalty, chosen by REML/LAML.\n\n"
    "terms is a list of tuples, one per term:\n"
    "  (col, \"cr\", k)          cubic regression spline (k defaults to 10); also \"cr_stable\"\n"
    "  (col, \"cc\", k)          cyclic cubic regression spline: value, slope and curvature\n"
    "                          match at the ends of the cycle (the data range by default)\n"
    "  (col, \"re\")             random effect of the column's levels\n"
    "  (col, \"linear\")         the column as one unpenalised coefficient\n"
    "  (col, \"factor\")         treatment-contrast dummies of the column's levels (the smallest\n"
    "                          value is the reference); unpenalised\n"
    "  ((a, b), \"te\", (ka, kb)) tensor product of two cubic regression splines\n"
    "  ((c1, ...), \"tp\", k)    thin-plate regression spline of 1 to 3 columns; it is isotropic,\n"
    "                          so scale the columns alike\n"
    "A dict may close a smooth's tuple: {\"by\": col} multiplies the smooth by a numeric column\n"
    "(not centred), {\"by\": col, \"by_factor\": True} fits one centred smooth per level of the\n"
    "column (add (col, \"factor\") for the level means), {\"period\": (lo, hi)} sets the cycle\n"
    "of a cc smooth. Terms whose columns another term already spans give up those columns.\n\n"
    "offset: known values added to eta, one per row of x (finite).\n\n"
    "Every family of fit() is accepted, with the same keyword parameters. For ocat the offset\n"
    "shifts the latent predictor against the cut points; for quantile it is a known part of\n"
    "the fitted quantile (the loss is on y - eta). n_threads and progress are as in fit().\n\n"
    "low_memory: True reads the rows a block at a time from x, y, weights and offset where\n"
    "they lie (no copy of them, no n-by-p model matrix); the fit is the same up to rounding\n"
    "(fitted values agree to about 1e-9 relative). It takes the families gaussian, poisson,\n"
    "binomial, quasipoisson, quasibinomial, gamma and inverse_gaussian and the terms cr and te\n"
    "without a by-variable, re, linear and factor. None (the default) does so when the model\n"
    "matrix would take more than 1 GiB and the model allows it; False never does.\n"
    "Returns a FittedGam whose term_col_ranges() index the blocks of each design term (a\n"
    "by-factor smooth has one per level).";

// The interpreter's unsigned conversion (through __index__), its TypeError or OverflowError
// passed on unchanged.
std::uint64_t to_unsigned(py::handle value) {
  // PyNumber_Index accepts any object with __index__, such as a Python int or a numpy integer, and
  // raises TypeError for a float. It returns a new reference, which is released once the value has
  // been read.
  PyObject* index = PyNumber_Index(value.ptr());
  if (index == nullptr) throw py::error_already_set();
  const unsigned long long result = PyLong_AsUnsignedLongLong(index);
  Py_DECREF(index);
  // An error comes back as -1 cast to unsigned, which is also the valid value 2^64-1, so only
  // PyErr_Occurred can tell them apart. For example, -1 or 2^64 raises OverflowError here.
  if (result == static_cast<unsigned long long>(-1) && PyErr_Occurred()) {
    throw py::error_already_set();
  }
  return result;
}

// The same, with any failure replaced by the caller's message.
std::optional<std::uint64_t> try_unsigned(py::handle value) {
  try {
    // pybind11's error_already_set takes the pending Python error with it. Catching and dropping
    // it leaves no exception pending, so the caller can raise its own ValueError in place of the
    // TypeError or OverflowError.
    return to_unsigned(value);
  } catch (py::error_already_set&) {
    return std::nullopt;
  }
}

// A (first, second) pair of unsigned integers from a tuple already known to have two elements.
std::pair<std::uint64_t, std::uint64_t> unsigned_pair(const py::tuple& pair) {
  // The elements are converted in order, first then second; a failure on either passes its
  // TypeError or OverflowError straight to Python, not a ValueError.
  const std::uint64_t first = to_unsigned(pair[0]);
  const std::uint64_t second = to_unsigned(pair[1]);
  return {first, second};
}

// The options dict that may close a term tuple: "by", "by_factor" and "period".
struct TermOptions {
  // Starts empty: no by column, by.factor unset, no period. Only keys present in the dict change
  // it.
  design::ByOption by;
  std::optional<std::array<double, 2>> period;
};

// Reads every key of the dict. The check that by_factor needs a by column is made only after the
// loop, because dict order is the caller's: {"by_factor": True, "by": 3} must pass as well as
// {"by": 3, "by_factor": True}.
TermOptions parse_options(const py::dict& options, const std::string& i) {
  TermOptions out;
  for (const auto& [key, value] : options) {
    if (!py::isinstance<py::str>(key)) {
      raise_value_error("fit_additive: term " + i + " option names must be strings");
    }
    const auto name = key.cast<std::string>();
    if (name == "by") {
      // For example, by=2.5 fails in PyNumber_Index and by=-1 fails with an overflow. Both end in
      // this one ValueError.
      const std::optional<std::uint64_t> column = try_unsigned(value);
      if (!column) {
        raise_value_error("fit_additive: term " + i +
                          " option 'by' must be an integer column index");
      }
      out.by.column = column;
    } else if (name == "by_factor") {
      // Only a real Python bool passes: the integer 1 or a numpy bool is refused.
      if (!py::isinstance<py::bool_>(value)) {
        raise_value_error("fit_additive: term " + i + " option 'by_factor' must be True or False");
      }
      out.by.factor = value.cast<bool>();
    } else if (name == "period") {
      // Only a tuple of length two is taken; a list such as [0, 1] is refused. Each bound goes
      // through to_float_arg under the name "period", and the order of lo and hi is not checked
      // here.
      if (!py::isinstance<py::tuple>(value) || py::len(value) != 2) {
        raise_value_error("fit_additive: term " + i + " option 'period' must be a (lo, hi) tuple");
      }
      // The type and length were checked just above, so borrowing it as a tuple is sound.
      const auto pair = py::reinterpret_borrow<py::tuple>(value);
      out.period =
          std::array<double, 2>{to_float_arg(pair[0], "period"), to_float_arg(pair[1], "period")};
    } else {
      raise_value_error("fit_additive: term " + i + " has unknown option '" + name +
                        "'; options are 'by', 'by_factor' and 'period'");
    }
  }
  if (out.by.factor && !out.by.column) {
    raise_value_error("fit_additive: term " + i + " option 'by_factor' needs a 'by' column");
  }
  return out;
}

// Options other than a by-variable (and a period for "cc") are refused by the terms that do not
// take them.
void refuse_options(const TermOptions& options, const std::string& i, const std::string& basis,
                    bool takes_by) {
  // The caller works out takes_by from the basis name. For example, (3, "re", {"by": 1}) fails
  // here, and so does (3, "cr", {"period": (0, 1)}).
  if (options.by.column && !takes_by) {
    raise_value_error("fit_additive: term " + i + " of basis '" + basis +
                      "' takes no 'by' option; by-variables apply to cr, cc, tp and te smooths");
  }
  if (options.period && basis != "cc") {
    raise_value_error("fit_additive: term " + i + " of basis '" + basis +
                      "' takes no 'period' option; periods apply to cc smooths");
  }
}

design::TermSpec parse_tensor_term(const py::tuple& item, const std::string& i,
                                   const TermOptions& options) {
  // By now parse_terms has already removed any options dict. Columns that cannot be converted
  // raise TypeError or OverflowError from to_unsigned, not ValueError.
  const py::object cols = item[0];
  if (!py::isinstance<py::tuple>(cols)) {
    raise_value_error("fit_additive: tensor term " + i +
                      " first element must be a (col_a, col_b) tuple");
  }
  const auto cols_tuple = py::reinterpret_borrow<py::tuple>(cols);
  if (cols_tuple.size() != 2) {
    raise_value_error("fit_additive: tensor term " + i +
                      " cols tuple must have exactly 2 elements");
  }
  design::TensorTermSpec term_spec;
  std::tie(term_spec.col_a, term_spec.col_b) = unsigned_pair(cols_tuple);
  // With no third element, k_a and k_b keep the defaults of TensorTermSpec. Any elements after the
  // third are not examined.
  if (item.size() >= 3) {
    const py::object ks = item[2];
    if (!py::isinstance<py::tuple>(ks)) {
      raise_value_error("fit_additive: tensor term " + i + " k must be a (k_a, k_b) tuple");
    }
    const auto ks_tuple = py::reinterpret_borrow<py::tuple>(ks);
    if (ks_tuple.size() != 2) {
      raise_value_error("fit_additive: tensor term " + i + " k tuple must have exactly 2 elements");
    }
    std::tie(term_spec.k_a, term_spec.k_b) = unsigned_pair(ks_tuple);
  }
  // Only the by option is carried over: refuse_options has already refused a period for te.
  term_spec.by = options.by;
  return term_spec;
}

// ((c1, …), "tp", k), or (c, "tp", k) for one column.
design::TermSpec parse_thin_plate_term(const py::tuple& item, const std::string& i,
                                       const TermOptions& options) {
  design::ThinPlateTermSpec term_spec;
  const py::object cols = item[0];
  // A tuple of columns converts each one with to_unsigned, so a bad element raises TypeError or
  // OverflowError. A single column uses try_unsigned instead, so a non-integer there gets the
  // ValueError below.
  if (py::isinstance<py::tuple>(cols)) {
    for (const py::handle c : py::reinterpret_borrow<py::tuple>(cols)) {
      term_spec.columns.push_back(to_unsigned(c));
    }
  } else {
    const std::optional<std::uint64_t> column = try_unsigned(cols);
    if (!column) {
      raise_value_error("fit_additive: tp term " + i +
                        " first element must be a column index or a tuple of them");
    }
    term_spec.columns.push_back(*column);
  }
  // With no third element, k keeps the default of ThinPlateTermSpec.
  if (item.size() >= 3) term_spec.k = to_unsigned(item[2]);
  term_spec.by = options.by;
  return term_spec;
}

design::TermSpec parse_univariate_term(const py::tuple& item, const std::string& i,
                                       const std::string& basis, const TermOptions& options) {
  // The column is converted before the basis is matched, so ("a", "foo") reports the column, not
  // the basis.
  const std::optional<std::uint64_t> column = try_unsigned(item[0]);
  if (!column) {
    raise_value_error("fit_additive: univariate term " + i +
                      " first element must be an integer column index");
  }
  // The lambda runs only in the branches that call it, so re, linear and factor never convert a
  // third element. The fallback of 10 is the default the docstring gives for cr.
  const auto k = [&item]() -> std::uint64_t {
    return item.size() >= 3 ? to_unsigned(item[2]) : 10;
  };
  // cr_stable passes no options; refuse_options has already refused a by column for it, because
  // takes_by is false.
  if (basis == "cr_stable") return design::CrStableTermSpec{*column, k()};
  if (basis == "cr") return design::CrTermSpec{*column, k(), options.by};
  if (basis == "cc") return design::CyclicTermSpec{*column, k(), options.period, options.by};
  // The third element of a random-effect term is not examined.
  if (basis == "re") return design::ReTermSpec{*column};
  // Unlike re, linear and factor refuse a third element. For example, (2, "factor", 5) raises
  // here, while (2, "re", 5) is accepted.
  if (basis == "linear" || basis == "factor") {
    if (item.size() >= 3) {
      raise_value_error("fit_additive: term " + i + " of basis '" + basis +
                        "' takes no basis size");
    }
    if (basis == "linear") return design::LinearTermSpec{*column};
    return design::FactorTermSpec{*column};
  }
  // This is reached for any basis name not matched above; te and tp never get here, because
  // parse_terms sends them elsewhere.
  raise_value_error("fit_additive: term " + i +
                    " basis must be 'cr', 'cr_stable', 're', 'te', 'linear', 'factor', 'cc' or "
                    "'tp'; got " +
                    basis);
}

// The list is walked by index against its current length, so a list that shrinks while its
// items are converted (an item's __index__ may run Python code) is never read past its end.
}  // namespace

std::vector<design::TermSpec> parse_terms(const py::list& terms) {
  std::vector<design::TermSpec> out;
  // The loop is bound by both the length at the start and the current length. Items appended while
  // converting are not parsed, and a list that shrinks stops the loop early.
  const std::size_t initial_length = terms.size();
  for (std::size_t index = 0; index < initial_length && index < terms.size(); ++index) {
    const std::string i = std::to_string(index);
    const py::object item = terms[index];
    if (!py::isinstance<py::tuple>(item)) {
      raise_value_error("fit_additive: term " + i + " must be a tuple; got " +
                        py::repr(item).cast<std::string>());
    }
    auto tuple = py::reinterpret_borrow<py::tuple>(item);
    if (tuple.size() < 2) {
      raise_value_error("fit_additive: term " + i + " tuple must have at least 2 elements");
    }
    const py::object basis_name = tuple[1];
    if (!py::isinstance<py::str>(basis_name)) {
      // A basis that is not a str raises TypeError, not ValueError, naming the repr of its type,
      // for example "cannot cast <class 'int'> to str".
      throw py::type_error("fit_additive: cannot cast " +
                           py::repr(py::type::handle_of(basis_name)).cast<std::string>() +
                           " to str");
    }
    const auto basis = basis_name.cast<std::string>();
    // An options dict closes the tuple; the elements before it keep their positions.
    TermOptions options;
    // A closing dict counts only when the tuple has three or more elements. For example, (0, "cr",
    // {"by": 1}) becomes (0, "cr"), so k falls back to 10, and (0, "cr", 8, {"by": 1}) becomes (0,
    // "cr", 8).
    if (tuple.size() >= 3 && py::isinstance<py::dict>(tuple[tuple.size() - 1])) {
      options = parse_options(py::reinterpret_borrow<py::dict>(tuple[tuple.size() - 1]), i);
      // PyTuple_GetSlice returns a new reference, hence steal rather than borrow; it returns null
      // on failure, which the next line turns into the pending Python error.
      tuple = py::reinterpret_steal<py::tuple>(
          PyTuple_GetSlice(tuple.ptr(), 0, static_cast<Py_ssize_t>(tuple.size() - 1)));
      if (!tuple) throw py::error_already_set();
    }
    // Only cr, cc, tp and te accept a by option; every other basis name, cr_stable included, gives
    // false here.
    const bool takes_by = basis == "cr" || basis == "cc" || basis == "tp" || basis == "te";
    refuse_options(options, i, basis, takes_by);
    if (basis == "te") {
      out.push_back(parse_tensor_term(tuple, i, options));
    } else if (basis == "tp") {
      out.push_back(parse_thin_plate_term(tuple, i, options));
    } else {
      out.push_back(parse_univariate_term(tuple, i, basis, options));
    }
  }
  // Checked after the loop, so an empty list is refused, and so is a list emptied before its first
  // item was read.
  if (out.empty()) raise_value_error("fit_additive: terms list must be non-empty");
  return out;
}

namespace {

// A list or a list subclass is accepted; a tuple is refused with a TypeError such as "argument
// 'terms': expected list, got tuple".
py::list to_list_arg(py::handle value, const char* name) {
  if (!py::isinstance<py::list>(value)) {
    throw py::type_error("argument '" + std::string(name) + "': expected list, got " +
                         py::str(py::type::handle_of(value).attr("__name__")).cast<std::string>());
  }
  return py::reinterpret_borrow<py::list>(value);
}

// The signature of fit_additive(); the docstring's first line states the same. A new parameter
// is one more row here (keyword-only ones last, with keyword_only = true).
constexpr Parameter kFitAdditiveParameters[] = {{"family_name"},
                                                {"x"},
                                                {"y"},
                                                {"terms"},
                                                {"weights", std::monostate{}},
                                                {"offset", std::monostate{}},
                                                ZELKI_FAMILY_PARAMETERS,
                                                ZELKI_FAMILY_KEYWORDS,
                                                ZELKI_RUN_PARAMETERS,
                                                {"low_memory", std::monostate{}, true}};

// The low_memory keyword: None, True or False (ValueError otherwise).
fit::ModelMatrix to_model_matrix_arg(py::handle value) {
  // None maps to kAuto, True to kRowBlocks and False to kDense. A Python bool or numpy.bool_ is
  // accepted, and numpy is imported only when the value is not None. An integer such as 1 is
  // refused with ValueError.
  if (value.is_none()) return fit::ModelMatrix::kAuto;
  if (PyBool_Check(value.ptr()) ||
      py::isinstance(value, py::module_::import("numpy").attr("bool_"))) {
    return value.cast<bool>() ? fit::ModelMatrix::kRowBlocks : fit::ModelMatrix::kDense;
  }
  raise_value_error("low_memory must be True, False or None; got " +
                    py::repr(value).cast<std::string>());
}

// Every argument is converted before the terms and family are parsed. So a TypeError in any
// argument comes first, then a bad term, then a bad family name, then a refused low_memory.
py::object fit_additive_entry(const py::args& call_args, const py::kwargs& call_kwargs) {
  const BoundArguments a =
      bind_arguments("fit_additive", kFitAdditiveParameters, call_args, call_kwargs);
  const py::object& family_name = a["family_name"];
  const py::object& x = a["x"];
  const py::object& y = a["y"];
  const py::object& terms = a["terms"];
  const py::object& weights = a["weights"];
  const py::object& offset = a["offset"];
  const std::string name = to_string_arg(family_name, "family_name");
  // Read in place: a fit by row blocks never copies them, the other fits copy them once.
  const MatrixArg x_arg(x, "x");
  const VectorArg y_arg(y, "y");
  const py::list term_list = to_list_arg(terms, "terms");
  // Left empty when the argument is None, so the fit receives nullopt for it.
  std::optional<VectorArg> w_arg, o_arg;
  if (!weights.is_none()) w_arg.emplace(weights, "weights");
  if (!offset.is_none()) o_arg.emplace(offset, "offset");
  const FamilyArgs args = read_family_args(a);
  const py::object progress = read_progress_arg(a);
  const std::size_t threads = to_thread_count_arg(a["n_threads"]);
  const fit::ModelMatrix model_matrix = to_model_matrix_arg(a["low_memory"]);

  // Terms before the family: a bad term is reported before a bad family name.
  const std::vector<design::TermSpec> specs = parse_terms(term_list);
  ParsedFamily parsed = parse_family(name, args);
  // Only an explicit low_memory=True is refused for ocat and quantile; with None (kAuto) those
  // routes go on and copy their data.
  if (parsed.route != ParsedFamily::Route::kSingleSmooth &&
      model_matrix == fit::ModelMatrix::kRowBlocks) {
    raise_value_error("low_memory=True is not available for the family '" + name + "'");
  }
  // Turns an optional view into an owning Vector, keeping nullopt as nullopt; the ocat and
  // quantile fits take copies rather than views.
  const auto copied = [](const std::optional<VectorArg>& arg) -> std::optional<Vector> {
    if (!arg) return std::nullopt;
    return Vector(arg->view());
  };
  switch (parsed.route) {
    case ParsedFamily::Route::kOcat:
      // The copies of x and y are made inside the lambda given to without_gil. The ocat result is
      // unwrapped and then its model member is wrapped, unlike the quantile route, which wraps the
      // unwrapped result directly.
      return wrap_fitted(unwrap(without_gil(
                                    [&] {
                                      return fit::fit_additive_ocat(
                                          parsed.n_cats, specs, Matrix(x_arg.view()),
                                          Vector(y_arg.view()), copied(w_arg), copied(o_arg));
                                    },
                                    threads, progress))
                             .model);
    case ParsedFamily::Route::kQuantile:
      return wrap_fitted(unwrap(without_gil(
          [&] {
            return fit::fit_additive_quantile(parsed.quantile, specs, Matrix(x_arg.view()),
                                              Vector(y_arg.view()), copied(w_arg), copied(o_arg));
          },
          threads, progress)));
    // The single-smooth route leaves the switch and falls through to the call after it.
    case ParsedFamily::Route::kSingleSmooth:
      break;
  }
  // The views of x, y, weights and offset go to the fit uncopied, together with model_matrix.
  return wrap_fitted(unwrap(without_gil(
      [&] {
        return fit::fit_additive_viewed(*parsed.single, specs, x_arg.view(), y_arg.view(),
                                        optional_view(w_arg), optional_view(o_arg), model_matrix);
      },
      threads, progress)));
}

}  // namespace

// Registers fit_additive_entry under the Python name fit_additive, with kFitAdditiveDoc as its
// docstring.
void add_fit_additive(py::module_& m) {
  m.def("fit_additive", &fit_additive_entry, kFitAdditiveDoc);
}

}  // namespace zelki::python
