// Python's rules for binding a call's arguments to named parameters, for entries that take
// (*args, **kwargs): the binding layer's own errors would print the repr of every argument, which
// for arrays of data runs to many kilobytes.
#pragma once

#include <pybind11/pybind11.h>

#include <span>
#include <string_view>
#include <variant>
#include <vector>

namespace zelki::python {

namespace py = pybind11;

// A parameter's default: required (no default), None, an integer or a string.
struct Required {};
using DefaultValue = std::variant<Required, std::monostate, long, const char*>;

struct Parameter {
  const char* name;
  DefaultValue default_value = Required{};
  bool keyword_only = false;  // keyword-only parameters follow every positional one
};

// The call's arguments, one per parameter in declaration order, defaults filled in.
class BoundArguments {
 public:
  BoundArguments(std::span<const Parameter> parameters, std::vector<py::object> values)
      : parameters_(parameters), values_(std::move(values)) {}
  // The value of the named parameter; asking for a name the entry does not declare is a bug.
  const py::object& operator[](std::string_view name) const;

 private:
  std::span<const Parameter> parameters_;
  std::vector<py::object> values_;
};

// Binds positional and keyword arguments as Python binds them to a def, raising TypeError with
// Python's texts (too many positional arguments, a missing required one, an unexpected keyword,
// a value given twice) that name the function and the parameter but never show a value.
BoundArguments bind_arguments(const char* function, std::span<const Parameter> parameters,
                              const py::args& args, const py::kwargs& kwargs);

}  // namespace zelki::python
