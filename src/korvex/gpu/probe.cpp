#include "korvex/gpu/probe.hpp"

namespace korvex::gpu {

// No payload loader is wired in yet, so no GPU candidate can pass.
std::optional<GpuCandidate> probe_gpu_candidate(BackendKind, uint32_t, PrecisionProfile) {
  return std::nullopt;
}

}  // namespace korvex::gpu
