#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <vector>

#include "korvex/gpu/abi.hpp"
#include "korvex/gpu/loader.hpp"
#include "korvex/types/errors.hpp"
#include "korvex/types/records.hpp"
#include "korvex/types/vocabulary.hpp"

// Permutation p-values computed by the payload itself, for the candidates of a launch's family
// on a resident matrix, within a device-memory budget.

namespace korvex::gpu {

// Whether the payload exports both permutation entry points and serves the profile; a failing
// route query reads as no.
bool supports_precision_permutation_pvalues(const GpuBackend& backend,
                                            PrecisionProfile profile) noexcept;

// One p-value per observed score (`observed` holds one row of `metric_count` scores per
// candidate id), as the payload computes them over the launch's family. With a budget the
// payload's permutation memory peak must not exceed it. fp32 matrices give 32-bit p-values;
// mixed and fp64 matrices 64-bit ones.
std::expected<std::vector<float>, GpuSysError> permutation_pvalues_fp32_v2_with_budget(
    const GpuBackend& backend, const PrecisionMatrixHandle& matrix,
    const PrecisionLaunchProtocol& launch, std::span<const uint64_t> candidate_ids,
    std::span<const float> observed, uint32_t metric_count, std::optional<uint64_t> budget_bytes);
std::expected<std::vector<double>, GpuSysError> permutation_pvalues_f64_v2_with_budget(
    const GpuBackend& backend, const PrecisionMatrixHandle& matrix,
    const PrecisionLaunchProtocol& launch, std::span<const uint64_t> candidate_ids,
    std::span<const double> observed, uint32_t metric_count, std::optional<uint64_t> budget_bytes);

}  // namespace korvex::gpu
