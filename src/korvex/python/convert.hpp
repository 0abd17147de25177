#pragma once

#include <concepts>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "korvex/python/failure.hpp"
#include "korvex/python/pyref.hpp"

namespace korvex::py {

// The host's ordinary conversions. Each fails with the interpreter's own TypeError
// (wrong type) or OverflowError (integer out of range), left set for the caller.

// Integers through __index__, so NumPy integers convert and floats do not.
BoundaryResult<uint32_t> to_u32(PyObject* obj);
BoundaryResult<uint64_t> to_u64(PyObject* obj);
BoundaryResult<int64_t> to_i64(PyObject* obj);
// A real number through __float__ (or __index__), as the host's "d" format converts it.
BoundaryResult<double> to_f64(PyObject* obj);
// A Python bool or a NumPy boolean scalar; the integer 1 is a wrong type.
BoundaryResult<bool> to_bool(PyObject* obj);
BoundaryResult<std::string> to_utf8(PyObject* obj);
// A sequence of str; a str itself is a wrong type.
BoundaryResult<std::vector<std::string>> to_string_list(PyObject* obj);

// A sequence that is not a str, as a tuple snapshot of its items.
BoundaryResult<PyRef> to_fast_sequence(PyObject* obj);

// Appends a float sequence at width T (through a 64-bit float, then rounded to the
// nearest T); returns how many values it appended.
template <std::floating_point T>
BoundaryResult<size_t> append_float_sequence(PyObject* obj, std::vector<T>& out);

template <std::floating_point T>
BoundaryResult<std::vector<T>> to_float_vector(PyObject* obj) {
  std::vector<T> out;
  KORVEX_TRY(append_float_sequence(obj, out));
  return out;
}

// Puts "<function>() argument '<name>': " in front of the pending error's message, as the
// host's own argument parser words it, keeping the exception object itself.
void name_pending_argument_error(const char* function, const char* name);

// A conversion of one argument whose failure names the argument.
template <typename T>
BoundaryResult<T> named_argument(BoundaryResult<T> result, const char* function, const char* name) {
  if (!result && result.error().python_error_set()) name_pending_argument_error(function, name);
  return result;
}

// Unsigned integer arguments, named in their conversion errors.
inline BoundaryResult<uint32_t> u32_argument(PyObject* obj, const char* function,
                                             const char* name) {
  return named_argument(to_u32(obj), function, name);
}
inline BoundaryResult<uint64_t> u64_argument(PyObject* obj, const char* function,
                                             const char* name) {
  return named_argument(to_u64(obj), function, name);
}

// A sequence (not a str) of values converted one by one.
template <typename T>
BoundaryResult<std::vector<T>> to_list(PyObject* obj, BoundaryResult<T> (*convert)(PyObject*)) {
  KORVEX_ASSIGN_OR_RETURN(const PyRef seq, to_fast_sequence(obj));
  const Py_ssize_t n = PySequence_Fast_GET_SIZE(seq.get());
  std::vector<T> out;
  out.reserve(static_cast<size_t>(n));
  for (Py_ssize_t i = 0; i < n; ++i) {
    KORVEX_ASSIGN_OR_RETURN(T value, convert(PySequence_Fast_GET_ITEM(seq.get(), i)));
    out.push_back(std::move(value));
  }
  return out;
}

// The same for an argument: a failure names it.
template <typename T>
BoundaryResult<std::vector<T>> list_argument(PyObject* obj, BoundaryResult<T> (*convert)(PyObject*),
                                             const char* function, const char* name) {
  return named_argument(to_list(obj, convert), function, name);
}

// The value under `key` in a dict, or nothing when the key is absent or None.
BoundaryResult<std::optional<PyRef>> dict_value(PyObject* dict, const char* key);

}  // namespace korvex::py
