#pragma once

#include "korvex/python/pyref.hpp"

namespace korvex::py {

// compile_time_series, analyze_time_series, compile_decision_path and analyze_decision_path,
// in module order, null-terminated.
PyMethodDef* family_methods();

}  // namespace korvex::py
