#pragma once

#include "korvex/python/pyref.hpp"

namespace korvex::py {

// runtime_capabilities, null-terminated.
PyMethodDef* capability_methods();

}  // namespace korvex::py
