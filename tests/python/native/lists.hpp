#pragma once

#include <concepts>
#include <cstdint>
#include <span>
#include <vector>

#include "korvex/python/convert.hpp"

// Conversions between Python lists and the plain vectors the core takes and returns.

namespace korvex::testing {

// A new list of floats (floating T) or ints (unsigned T); null with an error set on failure.
template <typename T>
PyObject* value_list(std::span<const T> values) {
  PyObject* list = PyList_New(static_cast<Py_ssize_t>(values.size()));
  if (list == nullptr) return nullptr;
  for (size_t i = 0; i < values.size(); ++i) {
    PyObject* item = nullptr;
    if constexpr (std::floating_point<T>) {
      item = PyFloat_FromDouble(static_cast<double>(values[i]));
    } else {
      item = PyLong_FromUnsignedLongLong(values[i]);
    }
    if (item == nullptr) {
      Py_DECREF(list);
      return nullptr;
    }
    PyList_SET_ITEM(list, static_cast<Py_ssize_t>(i), item);
  }
  return list;
}

template <typename T>
PyObject* value_list(const std::vector<T>& values) {
  return value_list(std::span<const T>(values));
}

// A sequence of unsigned 32-bit integers.
inline py::BoundaryResult<std::vector<uint32_t>> u32_vector(PyObject* obj) {
  KORVEX_ASSIGN_OR_RETURN(const py::PyRef seq, py::to_fast_sequence(obj));
  std::vector<uint32_t> out;
  for (Py_ssize_t i = 0; i < PySequence_Fast_GET_SIZE(seq.get()); ++i) {
    KORVEX_ASSIGN_OR_RETURN(const uint32_t value,
                            py::to_u32(PySequence_Fast_GET_ITEM(seq.get(), i)));
    out.push_back(value);
  }
  return out;
}

}  // namespace korvex::testing
