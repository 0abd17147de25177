#pragma once

#include "korvex/python/pyref.hpp"

namespace korvex::py {

// compile_continuous, compile_continuous_rows and compile_continuous_buffers, in module order,
// null-terminated.
PyMethodDef* compile_methods();

// analyze_continuous, analyze_continuous_rows, analyze_continuous_buffers,
// analyze_continuous_cpu and analyze_continuous_arrow, in module order, null-terminated.
PyMethodDef* analysis_methods();

}  // namespace korvex::py
