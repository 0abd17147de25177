#pragma once

#include "korvex/python/pyref.hpp"

namespace korvex::py {

// compile_time_series and analyze_time_series, in module order, null-terminated.
PyMethodDef* family_methods();

}  // namespace korvex::py
