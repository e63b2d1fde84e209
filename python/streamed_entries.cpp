// The native side of fits from row blocks held elsewhere (zelki.dask): the design built from
// global summaries, one block's pass over its rows, and the fit whose passes a Python callable
// maps over the blocks. Requests and sums cross as dicts of floats and arrays.
#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

#include <exception>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "convert.hpp"
#include "design/summary_design.hpp"
#include "errors.hpp"
#include "fit/row_pass.hpp"
#include "fit/streamed_fit.hpp"
#include "fitted_gam_class.hpp"
#include "term_args.hpp"

namespace zelki::python {

namespace {

// A design ready for passes and fits: the penalties and the predictor of its rows.
struct StreamedDesign {
  // Wrapping the design gives it a Python class of its own, _StreamedDesign, without registering
  // design::Design itself.
  design::Design design;
};

// Only these seven names, plus "bernoulli" as a second name for the logit Bernoulli family, are
// accepted. Every other family, for example negbin or tweedie, raises ValueError.
fit::StreamedFamily streamed_family(const std::string& name) {
  if (name == "gaussian") return family::GaussianIdentity{};
  if (name == "poisson") return family::PoissonLog{};
  if (name == "binomial" || name == "bernoulli") return family::BernoulliLogit{};
  if (name == "quasipoisson") return family::QuasipoissonLog{};
  if (name == "quasibinomial") return family::QuasibinomialLogit{};
  if (name == "gamma") return family::GammaLog{};
  if (name == "inverse_gaussian") return family::InverseGaussianLog{};
  raise_value_error(
      "row-block fits take the families gaussian, poisson, binomial, quasipoisson, "
      "quasibinomial, gamma and inverse_gaussian; got '" +
      name + "'");
}

// This must accept exactly the strings pass_name produces, or a request sent out to the blocks
// could not be read back.
fit::PassKind pass_kind(const std::string& name) {
  if (name == "moments") return fit::PassKind::kMoments;
  if (name == "gaussian") return fit::PassKind::kGaussian;
  if (name == "start") return fit::PassKind::kStart;
  if (name == "iterate") return fit::PassKind::kIterate;
  if (name == "leverage") return fit::PassKind::kLeverage;
  raise_value_error("unknown pass kind '" + name + "'");
}

const char* pass_name(fit::PassKind kind) {
  switch (kind) {
    case fit::PassKind::kMoments:
      return "moments";
    case fit::PassKind::kGaussian:
      return "gaussian";
    case fit::PassKind::kStart:
      return "start";
    case fit::PassKind::kIterate:
      return "iterate";
    case fit::PassKind::kLeverage:
      return "leverage";
  }
  // Reached only for a value outside the five enumerators.
  return "moments";
}

// The keys written here are the ones request_from_dict reads. The core's request takes this form
// on its way to the Python callable, and block_pass turns it back on the block side.
py::dict request_to_dict(const fit::PassRequest& r) {
  py::dict d;
  d["kind"] = pass_name(r.kind);
  d["beta"] = to_numpy(r.beta);
  d["weighted_mean"] = r.weighted_mean;
  d["mean"] = r.mean;
  d["h_inv"] = to_numpy(r.h_inv);
  d["directions"] = to_numpy(r.directions);
  return d;
}

// Every key must be present. The floats go through to_float_arg and the arrays through the matrix
// and vector converters, and each converter names the key in its error.
fit::PassRequest request_from_dict(const py::dict& d) {
  fit::PassRequest r;
  r.kind = pass_kind(to_string_arg(d["kind"], "kind"));
  r.beta = to_vector_arg(d["beta"], "beta");
  r.weighted_mean = to_float_arg(d["weighted_mean"], "weighted_mean");
  r.mean = to_float_arg(d["mean"], "mean");
  r.h_inv = to_matrix_arg(d["h_inv"], "h_inv");
  r.directions = to_matrix_arg(d["directions"], "directions");
  return r;
}

// Every field of PassSums crosses, so the dict can go back through sums_from_dict without loss.
// This is what _add_pass_sums and the fit's row_pass callable rely on.
py::dict sums_to_dict(const fit::PassSums& s) {
  py::dict d;
  d["n"] = s.n;
  d["y_sum"] = s.y_sum;
  d["weight"] = s.weight;
  d["weighted_y"] = s.weighted_y;
  d["y_square"] = s.y_square;
  d["saturated"] = s.saturated;
  d["centred_square"] = s.centred_square;
  d["spread"] = s.spread;
  d["deviance"] = s.deviance;
  d["pearson"] = s.pearson;
  d["all_finite"] = s.all_finite;
  d["alpha_finite"] = s.alpha_finite;
  d["xtwx"] = to_numpy(s.xtwx);
  d["xtwz"] = to_numpy(s.xtwz);
  d["start_diagonal"] = to_numpy(s.start_diagonal);
  d["working_square"] = s.working_square;
  d["observed"] = to_numpy(s.observed);
  d["leverage_terms"] = to_numpy(s.leverage_terms);
  py::list grams;
  // The list keeps the order of the Gram matrices, which sums_from_dict restores element by
  // element.
  for (const Matrix& g : s.weight_change_grams) grams.append(to_numpy(g));
  d["weight_change_grams"] = grams;
  d["leverage_slope"] = to_numpy(s.leverage_slope);
  d["curvature_cross"] = to_numpy(s.curvature_cross);
  d["has_second"] = s.has_second;
  return d;
}

// Reads the same keys that sums_to_dict writes. A dict added up in Python must keep all of them.
fit::PassSums sums_from_dict(const py::dict& d) {
  fit::PassSums s;
  s.n = to_float_arg(d["n"], "n");
  s.y_sum = to_float_arg(d["y_sum"], "y_sum");
  s.weight = to_float_arg(d["weight"], "weight");
  s.weighted_y = to_float_arg(d["weighted_y"], "weighted_y");
  s.y_square = to_float_arg(d["y_square"], "y_square");
  s.saturated = to_float_arg(d["saturated"], "saturated");
  s.centred_square = to_float_arg(d["centred_square"], "centred_square");
  s.spread = to_float_arg(d["spread"], "spread");
  s.deviance = to_float_arg(d["deviance"], "deviance");
  s.pearson = to_float_arg(d["pearson"], "pearson");
  // The flags are cast as Python booleans rather than converted as floats.
  s.all_finite = d["all_finite"].cast<bool>();
  s.alpha_finite = d["alpha_finite"].cast<bool>();
  s.xtwx = to_matrix_arg(d["xtwx"], "xtwx");
  s.xtwz = to_vector_arg(d["xtwz"], "xtwz");
  s.start_diagonal = to_vector_arg(d["start_diagonal"], "start_diagonal");
  s.working_square = to_float_arg(d["working_square"], "working_square");
  s.observed = to_matrix_arg(d["observed"], "observed");
  s.leverage_terms = to_vector_arg(d["leverage_terms"], "leverage_terms");
  // Rebuilds the list in its original order, one matrix per element.
  for (const py::handle g : d["weight_change_grams"].cast<py::list>()) {
    s.weight_change_grams.push_back(to_matrix_arg(g, "weight_change_grams"));
  }
  s.leverage_slope = to_vector_arg(d["leverage_slope"], "leverage_slope");
  s.curvature_cross = to_matrix_arg(d["curvature_cross"], "curvature_cross");
  s.has_second = d["has_second"].cast<bool>();
  return s;
}

// The docstring's first line and the "--" marker give Python's inspect the constructor's
// signature.
constexpr const char* kSummaryDesignDoc =
    "_SummaryDesign(terms, distinct)\n--\n\n"
    "The raw smooths of an additive model whose rows are held in blocks elsewhere. distinct has\n"
    "one column per column of x holding its distinct values (padded by repeating one).";

constexpr const char* kStreamedFitDoc =
    "_streamed_fit(family_name, design, row_pass)\n--\n\n"
    "The fit of a _StreamedDesign; row_pass(request) returns the sums of a pass over all rows,\n"
    "as _StreamedDesign.block_pass gives them per block and _add_pass_sums adds them.";

py::object streamed_fit_entry(const std::string& family_name, const StreamedDesign& d,
                              const py::object& row_pass) {
  // The family name is checked before the callable is ever invoked, so an unsupported family
  // raises without any pass running.
  const fit::StreamedFamily family = streamed_family(family_name);
  // A Python exception of the callable stops the fit; it is raised again once the core returns.
  std::exception_ptr raised;
  // The lambda captures raised by reference, so it is valid only during the streamed_fit call
  // below, which is its only use.
  const fit::RowPass pass = [&](const fit::PassRequest& request) -> Result<fit::PassSums> {
    try {
      const py::object sums = row_pass(request_to_dict(request));
      return sums_from_dict(sums.cast<py::dict>());
    } catch (...) {
      // Each failure overwrites the parked exception, so the last one is the one rethrown.
      raised = std::current_exception();
      // This error makes the core stop. Its text is never shown when a parked exception exists.
      return InvalidParameter{"a pass over the row blocks failed"};
    }
  };
  auto result = fit::streamed_fit(family, d.design, pass);
  // The callable's own exception, for example one raised while mapping over the blocks, replaces
  // the core's generic error.
  if (raised) std::rethrow_exception(raised);
  // Without a parked exception, a core failure raises through unwrap, and success becomes a new
  // FittedGam.
  return wrap_fitted(unwrap(std::move(result)));
}

}  // namespace

void add_streamed_entries(py::module_& m) {
  py::class_<design::SummaryDesign>(m, "_SummaryDesign", kSummaryDesignDoc)
      .def(py::init([](const py::list& terms, const py::object& distinct) {
             // distinct is either a list holding one summary matrix per term, or a single matrix
             // with one column per column of x.
             if (py::isinstance<py::list>(distinct)) {
               std::vector<Matrix> summaries;
               for (const py::handle m : distinct.cast<py::list>()) {
                 summaries.push_back(to_matrix_arg(m, "distinct"));
               }
               const std::vector<design::TermSpec> specs = parse_terms(terms);
               // The counts are checked before the core runs, so a list with one entry too many or
               // too few raises ValueError here.
               if (summaries.size() != specs.size()) {
                 raise_value_error("_SummaryDesign: one summary per term");
               }
               return unwrap(design::SummaryDesign::create_per_term(specs, std::move(summaries)));
             }
             return unwrap(design::SummaryDesign::create(parse_terms(terms),
                                                         to_matrix_arg(distinct, "distinct")));
           }),
           py::arg("terms"), py::arg("distinct"))
      .def_property_readonly("raw_width", &design::SummaryDesign::raw_width)
      .def(
          "raw_sums_and_maxima",
          [](const design::SummaryDesign& s, const py::object& x) {
            // Both results come from one evaluation of the bases, and the pair is returned as a
            // tuple (sums, maxima).
            design::SummaryDesign::RawSums both =
                unwrap(s.raw_sums_and_maxima(to_matrix_arg(x, "x")));
            return py::make_tuple(to_numpy(both.sums), to_numpy(both.maxima));
          },
          "raw_sums_and_maxima(x)\n--\n\nPer cr and te term, the column sums of its raw basis "
          "over the rows of x, concatenated, and the largest absolute row sum of each raw basis, "
          "from one evaluation of the bases.")
      .def(
          "dependence_factor",
          [](const design::SummaryDesign& s, const py::object& x, const py::object& sums,
             const py::object& maxima) {
            // None is passed on as an empty vector.
            const Vector m = maxima.is_none() ? Vector() : to_vector_arg(maxima, "row_sum_maxima");
            return to_numpy(
                unwrap(s.dependence_factor(to_matrix_arg(x, "x"), to_vector_arg(sums, "sums"), m)));
          },
          py::arg("x"), py::arg("column_sums"), py::arg("row_sum_maxima") = py::none(),
          "dependence_factor(x, column_sums, row_sum_maxima=None)\n--\n\nThe R factor of the "
          "blocks of the nested and parametric terms over the rows of x (0×0 when there are "
          "none); the blocks' factors stacked and factored again give the factor of all rows.")
      .def(
          "design",
          [](const design::SummaryDesign& s, const py::object& sums, const py::object& maxima,
             const py::object& dependence) {
            // Both optional arguments become empty objects when None. A 0×0 dependence matches
            // what dependence_factor gives when there are no nested or parametric terms.
            const Vector m = maxima.is_none() ? Vector() : to_vector_arg(maxima, "row_sum_maxima");
            const Matrix r =
                dependence.is_none() ? Matrix() : to_matrix_arg(dependence, "dependence");
            // The finished design is moved into its wrapper. Later passes and the fit read it from
            // there.
            return StreamedDesign{unwrap(s.design(to_vector_arg(sums, "sums"), m, r))};
          },
          py::arg("column_sums"), py::arg("row_sum_maxima") = py::none(),
          py::arg("dependence") = py::none(),
          "design(column_sums, row_sum_maxima=None, dependence=None)\n--\n\nThe design "
          "centred by the column sums over all rows; row_sum_maxima scale the cr penalties when "
          "distinct held only knots; dependence is the R factor of dependence_factor over all "
          "rows, which nested and parametric terms need.");

  // p is the column count of the design's model matrix, and with it the length that beta in each
  // request must have.
  py::class_<StreamedDesign>(m, "_StreamedDesign")
      .def_property_readonly("p", [](const StreamedDesign& d) { return d.design.x.cols(); })
      .def(
          "rows",
          [](const StreamedDesign& d, const py::object& x) {
            // Rebuilds model-matrix rows for new x with the predictor the design was centred with.
            return to_numpy(unwrap(d.design.predictor.evaluate(to_matrix_arg(x, "x"))));
          },
          "rows(x)\n--\n\nThe model-matrix rows of x.")
      .def(
          "block_pass",
          [](const StreamedDesign& d, const std::string& family_name, const py::object& x,
             const py::object& y, const py::object& weights, const py::object& offset,
             const py::dict& request) {
            // The family is resolved anew for each block, so every block's call must name the same
            // family the fit uses.
            const fit::StreamedFamily family = streamed_family(family_name);
            const Matrix x_m = to_matrix_arg(x, "x");
            const Vector y_v = to_vector_arg(y, "y");
            const std::optional<Vector> w = to_optional_vector_arg(weights, "weights");
            const std::optional<Vector> o = to_optional_vector_arg(offset, "offset");
            // The request dict comes from the fit's row_pass callable. Its kind chooses which
            // fields of the sums are filled.
            const fit::PassRequest r = request_from_dict(request);
            return sums_to_dict(
                unwrap(fit::block_pass(family, d.design.predictor, x_m, y_v, w, o, r)));
          },
          "block_pass(family_name, x, y, weights, offset, request)\n--\n\n"
          "One block's sums of the pass the request names.");

  m.def(
      "_add_pass_sums",
      [](const py::dict& a, const py::dict& b) {
        // Both dicts are rebuilt, added in the core and sent back as a dict, so the results can be
        // summed in any grouping over the blocks.
        return sums_to_dict(fit::add_pass_sums(sums_from_dict(a), sums_from_dict(b)));
      },
      "_add_pass_sums(a, b)\n--\n\nThe sums of two blocks' passes.");
  // streamed_fit_entry takes a _StreamedDesign and a callable that maps a request dict to the
  // summed dict of one pass.
  m.def("_streamed_fit", &streamed_fit_entry, kStreamedFitDoc);
}

}  // namespace zelki::python
