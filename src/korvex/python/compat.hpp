/*
 * Offers one dict look-up by C-string key that returns found, absent or error, with the value held
 * in a PyRef, across interpreter versions.
 */
#pragma once

#include "korvex/python/pyref.hpp"

namespace korvex::py {

// PyDict_GetItemRef for interpreters before 3.13: 1 found, 0 absent, -1 error.
inline int dict_get_item_ref(PyObject* dict, const char* key, PyRef& out) {
#if PY_VERSION_HEX >= 0x030D0000
  PyObject* value = nullptr;
  const int rc = PyDict_GetItemStringRef(dict, key, &value);
  out = PyRef::steal(value);
  return rc;
#else
  PyRef key_obj = PyRef::steal(PyUnicode_FromString(key));
  if (!key_obj) return -1;
  PyObject* value = PyDict_GetItemWithError(dict, key_obj.get());
  if (value == nullptr) {
    out = PyRef();
    // A null result without a pending error means the key is simply absent.
    return PyErr_Occurred() ? -1 : 0;
  }
  out = PyRef::borrow(value);
  return 1;
#endif
}

}  // namespace korvex::py
