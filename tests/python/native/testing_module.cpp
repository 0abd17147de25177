/*
 * Builds the `_korvex_testing` extension module, whose test-only functions raise each kind of
 * boundary error and throw `std::bad_alloc` on request. At import, `PyInit__korvex_testing` seals
 * the method table held by `methods()` with a sentinel and adds the report types.
 */
#include <string>

#include "korvex/python/errors.hpp"
#include "korvex/python/report.hpp"
#include "registry.hpp"

namespace korvex::testing {

// A function-local static is built on first call, so code in other files that runs during static
// initialization still gets a constructed vector.
std::vector<PyMethodDef>& methods() {
  static std::vector<PyMethodDef> defs;
  return defs;
}

namespace {

// raise_boundary_error(variant, text): raises the boundary error of that variant.
PyObject* raise_boundary_error_impl(PyObject*, PyObject* args) {
  const char* variant = nullptr;
  const char* text = nullptr;
  // "ss" requires two str arguments; anything else leaves a TypeError and returns null.
  if (!PyArg_ParseTuple(args, "ss", &variant, &text)) return nullptr;
  const std::string v = variant;
  if (v == "invalid_input") return py::raise_boundary_error(PyBoundaryError::invalid_input(text));
  if (v == "unsupported_feature") {
    return py::raise_boundary_error(PyBoundaryError::unsupported_feature(text));
  }
  if (v == "orchestrator") {
    return py::raise_boundary_error(OrchestratorError::backend_status(std::stoi(text)));
  }
  if (v == "gpu") return py::raise_boundary_error(GpuSysError(gpu_error::EnvVarNotSet{text}));
  // An unknown variant raises KeyError carrying the variant name.
  PyErr_SetString(PyExc_KeyError, variant);
  return nullptr;
}

// Always throws instead of returning, so tests can see what a C++ exception becomes at the Python
// boundary.
PyObject* throw_bad_alloc_impl(PyObject*, PyObject*) {
  throw std::bad_alloc();
}

const Registrar kRaise{
    {"raise_boundary_error", entry<raise_boundary_error_impl>, METH_VARARGS, nullptr}};
const Registrar kBadAlloc{{"throw_bad_alloc", entry<throw_bad_alloc_impl>, METH_NOARGS, nullptr}};

// An m_size of -1 means the module has no per-module state; m_methods stays null until init fills
// it.
PyModuleDef module_def = {PyModuleDef_HEAD_INIT,
                          "_korvex_testing",
                          nullptr,
                          -1,
                          nullptr,
                          nullptr,
                          nullptr,
                          nullptr,
                          nullptr};

}  // namespace
}  // namespace korvex::testing

PyMODINIT_FUNC PyInit__korvex_testing() {
  auto& defs = korvex::testing::methods();
  // CPython reads the method table until an entry with a null name, so this sentinel must be last.
  defs.push_back({nullptr, nullptr, 0, nullptr});
  // The module keeps this raw pointer, so the vector must not grow after this point, or a
  // reallocation would leave it dangling.
  korvex::testing::module_def.m_methods = defs.data();
  korvex::py::PyRef module =
      korvex::py::PyRef::steal(PyModule_Create(&korvex::testing::module_def));
  if (!module || !korvex::py::add_report_types(module.get())) return nullptr;
  return module.release();
}
