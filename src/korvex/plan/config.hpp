#pragma once

#include <cstdint>
#include <vector>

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

  // The seed words of the planning and significance streams.
  std::vector<uint32_t> effective_planning_seed_words() const;
  // How many of `available` candidate features a run uses.
  uint32_t effective_feature_candidate_count(uint32_t available) const;

  friend bool operator==(const EngineConfig&, const EngineConfig&) = default;
};

}  // namespace korvex
