#pragma once

#include <vector>

#include "korvex/python/errors.hpp"
#include "korvex/python/pyref.hpp"

namespace korvex::testing {

// Each source file of the test module registers its functions with a static
// Registrar, so units can be added without touching a central list.
std::vector<PyMethodDef>& methods();

struct Registrar {
  explicit Registrar(PyMethodDef def) { methods().push_back(def); }
};

// A METH_O, METH_VARARGS or METH_NOARGS function, guarded against escaping exceptions.
template <auto Fn>
constexpr PyCFunction entry = py::guarded<Fn, PyObject*, PyObject*>;

}  // namespace korvex::testing
