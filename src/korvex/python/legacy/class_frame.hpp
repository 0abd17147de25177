#pragma once

#include <memory>
#include <utility>

#include "korvex/python/errors.hpp"
#include "korvex/python/failure.hpp"
#include "korvex/python/values.hpp"

// The frame every utility class shares: an instance owning one native state, the borrow
// discipline of its methods, and the creation of its immutable heap type.

namespace korvex::py::legacy {

template <typename State>
struct Instance {
  PyObject ob_base;
  State* state;
  // > 0: that many shared borrows; -1: one exclusive borrow; 0: free.
  Py_ssize_t borrows;
};

template <typename State>
Instance<State>& instance(PyObject* self) {
  return *reinterpret_cast<Instance<State>*>(self);
}

// A borrow of an instance's state for one method call. A method that changes the state takes
// an exclusive borrow and one that reads it a shared borrow; a call made from a conversion
// callback while a conflicting borrow is held fails with the RuntimeError of the host's
// binding layer instead of seeing the state mid-change.
template <typename State>
class Borrow {
 public:
  static BoundaryResult<Borrow> shared(PyObject* self) {
    Instance<State>& object = instance<State>(self);
    if (object.borrows < 0) return refused("Already mutably borrowed");
    ++object.borrows;
    return Borrow(object, false);
  }
  static BoundaryResult<Borrow> exclusive(PyObject* self) {
    Instance<State>& object = instance<State>(self);
    if (object.borrows != 0) return refused("Already borrowed");
    object.borrows = -1;
    return Borrow(object, true);
  }

  Borrow(Borrow&& other) noexcept
      : object_(std::exchange(other.object_, nullptr)), exclusive_(other.exclusive_) {}
  Borrow(const Borrow&) = delete;
  Borrow& operator=(const Borrow&) = delete;
  Borrow& operator=(Borrow&&) = delete;
  ~Borrow() {
    if (object_ == nullptr) return;
    if (exclusive_) {
      object_->borrows = 0;
    } else {
      --object_->borrows;
    }
  }

  State& operator*() const noexcept { return *object_->state; }
  State* operator->() const noexcept { return object_->state; }

 private:
  Borrow(Instance<State>& object, bool exclusive) : object_(&object), exclusive_(exclusive) {}
  static std::unexpected<BoundaryFailure> refused(const char* message) {
    PyErr_SetString(PyExc_RuntimeError, message);
    return python_failure();
  }

  Instance<State>* object_;
  bool exclusive_;
};

template <typename State>
void dealloc_instance(PyObject* self) {
  PyTypeObject* type = Py_TYPE(self);
  delete instance<State>(self).state;
  type->tp_free(self);
  Py_DECREF(type);
}

// A new instance of `type` owning `state`.
template <typename State>
BoundaryResult<PyRef> new_instance(PyTypeObject* type, State state) {
  auto owned = std::make_unique<State>(std::move(state));
  PyRef object = PyRef::steal(type->tp_alloc(type, 0));
  if (!object) return python_failure();
  instance<State>(object.get()).state = owned.release();
  instance<State>(object.get()).borrows = 0;
  return object;
}

// tp_new of a class: `Make(type, args, kwargs)` parses the arguments and builds the instance.
template <BoundaryResult<PyRef> (*Make)(PyTypeObject*, PyObject*, PyObject*)>
PyObject* construct(PyTypeObject* type, PyObject* args, PyObject* kwargs) noexcept {
  try {
    return deliver(Make(type, args, kwargs));
  } catch (...) {
    raise_from_current_exception();
    return nullptr;
  }
}

// A METH_VARARGS | METH_KEYWORDS method built by Fn(self, args, kwargs).
template <BoundaryResult<PyRef> (*Fn)(PyObject*, PyObject*, PyObject*)>
PyObject* keywords_method(PyObject* self, PyObject* args, PyObject* kwargs) {
  return deliver(Fn(self, args, kwargs));
}
template <BoundaryResult<PyRef> (*Fn)(PyObject*, PyObject*, PyObject*)>
inline PyMethodDef method_def(const char* name, const char* doc) {
  return {name, guarded_keywords_method<keywords_method<Fn>>(), METH_VARARGS | METH_KEYWORDS, doc};
}

// A METH_NOARGS method built by Fn(self).
template <BoundaryResult<PyRef> (*Fn)(PyObject*)>
PyObject* noargs_method(PyObject* self, PyObject*) {
  return deliver(Fn(self));
}
template <BoundaryResult<PyRef> (*Fn)(PyObject*)>
inline PyMethodDef noargs_def(const char* name, const char* doc) {
  return {name, guarded<noargs_method<Fn>, PyObject*, PyObject*>, METH_NOARGS, doc};
}

// Creates an instantiable, final class with an immutable type and adds it to the module; `doc`
// starts with the class's text signature. The interpreter copies what it keeps of the slots, but
// `name` and `methods` must outlive the type.
template <typename State, BoundaryResult<PyRef> (*Make)(PyTypeObject*, PyObject*, PyObject*)>
bool add_class(PyObject* module, const char* name, const char* doc, PyMethodDef* methods) {
  PyType_Slot slots[] = {
      {Py_tp_new, reinterpret_cast<void*>(construct<Make>)},
      {Py_tp_dealloc, reinterpret_cast<void*>(dealloc_instance<State>)},
      {Py_tp_methods, methods},
      {Py_tp_doc, const_cast<char*>(doc)},
      {0, nullptr},
  };
  PyType_Spec spec = {name, sizeof(Instance<State>), 0,
                      Py_TPFLAGS_DEFAULT | Py_TPFLAGS_IMMUTABLETYPE, slots};
  const PyRef type = PyRef::steal(PyType_FromModuleAndSpec(module, &spec, nullptr));
  return type && PyModule_AddType(module, reinterpret_cast<PyTypeObject*>(type.get())) == 0;
}

}  // namespace korvex::py::legacy
