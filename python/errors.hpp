// The one place where core failures become Python exceptions.
#pragma once

#include <pybind11/pybind11.h>

#include <string>
#include <utility>

#include "common/error.hpp"
#include "common/interrupt.hpp"
#include "common/parallel.hpp"
#include "common/progress.hpp"
#include "common/result.hpp"

namespace zelki::python {

namespace py = pybind11;

// Thrown inside the binding and translated by pybind11 into a ValueError or RuntimeError; the
// Python string is made only when the exception reaches the interpreter.
struct MappedError {
  PyObject* type;
  std::string message;
};

// InvalidParameter -> ValueError with the bare message; the others -> RuntimeError with the
// full display text.
MappedError map_error(ZelkiError error);

// Direct argument checks of the entry points.
[[noreturn]] inline void raise_value_error(std::string message) {
  throw MappedError{PyExc_ValueError, std::move(message)};
}

template <class T>
T unwrap(Result<T> result) {
  if (!result.has_value()) {
    if (std::holds_alternative<Interrupted>(result.error())) {
      // The signal handler that asked for the stop has set the exception (KeyboardInterrupt).
      if (PyErr_Occurred() == nullptr) PyErr_SetNone(PyExc_KeyboardInterrupt);
      throw py::error_already_set();
    }
    throw map_error(std::move(result).error());
  }
  return std::move(result).value();
}

// Runs a core computation with the interpreter lock released, so that other Python threads run
// meanwhile, and stoppable by Ctrl-C. The core touches no Python object: its arguments are
// converted before, and its result wrapped after, with the lock held again. A `progress`
// callable other than None is called as progress(iteration, criterion, largest_gradient) at each
// iterate of the smoothing-parameter iteration; an exception it raises stops the fit and
// propagates.
template <class F>
auto without_gil(F&& compute, std::size_t n_threads = 1, const py::object& progress = py::none()) {
  // The passes over the data may use n_threads threads; only this thread checks for Ctrl-C and
  // reports progress.
  const parallel::ThreadScope threads(n_threads);
  bool callback_failed = false;
  // Between steps the core asks whether to stop: with the lock taken back for the moment, the
  // interpreter runs its pending signal handlers, and a Ctrl-C (KeyboardInterrupt) stops the fit.
  const InterruptScope interrupt([&callback_failed] {
    if (callback_failed) return true;
    const py::gil_scoped_acquire acquire;
    return PyErr_CheckSignals() != 0;
  });
  const py::object* callback = progress.is_none() ? nullptr : &progress;
  const ProgressScope reporting([callback, &callback_failed](const OuterStep& step) {
    if (callback == nullptr || callback_failed) return;
    const py::gil_scoped_acquire acquire;
    try {
      (*callback)(step.iteration, step.criterion, step.gradient_norm);
    } catch (py::error_already_set& error) {
      // Kept pending until the fit returns; the interrupt check above then ends the fit.
      error.restore();
      callback_failed = true;
    }
  });
  auto result = [&] {
    const py::gil_scoped_release release;
    return std::forward<F>(compute)();
  }();
  if (callback_failed) throw py::error_already_set();
  return result;
}

// Registers the translators: MappedError, and internal faults to the BaseException-derived class.
void register_error_translators();

}  // namespace zelki::python
