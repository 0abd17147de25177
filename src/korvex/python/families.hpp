#pragma once

#include "korvex/python/pyref.hpp"

namespace korvex::py {

// The generated-family entry points, in module order, null-terminated.
PyMethodDef* family_methods();

}  // namespace korvex::py
