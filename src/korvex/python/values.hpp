#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <string_view>
#include <tuple>

#include "korvex/python/failure.hpp"
#include "korvex/python/pyref.hpp"
#include "korvex/types/result.hpp"

// Python values built from plain ones, and the unpacking of method arguments, for every class
// of the boundary.

namespace korvex::py {

inline BoundaryResult<PyRef> checked(PyObject* object) {
  if (object == nullptr) return python_failure();
  return PyRef::steal(object);
}

inline BoundaryResult<PyRef> to_python(BoundaryResult<PyRef> value) {
  return value;
}
inline BoundaryResult<PyRef> to_python(bool value) {
  return PyRef::borrow(value ? Py_True : Py_False);
}
inline BoundaryResult<PyRef> to_python(uint64_t value) {
  return checked(PyLong_FromUnsignedLongLong(value));
}
inline BoundaryResult<PyRef> to_python(uint32_t value) {
  return checked(PyLong_FromUnsignedLong(value));
}
inline BoundaryResult<PyRef> to_python(int8_t value) {
  return checked(PyLong_FromLong(value));
}
inline BoundaryResult<PyRef> to_python(int32_t value) {
  return checked(PyLong_FromLong(value));
}
inline BoundaryResult<PyRef> to_python(double value) {
  return checked(PyFloat_FromDouble(value));
}
inline BoundaryResult<PyRef> to_python(float value) {
  return checked(PyFloat_FromDouble(static_cast<double>(value)));
}
inline BoundaryResult<PyRef> to_python(std::string_view value) {
  return checked(PyUnicode_FromStringAndSize(value.data(), static_cast<Py_ssize_t>(value.size())));
}

// A new list of n items, the i-th made by make(i).
template <typename Make>
BoundaryResult<PyRef> build_list(size_t n, Make make) {
  PyRef list = PyRef::steal(PyList_New(static_cast<Py_ssize_t>(n)));
  if (!list) return python_failure();
  for (size_t i = 0; i < n; ++i) {
    KORVEX_ASSIGN_OR_RETURN(PyRef item, make(i));
    PyList_SET_ITEM(list.get(), static_cast<Py_ssize_t>(i), item.release());
  }
  return list;
}

// A list of ints, or of floats for a floating T.
template <typename T>
BoundaryResult<PyRef> value_list(std::span<const T> values) {
  return build_list(values.size(), [&](size_t i) { return to_python(values[i]); });
}

// Unpacks positional-or-keyword arguments with the host's parser (which names the
// function in its errors); `format` ends with ":<function>".
template <size_t N>
BoundaryResult<std::array<PyObject*, N>> unpack(PyObject* args, PyObject* kwargs,
                                                const char* format,
                                                std::array<const char*, N + 1> keywords) {
  std::array<PyObject*, N> objects{};
  const bool ok = std::apply(
      [&](auto&... slot) {
        return PyArg_ParseTupleAndKeywords(args, kwargs, format,
                                           const_cast<char**>(keywords.data()), &slot...) != 0;
      },
      objects);
  if (!ok) return python_failure();
  return objects;
}

}  // namespace korvex::py
