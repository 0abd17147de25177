#pragma once

#include <vector>

#include "korvex/driver/decision_path_params.hpp"
#include "korvex/driver/report.hpp"
#include "korvex/python/failure.hpp"
#include "korvex/python/pyref.hpp"

namespace korvex::py {

// Creates the ContinuousRecord and ContinuousReport types and adds them to the module, in
// that order. Returns false with a Python error set on failure.
bool add_report_types(PyObject* module);

// A new ContinuousReport that owns the record. The types must have been added first.
BoundaryResult<PyRef> make_continuous_report(driver::ContinuousReportRecord record);
// The same for a run over generated decision-path columns, with their parameters.
BoundaryResult<PyRef> make_continuous_report(
    driver::ContinuousReportRecord record,
    std::vector<driver::DecisionPathResultParams> decision_paths);

}  // namespace korvex::py
