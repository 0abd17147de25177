#pragma once

#include "korvex/python/pyref.hpp"

namespace korvex::py::legacy {

// Each adds its class to the module; false with a Python error set on failure.
bool add_ots_encoder(PyObject* module);
bool add_batch_scheduler(PyObject* module);
bool add_cache_aware_scheduler(PyObject* module);
bool add_data_quality_analyzer(PyObject* module);
bool add_smart_scheduler(PyObject* module);

// Adds the utility classes in the module's order: OTSEncoder, BatchScheduler,
// CacheAwareScheduler, DataQualityAnalyzer, SmartScheduler.
inline bool add_legacy_types(PyObject* module) {
  return add_ots_encoder(module) && add_batch_scheduler(module) &&
         add_cache_aware_scheduler(module) && add_data_quality_analyzer(module) &&
         add_smart_scheduler(module);
}

}  // namespace korvex::py::legacy
