#pragma once

#include <concepts>
#include <cstdint>
#include <span>
#include <utility>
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

// Calls fn(item) for every item of a sequence; stops at the first failure.
template <typename Fn>
py::BoundaryResult<void> for_each_item(PyObject* sequence, Fn fn) {
  KORVEX_ASSIGN_OR_RETURN(const py::PyRef items, py::to_fast_sequence(sequence));
  for (Py_ssize_t i = 0; i < PySequence_Fast_GET_SIZE(items.get()); ++i) {
    KORVEX_TRY(fn(PySequence_Fast_GET_ITEM(items.get(), i)));
  }
  return {};
}

// The items of a sequence, each converted by `convert`.
template <typename T, typename Convert>
py::BoundaryResult<std::vector<T>> to_vector(PyObject* sequence, Convert convert) {
  std::vector<T> out;
  KORVEX_TRY(for_each_item(sequence, [&](PyObject* item) -> py::BoundaryResult<void> {
    KORVEX_ASSIGN_OR_RETURN(T value, convert(item));
    out.push_back(std::move(value));
    return {};
  }));
  return out;
}

// A sequence of unsigned 32-bit integers.
inline py::BoundaryResult<std::vector<uint32_t>> u32_vector(PyObject* sequence) {
  return to_vector<uint32_t>(sequence, py::to_u32);
}

}  // namespace korvex::testing
