/*
 * Runs ABI 1.1 precision launches against a resident CPU matrix and fills an fp32 or f64 result
 * table. execute_precision checks the handle and wrapper (validate_protocol), then the matrix
 * behind the handle (validate_matrix), then the table's capacity and buffers, and turns the metric
 * ids into kernels. After that it takes either the unranked path, which scores and writes each
 * chunk in turn, or the ranked path, which scores every candidate of every chunk and keeps the
 * best rank_top_k. Both paths score through score_in_parallel on TBB, in a cache-friendly order,
 * sharing one LaunchScoring per launch.
 */
#include "korvex/cpu/backend.hpp"

#include <oneapi/tbb/blocked_range.h>
#include <oneapi/tbb/enumerable_thread_specific.h>
#include <oneapi/tbb/parallel_for.h>
#include <oneapi/tbb/partitioner.h>
#include <oneapi/tbb/task_group.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <mutex>
#include <numeric>
#include <optional>
#include <string_view>
#include <type_traits>
#include <utility>

#include "korvex/cpu/scoring.hpp"
#include "korvex/types/interrupt.hpp"
#include "korvex/types/result.hpp"
#include "korvex/types/saturating.hpp"
#include "korvex/types/vocabulary.hpp"

namespace korvex::cpu {

namespace {

// Wraps a message as an invalid_plan error; most refusals in this file return through it.
std::unexpected<OrchestratorError> invalid(std::string_view message) {
  return std::unexpected(OrchestratorError::invalid_plan(message));
}

// The texts that differ between the 32-bit and the 64-bit result path.
template <typename Score>
struct PathText;

// Messages of the fp32 path; PathText<double> gives the same checks f64-prefixed texts, so an
// error shows which result path refused.
template <>
struct PathText<float> {
  static constexpr std::string_view kCapacity =
      "result table capacity is smaller than planned rows";
  static constexpr std::string_view kArity =
      "result table max arity is smaller than protocol max arity";
  static constexpr std::string_view kMetrics =
      "result table metric capacity is smaller than protocol metric count";
  static constexpr std::string_view kNullBuffers = "result table has null output buffers";
  static constexpr std::string_view kScoreBuffer = "fp32 precision score buffer length overflows";
  static constexpr std::string_view kRankedScoreBuffer =
      "fp32 precision ranked score buffer length overflows";
  static constexpr std::string_view kCandidateId =
      "fp32 precision candidate id exceeds the ABI range";
  static constexpr std::string_view kWrongWidth = "fp32 Core profile produced a non-f32 score row";
  static constexpr std::string_view kRankedWrongWidth =
      "fp32 Core profile produced a non-f32 ranking score row";
  static constexpr std::string_view kScoreCount =
      "fp32 precision score width does not match its metrics";
  static constexpr std::string_view kRankedScoreCount =
      "fp32 precision ranking score width does not match its metrics";
};

// Messages of the mixed and fp64 paths, which both write a KorvexResultTableF64.
template <>
struct PathText<double> {
  static constexpr std::string_view kCapacity =
      "f64 result table capacity is smaller than planned rows";
  static constexpr std::string_view kArity =
      "f64 result table max arity is smaller than protocol max arity";
  static constexpr std::string_view kMetrics =
      "f64 result table metric capacity is smaller than protocol metric count";
  static constexpr std::string_view kNullBuffers = "f64 result table has null output buffers";
  static constexpr std::string_view kScoreBuffer = "f64 precision score buffer length overflows";
  static constexpr std::string_view kRankedScoreBuffer =
      "f64 precision ranked score buffer length overflows";
  static constexpr std::string_view kCandidateId =
      "f64 precision candidate id exceeds the ABI range";
  static constexpr std::string_view kWrongWidth =
      "mixed/fp64 Core profile produced a non-f64 score row";
  static constexpr std::string_view kRankedWrongWidth =
      "mixed/fp64 Core profile produced a non-f64 ranking score row";
  static constexpr std::string_view kScoreCount =
      "f64 precision score width does not match its metrics";
  static constexpr std::string_view kRankedScoreCount =
      "f64 precision ranking score width does not match its metrics";
};

// The messages of one scoring phase (unranked or ranked).
struct ScoringText {
  // Reported when the scorer returns a row of the other score type than the table holds.
  std::string_view wrong_width;
  // Reported when the scorer returns a row whose length differs from the number of kernels.
  std::string_view score_count;
};

// Both the handle and the base protocol must carry this backend kind.
constexpr uint32_t kCoreKind = static_cast<uint32_t>(BackendKind::Core);

// Checks 2 to 8: the handle's backend, the wrapper and the base protocol.
std::expected<const KorvexLaunchProtocol*, OrchestratorError> validate_protocol(
    const PrecisionMatrixHandle& handle, const PrecisionLaunchProtocol& wrapper) {
  if (handle.backend_kind != kCoreKind) {
    return invalid("CPU precision backend received a non-CPU matrix handle");
  }
  if (wrapper.abi_version != kAbiVersion11) {
    return invalid("CPU precision launch protocol ABI version is unsupported");
  }
  // The wrapper's profile must name the profile the matrix was allocated with, because the table
  // type was already chosen from the handle's profile.
  if (wrapper.profile != handle.profile) {
    return invalid("CPU precision launch profile does not match resident matrix identity");
  }
  const KorvexLaunchProtocol* base = wrapper.base;
  // A null structural descriptor is refused before any of its fields are read.
  if (base == nullptr)
    return invalid("CPU precision launch protocol is missing its structural descriptor");
  if (base->abi_version != kAbiVersion10) {
    return invalid("CPU precision base protocol ABI version is unsupported");
  }
  if (base->backend_kind != kCoreKind) {
    return invalid("CPU precision base protocol targets a non-CPU backend");
  }
  // The launch must describe exactly the resident matrix's shape; a protocol planned for another
  // matrix is refused here.
  if (base->n_samples != handle.rows || base->n_features != handle.cols) {
    return invalid("CPU precision base protocol shape does not match resident matrix");
  }
  return base;
}

// Checks 9 and 10: the resident matrix behind the handle and the protocol's arrays.
std::expected<const CpuPrecisionMatrix*, OrchestratorError> validate_matrix(
    const PrecisionMatrixHandle& handle, const KorvexLaunchProtocol& base) {
  // Checked before the cast and dereference below.
  if (handle.owner == nullptr) return invalid("CPU precision matrix handle has null pointer");
  // Only handles shaped like cpu_matrix_handle's output pass: its tag and ABI 1.1.
  if (handle.handle_tag != kMatrixHandleTag || handle.abi_version != kAbiVersion11) {
    return invalid("precision CPU operation requires an ABI 1.1 matrix handle");
  }
  // The cast assumes the owner is a CpuPrecisionMatrix, as cpu_matrix_handle stores it; the
  // identity check below then compares the matrix itself with the handle's copy of its shape and
  // profile.
  const auto* matrix = static_cast<const CpuPrecisionMatrix*>(handle.owner);
  if (matrix->rows() != handle.rows || matrix->cols() != handle.cols ||
      static_cast<uint32_t>(matrix->profile()) != handle.profile) {
    return invalid("CPU precision matrix handle identity mismatch");
  }
  // A zero count allows a null pointer, since the spans built from these pairs are then empty; a
  // non-zero count with a null pointer is refused.
  if ((base.chunk_count > 0 && base.chunks == nullptr) ||
      (base.metric_count > 0 && base.metric_ids == nullptr) ||
      (base.combo_index_count > 0 && base.combo_indices == nullptr)) {
    return invalid("non-empty ABI slice has null pointer");
  }
  return matrix;
}

// Chunk checks shared by both paths.
std::expected<void, OrchestratorError> validate_chunk(const KorvexArityChunk& chunk,
                                                      uint64_t descriptor_word_count) {
  if (chunk.kind != kChunkKindContinuous) {
    return invalid("Core precision execution receives materialized continuous chunks only");
  }
  // Saturating arithmetic turns an overflowing end into the largest value, which then fails the
  // bound. Example: offset 10, arity 3, 4 combinations gives end 22, which needs at least 22 combo
  // index words.
  const uint64_t end = saturating_add(
      chunk.descriptor_offset, saturating_mul(uint64_t{chunk.arity}, chunk.combination_count));
  if (end > descriptor_word_count) {
    return invalid("precision continuous chunk exceeds combo index buffer");
  }
  return {};
}

// Writes one table row: the combination padded with -1, the scores padded with 0.
template <typename Score>
void write_row(KorvexResultTableT<Score>& table, uint64_t row, std::span<const uint32_t> combo,
               std::span<const Score> scores, uint64_t rank, uint64_t candidate_id) {
  // Rows are laid out densely: row r's combination starts at r * max_arity, its scores at r *
  // metric_count.
  int32_t* combos = table.combos + row * table.max_arity;
  // Unused positions read -1. Example: a pair (4, 9) in a table of max_arity 4 becomes 4, 9, -1,
  // -1.
  std::fill(combos, combos + table.max_arity, -1);
  // Callers refuse a chunk whose arity exceeds table.max_arity, so the copy stays inside the row.
  for (size_t i = 0; i < combo.size(); ++i) combos[i] = static_cast<int32_t>(combo[i]);
  Score* out = table.scores + row * table.metric_count;
  std::fill(out, out + table.metric_count, Score{0});
  std::copy(scores.begin(), scores.end(), out);
  // The rank is the row's position in the table, narrowed to the ABI's 32-bit field.
  table.ranks[row] = static_cast<uint32_t>(rank);
  table.row_kinds[row] = kChunkKindContinuous;
  table.candidate_ids[row] = candidate_id;
  table.row_flags[row] = 0;
}

// A buffer of count x metrics zeroed scores, or `overflow` when that size cannot exist.
template <typename Score>
std::expected<std::vector<Score>, OrchestratorError> score_buffer(uint64_t count, uint64_t metrics,
                                                                  std::string_view overflow) {
  // Refuses a count x metrics product that overflows 64 bits or exceeds what a vector can hold,
  // instead of throwing on allocation.
  uint64_t length = 0;
  if (__builtin_mul_overflow(count, metrics, &length) || length > std::vector<Score>().max_size()) {
    return invalid(overflow);
  }
  return std::vector<Score>(length, Score{0});
}

// Everything one launch reads, viewed by reference into the validated protocol and matrix; it must
// not outlive execute_precision's call.
struct Launch {
  const CpuPrecisionMatrix& matrix;
  const KorvexLaunchProtocol& base;
  std::span<const KorvexArityChunk> chunks;
  std::span<const uint32_t> words;
  std::span<const MetricKernel> kernels;
  bool approximate;

  // The distinct MI bins of the chunks.
  std::vector<uint32_t> mi_bins() const {
    // Linear search keeps each bin once, in first-seen chunk order; it feeds the target context,
    // which is built once for all of them.
    std::vector<uint32_t> bins;
    for (const auto& chunk : chunks) {
      const uint32_t b =
          mi_bins_for_chunk(base.shape_hints, base.shape_hint_count, chunk.shape_hint_index);
      if (std::find(bins.begin(), bins.end(), b) == bins.end()) bins.push_back(b);
    }
    return bins;
  }
};

// What the scoring phases of one launch share: the workers' scratch (one per thread, kept
// across the launch's chunks) and the target side, prepared once for every candidate.
struct LaunchScoring {
  // Each worker thread builds its scratch on first use, for the matrix's profile; the target
  // context is built once here, before any chunk is scored.
  explicit LaunchScoring(const Launch& launch)
      : scratch([&launch] { return PrecisionScoreScratch(launch.matrix.profile()); }),
        target(PrecisionTargetContext::build(launch.matrix, launch.kernels, launch.mi_bins(),
                                             launch.approximate)) {}

  tbb::enumerable_thread_specific<PrecisionScoreScratch> scratch;
  PrecisionTargetContext target;
};

// The order candidates 0..count are scored in: by the tiles of columns their first five
// features fall in (an absent feature counts as tile 0), then by candidate, so that candidates
// sharing columns run close together while those are still in a core's cache. Each candidate
// writes only its own row, so the order never changes a result. A stable counting sort per
// feature position, the last position first, from candidate order: linear, and its passes let a
// stop request through (nothing when one came).
template <typename ComboOf>
std::optional<std::vector<uint64_t>> cache_friendly_order(const CpuPrecisionMatrix& matrix,
                                                          uint64_t count, const ComboOf& combo_of,
                                                          Interrupt* interrupt) {
  // Two tiles of columns fill about this much.
  constexpr uint64_t kCachedColumnBytes = uint64_t{1} << 20;
  // The sort polls the interrupt once every 65536 candidates of a pass.
  constexpr uint64_t kCandidatesPerPoll = uint64_t{1} << 16;
  // Bytes of one column: rows times 8 when the matrix stores f64, else 4.
  const uint64_t column_bytes =
      saturating_mul(matrix.rows(), matrix.has_f64_storage() ? uint64_t{8} : uint64_t{4});
  // Columns per tile, at least one. Example: 1000 rows of fp32 give 4000-byte columns, so 1048576
  // / 8000 = 131 columns per tile.
  const uint64_t tile =
      std::max<uint64_t>(1, kCachedColumnBytes / saturating_mul(uint64_t{2}, column_bytes));
  // A feature beyond the matrix (refused when scored) shares the last tile.
  const uint64_t last_tile = matrix.cols() / tile;
  // Feature indices past the matrix are clamped to last_tile; a position beyond the combination's
  // arity counts as tile 0.
  const auto tile_of = [&](uint64_t candidate, size_t position) -> uint64_t {
    const auto combo = combo_of(candidate).first;
    return position < combo.size() ? std::min<uint64_t>(combo[position] / tile, last_tile) : 0;
  };
  std::vector<uint64_t> order(count);
  std::iota(order.begin(), order.end(), uint64_t{0});
  std::vector<uint64_t> next(count);
  // One slot per tile plus one: counts go in at tile + 1, so after the prefix sum starts[t] is the
  // first output slot of tile t.
  std::vector<uint64_t> starts(last_tile + 2);
  // Least significant position first, so after the last pass position 0 decides the order and ties
  // keep the order of the earlier passes, ending in candidate order.
  for (size_t position = kMaxArity; position-- > 0;) {
    std::fill(starts.begin(), starts.end(), 0);
    // Example at one position: tiles 2, 0, 2 for candidates 0, 1, 2 give counts 0, 1, 0, 2, prefix
    // sums 0, 1, 1, 3, and the pass below places them as 1, 0, 2.
    for (uint64_t k = 0; k < count; ++k) ++starts[tile_of(order[k], position) + 1];
    std::partial_sum(starts.begin(), starts.end(), starts.begin());
    for (uint64_t k = 0; k < count; ++k) {
      if (k % kCandidatesPerPoll == 0 && interrupt_requested(interrupt)) return std::nullopt;
      // Each placement bumps its tile's next free slot, which keeps equal tiles in their current
      // order.
      next[starts[tile_of(order[k], position)]++] = order[k];
    }
    // Every slot of next is rewritten by each pass, so its stale contents never leak.
    order.swap(next);
  }
  return order;
}

// Scores candidates 0..count into rows of `scores` on the pool. combo_of(i) gives the words
// and MI bins of candidate i. The first error cancels the remaining work.
template <typename Score, typename ComboOf>
std::expected<void, OrchestratorError> score_in_parallel(const Launch& launch,
                                                         LaunchScoring& shared, uint64_t count,
                                                         const ComboOf& combo_of,
                                                         std::span<Score> scores,
                                                         const ScoringText& text) {
  const size_t metrics = launch.kernels.size();
  Interrupt* const interrupt = Interrupt::current();
  // A stop request during the sort ends the call with interrupted before any scoring.
  const auto sorted = cache_friendly_order(launch.matrix, count, combo_of, interrupt);
  if (!sorted) return std::unexpected(OrchestratorError::interrupted());
  const std::vector<uint64_t>& order = *sorted;
  // The context lets one failing task or a stop request cancel the tasks not yet run.
  tbb::task_group_context context;
  std::mutex error_mutex;
  // Paired with the failing candidate so the lowest index can be kept.
  std::optional<std::pair<uint64_t, OrchestratorError>> first_error;
  const auto fail = [&](uint64_t candidate, OrchestratorError error) {
    {
      const std::lock_guard lock(error_mutex);
      // The lowest failing candidate wins, so the error does not depend on scheduling.
      if (!first_error || candidate < first_error->first) first_error.emplace(candidate, error);
    }
    // Cancels after the lock is released; tasks already running finish their current candidate
    // check and return.
    context.cancel_group_execution();
  };
  tbb::parallel_for(
      tbb::blocked_range<uint64_t>(0, count),
      [&](const tbb::blocked_range<uint64_t>& range) {
        // The thread's scratch is reused across ranges and across the chunks of the launch.
        PrecisionScoreScratch& scratch = shared.scratch.local();
        for (uint64_t k = range.begin(); k != range.end(); ++k) {
          if (context.is_group_execution_cancelled()) return;
          if (interrupt_requested(interrupt)) {
            context.cancel_group_execution();
            return;
          }
          // k walks the sorted order while i is the candidate; its scores land at i * metrics, so
          // rows stay in candidate order however they are scheduled.
          const uint64_t i = order[k];
          const auto [combo, mi_bins] = combo_of(i);
          auto scored =
              score_precision_continuous_combo_into(launch.matrix, combo, launch.kernels, mi_bins,
                                                    launch.approximate, scratch, &shared.target);
          if (!scored) return fail(i, scored.error());
          // The scorer returns a variant of float and double spans; only the alternative matching
          // Score is accepted.
          const auto* row = std::get_if<std::span<const Score>>(&*scored);
          if (row == nullptr) return fail(i, OrchestratorError::invalid_plan(text.wrong_width));
          if (row->size() != metrics) {
            return fail(i, OrchestratorError::invalid_plan(text.score_count));
          }
          std::copy(row->begin(), row->end(), scores.begin() + static_cast<ptrdiff_t>(i * metrics));
        }
      },
      tbb::auto_partitioner(), context);
  // A stop is reported before any scoring error recorded along with it.
  if (interrupt_stopped(interrupt)) return std::unexpected(OrchestratorError::interrupted());
  if (first_error) return std::unexpected(first_error->second);
  return {};
}

// Scores and writes one chunk at a time; rows follow chunk order and the returned count is the sum
// of the chunks' combination counts.
template <typename Score>
std::expected<uint64_t, OrchestratorError> execute_precision_unranked(
    const Launch& launch, KorvexResultTableT<Score>& table) {
  using Text = PathText<Score>;
  const uint64_t metrics = launch.kernels.size();
  // Rows of later chunks follow those of earlier ones; execute_precision has already checked the
  // total against the table's capacity.
  uint64_t first_row = 0;
  std::vector<Score> scores;
  // Built at the first chunk that passes its checks, so a launch with no chunks never prepares the
  // target side.
  std::optional<LaunchScoring> shared;
  for (const KorvexArityChunk& chunk : launch.chunks) {
    KORVEX_TRY(validate_chunk(chunk, launch.base.combo_index_count));
    // Checked inside the loop, so a launch with no chunks and no metrics succeeds with zero rows.
    if (metrics == 0) return invalid("precision execution requires at least one metric");
    // A chunk wider than the table's rows cannot be written.
    if (chunk.arity > table.max_arity) return invalid(Text::kArity);
    const uint32_t mi_bins = mi_bins_for_chunk(
        launch.base.shape_hints, launch.base.shape_hint_count, chunk.shape_hint_index);
    KORVEX_ASSIGN_OR_RETURN(
        scores, score_buffer<Score>(chunk.combination_count, metrics, Text::kScoreBuffer));
    // Combination w of the chunk is arity words at descriptor_offset + w * arity. Example: offset
    // 6, arity 3, w 2 reads words 12 to 14, which validate_chunk bounded.
    const auto combo_of = [&](uint64_t w) {
      return std::pair(launch.words.subspan(chunk.descriptor_offset + w * chunk.arity, chunk.arity),
                       mi_bins);
    };
    if (!shared) shared.emplace(launch);
    KORVEX_TRY(score_in_parallel<Score>(launch, *shared, chunk.combination_count, combo_of,
                                        std::span(scores),
                                        ScoringText{Text::kWrongWidth, Text::kScoreCount}));
    for (uint64_t w = 0; w < chunk.combination_count; ++w) {
      uint64_t candidate_id = 0;
      // Candidate ids are output_row_start + w; a sum that overflows 64 bits is refused.
      if (__builtin_add_overflow(chunk.output_row_start, w, &candidate_id)) {
        return invalid(Text::kCandidateId);
      }
      // In the unranked path a row's rank is simply its table row.
      write_row<Score>(table, first_row + w, combo_of(w).first,
                       std::span<const Score>(scores).subspan(w * metrics, metrics), first_row + w,
                       candidate_id);
    }
    first_row += chunk.combination_count;
  }
  return first_row;
}

// Scores every candidate of every chunk at once, then sorts the finite primary scores and writes
// the first rank_top_k.
template <typename Score>
std::expected<uint64_t, OrchestratorError> execute_precision_ranked(
    const Launch& launch, std::span<const uint32_t> metric_ids, KorvexResultTableT<Score>& table) {
  using Text = PathText<Score>;
  const KorvexLaunchProtocol& base = launch.base;
  // The ranking key is the first occurrence of rank_metric_id in the metric list. Example: metric
  // ids 3, 7, 9 with rank id 7 give q = 1, the second score of each row.
  const auto primary = std::find(metric_ids.begin(), metric_ids.end(), base.rank_metric_id);
  if (primary == metric_ids.end()) return invalid("rank primary metric is not in the metric set");
  const auto q = static_cast<uint64_t>(primary - metric_ids.begin());
  const uint64_t metrics = launch.kernels.size();

  // Flattens the chunks into one candidate list, validating every chunk before anything is scored.
  KORVEX_ASSIGN_OR_RETURN(const std::vector<PrecisionCandidateWork> work,
                          precision_ranked_work(base.shape_hints, base.shape_hint_count,
                                                launch.chunks, base.combo_index_count));
  for (const auto& chunk : launch.chunks) {
    if (chunk.arity > table.max_arity) return invalid(Text::kArity);
  }
  KORVEX_ASSIGN_OR_RETURN(std::vector<Score> scores,
                          score_buffer<Score>(work.size(), metrics, Text::kRankedScoreBuffer));
  const auto combo_of = [&](uint64_t i) {
    const PrecisionCandidateWork& item = work[i];
    return std::pair(launch.words.subspan(item.descriptor_offset, item.arity), item.mi_bins);
  };
  LaunchScoring shared(launch);
  KORVEX_TRY(
      score_in_parallel<Score>(launch, shared, work.size(), combo_of, std::span(scores),
                               ScoringText{Text::kRankedWrongWidth, Text::kRankedScoreCount}));

  std::vector<PrecisionRankedRow<Score>> ranked;
  ranked.reserve(work.size());
  // Candidates whose primary score is NaN or infinite are dropped, so fewer than rank_top_k rows
  // can come back.
  for (uint64_t i = 0; i < work.size(); ++i) {
    const Score value = scores[i * metrics + q];
    if (!std::isfinite(value)) continue;
    ranked.push_back({.candidate_id = work[i].candidate_id,
                      .descriptor_offset = work[i].descriptor_offset,
                      .arity = work[i].arity,
                      .score_offset = i * metrics,
                      .primary = value});
  }
  const bool descending = base.rank_descending != 0;
  // Equal primary scores fall back to ascending candidate id in either direction, so the order
  // does not depend on scoring order.
  std::stable_sort(ranked.begin(), ranked.end(), [descending](const auto& a, const auto& b) {
    if (a.primary != b.primary) return descending ? a.primary > b.primary : a.primary < b.primary;
    return a.candidate_id < b.candidate_id;
  });
  // Keeps at most rank_top_k rows; execute_precision sized the capacity check to the same cap.
  const uint64_t kept = std::min<uint64_t>(ranked.size(), base.rank_top_k);
  for (uint64_t r = 0; r < kept; ++r) {
    const auto& row = ranked[r];
    write_row<Score>(table, r, launch.words.subspan(row.descriptor_offset, row.arity),
                     std::span<const Score>(scores).subspan(row.score_offset, metrics), r,
                     row.candidate_id);
  }
  return kept;
}

// Shared by both result types; Score selects the table type and the message set.
template <typename Score>
std::expected<LaunchSummary, OrchestratorError> execute_precision(
    const PrecisionMatrixHandle& handle, const PrecisionLaunchProtocol& wrapper,
    KorvexResultTableT<Score>& table) {
  using Text = PathText<Score>;
  KORVEX_ASSIGN_OR_RETURN(const KorvexLaunchProtocol* base, validate_protocol(handle, wrapper));
  KORVEX_ASSIGN_OR_RETURN(const CpuPrecisionMatrix* matrix, validate_matrix(handle, *base));

  const std::span<const KorvexArityChunk> chunks(base->chunks, base->chunk_count);
  uint64_t planned = 0;
  // Planned rows saturate instead of wrapping, and ranking caps them. Example: chunks of 100 and
  // 50 with rank_top_k 10 plan 10 rows.
  for (const auto& chunk : chunks) planned = saturating_add(planned, chunk.combination_count);
  if (base->rank_top_k != 0 && base->rank_top_k < planned) planned = base->rank_top_k;
  if (table.capacity < planned) return invalid(Text::kCapacity);
  if (table.max_arity < base->max_arity) return invalid(Text::kArity);
  if (table.metric_count < base->metric_count) return invalid(Text::kMetrics);
  // Output buffers may be null only when no row is planned.
  if (planned > 0 && (table.combos == nullptr || table.scores == nullptr ||
                      table.ranks == nullptr || table.row_kinds == nullptr ||
                      table.candidate_ids == nullptr || table.row_flags == nullptr)) {
    return invalid(Text::kNullBuffers);
  }

  const std::span<const uint32_t> metric_ids(base->metric_ids, base->metric_count);
  std::vector<MetricKernel> kernels;
  kernels.reserve(metric_ids.size());
  // An unknown metric id refuses the launch before any scoring.
  for (uint32_t id : metric_ids) {
    KORVEX_ASSIGN_OR_RETURN(const MetricKernel kernel, metric_kernel_from_id(id));
    kernels.push_back(kernel);
  }
  // Refused only when ranking is asked for; the unranked path ignores the flag.
  if (base->rank_top_k != 0 && base->rank_include_ties != 0) {
    return std::unexpected(OrchestratorError::unsupported("rank.include_ties is unsupported"));
  }

  const Launch launch{.matrix = *matrix,
                      .base = *base,
                      .chunks = chunks,
                      .words = std::span(base->combo_indices, base->combo_index_count),
                      .kernels = kernels,
                      .approximate = (base->flags & kLaunchFlagMiApproximate) != 0};
  // A non-zero rank_top_k selects the ranked path.
  KORVEX_ASSIGN_OR_RETURN(const uint64_t rows,
                          base->rank_top_k != 0
                              ? execute_precision_ranked<Score>(launch, metric_ids, table)
                              : execute_precision_unranked<Score>(launch, table));
  // row_count is written only after a successful run; on an error the table's count is left
  // untouched.
  table.row_count = rows;
  // One launch is counted per chunk, on either path.
  return LaunchSummary{.launches = base->chunk_count, .secondary = 0, .rows = rows};
}

}  // namespace

// Falls back to kDefaultMiBins when the hints are null, the index is out of range, or the hinted
// bin count is not allowed.
uint32_t mi_bins_for_chunk(const KorvexShapeHint* shape_hints, uint64_t hint_count,
                           uint64_t index) noexcept {
  if (shape_hints == nullptr || index >= hint_count) return kDefaultMiBins;
  const uint32_t bins = shape_hints[index].mi_bins;
  return is_allowed_mi_bins(bins) ? bins : kDefaultMiBins;
}

// Candidate ids are output_row_start + j per chunk; an overflowing sum refuses the whole list.
std::expected<std::vector<PrecisionCandidateWork>, OrchestratorError> precision_ranked_work(
    const KorvexShapeHint* shape_hints, uint64_t hint_count,
    std::span<const KorvexArityChunk> chunks, uint64_t descriptor_word_count) {
  uint64_t total = 0;
  for (const auto& chunk : chunks) {
    KORVEX_TRY(validate_chunk(chunk, descriptor_word_count));
    total = saturating_add(total, chunk.combination_count);
  }
  std::vector<PrecisionCandidateWork> work;
  work.reserve(total);
  for (const auto& chunk : chunks) {
    const uint32_t bins = mi_bins_for_chunk(shape_hints, hint_count, chunk.shape_hint_index);
    for (uint64_t j = 0; j < chunk.combination_count; ++j) {
      uint64_t candidate_id = 0;
      if (__builtin_add_overflow(chunk.output_row_start, j, &candidate_id)) {
        return invalid("precision candidate id exceeds the ABI range");
      }
      // The offset stays inside the combo index words because validate_chunk bounded each chunk's
      // whole range above.
      work.push_back({.descriptor_offset = chunk.descriptor_offset + j * chunk.arity,
                      .arity = chunk.arity,
                      .candidate_id = candidate_id,
                      .mi_bins = bins});
    }
  }
  return work;
}

// Produces the handle validate_matrix accepts: the ABI 1.1 tag, the matrix as owner, and its
// shape, profile and Core backend kind.
PrecisionMatrixHandle cpu_matrix_handle(const CpuPrecisionMatrix& matrix) noexcept {
  return PrecisionMatrixHandle{.handle_tag = kMatrixHandleTag,
                               .abi_version = kAbiVersion11,
                               .owner = const_cast<CpuPrecisionMatrix*>(&matrix),
                               .rows = matrix.rows(),
                               .profile = static_cast<uint32_t>(matrix.profile()),
                               .backend_kind = kCoreKind,
                               .cols = matrix.cols(),
                               .reserved = 0};
}

std::expected<LaunchSummary, OrchestratorError> CpuBackend::execute_fp32(
    const PrecisionMatrixHandle& handle, const PrecisionLaunchProtocol& protocol,
    KorvexResultTable& table) {
  // The fp32 table is reachable only from an fp32 handle; the generic path then also requires the
  // wrapper to name the same profile.
  if (handle.profile != static_cast<uint32_t>(PrecisionProfile::Fp32)) {
    return invalid("f32 Core result dispatch requires the fp32 profile");
  }
  return execute_precision<float>(handle, protocol, table);
}

std::expected<LaunchSummary, OrchestratorError> CpuBackend::execute_f64(
    const PrecisionMatrixHandle& handle, const PrecisionLaunchProtocol& protocol,
    KorvexResultTableF64& table) {
  // Any profile but fp32 is sent to the f64 table; validate_protocol and validate_matrix then tie
  // it to the wrapper and the matrix.
  if (handle.profile == static_cast<uint32_t>(PrecisionProfile::Fp32)) {
    return invalid("f64 Core result dispatch requires mixed or fp64 precision");
  }
  return execute_precision<double>(handle, protocol, table);
}

std::expected<std::optional<uint64_t>, OrchestratorError>
CpuBackend::execution_device_memory_peak_bytes_v2(const PrecisionMatrixHandle& handle,
                                                  const PrecisionLaunchProtocol& protocol) {
  // Runs only the protocol and handle checks; the matrix and chunks are not inspected, and the CPU
  // path always reports zero device bytes.
  KORVEX_TRY(validate_protocol(handle, protocol));
  return std::optional<uint64_t>{0};
}

}  // namespace korvex::cpu
