#include <oneapi/tbb/global_control.h>

#include "korvex/python/convert.hpp"
#include "registry.hpp"

namespace korvex::testing {

namespace {

// call_with_threads(threads, fn): fn() with the pool limited to that many threads, so a test can
// check that a result does not depend on the thread count.
PyObject* call_with_threads_impl(PyObject*, PyObject* args) {
  PyObject* threads = nullptr;
  PyObject* fn = nullptr;
  if (!PyArg_ParseTuple(args, "OO", &threads, &fn)) return nullptr;
  const auto count = py::to_u64(threads);
  if (!count) return nullptr;
  const tbb::global_control limit(tbb::global_control::max_allowed_parallelism, *count);
  return PyObject_CallNoArgs(fn);
}

const Registrar kCallWithThreads{
    {"call_with_threads", entry<call_with_threads_impl>, METH_VARARGS, nullptr}};

}  // namespace
}  // namespace korvex::testing
