#pragma once

#include <cstdint>
#include <optional>

#include "korvex/plan/config.hpp"
#include "korvex/types/vocabulary.hpp"

namespace korvex::gpu {

// Probes the payload of `kind` for `device_id` and `precision`: its device score
// when the payload loads and advertises the precision, nothing otherwise. Probe
// failures are not errors for backend resolution; they only remove the candidate.
std::optional<GpuCandidate> probe_gpu_candidate(BackendKind kind, uint32_t device_id,
                                                PrecisionProfile precision);

}  // namespace korvex::gpu
