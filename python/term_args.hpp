// The term list of an additive model, as fit_additive reads it, for the entries that share it.
#pragma once

#include <pybind11/pybind11.h>

#include <vector>

#include "design/additive.hpp"

namespace zelki::python {

// The typed terms of a list of term tuples; raises ValueError or TypeError naming the term.
std::vector<design::TermSpec> parse_terms(const pybind11::list& terms);

}  // namespace zelki::python
