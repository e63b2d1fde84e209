#include "family_args.hpp"

#include <cmath>

#include "common/format.hpp"
#include "convert.hpp"
#include "errors.hpp"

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
  return args;
}

pybind11::object read_progress_arg(const BoundArguments& a) {
  const pybind11::object& progress = a["progress"];
  if (!progress.is_none() && PyCallable_Check(progress.ptr()) == 0) {
    throw pybind11::type_error(
        "progress must be None or a callable taking (iteration, "
        "criterion, largest_gradient); got " +
        std::string(Py_TYPE(progress.ptr())->tp_name));
  }
  return progress;
}

ParsedFamily parse_family(const std::string& name, const FamilyArgs& a) {
  ParsedFamily out;
  if (name == "gaussian") {
    out.single = family::gaussian_identity();
  } else if (name == "bernoulli" || name == "binomial") {
    out.single = family::bernoulli_logit();
  } else if (name == "poisson") {
    out.single = family::poisson_log();
  } else if (name == "quasipoisson") {
    out.single = family::quasipoisson_log();
  } else if (name == "quasibinomial") {
    out.single = family::quasibinomial_logit();
  } else if (name == "gamma") {
    out.single = family::gamma_log();
  } else if (name == "inverse_gaussian" || name == "inverse.gaussian") {
    out.single = family::inverse_gaussian_log();
  } else if (name == "negbin" || name == "nb") {
    const double theta = a.theta.value_or(2.0);
    if (theta <= 0.0)
      raise_value_error("negbin theta must be > 0; got theta=" + format_number(theta));
    out.single = family::negbin_log(theta);
  } else if (name == "tdist" || name == "scat") {
    // An absent σ² is chosen from the spread of y by the fit (NaN marks it).
    if (a.sigma2 && std::isnan(*a.sigma2)) {
      raise_value_error(
          "scat/TDist scale init_sigma2 must be a positive finite scalar; got "
          "init_sigma2=nan");
    }
    out.single = family::tdist_identity(a.nu.value_or(5.0), a.sigma2.value_or(std::nan("")));
  } else if (name == "tweedie" || name == "tw") {
    const double p = a.tweedie_p.value_or(1.5);
    // An absent φ is chosen from the spread of y by the fit (NaN marks it).
    if (a.tweedie_phi && std::isnan(*a.tweedie_phi)) {
      raise_value_error(
          "Tweedie dispersion init_phi must be a positive finite scalar; got "
          "init_phi=nan");
    }
    const double phi = a.tweedie_phi.value_or(std::nan(""));
    if (!(p > 1.0 && p < 2.0)) {
      raise_value_error("tweedie p must be in (1, 2); got tweedie_p=" + format_number(p));
    }
    out.single = family::tweedie_log(p, phi);
  } else if (name == "ocat") {
    if (!a.r)
      raise_value_error("family='ocat' requires r=K (number of ordered categories, K >= 3)");
    if (*a.r < 3) raise_value_error("ocat requires r >= 3, got r=" + std::to_string(*a.r));
    out.route = ParsedFamily::Route::kOcat;
    out.n_cats = *a.r;
  } else if (name == "elf" || name == "quantile") {
    const double tau = a.tau.value_or(0.5);
    if (!(tau > 0.0 && tau < 1.0)) {
      raise_value_error("elf/quantile tau must be in (0, 1); got tau=" + format_number(tau));
    }
    out.route = ParsedFamily::Route::kQuantile;
    out.quantile.tau = tau;
    out.quantile.sigma = a.elf_sigma.value_or(0.0);
    out.quantile.lambda = a.elf_lambda.value_or(0.0);
  } else {
    raise_value_error("unknown family " + name +
                      "; supported: gaussian, bernoulli, poisson, quasipoisson, quasibinomial, "
                      "gamma, inverse_gaussian, negbin, tdist, tweedie, ocat, elf");
  }
  return out;
}

}  // namespace zelki::python
