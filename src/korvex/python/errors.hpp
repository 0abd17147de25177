#pragma once

#include <exception>
#include <new>

#include "korvex/python/pyref.hpp"
#include "korvex/types/boundary_error.hpp"

namespace korvex::py {

// Every boundary error reaches Python as ValueError with its display text.
PyObject* raise_boundary_error(const PyBoundaryError& error);
// A check made directly at the boundary: ValueError with a bare text.
PyObject* raise_value_error(const char* message);

// Sets the Python error for a C++ exception that escaped an entry point.
void raise_from_current_exception() noexcept;

// Wraps an entry point so that no C++ exception unwinds into the interpreter.
template <auto Fn, typename... Args>
PyObject* guarded(Args... args) noexcept {
  try {
    return Fn(args...);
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
