#pragma once

// The reference payload's device: resident matrices in host memory, scored by the core's own
// CPU backend. Every function returns a payload status: 0, or one of the codes below.

#include <cstdint>

#include "korvex/gpu/abi.hpp"

namespace korvex::reference_payload {

inline constexpr int32_t kStatusInvalidArgument = -22;
inline constexpr int32_t kStatusNoData = -61;
inline constexpr int32_t kStatusNotImplemented = -38;
// The core refused the launch or the data.
inline constexpr int32_t kStatusComputeFailed = -5;
// A misbehaving variant failed the call on purpose.
inline constexpr int32_t kStatusInjectedFailure = -71;

// The calls a misbehaving variant fails on purpose, counted per matrix from 1; 0 never fails.
struct InjectedFailures {
  uint64_t target_update_at = 0;     // this target update fails
  uint64_t target_updates_from = 0;  // this target update and every later one fail
  uint64_t permutation_pvalues_at = 0;
};
// Defined once per payload variant, from its compile definitions.
InjectedFailures injected_failures() noexcept;

int32_t alloc_matrix(const KorvexNumericMatrixDesc* desc, void** handle);
int32_t upload_matrix(void* handle, const KorvexNumericRoute* route,
                      const KorvexConstBufferView* features, const KorvexConstBufferView* target,
                      uint64_t rows, uint32_t cols);
int32_t update_target(void* handle, const KorvexNumericRoute* route,
                      const KorvexConstBufferView* target, uint64_t length);
int32_t execute(void* handle, const KorvexNumericLaunchProtocol* launch,
                KorvexNumericResultTable* table);
int32_t execution_memory_peak(void* handle, const KorvexNumericLaunchProtocol* launch,
                              uint64_t* bytes);
int32_t permutation_memory_peak(void* handle, const KorvexNumericLaunchProtocol* launch,
                                uint64_t rows, uint64_t* bytes);
int32_t permutation_pvalues(void* handle, const KorvexNumericLaunchProtocol* launch,
                            KorvexNumericSignificanceTable* table);
int32_t interaction_diagnostics(void* handle, const KorvexNumericInteractionDiagnosticBatch* batch);
int32_t free_matrix(void* handle);

// What the tests read through the payload's test-only exports: matrices allocated and freed
// over the life of the process, and the flags and descriptor generation of the last launch.
struct DeviceCounters {
  uint64_t allocated;
  uint64_t freed;
  uint32_t last_launch_flags;
  uint64_t last_descriptor_generation;
};
DeviceCounters device_counters() noexcept;

// ABI 1.0 matrices are fp32 matrices of the same device.
int32_t legacy_alloc_matrix(uint64_t rows, uint32_t cols, void** handle);
int32_t legacy_upload_matrix(void* handle, const float* features, const float* target,
                             uint64_t rows, uint32_t cols);
int32_t legacy_update_target(void* handle, const float* target, uint64_t rows);
int32_t legacy_execute(void* handle, const KorvexLaunchProtocol* launch, KorvexResultTable* table);
int32_t legacy_execution_memory_peak(void* handle, const KorvexLaunchProtocol* launch,
                                     uint64_t* bytes);
int32_t legacy_interaction_diagnostics(void* handle, const KorvexInteractionDiagnosticBatch* batch);

}  // namespace korvex::reference_payload
