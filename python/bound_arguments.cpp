/*
 * Binds a call's positional and keyword arguments to a declared parameter list the way Python
 * binds them to a def, raising TypeError with Python's wording. bind_arguments first counts the
 * positional parameters, then hands out positional arguments in declaration order, skipping
 * keyword-only ones. It then places each keyword by name, fills defaults and finally reports
 * missing required parameters. The returned BoundArguments keeps a std::span over the caller's
 * parameter array, so that array must outlive it, and operator[] looks values up by parameter
 * name.
 */
#include "bound_arguments.hpp"

#include <string>

#include "common/assert.hpp"

namespace zelki::python {

namespace {

// The exception is set first and error_already_set is then thrown, so pybind11 hands the pending
// TypeError to the interpreter as it is.
[[noreturn]] void raise_type_error(const std::string& message) {
  PyErr_SetString(PyExc_TypeError, message.c_str());
  throw py::error_already_set();
}

// Only non-Required defaults reach here; std::monostate falls through to None.
py::object default_object(const DefaultValue& value) {
  if (std::holds_alternative<long>(value)) return py::int_(std::get<long>(value));
  if (std::holds_alternative<const char*>(value)) return py::str(std::get<const char*>(value));
  return py::none();
}

// Examples: {a} gives 'a', {a, b} gives 'a' and 'b', and {a, b, c} gives 'a', 'b', and 'c', with
// the serial comma only when there are three or more names.
std::string quoted_list(const std::vector<std::string>& names) {
  // Python's wording: 'a', 'b' and 'c'.
  std::string out;
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (i > 0) out += i + 1 == names.size() ? (names.size() > 2 ? ", and " : " and ") : ", ";
    out += "'" + names[i] + "'";
  }
  return out;
}

}  // namespace

// Linear search over the declared names. The return after the assertion only satisfies the return
// type.
const py::object& BoundArguments::operator[](std::string_view name) const {
  for (std::size_t i = 0; i < parameters_.size(); ++i) {
    if (name == parameters_[i].name) return values_[i];
  }
  ZELKI_ASSERT(false, "bound arguments: no parameter " + std::string(name));
  return values_.front();
}

BoundArguments bind_arguments(const char* function, std::span<const Parameter> parameters,
                              const py::args& args, const py::kwargs& kwargs) {
  const std::string fn = std::string(function) + "()";
  std::size_t positional = 0;
  std::size_t required_positional = 0;
  for (const Parameter& p : parameters) {
    if (p.keyword_only) continue;
    ++positional;
    if (std::holds_alternative<Required>(p.default_value)) ++required_positional;
  }
  const std::size_t given = args.size();
  // For 2 required of 3 positional parameters with 4 given, the message reads "f() takes from 2 to
  // 3 positional arguments but 4 were given".
  if (given > positional) {
    const std::string takes =
        required_positional == positional
            ? std::to_string(positional)
            : "from " + std::to_string(required_positional) + " to " + std::to_string(positional);
    raise_type_error(fn + " takes " + takes + " positional argument" +
                     (positional == 1 ? "" : "s") + " but " + std::to_string(given) +
                     (given == 1 ? " was" : " were") + " given");
  }
  std::vector<py::object> values(parameters.size());
  std::vector<bool> set(parameters.size(), false);
  std::size_t next = 0;
  // Because given ≤ positional was checked above, every positional argument finds a
  // non-keyword-only slot before the loop ends.
  for (std::size_t i = 0; i < parameters.size() && next < given; ++i) {
    if (parameters[i].keyword_only) continue;
    values[i] = py::reinterpret_borrow<py::object>(args[next++]);
    set[i] = true;
  }
  for (const auto& [key, value] : kwargs) {
    const std::string name = py::str(key);
    std::size_t index = parameters.size();
    for (std::size_t i = 0; i < parameters.size(); ++i) {
      if (name == parameters[i].name) index = i;
    }
    if (index == parameters.size()) {
      raise_type_error(fn + " got an unexpected keyword argument '" + name + "'");
    }
    // A keyword that names a parameter already filled by position, or a repeated one, raises "got
    // multiple values", as Python does; keywords may also fill positional parameters.
    if (set[index]) raise_type_error(fn + " got multiple values for argument '" + name + "'");
    values[index] = py::reinterpret_borrow<py::object>(value);
    set[index] = true;
  }
  std::vector<std::string> missing_positional;
  std::vector<std::string> missing_keyword;
  for (std::size_t i = 0; i < parameters.size(); ++i) {
    if (set[i]) continue;
    if (std::holds_alternative<Required>(parameters[i].default_value)) {
      (parameters[i].keyword_only ? missing_keyword : missing_positional)
          .emplace_back(parameters[i].name);
      continue;
    }
    values[i] = default_object(parameters[i].default_value);
  }
  // Missing positional names are reported before keyword-only ones, and only the first non-empty
  // group is reported, because raise_type_error throws.
  for (const auto* missing : {&missing_positional, &missing_keyword}) {
    if (missing->empty()) continue;
    const char* kind = missing == &missing_positional ? "positional" : "keyword-only";
    raise_type_error(fn + " missing " + std::to_string(missing->size()) + " required " + kind +
                     " argument" + (missing->size() == 1 ? "" : "s") + ": " +
                     quoted_list(*missing));
  }
  return BoundArguments(parameters, std::move(values));
}

}  // namespace zelki::python
