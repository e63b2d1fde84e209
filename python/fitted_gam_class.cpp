/*
 * Exposes the core fit::FittedGam record to Python as the class FittedGam. Read-only properties
 * turn its fields into numpy arrays, scalars or a dict. Each method converts its Python arguments
 * to matrices and vectors, calls one fit:: inference function and unwraps the returned Result, so
 * a core error surfaces as a Python exception, then converts the result back. serialize, the
 * deserialize class method and __reduce__ share one binary frame, so pickling a model round-trips
 * through the same bytes. wrap_fitted moves a finished record into a new Python object, both here
 * and for the fit entries of other files. The weak-reference slot is removed while the class is
 * being registered, before any instance exists.
 */
#include "fitted_gam_class.hpp"

#include <pybind11/stl.h>

#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "convert.hpp"
#include "errors.hpp"
#include "family/fitted_family.hpp"
#include "fit/category_probabilities.hpp"
#include "fit/inference.hpp"
#include "persistence/frame.hpp"

namespace zelki::python {

namespace py = pybind11;
using fit::FittedGam;

namespace {

// The family's parameters by name; the parameter-free families give an empty dict.
py::dict family_params(const FittedGam& g) {
  namespace f = family::fitted;
  // The dict is built fresh on each call, so changing it leaves the model untouched.
  py::dict out;
  // A model loaded from a frame that predates the recorded family has no family at all and gets
  // {}.
  if (!g.family) return out;
  // get_if yields null unless the variant holds that alternative, so at most one branch runs.
  // Families not tested here fall through to the empty dict.
  if (const auto* negbin = std::get_if<f::Negbin>(&*g.family)) {
    out["theta"] = negbin->theta;
  } else if (const auto* tweedie = std::get_if<f::Tweedie>(&*g.family)) {
    out["p"] = tweedie->p;
    out["phi"] = tweedie->phi;
  } else if (const auto* tdist = std::get_if<f::Tdist>(&*g.family)) {
    out["nu"] = tdist->nu;
    out["sigma"] = tdist->sigma;
  } else if (const auto* ocat = std::get_if<f::Ocat>(&*g.family)) {
    // The tuple is sized by the Eigen vector's signed length. For K = 4 categories there are 3 cut
    // points and a 3-tuple of Python floats.
    py::tuple cut_points(static_cast<std::size_t>(ocat->cut_points.size()));
    for (Eigen::Index j = 0; j < ocat->cut_points.size(); ++j) {
      cut_points[static_cast<std::size_t>(j)] = py::float_(ocat->cut_points[j]);
    }
    out["cut_points"] = cut_points;
  } else if (const auto* quantile = std::get_if<f::Quantile>(&*g.family)) {
    out["tau"] = quantile->tau;
    out["sigma"] = quantile->sigma;
    out["lambda"] = quantile->lambda;
    // pilot is optional, so the key is left out rather than set to None when it is absent.
    if (quantile->pilot) out["pilot"] = *quantile->pilot;
  }
  return out;
}

}  // namespace

void add_fitted_gam_class(py::module_& m) {
  // Every property and method below is attached to this one class object.
  py::class_<FittedGam> cls(m, "FittedGam");
  // A fitted model is a value: no weak references to it (the binding layer reserves a slot for
  // them by default; no instance exists yet, so the layout may still change).
  auto* type = reinterpret_cast<PyTypeObject*>(cls.ptr());
  // With a zero offset, instances have no weak-reference list, and weakref.ref on a model raises
  // TypeError.
  type->tp_weaklistoffset = 0;
  // The __weakref__ descriptor would read a slot the instances no longer have, so it is dropped
  // from the type's dict. If the key is missing, the call fails and its pending error is cleared
  // so that registration goes on.
  if (PyDict_DelItemString(type->tp_dict, "__weakref__") != 0) PyErr_Clear();
  // The type's dict was edited directly, so the interpreter's cached attribute lookups for this
  // type must be invalidated.
  PyType_Modified(type);
  // Each property converts its field on every access. Assigning to any of them from Python raises,
  // because none has a setter.
  cls.def_property_readonly("beta", [](const FittedGam& g) { return to_numpy(g.beta); })
      .def_property_readonly(
          "rho", [](const FittedGam& g) { return to_numpy(g.rho); },
          "Fitted log smoothing parameters, one per penalty: a 1-D float64 array of length 1 for "
          "single-smooth fits (Cr / Re / CrStable); for additive fits one per smooth (two for a "
          "tensor term, one per level of a by-factor smooth) and none for linear and factor "
          "terms, so a model of parametric terms only has an empty array.")
      .def_property_readonly(
          "lambda", [](const FittedGam& g) { return to_numpy(g.lambda); },
          "Fitted smoothing parameters (lambda_j = exp(rho_j)), one per penalty: a 1-D float64 "
          "array of the length of rho.")
      .def_property_readonly(
          "edf_per_term", [](const FittedGam& g) { return to_numpy(g.edf_per_term); },
          "Effective degrees of freedom per penalty, aligned with rho: a 1-D float64 array. "
          "Without linear or factor terms the entries sum to edf_total - 1 (the intercept "
          "excluded); each unpenalised column of those terms adds 1 to edf_total only.")
      .def_property_readonly("scale", [](const FittedGam& g) { return g.scale; })
      .def_property_readonly("edf_total", [](const FittedGam& g) { return g.edf_total; })
      .def_property_readonly("n", [](const FittedGam& g) { return g.n; })
      .def_property_readonly("n_iters", [](const FittedGam& g) { return g.n_iters; })
      .def_property_readonly("converged", [](const FittedGam& g) { return g.converged; })
      .def_property_readonly("reml_value", [](const FittedGam& g) { return g.reml_value; })
      .def_property_readonly(
          "family",
          [](const FittedGam& g) -> py::object {
            // family is optional, and None is returned only for records without one.
            if (!g.family) return py::none();
            return py::str(std::string(family::family_name(*g.family)));
          },
          "The fitted family's name: \"gaussian\", \"binomial\", \"quasibinomial\", \"poisson\", "
          "\"quasipoisson\", \"gamma\", \"inverse_gaussian\", \"negbin\", \"tweedie\", "
          "\"tdist\", \"ocat\" or \"quantile\" (aliases such as \"nb\" or \"scat\" give the "
          "first name); None for a model saved before the family was recorded.")
      .def_property_readonly(
          "family_params", &family_params,
          "The family's own parameters as they were fitted (or given), a new dict on each "
          "access:\n"
          "  negbin: {\"theta\"}, Var y = mu + mu^2/theta;\n"
          "  tweedie: {\"p\", \"phi\"}, Var y = phi mu^p with 1 < p < 2;\n"
          "  tdist: {\"nu\", \"sigma\"}, (y - mu)/sigma follows Student's t with nu degrees of "
          "freedom;\n"
          "  ocat: {\"cut_points\"}, a tuple of the K - 1 cut points alpha_1 < ... < alpha_{K-1} "
          "of\n"
          "    P(y <= j) = F(alpha_j - eta), F the logistic distribution function; alpha_1 is "
          "fixed at -1\n"
          "    to identify the model next to its intercept;\n"
          "  quantile: {\"tau\", \"sigma\", \"lambda\", \"pilot\"}, the quantile level, the loss's "
          "scale and\n"
          "    smoothness, and whether it corrected a location-scale pilot curve (no \"pilot\" in "
          "models\n"
          "    saved before the pilot existed, which had none).\n"
          "The other families have no parameters besides their dispersion, which is `scale` for\n"
          "every family, and give {}. `scale` keeps its per-family meaning: theta for negbin,\n"
          "sigma^2 for tdist, phi for tweedie, sigma for quantile, 1 for ocat. A model saved\n"
          "before the family was recorded gives {}.");

  // Text signatures name the receiver plainly ("self", "cls"): the binding layer hands each method
  // to Python with its own bookkeeping object as __self__, so a "$self" marker would make
  // inspect drop the receiver twice on bound methods.
  cls.def(
      "vcov",
      [](const FittedGam& g, bool corrected) {
        // The plain covariance is always present, so only the corrected request can fail.
        if (!corrected) return to_numpy(g.vcov);
        // An empty matrix marks a corrected covariance that was not kept, which per the docstring
        // is the case for every model read back from a frame.
        if (g.vcov_corrected.size() == 0) {
          raise_value_error(
              "this model carries no corrected covariance: it is computed by the fit and not "
              "kept in saved frames");
        }
        // Reached only when the corrected matrix is non-empty.
        return to_numpy(g.vcov_corrected);
      },
      "vcov(self, corrected=False)\n--\n\n"
      "Posterior covariance of the coefficients, sigma^2 * A^-1, as a new float64 array of "
      "shape (p, p). With corrected=True, the covariance corrected for the uncertainty of the\n"
      "estimated smoothing parameters, V + J V_rho J^T + V'' (J = d beta / d rho, V_rho the\n"
      "inverse Hessian of the criterion in rho; Wood, Pya and Saefken 2016), the equivalent of\n"
      "mgcv's vcov(b, unconditional = TRUE); it equals vcov() when no smoothing parameter was\n"
      "estimated. A model read from a saved frame does not carry it (ValueError).",
      py::arg("corrected") = false);
  cls.def(
      "term_col_ranges",
      [](const FittedGam& g) {
        // A list of 2-tuples. A single smooth with 9 columns after the intercept gives [(1, 10)].
        py::list out;
        for (const auto& [first, last] : fit::term_col_ranges(g))
          out.append(py::make_tuple(first, last));
        return out;
      },
      "term_col_ranges(self)\n--\n\n"
      "Half-open column ranges (first, last_exclusive) of the terms in the lpmatrix\n"
      "[1 | C_1 | C_2 | ...]: one per term for an additive fit, [(1, p)] for a single-smooth\n"
      "fit. The intercept, column 0, lies outside every range.");
  cls.def(
      "evaluate_lpmatrix",
      [](const FittedGam& g, const py::object& x_new) {
        // to_matrix_arg carries the argument's name into its error message. unwrap turns a failed
        // Result into a Python exception.
        return to_numpy(unwrap(fit::evaluate_lpmatrix(g, to_matrix_arg(x_new, "x_new"))));
      },
      "evaluate_lpmatrix(self, x_new)\n--\n\n"
      "Rebuild the design (lp) matrix at x_new: shape (n_new, p), column 0 the intercept, for use\n"
      "with the coefficients (X @ beta) or with vcov() (X V X^T).",
      py::arg("x_new"));
  cls.def(
      "predict",
      [](const FittedGam& g, const py::object& x_new, const py::object& offset) {
        // x_new is converted in its own statement before the offset, so a bad x_new is reported
        // first.
        const Matrix x = to_matrix_arg(x_new, "x_new");
        // An absent offset (None) reaches the core as an empty optional.
        return to_numpy(unwrap(fit::predict(g, x, to_optional_vector_arg(offset, "offset"))));
      },
      "predict(self, x_new, offset=None)\n--\n\n"
      "Linear predictor eta at the rows of x_new (shape (n_new, n_columns)), plus the offset (a\n"
      "1-D float64 array of length n_new) if given: a 1-D float64 array of length n_new.",
      py::arg("x_new"), py::arg("offset") = py::none());
  cls.def(
      "predict_response",
      [](const FittedGam& g, const py::object& x_new, const py::object& offset) {
        // Same conversion order as predict. The inverse link is applied in fit::predict_response.
        const Matrix x = to_matrix_arg(x_new, "x_new");
        return to_numpy(
            unwrap(fit::predict_response(g, x, to_optional_vector_arg(offset, "offset"))));
      },
      "predict_response(self, x_new, offset=None)\n--\n\n"
      "Mean mu at the rows of x_new: eta (plus the offset, if given) passed through the inverse\n"
      "link, a 1-D float64 array of length n_new.",
      py::arg("x_new"), py::arg("offset") = py::none());
  cls.def(
      "predict_ci",
      [](const FittedGam& g, const py::object& x_new, const py::object& level,
         const py::object& scale, const py::object& offset) {
        // All four arguments are converted before scale is checked. A bad offset therefore raises
        // before a bad scale name does.
        const Matrix x = to_matrix_arg(x_new, "x_new");
        const double level_value = to_float_arg(level, "level");
        const std::string scale_name = to_string_arg(scale, "scale");
        const std::optional<Vector> o = to_optional_vector_arg(offset, "offset");
        // "response" is the default, so only "link" changes the choice. Any other string, for
        // example "Link", raises.
        fit::PredictionScale which = fit::PredictionScale::kResponse;
        if (scale_name == "link") {
          which = fit::PredictionScale::kLink;
        } else if (scale_name != "response") {
          raise_value_error("scale must be 'link' or 'response', got " + scale_name);
        }
        // Returns three arrays of length n_new, in the order mean, lo, hi.
        auto interval = unwrap(fit::predict_ci(g, x, level_value, which, o));
        return py::make_tuple(to_numpy(interval.mean), to_numpy(interval.lo),
                              to_numpy(interval.hi));
      },
      "predict_ci(self, x_new, level=0.95, scale=\"response\", offset=None)\n--\n\n"
      "Wald intervals (mean, lo, hi) at x_new on the requested scale: \"link\" (eta) or\n"
      "\"response\" (mu, the link-scale interval mapped through the inverse link). An offset\n"
      "(length n_new) shifts eta and both ends of its interval.",
      py::arg("x_new"), py::arg("level") = 0.95, py::arg("scale") = "response",
      py::arg("offset") = py::none());
  cls.def(
      "predict_proba",
      [](const FittedGam& g, const py::object& x_new, const py::object& offset) {
        const Matrix x = to_matrix_arg(x_new, "x_new");
        // Families other than ocat and the binomials fail inside the core, and unwrap raises that
        // failure.
        return to_numpy(unwrap(fit::predict_proba(g, x, to_optional_vector_arg(offset, "offset"))));
      },
      "predict_proba(self, x_new, offset=None)\n--\n\n"
      "Category probabilities at the rows of x_new: a float64 array of shape (n_new, K) whose\n"
      "column j holds P(y = j + 1). An ocat model gives its K categories,\n"
      "P(y = j) = F(alpha_j - eta) - F(alpha_{j-1} - eta) with F the logistic distribution\n"
      "function and the cut points of family_params (alpha_0 = -inf, alpha_K = +inf); a binomial\n"
      "or quasibinomial model gives (1 - mu, mu). Rows sum to 1 up to rounding. Other families\n"
      "raise ValueError.",
      py::arg("x_new"), py::arg("offset") = py::none());
  cls.def(
      "predict_proba_ci",
      [](const FittedGam& g, const py::object& x_new, const py::object& level,
         const py::object& offset) {
        const Matrix x = to_matrix_arg(x_new, "x_new");
        const double level_value = to_float_arg(level, "level");
        // The offset shifts eta before the probabilities are formed. The band's fit, lo and hi are
        // each (n_new, K).
        auto band = unwrap(
            fit::predict_proba_ci(g, x, level_value, to_optional_vector_arg(offset, "offset")));
        return py::make_tuple(to_numpy(band.fit), to_numpy(band.lo), to_numpy(band.hi));
      },
      "predict_proba_ci(self, x_new, level=0.95, offset=None)\n--\n\n"
      "Category probabilities with intervals, (p, lo, hi), each of shape (n_new, K). The\n"
      "interval of category j is the range of P(y = j | eta) as eta runs over its Wald interval\n"
      "at `level` (predict_ci on the link scale): it holds the true probability whenever that\n"
      "interval holds the true eta, so its coverage is at least `level`. The cut points are\n"
      "taken as known (vcov is the coefficients' covariance). Rows of lo and hi do not sum to 1.",
      py::arg("x_new"), py::arg("level") = 0.95, py::arg("offset") = py::none());
  // The bytes hold exactly the frame that deserialize reads back.
  cls.def(
      "serialize", [](const FittedGam& g) { return py::bytes(persistence::serialize(g)); },
      "serialize(self)\n--\n\n"
      "The model as a length-framed buffer (magic, format version 2, body length, JSON body and\n"
      "a CRC-32C of all that precedes it) that deserialize turns back into an identical model,\n"
      "bit for bit: predictions after a reload are identical.");
  // A class method: pybind11 has no helper for one, so the function is wrapped by hand.
  cls.attr("deserialize") = py::reinterpret_steal<py::object>(PyClassMethod_New(
      py::cpp_function(
          [](const py::object&, const py::handle& frame) {
            // Only bytes and its subclasses pass. A bytearray or memoryview raises TypeError
            // naming its type, for example "expected bytes, got bytearray".
            if (!PyBytes_Check(frame.ptr())) {
              throw py::type_error(
                  "argument 'bytes': expected bytes, got " +
                  py::str(py::type::handle_of(frame).attr("__name__")).cast<std::string>());
            }
            // data points into the bytes object's own buffer, and the string_view below borrows
            // it. Both stay valid because frame lives for the whole call.
            char* data = nullptr;
            Py_ssize_t size = 0;
            // A failure leaves a Python error set, and error_already_set re-raises it.
            if (PyBytes_AsStringAndSize(frame.ptr(), &data, &size) != 0)
              throw py::error_already_set();
            // The class argument is ignored, so the result is a FittedGam whichever class the
            // method is called through. Every frame failure listed in the docstring arrives
            // through unwrap.
            return wrap_fitted(unwrap(
                persistence::deserialize(std::string_view(data, static_cast<std::size_t>(size)))));
          },
          py::name("deserialize"), py::arg("cls"), py::arg("bytes"),
          "deserialize(cls, bytes)\n--\n\n"
          "Rebuild a FittedGam from the bytes of serialize (format version 1 or 2). Raises\n"
          "ValueError on a bad magic, version, truncated body, bytes after the frame, a checksum\n"
          "mismatch, unparseable JSON, or a model that is not consistent (shapes that disagree\n"
          "with the coefficients, a covariance that is not positive semi-definite, family\n"
          "parameters out of range, ...). A frame saved before the family was recorded loads\n"
          "with family None and family_params {}.")
          .release()
          .ptr()));
  cls.def(
      "__reduce__",
      [](const FittedGam& g) {
        // deserialize is looked up on the type, so it comes bound to FittedGam, which pickle can
        // store by qualified name.
        py::object deserialize = py::type::of<FittedGam>().attr("deserialize");
        // pickle calls deserialize(frame) with this one-element argument tuple to rebuild the
        // model.
        return py::make_tuple(deserialize, py::make_tuple(py::bytes(persistence::serialize(g))));
      },
      "__reduce__(self)\n--\n\n"
      "pickle.dumps and pickle.loads work through serialize and deserialize: the result is the\n"
      "pair (FittedGam.deserialize, (frame,)), so a pickle carries the same compact binary frame.");
  cls.def(
      "predict_diff",
      [](const FittedGam& g, const py::object& x_a, const py::object& x_b,
         const py::object& level) {
        // Both sides are converted before level. The single-row broadcast described in the
        // docstring is left to fit::predict_diff.
        const Matrix a = to_matrix_arg(x_a, "x_a");
        const Matrix b = to_matrix_arg(x_b, "x_b");
        const double level_value = to_float_arg(level, "level");
        auto interval = unwrap(fit::predict_diff(g, a, b, level_value));
        return py::make_tuple(to_numpy(interval.mean), to_numpy(interval.lo),
                              to_numpy(interval.hi));
      },
      "predict_diff(self, x_a, x_b, level=0.95)\n--\n\n"
      "Wald interval (diff, lo, hi) for predict(x_a) - predict(x_b) on the eta scale; a side\n"
      "with a single row is broadcast against every row of the other.",
      py::arg("x_a"), py::arg("x_b"), py::arg("level") = 0.95);
}

// Takes the record by value, so callers pass an rvalue to avoid copying its matrices.
py::object wrap_fitted(FittedGam record) {
  // The move policy moves the record into the new Python instance, which then owns it.
  return py::cast(std::move(record), py::return_value_policy::move);
}

}  // namespace zelki::python
