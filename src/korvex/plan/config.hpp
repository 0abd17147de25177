#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "korvex/types/boundary_error.hpp"
#include "korvex/types/vocabulary.hpp"

namespace korvex {

// The configuration of one run or compiled artifact; a plain, copyable value.
struct EngineConfig {
  std::vector<uint32_t> metric_ids = {kMetricPearson, kMetricSpearman, kMetricMutualInfo,
                                      kMetricR2};
  std::vector<uint32_t> planning_seed_words;  // least significant first
  uint32_t max_comb_size = 2;
  uint64_t max_combinations_per_k = 5000;
  uint32_t top_features_for_higher_k = 50;
  uint32_t max_generated_features = 0;  // accepted and type-checked, no further effect
  uint64_t max_time_series_candidates = 100000;
  uint32_t top_k_features_for_time_series = 50;
  int64_t max_feature_candidate = -2;  // -2 not given, -1 power-user mode, >= 0 a cap
  uint64_t vram_budget_mb = 6144;
  uint64_t seed_value = 7;
  PrecisionProfile precision = PrecisionProfile::Mixed;
  BackendKind backend_kind = BackendKind::Core;
  uint32_t device_id = 0;
  uint32_t num_repeats = 3;
  uint32_t permutation_tests = 25;
  uint32_t significance_top_n = 50;
  uint32_t mi_bins = 96;
  bool mi_approximate = false;
  bool graph_requested = false;

  // The seed words of the planning and significance streams: the configured words,
  // or `seed_value` split into one word (<= 2^32 - 1) or two (low, high).
  std::vector<uint32_t> effective_planning_seed_words() const;
  // How many of `available` candidate features a run uses: an explicit cap, the
  // power-user limit of 1024 under an untouched budget, or everything.
  uint32_t effective_feature_candidate_count(uint32_t available) const;

  friend bool operator==(const EngineConfig&, const EngineConfig&) = default;
};

// The checks a parsed configuration passes, in order: max_comb_size in 1..=5,
// max_combinations_per_k, significance_top_n and mi_bins in range.
std::expected<void, PyBoundaryError> validate_engine_config(const EngineConfig& config);

// The configuration of the fixed CPU entry points: defaults with the given arity,
// per-arity limit and metrics, one bootstrap repeat, no significance, seed 7 on Core.
// The caller sets `precision` afterwards.
std::expected<EngineConfig, PyBoundaryError> continuous_config_for_cpu(
    uint32_t max_arity, uint64_t max_combinations_per_k, std::vector<uint32_t> metric_ids);

// Refuses an empty list and identifiers outside 1..=4; returns the list unchanged.
std::expected<std::vector<uint32_t>, PyBoundaryError> validate_metric_ids(
    std::vector<uint32_t> ids);

// Exact, case-sensitive metric names to identifiers in caller order, then validated.
std::expected<std::vector<uint32_t>, PyBoundaryError> metric_ids_from_names(
    std::span<const std::string> names);

// Trims surrounding whitespace and lower-cases ASCII letters before matching
// "fp32", "mixed" or "fp64".
std::expected<PrecisionProfile, PyBoundaryError> validate_precision_request(std::string_view name);

// A GPU backend that passed the runtime probe, with its device figure of merit.
struct GpuCandidate {
  int64_t score = 0;
  BackendKind kind = BackendKind::Core;
  friend bool operator==(const GpuCandidate&, const GpuCandidate&) = default;
};

// Probes one GPU kind for a device and precision; nothing when it cannot serve them.
// The runtime probe lives above the planner, so backend resolution receives it.
using GpuCandidateProbe =
    std::function<std::optional<GpuCandidate>(BackendKind, uint32_t device_id, PrecisionProfile)>;

// Tie-break among equal scores: CUDA 30, ROCm 20, Metal 10, anything else 0.
int32_t gpu_backend_preference(BackendKind kind) noexcept;

// The greatest (score, preference) wins; on a fully equal key the later candidate.
std::optional<GpuCandidate> select_gpu_candidate(std::span<const GpuCandidate> candidates);

// Resolves a backend selection name (exact match). "auto" probes Metal (fp32 only),
// CUDA and ROCm in that order and falls back to Core when none is available.
std::expected<BackendKind, PyBoundaryError> backend_kind_from_name(std::string_view name,
                                                                   uint32_t device_id,
                                                                   PrecisionProfile precision,
                                                                   const GpuCandidateProbe& probe);

}  // namespace korvex
