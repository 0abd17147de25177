#include "korvex/python/errors.hpp"

namespace korvex::py {

PyObject* raise_boundary_error(const PyBoundaryError& error) {
  // A signal handler's exception (the core stopped because of it) is the error to report.
  if (PyErr_Occurred() != nullptr) return nullptr;
  const std::string text = error.display();
  PyErr_SetString(PyExc_ValueError, text.c_str());
  return nullptr;
}

PyObject* raise_value_error(const char* message) {
  PyErr_SetString(PyExc_ValueError, message);
  return nullptr;
}

bool python_signal_pending(void*) noexcept {
  return PyErr_CheckSignals() != 0;
}

void raise_from_current_exception() noexcept {
  try {
    throw;
  } catch (const std::bad_alloc&) {
    PyErr_NoMemory();
  } catch (const std::exception& e) {
    PyErr_SetString(PyExc_SystemError, e.what());
  } catch (...) {
    PyErr_SetString(PyExc_SystemError, "unknown native exception");
  }
}

}  // namespace korvex::py
