#pragma once

#include <cstdint>

#include "korvex/driver/artifact.hpp"
#include "korvex/plan/config.hpp"
#include "korvex/python/failure.hpp"
#include "korvex/python/pyref.hpp"
#include "korvex/types/numeric_input.hpp"

namespace korvex::py {

// Creates the CompiledContinuousArtifact type and adds it to the module. Returns false with a
// Python error set on failure.
bool add_artifact_type(PyObject* module);

// A new CompiledContinuousArtifact owning `artifact`, bound to the calling thread.
BoundaryResult<PyRef> make_compiled_artifact(driver::CompiledContinuousArtifact artifact);

// The last step of the compile entry points: the driver's compilation, wrapped.
BoundaryResult<PyRef> compile_artifact(EngineConfig config, OwnedNumericInput input, uint64_t rows,
                                       uint32_t cols);

}  // namespace korvex::py
