// family_table(): the core's registry of families, read-only, as plain Python values for the
// modelling layer.
#include <pybind11/pybind11.h>

#include <string>

#include "family/link.hpp"
#include "family/registry.hpp"

namespace zelki::python {

namespace py = pybind11;

namespace {

constexpr const char* kFamilyTableDoc =
    "family_table()\n"
    "--\n\n"
    "The families fit and fit_additive accept, one dict per family in the order the\n"
    "unknown-family message lists them: name (canonical, as a fit reports it), aliases,\n"
    "listed_as, label, link, response_range ('any', 'non_negative', 'unit_interval' or\n"
    "'positive'), scale_known (dispersion fixed at 1), variance, saturated,\n"
    "shape_parameters (dicts of name, keyword, default, transform, counts_in_df,\n"
    "fixed_values), has_r_squared, null_is_mean and dispersion_in_covariance.\n"
    "Each call returns new objects.";

// Each of the four ResponseRange values maps to the string the docstring lists; the return after
// the switch catches a value outside those four and reports it as "any".
const char* range_name(family::ResponseRange range) {
  switch (range) {
    case family::ResponseRange::kAny:
      return "any";
    case family::ResponseRange::kNonNegative:
      return "non_negative";
    case family::ResponseRange::kUnitInterval:
      return "unit_interval";
    case family::ResponseRange::kPositive:
      return "positive";
  }
  return "any";
}

// Builds the Python str from the view's pointer and length, not from a terminating null, because a
// string_view need not end in one.
py::str text(std::string_view s) { return py::str(s.data(), s.size()); }

py::dict shape_parameter(const family::ShapeParameter& p) {
  py::dict out;
  out["name"] = text(p.name);
  out["keyword"] = text(p.keyword);
  out["default"] = p.default_value;
  out["transform"] = text(p.transform);
  out["counts_in_df"] = p.counts_in_df;
  out["fixed_values"] = p.fixed_values;
  return out;
}

// Walks kFamilyTable in its stored order, one dict per family. The aliases and shape parameters
// become tuples, each sized up front and filled by index, and every dict and tuple is built anew
// on each call.
py::list family_table() {
  py::list table;
  for (const family::FamilyFacts& facts : family::kFamilyTable) {
    py::tuple aliases(facts.aliases.size());
    for (std::size_t i = 0; i < facts.aliases.size(); ++i) aliases[i] = text(facts.aliases[i]);
    py::tuple shape(facts.shape.size());
    for (std::size_t i = 0; i < facts.shape.size(); ++i) shape[i] = shape_parameter(facts.shape[i]);
    py::dict entry;
    entry["name"] = text(facts.name);
    entry["aliases"] = aliases;
    entry["listed_as"] = text(facts.listed_as);
    entry["label"] = text(facts.label);
    entry["link"] = family::link_name(facts.link);
    entry["response_range"] = range_name(facts.range);
    // scale_known is derived, not stored: it is True only when the family's dispersion is kFixed,
    // and False for any other Dispersion value.
    entry["scale_known"] = facts.dispersion == family::Dispersion::kFixed;
    entry["variance"] = text(facts.variance);
    entry["saturated"] = text(facts.saturated);
    entry["shape_parameters"] = shape;
    entry["has_r_squared"] = facts.has_r_squared;
    entry["null_is_mean"] = facts.null_is_mean;
    entry["dispersion_in_covariance"] = facts.dispersion_in_covariance;
    table.append(entry);
  }
  return table;
}

}  // namespace

// Registers family_table on the module under that name, with kFamilyTableDoc as its docstring.
void add_family_table(py::module_& m) { m.def("family_table", &family_table, kFamilyTableDoc); }

}  // namespace zelki::python
