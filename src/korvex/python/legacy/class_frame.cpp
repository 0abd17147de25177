/*
 * Builds a heap type from a caller's spec bound to the module and adds it, returning false on
 * failure.
 */
#include "korvex/python/legacy/class_frame.hpp"

namespace korvex::py::legacy {

bool add_class(PyObject* module, PyType_Spec& spec) {
  const PyRef type = PyRef::steal(PyType_FromModuleAndSpec(module, &spec, nullptr));
  return type && PyModule_AddType(module, reinterpret_cast<PyTypeObject*>(type.get())) == 0;
}

}  // namespace korvex::py::legacy
