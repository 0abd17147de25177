/*
 * Converts the significance bindings' selected combinations and observed score rows from Python,
 * or produces the observed rows by scoring each combination the way the search does. combos_arg
 * gives one list of feature indices per combination, observed_arg converts each given row to float
 * for Fp32 and to double for every other profile, and scored_rows runs the continuous combo kernel
 * with the request's MI settings and copies each result into owned values.
 */
#pragma once

#include <span>
#include <type_traits>
#include <vector>

#include "kernel_args.hpp"
#include "korvex/cpu/scoring.hpp"
#include "korvex/cpu/significance/null_family.hpp"
#include "lists.hpp"

// Arguments of the significance engines' bindings: selected combinations and observed rows.

namespace korvex::testing {

using cpu::CpuPrecisionValues;

inline BoundaryResult<std::vector<std::vector<uint32_t>>> combos_arg(PyObject* obj) {
  // Each outer item is itself a sequence, converted by u32_vector into one combination's feature
  // indices.
  return to_vector<std::vector<uint32_t>>(obj, u32_vector);
}

// Observed rows as given, in the profile's result width.
inline BoundaryResult<std::vector<cpu::CpuPrecisionValues>> observed_arg(PrecisionProfile profile,
                                                                         PyObject* obj) {
  return to_vector<cpu::CpuPrecisionValues>(
      obj, [profile](PyObject* row) -> BoundaryResult<cpu::CpuPrecisionValues> {
        // Only Fp32 keeps float rows; every other profile is read at double width.
        if (profile == PrecisionProfile::Fp32) {
          KORVEX_ASSIGN_OR_RETURN(std::vector<float> values, py::to_float_vector<float>(row));
          return cpu::CpuPrecisionValues(std::move(values));
        }
        KORVEX_ASSIGN_OR_RETURN(std::vector<double> values, py::to_float_vector<double>(row));
        return CpuPrecisionValues(std::move(values));
      });
}

// The scores the search observes for each combination, under the request's MI settings.
inline BoundaryResult<std::vector<cpu::CpuPrecisionValues>> scored_rows(
    const CpuPrecisionMatrix& matrix, std::span<const std::vector<uint32_t>> combos,
    std::span<const MetricKernel> kernels, const cpu::SignificanceRequest& request) {
  // The bin count and approximate flag come from significance_mi_settings, derived from the
  // request.
  const cpu::SignificanceMiSettings mi = cpu::significance_mi_settings(request);
  // One scratch serves every combination in turn.
  cpu::PrecisionScoreScratch scratch(matrix.profile());
  std::vector<cpu::CpuPrecisionValues> rows;
  for (const auto& combo : combos) {
    KORVEX_ASSIGN_OR_RETURN(const PrecisionValuesView scores,
                            lifted(cpu::score_precision_continuous_combo_into(
                                matrix, combo, kernels, mi.bins, mi.approximate, scratch)));
    // The scores are a view, so they are copied into an owned vector before the next call reuses
    // scratch; V is the span's element type, with const removed for storage.
    rows.push_back(std::visit(
        [](auto span) {
          using V = typename decltype(span)::value_type;
          return cpu::CpuPrecisionValues(
              std::vector<std::remove_const_t<V>>(span.begin(), span.end()));
        },
        scores));
  }
  return rows;
}

}  // namespace korvex::testing
