#pragma once

#include "korvex/plan/config.hpp"
#include "korvex/plan/python_random.hpp"
#include "korvex/python/failure.hpp"
#include "korvex/python/pyref.hpp"

namespace korvex::py {

// Builds the configuration of a dict-taking entry point. Host TypeError and
// OverflowError (wrong type, integer out of range) and the bare ValueError of
// budget.max_feature_candidate come back as a Python error already set; every
// other refusal is a PyBoundaryError for the caller to raise or wrap. Backend "auto"
// is resolved through gpu::probe_gpu_candidate.
BoundaryResult<EngineConfig> parse_engine_config(PyObject* config_dict);

// Seed words and digest of a Python integer of any size (its absolute value; True
// seeds like 1), exactly the key CPython's random.seed builds from it.
BoundaryResult<PythonIntegerSeed> parse_python_integer_seed(PyObject* seed);
// "random_seed" of a configuration dict; absent or None seeds as 0.
BoundaryResult<PythonIntegerSeed> get_python_integer_seed(PyObject* config_dict);

// Typed look-ups in a configuration dict: an absent key or None gives the fallback.
BoundaryResult<bool> config_bool(PyObject* dict, const char* key, bool fallback);
BoundaryResult<uint32_t> config_u32(PyObject* dict, const char* key, uint32_t fallback);
BoundaryResult<uint64_t> config_u64(PyObject* dict, const char* key, uint64_t fallback);

}  // namespace korvex::py
