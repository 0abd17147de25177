#include "korvex/python/convert.hpp"

#include <cstring>
#include <limits>
#include <string>

#include "korvex/python/compat.hpp"
#include "korvex/types/interrupt.hpp"

namespace korvex::py {

namespace {

// Values converted between two looks at the interrupt.
constexpr size_t kValuesPerInterruptPoll = 4096;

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

BoundaryResult<double> to_f64(PyObject* obj) {
  const double value = PyFloat_AsDouble(obj);
  if (value == -1.0 && PyErr_Occurred()) return python_failure();
  return value;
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
  return to_list<std::string>(obj, to_utf8);
}

template <std::floating_point T>
BoundaryResult<size_t> append_float_sequence(PyObject* obj, std::vector<T>& out) {
  KORVEX_ASSIGN_OR_RETURN(const PyRef seq, to_fast_sequence(obj));
  const Py_ssize_t n = PySequence_Fast_GET_SIZE(seq.get());
  out.reserve(out.size() + static_cast<size_t>(n));
  Interrupt* const interrupt = Interrupt::current();
  for (Py_ssize_t i = 0; i < n; ++i) {
    PyObject* const item = PySequence_Fast_GET_ITEM(seq.get(), i);
    const double value =
        PyFloat_CheckExact(item) ? PyFloat_AS_DOUBLE(item) : PyFloat_AsDouble(item);
    if (value == -1.0 && PyErr_Occurred()) return python_failure();
    out.push_back(static_cast<T>(value));
    // Long inputs let Ctrl-C through; the count runs across the rows of a nested input.
    if (out.size() % kValuesPerInterruptPoll == 0 && interrupt_requested(interrupt)) {
      return python_failure();
    }
  }
  return static_cast<size_t>(n);
}

template BoundaryResult<size_t> append_float_sequence<float>(PyObject*, std::vector<float>&);
template BoundaryResult<size_t> append_float_sequence<double>(PyObject*, std::vector<double>&);

namespace {

// Prefixes the message of an exception whose text is its single str argument; any other
// exception (UnicodeEncodeError words its text from five fields) gets the argument's name as
// a note instead. The object itself is kept: rebuilding one of the same type from a string
// fails for types whose constructor wants other arguments.
void name_argument_of(PyObject* error, const char* function, const char* name) {
  const PyRef args = PyRef::steal(PyObject_GetAttrString(error, "args"));
  const auto* base = reinterpret_cast<PyTypeObject*>(PyExc_BaseException);
  if (args && PyTuple_CheckExact(args.get()) && PyTuple_GET_SIZE(args.get()) == 1 &&
      PyUnicode_Check(PyTuple_GET_ITEM(args.get(), 0)) && Py_TYPE(error)->tp_str == base->tp_str) {
    const PyRef text = PyRef::steal(PyUnicode_FromFormat("%s() argument '%s': %U", function, name,
                                                         PyTuple_GET_ITEM(args.get(), 0)));
    const PyRef prefixed = PyRef::steal(text ? PyTuple_Pack(1, text.get()) : nullptr);
    if (prefixed && PyObject_SetAttrString(error, "args", prefixed.get()) == 0) return;
  } else {
    const PyRef note = PyRef::steal(PyObject_CallMethod(
        error, "add_note", "s", (std::string(function) + "() argument '" + name + "'").c_str()));
    if (note) return;
  }
  // Naming the argument is a courtesy; the original error is reported either way.
  PyErr_Clear();
}

}  // namespace

void name_pending_argument_error(const char* function, const char* name) {
#if PY_VERSION_HEX >= 0x030C0000
  PyObject* error = PyErr_GetRaisedException();
  name_argument_of(error, function, name);
  PyErr_SetRaisedException(error);
#else
  PyObject* type = nullptr;
  PyObject* error = nullptr;
  PyObject* traceback = nullptr;
  PyErr_Fetch(&type, &error, &traceback);
  PyErr_NormalizeException(&type, &error, &traceback);
  name_argument_of(error, function, name);
  PyErr_Restore(type, error, traceback);
#endif
}

BoundaryResult<std::optional<PyRef>> dict_value(PyObject* dict, const char* key) {
  PyRef value;
  const int rc = dict_get_item_ref(dict, key, value);
  if (rc < 0) return python_failure();
  if (rc == 0 || value.get() == Py_None) return std::optional<PyRef>();
  return std::optional<PyRef>(std::move(value));
}

}  // namespace korvex::py
