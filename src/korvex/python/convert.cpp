#include "korvex/python/convert.hpp"

#include <cstring>
#include <limits>

#include "korvex/python/compat.hpp"

namespace korvex::py {

namespace {

std::unexpected<BoundaryFailure> type_error(PyObject* obj, const char* expected) {
  PyErr_Format(PyExc_TypeError, "'%.200s' object cannot be converted to '%s'",
               Py_TYPE(obj)->tp_name, expected);
  return python_failure();
}

BoundaryResult<PyRef> index_of(PyObject* obj) {
  PyRef index = PyRef::steal(PyNumber_Index(obj));
  if (!index) return python_failure();
  return index;
}

}  // namespace

BoundaryResult<uint64_t> to_u64(PyObject* obj) {
  KORVEX_ASSIGN_OR_RETURN(const PyRef index, index_of(obj));
  const unsigned long long value = PyLong_AsUnsignedLongLong(index.get());
  if (value == static_cast<unsigned long long>(-1) && PyErr_Occurred()) return python_failure();
  return static_cast<uint64_t>(value);
}

BoundaryResult<uint32_t> to_u32(PyObject* obj) {
  KORVEX_ASSIGN_OR_RETURN(const uint64_t value, to_u64(obj));
  if (value > std::numeric_limits<uint32_t>::max()) {
    PyErr_SetString(PyExc_OverflowError, "int too large to convert to a 32-bit unsigned integer");
    return python_failure();
  }
  return static_cast<uint32_t>(value);
}

BoundaryResult<int64_t> to_i64(PyObject* obj) {
  KORVEX_ASSIGN_OR_RETURN(const PyRef index, index_of(obj));
  const long long value = PyLong_AsLongLong(index.get());
  if (value == -1 && PyErr_Occurred()) return python_failure();
  return static_cast<int64_t>(value);
}

BoundaryResult<bool> to_bool(PyObject* obj) {
  if (PyBool_Check(obj)) return obj == Py_True;
  // NumPy 2 names its scalar type numpy.bool, NumPy 1 numpy.bool_.
  const char* name = Py_TYPE(obj)->tp_name;
  if (std::strcmp(name, "numpy.bool") == 0 || std::strcmp(name, "numpy.bool_") == 0) {
    const int truth = PyObject_IsTrue(obj);
    if (truth < 0) return python_failure();
    return truth == 1;
  }
  return type_error(obj, "bool");
}

BoundaryResult<std::string> to_utf8(PyObject* obj) {
  if (!PyUnicode_Check(obj)) return type_error(obj, "str");
  Py_ssize_t size = 0;
  const char* text = PyUnicode_AsUTF8AndSize(obj, &size);
  if (text == nullptr) return python_failure();
  return std::string(text, static_cast<size_t>(size));
}

BoundaryResult<PyRef> to_fast_sequence(PyObject* obj) {
  if (PyUnicode_Check(obj) || !PySequence_Check(obj)) {
    return type_error(obj, "Sequence");
  }
  // A tuple, never the caller's list: a conversion callback (__index__, __float__) run on
  // an item may resize the list while its items are being read.
  PyRef seq = PyRef::steal(PySequence_Tuple(obj));
  if (!seq) return python_failure();
  return seq;
}

BoundaryResult<std::vector<std::string>> to_string_list(PyObject* obj) {
  KORVEX_ASSIGN_OR_RETURN(const PyRef seq, to_fast_sequence(obj));
  const Py_ssize_t n = PySequence_Fast_GET_SIZE(seq.get());
  PyObject** items = PySequence_Fast_ITEMS(seq.get());
  std::vector<std::string> out;
  out.reserve(static_cast<size_t>(n));
  for (Py_ssize_t i = 0; i < n; ++i) {
    KORVEX_ASSIGN_OR_RETURN(std::string text, to_utf8(items[i]));
    out.push_back(std::move(text));
  }
  return out;
}

template <std::floating_point T>
BoundaryResult<size_t> append_float_sequence(PyObject* obj, std::vector<T>& out) {
  KORVEX_ASSIGN_OR_RETURN(const PyRef seq, to_fast_sequence(obj));
  const Py_ssize_t n = PySequence_Fast_GET_SIZE(seq.get());
  PyObject** items = PySequence_Fast_ITEMS(seq.get());
  out.reserve(out.size() + static_cast<size_t>(n));
  for (Py_ssize_t i = 0; i < n; ++i) {
    const double value =
        PyFloat_CheckExact(items[i]) ? PyFloat_AS_DOUBLE(items[i]) : PyFloat_AsDouble(items[i]);
    if (value == -1.0 && PyErr_Occurred()) return python_failure();
    out.push_back(static_cast<T>(value));
  }
  return static_cast<size_t>(n);
}

template BoundaryResult<size_t> append_float_sequence<float>(PyObject*, std::vector<float>&);
template BoundaryResult<size_t> append_float_sequence<double>(PyObject*, std::vector<double>&);

void name_pending_argument_error(const char* function, const char* name) {
#if PY_VERSION_HEX >= 0x030C0000
  const PyRef error = PyRef::steal(PyErr_GetRaisedException());
  PyObject* type = reinterpret_cast<PyObject*>(Py_TYPE(error.get()));
#else
  PyObject* raw_type = nullptr;
  PyObject* raw_value = nullptr;
  PyObject* raw_traceback = nullptr;
  PyErr_Fetch(&raw_type, &raw_value, &raw_traceback);
  PyErr_NormalizeException(&raw_type, &raw_value, &raw_traceback);
  const PyRef type_ref = PyRef::steal(raw_type);
  const PyRef error = PyRef::steal(raw_value);
  const PyRef traceback = PyRef::steal(raw_traceback);
  PyObject* type = type_ref.get();
#endif
  PyErr_Format(type, "%s() argument '%s': %S", function, name, error.get());
}

BoundaryResult<std::optional<PyRef>> dict_value(PyObject* dict, const char* key) {
  PyRef value;
  const int rc = dict_get_item_ref(dict, key, value);
  if (rc < 0) return python_failure();
  if (rc == 0 || value.get() == Py_None) return std::optional<PyRef>();
  return std::optional<PyRef>(std::move(value));
}

}  // namespace korvex::py
