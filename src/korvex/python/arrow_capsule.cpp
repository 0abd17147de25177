/*
 * Wraps exported Arrow schema and array structures in named PyCapsules. Each capsule's destructor
 * calls the structure's release callback, if it is set, and then frees the heap slot.
 */
#include "korvex/python/arrow_capsule.hpp"

#include <memory>

namespace korvex::py {
namespace {

template <typename T>
void release_arrow_capsule(PyObject* capsule) {
  auto* raw = static_cast<T*>(PyCapsule_GetPointer(capsule, PyCapsule_GetName(capsule)));
  if (raw->release != nullptr) raw->release(raw);
  delete raw;
}

template <typename T>
BoundaryResult<PyRef> arrow_capsule(ArrowOwner<T>& owner, const char* name) {
  auto slot = std::make_unique<T>();
  PyRef capsule = PyRef::steal(PyCapsule_New(slot.get(), name, release_arrow_capsule<T>));
  if (!capsule) return python_failure();
  *slot.release() = owner.take();
  return capsule;
}

}  // namespace

BoundaryResult<PyRef> arrow_schema_capsule(OwnedArrowSchema& owner) {
  return arrow_capsule(owner, "arrow_schema");
}

BoundaryResult<PyRef> arrow_array_capsule(OwnedArrowArray& owner) {
  return arrow_capsule(owner, "arrow_array");
}

}  // namespace korvex::py
