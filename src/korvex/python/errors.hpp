#pragma once

#include <exception>
#include <new>

#include "korvex/python/pyref.hpp"
#include "korvex/types/boundary_error.hpp"
#include "korvex/types/interrupt.hpp"

namespace korvex::py {

// Every boundary error reaches Python as ValueError with its display text.
PyObject* raise_boundary_error(const PyBoundaryError& error);
// A check made directly at the boundary: ValueError with a bare text.
PyObject* raise_value_error(const char* message);

// Sets the Python error for a C++ exception that escaped an entry point.
void raise_from_current_exception() noexcept;

// The poll of the calling thread's Interrupt: runs pending signal handlers; a handler that
// raised (KeyboardInterrupt) leaves its exception set and stops the computation.
bool python_signal_pending(void*) noexcept;

// Wraps an entry point so that no C++ exception unwinds into the interpreter, and so that the
// core's long loops can be stopped by Ctrl-C. An exception raised while the call ran (by a signal
// handler) wins over its result.
template <auto Fn, typename... Args>
PyObject* guarded(Args... args) noexcept {
  try {
    const InterruptScope scope(python_signal_pending, nullptr);
    PyObject* result = Fn(args...);
    if (result != nullptr && PyErr_Occurred() != nullptr) Py_CLEAR(result);
    return result;
  } catch (...) {
    raise_from_current_exception();
    return nullptr;
  }
}

// A guarded METH_VARARGS | METH_KEYWORDS entry point, typed for a PyMethodDef. The detour
// through void (*)() is the conventional cast between function pointer types.
template <auto Fn>
PyCFunction guarded_keywords_method() noexcept {
  return reinterpret_cast<PyCFunction>(
      reinterpret_cast<void (*)()>(guarded<Fn, PyObject*, PyObject*, PyObject*>));
}

}  // namespace korvex::py
