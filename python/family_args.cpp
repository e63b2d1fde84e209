/*
 * Turns a call's bound keyword arguments into a model family. read_family_args converts each
 * optional shape keyword, treating None as absent. parse_family looks the name up in the registry,
 * takes registry defaults for absent values, checks their ranges, and returns either a
 * single-smooth family or the ocat or quantile route with its settings. read_progress_arg checks
 * the progress callback separately. Wrong types raise TypeError; unknown names and out-of-range
 * values raise ValueError.
 */
#include "family_args.hpp"

#include <cmath>
#include <string_view>

#include "common/format.hpp"
#include "convert.hpp"
#include "errors.hpp"
#include "family/registry.hpp"

namespace zelki::python {

FamilyArgs read_family_args(const BoundArguments& a) {
  FamilyArgs args;
  args.theta = to_optional_float_arg(a["theta"], "theta");
  args.nu = to_optional_float_arg(a["nu"], "nu");
  args.sigma2 = to_optional_float_arg(a["sigma2"], "sigma2");
  args.tweedie_p = to_optional_float_arg(a["tweedie_p"], "tweedie_p");
  args.tweedie_phi = to_optional_float_arg(a["tweedie_phi"], "tweedie_phi");
  args.r = to_optional_unsigned_arg(a["r"], "r");
  args.tau = to_optional_float_arg(a["tau"], "tau");
  args.elf_sigma = to_optional_float_arg(a["elf_sigma"], "elf_sigma");
  args.elf_lambda = to_optional_float_arg(a["elf_lambda"], "elf_lambda");
  // Only a real bool is accepted, so 1 or "yes" raise TypeError; None leaves elf_pilot unset, and
  // parse_family then takes true.
  if (!a["elf_pilot"].is_none()) {
    if (!py::isinstance<py::bool_>(a["elf_pilot"])) {
      throw py::type_error("elf_pilot must be True or False; got " +
                           std::string(Py_TYPE(a["elf_pilot"].ptr())->tp_name));
    }
    args.elf_pilot = a["elf_pilot"].cast<bool>();
  }
  return args;
}

pybind11::object read_progress_arg(const BoundArguments& a) {
  const pybind11::object& progress = a["progress"];
  // A non-callable object is rejected here, before any fit starts; None and callables are returned
  // unchanged.
  if (!progress.is_none() && PyCallable_Check(progress.ptr()) == 0) {
    throw pybind11::type_error(
        "progress must be None or a callable taking (iteration, "
        "criterion, largest_gradient); got " +
        std::string(Py_TYPE(progress.ptr())->tp_name));
  }
  return progress;
}

ParsedFamily parse_family(const std::string& name, const FamilyArgs& a) {
  using family::FamilyId;
  const family::FamilyFacts* facts = family::find_family(name);
  if (facts == nullptr) {
    raise_value_error("unknown family " + name + "; supported: " + family::listed_family_names());
  }
  // An absent keyword takes the registry's default; NaN there (the t's σ², the Tweedie φ) is
  // chosen from the spread of y by the fit.
  const auto value_or_default = [facts](const std::optional<double>& given,
                                        std::string_view parameter) {
    // The registry's parameter names differ from the keywords: sigma2 is looked up as "sigma",
    // tweedie_p as "p" and tweedie_phi as "phi".
    return given.value_or(family::shape_default(*facts, parameter));
  };
  ParsedFamily out;
  switch (facts->id) {
    case FamilyId::kGaussian:
      out.single = family::gaussian_identity();
      break;
    case FamilyId::kBinomial:
      out.single = family::bernoulli_logit();
      break;
    case FamilyId::kPoisson:
      out.single = family::poisson_log();
      break;
    case FamilyId::kQuasipoisson:
      out.single = family::quasipoisson_log();
      break;
    case FamilyId::kQuasibinomial:
      out.single = family::quasibinomial_logit();
      break;
    case FamilyId::kGamma:
      out.single = family::gamma_log();
      break;
    case FamilyId::kInverseGaussian:
      out.single = family::inverse_gaussian_log();
      break;
    case FamilyId::kNegbin: {
      const double theta = value_or_default(a.theta, "theta");
      if (theta <= 0.0)
        raise_value_error("negbin theta must be > 0; got theta=" + format_number(theta));
      out.single = family::negbin_log(theta);
      break;
    }
    case FamilyId::kTdist:
      // Only a NaN the caller passed is rejected; an absent sigma2 still takes the registry
      // default, whatever it is.
      if (a.sigma2 && std::isnan(*a.sigma2)) {
        raise_value_error(
            "scat/TDist scale init_sigma2 must be a positive finite scalar; got "
            "init_sigma2=nan");
      }
      out.single =
          family::tdist_identity(value_or_default(a.nu, "nu"), value_or_default(a.sigma2, "sigma"));
      break;
    case FamilyId::kTweedie: {
      const double p = value_or_default(a.tweedie_p, "p");
      if (a.tweedie_phi && std::isnan(*a.tweedie_phi)) {
        raise_value_error(
            "Tweedie dispersion init_phi must be a positive finite scalar; got "
            "init_phi=nan");
      }
      const double phi = value_or_default(a.tweedie_phi, "phi");
      // The negated form also rejects NaN, since both comparisons are then false. For example, 1.5
      // passes, while 1.0 and 2.0 fail.
      if (!(p > 1.0 && p < 2.0)) {
        raise_value_error("tweedie p must be in (1, 2); got tweedie_p=" + format_number(p));
      }
      out.single = family::tweedie_log(p, phi);
      break;
    }
    case FamilyId::kOcat:
      if (!a.r)
        raise_value_error("family='ocat' requires r=K (number of ordered categories, K >= 3)");
      // r arrives unsigned, so a negative r has already raised OverflowError in to_unsigned_arg;
      // here r=2 fails and r=3 gives three categories.
      if (*a.r < 3) raise_value_error("ocat requires r >= 3, got r=" + std::to_string(*a.r));
      out.route = ParsedFamily::Route::kOcat;
      out.n_cats = *a.r;
      break;
    case FamilyId::kQuantile: {
      const double tau = value_or_default(a.tau, "tau");
      // The same negated form rejects tau=0, tau=1 and NaN; tau=0.5 passes.
      if (!(tau > 0.0 && tau < 1.0)) {
        raise_value_error("elf/quantile tau must be in (0, 1); got tau=" + format_number(tau));
      }
      out.route = ParsedFamily::Route::kQuantile;
      out.quantile.tau = tau;
      out.quantile.sigma = value_or_default(a.elf_sigma, "sigma");
      out.quantile.lambda = value_or_default(a.elf_lambda, "lambda");
      out.quantile.pilot = a.elf_pilot.value_or(true);
      break;
    }
  }
  return out;
}

}  // namespace zelki::python
