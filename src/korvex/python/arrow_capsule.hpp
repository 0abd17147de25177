#pragma once

#include "korvex/python/failure.hpp"
#include "korvex/python/pyref.hpp"
#include "korvex/types/arrow.hpp"

namespace korvex::py {

// Moves an exported structure into a new PyCapsule named "arrow_schema" or "arrow_array".
// The capsule's destructor releases the structure unless a consumer has taken it over.
// On failure the owner keeps the structure, so its destruction releases it.
BoundaryResult<PyRef> arrow_schema_capsule(OwnedArrowSchema& owner);
BoundaryResult<PyRef> arrow_array_capsule(OwnedArrowArray& owner);

}  // namespace korvex::py
