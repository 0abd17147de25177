/*
 * Defines the korvex_py extension module and its init entry point. PyInit_korvex_py runs
 * init_module through guarded. On the first call, build_module checks the package version and
 * creates the module. It then adds the string constants, the artifact, report and legacy types,
 * and the function tables in a fixed order. The finished module is kept in g_module together with
 * the interpreter ID. A later import in the same interpreter gets that module back, and one from
 * another interpreter raises ImportError.
 */
#include <cstdint>
#include <string>

#include "korvex/python/analyze.hpp"
#include "korvex/python/artifact.hpp"
#include "korvex/python/capabilities.hpp"
#include "korvex/python/errors.hpp"
#include "korvex/python/legacy/classes.hpp"
#include "korvex/python/pyref.hpp"
#include "korvex/python/report.hpp"
#include "korvex/types/version.hpp"

namespace korvex::py {
namespace {

// Filled once at the first initialisation; the module keeps no other state.
std::string g_public_version;
// Holds one strong reference to the module for as long as the process runs, and stays null until a
// build succeeds.
PyObject* g_module = nullptr;
// -1 until the first successful init, then the ID of the interpreter that built the module.
int64_t g_interpreter_id = -1;

// Returns a new str built from the version string stored by build_module.
PyObject* native_version_impl(PyObject*, PyObject*) {
  return PyUnicode_FromStringAndSize(g_public_version.data(),
                                     static_cast<Py_ssize_t>(g_public_version.size()));
}

// native_version takes no arguments (METH_NOARGS) and is wrapped in guarded like the init
// function.
PyMethodDef kMethods[] = {
    {"native_version",
     reinterpret_cast<PyCFunction>(guarded<native_version_impl, PyObject*, PyObject*>), METH_NOARGS,
     "native_version()\n--\n\nReturn the public version of the native module, as __version__."},
    {nullptr, nullptr, 0, nullptr},
};

// m_size 0 keeps the interpreter calling the init function on every import, so a
// second interpreter is refused instead of silently sharing a copied dict.
PyModuleDef kModuleDef = {
    PyModuleDef_HEAD_INIT,
    "korvex_py",
    "Search numeric data sets for feature interactions that carry signal about a target.",
    0,
    nullptr,  // functions are added after the attributes, in registration order
    nullptr,
    nullptr,
    nullptr,
    nullptr,
};

// The version is checked before anything is created, so a version that fails the policy raises
// ImportError and no module is made.
PyObject* build_module() {
  auto version = public_package_version(KORVEX_PACKAGE_VERSION);
  if (!version) {
    const std::string text =
        std::string("FORGE_PKG_VERSION must satisfy the KORVEX release-version policy: ") +
        std::string(version.error());
    // The message combines the fixed policy text with the reason returned by
    // public_package_version.
    PyErr_SetString(PyExc_ImportError, text.c_str());
    return nullptr;
  }
  // Stored before the module exists because both __version__ and native_version read this string.
  g_public_version = std::move(*version);

  // steal takes the new reference, so any early return below releases the half-built module.
  PyRef module = PyRef::steal(PyModule_Create(&kModuleDef));
  if (!module) return nullptr;
  // The || chain stops at the first failed step, and each step reports failure with its own Python
  // error set. Attributes and types are added before the four function tables, and the tables go
  // in the listed order.
  if (PyModule_AddStringConstant(module.get(), "__version__", g_public_version.c_str()) < 0 ||
      PyModule_AddStringConstant(module.get(), "BOUNDARY_NAME", "korvex-py") < 0 ||
      !add_artifact_type(module.get()) || !add_report_types(module.get()) ||
      !legacy::add_legacy_types(module.get()) ||
      PyModule_AddFunctions(module.get(), compile_methods()) < 0 ||
      PyModule_AddFunctions(module.get(), analysis_methods()) < 0 ||
      PyModule_AddFunctions(module.get(), kMethods) < 0 ||
      PyModule_AddFunctions(module.get(), capability_methods()) < 0) {
    // Returning null drops the module through its PyRef, and the error raised by the failing step
    // is what the import reports.
    return nullptr;
  }
  // release hands the single reference to the caller without decrementing it.
  return module.release();
}

PyObject* init_module() {
  // PyInterpreterState_GetID returns -1 with an exception set when the ID cannot be read, which is
  // passed on as a null result.
  const int64_t interpreter = PyInterpreterState_GetID(PyInterpreterState_Get());
  if (interpreter < 0) return nullptr;
  // Once a module exists, it is never built again in this process.
  if (g_module != nullptr) {
    if (interpreter != g_interpreter_id) {
      PyErr_SetString(PyExc_ImportError,
                      "korvex_py can be initialised only once per process; it is already "
                      "loaded in another interpreter");
      return nullptr;
    }
    // Returns a new reference to the cached module, while g_module keeps its own.
    return Py_NewRef(g_module);
  }
  PyObject* module = build_module();
  if (module == nullptr) return nullptr;
  // After this line the module has two references: the one kept in g_module and the one returned
  // to the interpreter.
  g_module = Py_NewRef(module);  // held for the life of the process
  g_interpreter_id = interpreter;
  return module;
}

}  // namespace
}  // namespace korvex::py

// The interpreter finds this entry point by name for the module korvex_py, and guarded wraps the
// call to init_module.
PyMODINIT_FUNC PyInit_korvex_py() {
  return korvex::py::guarded<korvex::py::init_module>();
}
