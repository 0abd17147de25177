#pragma once

#include <cstdint>
#include <expected>
#include <span>
#include <vector>

#include "korvex/cpu/kernels.hpp"
#include "korvex/cpu/matrix.hpp"
#include "korvex/types/errors.hpp"
#include "korvex/types/vocabulary.hpp"

namespace korvex::cpu {

// Buffers of one value width, grown and never shrunk.
template <typename T>
struct WidthScratch {
  std::vector<T> interaction;
  std::vector<T> pair_x;  // finite pairs
  std::vector<T> pair_y;
  std::vector<SortedValue<T>> sorted_x;
  std::vector<SortedValue<T>> sorted_y;
  std::vector<T> ranks_x;  // average ranks, in the accumulation width of the profiles using T
  std::vector<T> ranks_y;
  std::vector<T> scores;
};

// One per worker: every per-candidate buffer, reused across the candidates it scores.
struct PrecisionScoreScratch {
  explicit PrecisionScoreScratch(PrecisionProfile p) : profile(p) {}

  template <typename T>
  WidthScratch<T>& width() noexcept {
    if constexpr (std::is_same_v<T, float>) {
      return f32;
    } else {
      return f64;
    }
  }
  // The two marginals of B entries and the B x B joint table of the histograms.
  void resize_fixed_histograms(uint32_t bins);

  PrecisionProfile profile;
  WidthScratch<float> f32;
  WidthScratch<double> f64;
  std::vector<uint32_t> bins_x;
  std::vector<uint32_t> bins_y;
  std::vector<uint64_t> marginal_x;
  std::vector<uint64_t> marginal_y;
  std::vector<uint64_t> joint;
};

// Scores one combination with every kernel in order. The view points into the scratch
// (32-bit for fp32, 64-bit for mixed and fp64) and is valid until its next use.
std::expected<PrecisionValuesView, OrchestratorError> score_precision_continuous_combo_into(
    const CpuPrecisionMatrix& matrix, std::span<const uint32_t> combo,
    std::span<const MetricKernel> kernels, uint32_t mi_bins, bool approximate,
    PrecisionScoreScratch& scratch);

// The interaction column of a combination, kept for rescoring (significance).
std::expected<CpuPrecisionValues, OrchestratorError> materialize_precision_combo(
    const CpuPrecisionMatrix& matrix, std::span<const uint32_t> combo);

// Scores an already materialised signal against a given (for example permuted) target.
std::expected<PrecisionValuesView, OrchestratorError> score_precision_signal_metrics_into(
    PrecisionProfile profile, PrecisionValuesView signal, PrecisionValuesView target,
    std::span<const MetricKernel> kernels, uint32_t mi_bins, bool approximate,
    PrecisionScoreScratch& scratch);

// The per-profile score loops: T is the signal width, Acc the accumulation and score width.
template <typename T, typename Acc>
void score_signal(std::span<const T> signal, std::span<const T> target,
                  std::span<const MetricKernel> kernels, uint32_t mi_bins, bool approximate,
                  PrecisionScoreScratch& scratch, std::vector<Acc>& out);

}  // namespace korvex::cpu
