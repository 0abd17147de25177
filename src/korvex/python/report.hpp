#pragma once

#include "korvex/driver/report.hpp"
#include "korvex/python/failure.hpp"
#include "korvex/python/pyref.hpp"

namespace korvex::py {

// Creates the ContinuousRecord and ContinuousReport types and adds them to the module, in
// that order. Returns false with a Python error set on failure.
bool add_report_types(PyObject* module);

// A new ContinuousReport that owns the record. The types must have been added first.
BoundaryResult<PyRef> make_continuous_report(driver::ContinuousReportRecord record);

}  // namespace korvex::py
