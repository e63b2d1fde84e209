// Argument conversion of the entry points: exact dtype and dimension checks, no casting, and
// TypeErrors that name the argument.
#pragma once

#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

#include <cstdint>
#include <optional>
#include <string>

#include "common/eigen.hpp"

namespace zelki::python {

namespace py = pybind11;

std::string to_string_arg(py::handle value, const char* name);
// A float64 array of exactly two dimensions, any strides, copied into a matrix.
Matrix to_matrix_arg(py::handle value, const char* name);
// A float64 array of exactly one dimension, any stride, copied into a vector.
Vector to_vector_arg(py::handle value, const char* name);
std::optional<Vector> to_optional_vector_arg(py::handle value, const char* name);
// A float64 array argument read where it lies: a view of its buffer when its strides are
// positive multiples of an element, else of a copy held here. The array is referenced for the
// life of the object, so the view stays valid while the GIL is released.
class MatrixArg {
 public:
  MatrixArg(py::handle value, const char* name);
  MatrixView view() const;

 private:
  py::array array_;
  Matrix copy_;
  const double* data_ = nullptr;
  Eigen::Index rows_ = 0, cols_ = 0, row_step_ = 0, col_step_ = 0;
};

class VectorArg {
 public:
  VectorArg(py::handle value, const char* name);
  VectorView view() const { return VectorView(data_, size_); }

 private:
  py::array array_;
  Vector copy_;
  const double* data_ = nullptr;
  Eigen::Index size_ = 0;
};
std::optional<VectorView> optional_view(const std::optional<VectorArg>& arg);

// Integers through __index__ and the interpreter's unsigned conversion: a negative value raises
// its OverflowError unchanged.
std::uint64_t to_unsigned_arg(py::handle value, const char* name);
std::optional<std::uint64_t> to_optional_unsigned_arg(py::handle value, const char* name);
// Anything float() accepts through __float__ or __index__.
double to_float_arg(py::handle value, const char* name);
std::optional<double> to_optional_float_arg(py::handle value, const char* name);

// The n_threads keyword: None (every core of the machine) or an int ≥ 1; anything else raises
// ValueError.
std::size_t to_thread_count_arg(py::handle value);

// New owning float64 arrays.
py::array_t<double> to_numpy(const Vector& v);
py::array_t<double> to_numpy(const Matrix& m);

}  // namespace zelki::python
