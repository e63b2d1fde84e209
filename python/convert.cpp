#include "convert.hpp"

#include <bit>
#include <cstdint>
#include <cstring>

#include "common/parallel.hpp"
#include "errors.hpp"

namespace zelki::python {

namespace {

[[noreturn]] void raise_type_error(const char* name, const std::string& detail) {
  throw py::type_error("argument '" + std::string(name) + "': " + detail);
}

std::string type_name(py::handle value) {
  return py::str(py::type::handle_of(value).attr("__name__")).cast<std::string>();
}

// Whether a dtype is float64 in the machine's byte order. Compared by type number and byte order,
// not by identity: a dtype read back from a pickle is an equal but distinct object.
bool is_native_float64(const py::dtype& dtype) {
  const py::dtype native = py::dtype::of<double>();
  if (dtype.is(native)) return true;
  const char machine_order = std::endian::native == std::endian::little ? '<' : '>';
  return dtype.num() == native.num() &&
         (dtype.byteorder() == '=' || dtype.byteorder() == machine_order);
}

// The array behind an argument, checked for dtype float64 and the number of dimensions.
py::array checked_array(py::handle value, const char* name, int ndim) {
  const std::string expected =
      "expected a " + std::to_string(ndim) + "-dimensional numpy.ndarray of dtype float64";
  if (!py::isinstance<py::array>(value))
    raise_type_error(name, expected + ", got " + type_name(value));
  auto array = py::reinterpret_borrow<py::array>(value);
  if (!is_native_float64(array.dtype()) || array.ndim() != ndim) {
    raise_type_error(name, expected + ", got a " + std::to_string(array.ndim()) +
                               "-dimensional array of dtype " +
                               py::str(array.dtype()).cast<std::string>());
  }
  return array;
}

// Reads element (i, j) of a strided array; strides may be negative or unaligned.
double read_element(const char* base, py::ssize_t offset) {
  double v;
  std::memcpy(&v, base + offset, sizeof v);
  return v;
}

// Rethrows the pending Python conversion error as a TypeError naming the argument.
[[noreturn]] void rethrow_as_type_error(const char* name) {
  py::error_already_set error;
  raise_type_error(name, py::str(error.value()).cast<std::string>());
}

}  // namespace

std::string to_string_arg(py::handle value, const char* name) {
  if (!py::isinstance<py::str>(value))
    raise_type_error(name, "expected str, got " + type_name(value));
  return value.cast<std::string>();
}

Matrix to_matrix_arg(py::handle value, const char* name) {
  const py::array array = checked_array(value, name, 2);
  const py::ssize_t rows = array.shape(0);
  const py::ssize_t cols = array.shape(1);
  const py::ssize_t row_stride = array.strides(0);
  const py::ssize_t col_stride = array.strides(1);
  const auto* base = static_cast<const char*>(array.data());
  Matrix out(rows, cols);
  for (py::ssize_t j = 0; j < cols; ++j) {
    for (py::ssize_t i = 0; i < rows; ++i)
      out(i, j) = read_element(base, i * row_stride + j * col_stride);
  }
  return out;
}

Vector to_vector_arg(py::handle value, const char* name) {
  const py::array array = checked_array(value, name, 1);
  const py::ssize_t n = array.shape(0);
  const py::ssize_t stride = array.strides(0);
  const auto* base = static_cast<const char*>(array.data());
  Vector out(n);
  for (py::ssize_t i = 0; i < n; ++i) out[i] = read_element(base, i * stride);
  return out;
}

namespace {

// A stride in bytes as a whole number of positive elements, or 0 when it is not one (an unaligned
// or negative stride is read through a copy). A dimension of at most one element steps anywhere.
Eigen::Index element_step(py::ssize_t bytes, py::ssize_t extent) {
  if (extent <= 1) return 1;
  if (bytes <= 0 || bytes % static_cast<py::ssize_t>(sizeof(double)) != 0) return 0;
  return static_cast<Eigen::Index>(bytes / static_cast<py::ssize_t>(sizeof(double)));
}

bool aligned(const void* data) {
  return reinterpret_cast<std::uintptr_t>(data) % alignof(double) == 0;
}

}  // namespace

MatrixArg::MatrixArg(py::handle value, const char* name) {
  array_ = checked_array(value, name, 2);
  rows_ = array_.shape(0);
  cols_ = array_.shape(1);
  row_step_ = element_step(array_.strides(0), array_.shape(0));
  col_step_ = element_step(array_.strides(1), array_.shape(1));
  if (row_step_ > 0 && col_step_ > 0 && aligned(array_.data())) {
    data_ = static_cast<const double*>(array_.data());
    return;
  }
  copy_ = to_matrix_arg(value, name);
  data_ = copy_.data();
  row_step_ = 1;
  col_step_ = rows_;
}

MatrixView MatrixArg::view() const {
  return MatrixView(data_, rows_, cols_,
                    Eigen::Stride<Eigen::Dynamic, Eigen::Dynamic>(col_step_, row_step_));
}

VectorArg::VectorArg(py::handle value, const char* name) {
  array_ = checked_array(value, name, 1);
  size_ = array_.shape(0);
  if (element_step(array_.strides(0), size_) == 1 && aligned(array_.data())) {
    data_ = static_cast<const double*>(array_.data());
    return;
  }
  copy_ = to_vector_arg(value, name);
  data_ = copy_.data();
}

std::optional<VectorView> optional_view(const std::optional<VectorArg>& arg) {
  if (!arg) return std::nullopt;
  return arg->view();
}

std::optional<Vector> to_optional_vector_arg(py::handle value, const char* name) {
  if (value.is_none()) return std::nullopt;
  return to_vector_arg(value, name);
}

std::uint64_t to_unsigned_arg(py::handle value, const char* name) {
  PyObject* index = PyNumber_Index(value.ptr());
  if (index == nullptr) rethrow_as_type_error(name);
  const unsigned long long result = PyLong_AsUnsignedLongLong(index);
  Py_DECREF(index);
  if (result == static_cast<unsigned long long>(-1) && PyErr_Occurred()) {
    throw py::error_already_set();  // OverflowError, unchanged
  }
  return result;
}

std::optional<std::uint64_t> to_optional_unsigned_arg(py::handle value, const char* name) {
  if (value.is_none()) return std::nullopt;
  return to_unsigned_arg(value, name);
}

std::size_t to_thread_count_arg(py::handle value) {
  if (value.is_none()) return parallel::hardware_threads();
  // Integers through __index__ (NumPy's too); bool is an int to Python, but n_threads=True is a
  // mistake, not one thread.
  if (PyIndex_Check(value.ptr()) && !PyBool_Check(value.ptr()) &&
      !py::isinstance(value, py::module_::import("numpy").attr("bool_"))) {
    const py::int_ index = py::reinterpret_steal<py::int_>(PyNumber_Index(value.ptr()));
    if (!index) throw py::error_already_set();
    int overflow = 0;
    const long long n = PyLong_AsLongLongAndOverflow(index.ptr(), &overflow);
    if (overflow == 0 && n >= 1) return static_cast<std::size_t>(n);
  }
  raise_value_error("n_threads must be a positive integer or None; got " +
                    py::repr(value).cast<std::string>());
}

double to_float_arg(py::handle value, const char* name) {
  const double result = PyFloat_AsDouble(value.ptr());
  if (result == -1.0 && PyErr_Occurred()) rethrow_as_type_error(name);
  return result;
}

std::optional<double> to_optional_float_arg(py::handle value, const char* name) {
  if (value.is_none()) return std::nullopt;
  return to_float_arg(value, name);
}

py::array_t<double> to_numpy(const Vector& v) {
  py::array_t<double> out(v.size());
  if (v.size() > 0) std::memcpy(out.mutable_data(), v.data(), sizeof(double) * v.size());
  return out;
}

py::array_t<double> to_numpy(const Matrix& m) {
  // Row-major (C-contiguous) copy of a column-major matrix.
  py::array_t<double> out({m.rows(), m.cols()});
  Eigen::Map<Eigen::Matrix<double, Eigen::Dynamic, Eigen::Dynamic, Eigen::RowMajor>>(
      out.mutable_data(), m.rows(), m.cols()) = m;
  return out;
}

}  // namespace zelki::python
