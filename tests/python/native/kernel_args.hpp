#pragma once

#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "korvex/cpu/matrix.hpp"
#include "korvex/cpu/simd/dispatch.hpp"
#include "korvex/plan/config.hpp"
#include "korvex/python/convert.hpp"
#include "korvex/types/numeric_input.hpp"
#include "korvex/types/vocabulary.hpp"
#include "lists.hpp"

// Arguments shared by the bindings of the CPU kernels and engines: matrices built from Python
// values, metric lists, SIMD level caps.

namespace korvex::testing {

using cpu::CpuPrecisionMatrix;
using cpu::PrecisionValuesView;
using cpu::simd::SimdLevel;
using py::BoundaryResult;

inline constexpr SimdLevel kLevels[] = {SimdLevel::kScalar, SimdLevel::kSse42, SimdLevel::kAvx2,
                                        SimdLevel::kAvx512};

// Core errors reach Python as boundary errors.
template <typename T>
inline BoundaryResult<T> lifted(std::expected<T, OrchestratorError> result) {
  if (!result) return std::unexpected(PyBoundaryError(result.error()));
  return std::move(*result);
}

inline BoundaryResult<std::vector<MetricKernel>> kernels_arg(PyObject* ids) {
  KORVEX_ASSIGN_OR_RETURN(const std::vector<uint32_t> values, u32_vector(ids));
  std::vector<MetricKernel> kernels;
  for (uint32_t id : values) {
    KORVEX_ASSIGN_OR_RETURN(const MetricKernel kernel, lifted(metric_kernel_from_id(id)));
    kernels.push_back(kernel);
  }
  return kernels;
}

// Caps the dispatch level for the scope of one call; None leaves it alone.
class LevelCap {
 public:
  bool set(const char* name) {
    if (name == nullptr) return true;
    for (SimdLevel level : kLevels) {
      if (cpu::simd::simd_level_name(level) == name) {
        cap_.emplace(level);
        return true;
      }
    }
    PyErr_Format(PyExc_ValueError, "unknown SIMD level %s", name);
    return false;
  }

 private:
  std::optional<cpu::simd::ScopedSimdLevelCap> cap_;
};

inline PyObject* view_list(PrecisionValuesView values) {
  return std::visit([](auto span) { return value_list(span); }, values);
}

// A matrix built from values narrowed to T, the storage width of the profile.
template <typename T>
BoundaryResult<CpuPrecisionMatrix> matrix_arg(PrecisionProfile profile, uint64_t rows,
                                              uint32_t cols, PyObject* features, PyObject* target) {
  KORVEX_ASSIGN_OR_RETURN(std::vector<T> x, py::to_float_vector<T>(features));
  KORVEX_ASSIGN_OR_RETURN(std::vector<T> y, py::to_float_vector<T>(target));
  if constexpr (std::is_same_v<T, double>) {
    return lifted(
        CpuPrecisionMatrix::from_row_major_f64(profile, rows, cols, std::move(x), std::move(y)));
  } else {
    return lifted(
        CpuPrecisionMatrix::from_row_major_f32(profile, rows, cols, std::move(x), std::move(y)));
  }
}

// The leading (profile, rows, cols, features, target) arguments of the matrix calls.
struct MatrixArgs {
  const char* profile = nullptr;
  unsigned long long rows = 0;
  unsigned int cols = 0;
  PyObject* features = nullptr;
  PyObject* target = nullptr;

  BoundaryResult<CpuPrecisionMatrix> build() const {
    KORVEX_ASSIGN_OR_RETURN(const PrecisionProfile p, validate_precision_request(profile));
    return with_storage_width(
        p, [&]<typename T>() { return matrix_arg<T>(p, rows, cols, features, target); });
  }
};

}  // namespace korvex::testing
