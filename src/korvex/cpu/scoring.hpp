#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <variant>
#include <vector>

#include "korvex/cpu/kernels.hpp"
#include "korvex/cpu/matrix.hpp"
#include "korvex/cpu/sort.hpp"
#include "korvex/types/errors.hpp"
#include "korvex/types/vocabulary.hpp"

namespace korvex::cpu {

// The buffers of one side of the pairs (signal or target), grown and never shrunk.
template <typename T>
struct SideScratch {
  std::vector<T> finite;               // the side's values of the finite pairs, when copied
  SortBuffers<T, uint32_t> sort;       // positions that fit 32 bits
  SortBuffers<T, uint64_t> wide_sort;  // sides of 2^32 values or more
  std::vector<uint32_t> bins;          // adaptive or fixed bin of every value
};

// Buffers of one value width, grown and never shrunk.
template <typename T>
struct WidthScratch {
  std::vector<T> interaction;
  std::vector<const T*> factor_columns;  // the combination's resident columns and their means
  std::vector<T> factor_means;
  std::vector<T> ranks_x;  // average ranks, in the accumulation width of the profiles using T
  std::vector<T> ranks_y;
  std::vector<T> scores;
  SideScratch<T> x;
  SideScratch<T> y;
  MiTermCache<T> mi_terms;  // for MI accumulated in T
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
  std::vector<uint64_t> marginal_x;
  std::vector<uint64_t> marginal_y;
  std::vector<uint64_t> joint;
};

// Bin labels of one side and how many bins they use.
struct BinLabels {
  std::span<const uint32_t> labels;
  uint32_t count;
};

template <typename T>
struct ValueRange {
  T min;
  T max;
};

// What the metrics read from a target that holds no NaN or infinity, prepared once and shared
// read-only by every candidate scored against it. A candidate whose signal is finite too has
// the whole columns as its finite pairs, so the target's ranks, adaptive bins, range and
// fixed bins are the same for all of them. T is the value width, Acc the accumulation width.
template <typename T, typename Acc>
class TargetContext {
 public:
  // Empty when the target holds a non-finite value. Ranks are prepared when the kernels
  // include Spearman; bins for each of `mi_bins` when they include mutual information.
  static std::optional<TargetContext> build(std::span<const T> target,
                                            std::span<const MetricKernel> kernels,
                                            std::span<const uint32_t> mi_bins, bool approximate);

  // Whether the context was built from this very target and holds what the kernels need.
  bool serves(std::span<const T> target, std::span<const MetricKernel> kernels, uint32_t mi_bins,
              bool approximate) const;

  std::span<const T> values() const noexcept { return values_; }
  std::span<const Acc> ranks() const noexcept { return ranks_; }
  ValueRange<T> range() const noexcept { return range_; }
  // Adaptive bins under a bin limit that the context serves.
  BinLabels adaptive_bins(uint32_t limit) const;
  // Fixed bins of a supported count, when prepared.
  std::optional<std::span<const uint32_t>> fixed_bins(uint32_t bins) const;

  // When ranks sum exactly (64-bit accumulation, at most kExactRankSumLimit values), each
  // position's adaptive label under `limit` packed with its doubled rank (when prepared) for
  // the signal's walk; `limit` 0 asks for the doubled ranks alone. Empty otherwise.
  std::optional<std::span<const uint32_t>> packed(uint32_t limit) const;
  // Past kExactRankSumLimit values, while positions fit beside the labels, each position's
  // adaptive label under `limit` packed with the position itself, for a walk that then reads
  // no label at random. Empty otherwise.
  std::optional<std::span<const uint32_t>> labelled_positions(uint32_t limit) const;
  // The sum of squared centred doubled ranks, when ranks are packed.
  int64_t rank_square_sum() const noexcept { return rank_square_sum_; }
  // The target's total in Pearson's vector first pass at the active level, when the kernels
  // include Pearson or R^2 and that pass applies; null otherwise.
  const Acc* first_pass_total() const noexcept;
  // The target prepared for Pearson's second pass, when it was prepared at the active level.
  const simd::CentredTarget<Acc>* centred() const noexcept;

 private:
  struct PreparedBins {
    uint32_t key;  // bin limit (adaptive) or bin count (fixed)
    uint32_t count;
    std::vector<uint32_t> labels;
    std::vector<uint32_t> packed;  // adaptive labels with the doubled ranks or the positions
  };
  static const PreparedBins* find(const std::vector<PreparedBins>& prepared, uint32_t key);

  std::span<const T> values_;
  ValueRange<T> range_{};
  bool ranked_ = false;
  bool packing_ = false;
  std::vector<Acc> ranks_;              // when ranks are not packed
  std::vector<uint32_t> packed_ranks_;  // doubled ranks past the label bits, when packing
  int64_t rank_square_sum_ = 0;
  std::array<std::optional<Acc>, 4> first_pass_totals_;  // by SIMD level
  std::optional<simd::CentredTarget<Acc>> centred_;
  std::vector<PreparedBins> adaptive_;
  std::vector<PreparedBins> fixed_;
};

// A target context for whichever profile a launch runs at; empty when there is none to use.
class PrecisionTargetContext {
 public:
  PrecisionTargetContext() = default;

  // The context of `target` scored at `profile`; it borrows the target, which must outlive it.
  // Empty when the target holds a non-finite value or is not in the profile's width: every
  // candidate then takes the per-candidate path.
  static PrecisionTargetContext build(PrecisionProfile profile, PrecisionValuesView target,
                                      std::span<const MetricKernel> kernels,
                                      std::span<const uint32_t> mi_bins, bool approximate);
  // The context of the matrix's resident target.
  static PrecisionTargetContext build(const CpuPrecisionMatrix& matrix,
                                      std::span<const MetricKernel> kernels,
                                      std::span<const uint32_t> mi_bins, bool approximate);

  bool empty() const noexcept { return std::holds_alternative<std::monostate>(context_); }
  // Null unless the context was built for these widths.
  template <typename T, typename Acc>
  const TargetContext<T, Acc>* get() const noexcept {
    return std::get_if<TargetContext<T, Acc>>(&context_);
  }

 private:
  std::variant<std::monostate, TargetContext<float, float>, TargetContext<float, double>,
               TargetContext<double, double>>
      context_;
};

// Scores one combination with every kernel in order. The view points into the scratch
// (32-bit for fp32, 64-bit for mixed and fp64) and is valid until its next use. A target
// context of the matrix's target saves recomputing the target side for every candidate.
std::expected<PrecisionValuesView, OrchestratorError> score_precision_continuous_combo_into(
    const CpuPrecisionMatrix& matrix, std::span<const uint32_t> combo,
    std::span<const MetricKernel> kernels, uint32_t mi_bins, bool approximate,
    PrecisionScoreScratch& scratch, const PrecisionTargetContext* target_context = nullptr);

// The same against a given target of the profile's storage width and the matrix's rows (a
// permuted target, for significance), optionally with a context built from that target.
std::expected<PrecisionValuesView, OrchestratorError> score_precision_combo_against_into(
    const CpuPrecisionMatrix& matrix, std::span<const uint32_t> combo, PrecisionValuesView target,
    std::span<const MetricKernel> kernels, uint32_t mi_bins, bool approximate,
    PrecisionScoreScratch& scratch, const PrecisionTargetContext* target_context = nullptr);

// The interaction column of a combination, kept for rescoring (significance).
std::expected<CpuPrecisionValues, OrchestratorError> materialize_precision_combo(
    const CpuPrecisionMatrix& matrix, std::span<const uint32_t> combo);

// Scores an already materialised signal against a given (for example permuted) target,
// optionally with a context built from that target.
std::expected<PrecisionValuesView, OrchestratorError> score_precision_signal_metrics_into(
    PrecisionProfile profile, PrecisionValuesView signal, PrecisionValuesView target,
    std::span<const MetricKernel> kernels, uint32_t mi_bins, bool approximate,
    PrecisionScoreScratch& scratch, const PrecisionTargetContext* target_context = nullptr);

// The per-profile score loops: T is the signal width, Acc the accumulation and score width.
// A context that does not serve this target and these kernels is ignored. Whether the signal
// is finite throughout is looked up when the caller does not know it. A first moment pass of
// (signal, target) made by simd::product_first_pass serves Pearson when the context does.
template <typename T, typename Acc>
void score_signal(std::span<const T> signal, std::span<const T> target,
                  std::span<const MetricKernel> kernels, uint32_t mi_bins, bool approximate,
                  PrecisionScoreScratch& scratch, std::vector<Acc>& out,
                  const TargetContext<T, Acc>* context,
                  std::optional<bool> signal_finite = std::nullopt,
                  const PearsonMoments<Acc>* first_pass = nullptr);

}  // namespace korvex::cpu
