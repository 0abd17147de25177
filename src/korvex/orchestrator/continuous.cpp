/*
 * Plans continuous combination scoring, estimates its device memory, and hands it to a compute
 * backend. prepare_continuous_execution_for_feature_orders validates the config, enumerates arity
 * chunks, picks the MI bin count and per-chunk shape hints, rejects plans over the host or VRAM
 * budget, then stamps a fresh descriptor generation from a process-wide atomic counter. Device
 * peaks come from resident matrix bytes plus a simulated allocation sequence over launch shapes:
 * Metal allocates per launch and reuses structural buffers within one nonzero generation, while
 * the other backends grow persistent buffers. The execute functions build the launch protocol,
 * compare the backend's own peak with the budget, and dispatch fp32 through the adapter or f64
 * directly.
 */
#include "korvex/orchestrator/continuous.hpp"

#include <algorithm>
#include <array>
#include <limits>
#include <type_traits>
#include <utility>

#include "korvex/plan/combos.hpp"
#include "korvex/types/result.hpp"
#include "korvex/types/saturating.hpp"

namespace korvex {

namespace {

// Saturation value of the byte arithmetic; also returned as the footprint of incompatible staged
// plans.
constexpr uint64_t kMax = std::numeric_limits<uint64_t>::max();
constexpr uint64_t kMiB = 1'048'576;
constexpr uint32_t kMiBinCeiling = 96;
constexpr uint32_t kMetalMiBinCeiling = 48;
// Must stay ascending: continuous_plan_mi_bins stops at the first entry above the clamped request.
constexpr std::array<uint32_t, 10> kSupportedBins = {2, 4, 8, 12, 16, 24, 32, 48, 64, 96};

std::unexpected<OrchestratorError> invalid(std::string_view message) {
  return std::unexpected(OrchestratorError::invalid_plan(message));
}
std::unexpected<OrchestratorError> unsupported(std::string_view message) {
  return std::unexpected(OrchestratorError::unsupported(message));
}

// Byte estimates cap at kMax instead of wrapping, so an overflowing shape never looks small.
uint64_t add(uint64_t a, uint64_t b) noexcept {
  return saturating_add(a, b);
}
uint64_t mul(uint64_t a, uint64_t b) noexcept {
  return saturating_mul(a, b);
}

// Fp32 scores take 4 bytes; mixed and fp64 scores take 8.
uint64_t score_width(PrecisionProfile profile) noexcept {
  return profile == PrecisionProfile::Fp32 ? 4 : 8;
}

// 2^44 MiB or more saturates, which no peak exceeds: an unlimited budget.
uint64_t budget_bytes(uint64_t vram_budget_mb) noexcept {
  return mul(vram_budget_mb, kMiB);
}

// The first allocation is exactly `need`; later ones at least double. Capacity 10: need 15 gives
// 20, need 25 gives 25.
uint64_t growth(uint64_t need, uint64_t capacity) noexcept {
  return capacity == 0 ? need : std::max(need, mul(2, capacity));
}

// Live and peak bytes of a sequence of device allocations.
class DeviceLedger {
 public:
  // The resident matrix is live from the start, so the peak is never below it.
  explicit DeviceLedger(uint64_t resident) noexcept : live_(resident), peak_(resident) {}

  // Allocates `alloc` bytes, then frees `freed` live bytes.
  void allocate_then_free(uint64_t alloc, uint64_t freed) noexcept {
    // The peak is taken before the free, modelling a new buffer allocated while the old one is
    // still live. Live 100, alloc 50, freed 30: peak at least 150, live 120.
    const uint64_t high = add(live_, alloc);
    peak_ = std::max(peak_, high);
    // A saturated live count stays saturated, since subtracting from kMax would understate later
    // peaks.
    live_ = high == kMax ? kMax : high - freed;
  }
  // Grows a buffer of `width`-byte elements that cannot yet hold `need` of them.
  void grow(uint64_t& capacity, uint64_t need, uint64_t width) noexcept {
    // Buffers never shrink: a shape needing less than an earlier one allocates nothing.
    if (capacity >= need) return;
    const uint64_t grown = growth(need, capacity);
    // Old bytes are freed only after the grown buffer exists, so both count toward the peak.
    allocate_then_free(mul(grown, width), mul(capacity, width));
    capacity = grown;
  }
  uint64_t peak() const noexcept { return peak_; }

 private:
  uint64_t live_;
  uint64_t peak_;
};

// CUDA, ROCm and Core keep growable buffers across the sequence.
uint64_t growable_sequence_peak(uint64_t w, uint64_t resident,
                                std::span<const LaunchFootprintShape> shapes) {
  DeviceLedger ledger(resident);
  // Capacities are in elements, start at 0 meaning unallocated, and carry over from shape to
  // shape.
  uint64_t scores = 0, words = 0, metric_ids = 0, rank_rows = 0, scratch_scores = 0,
           scratch_words = 0, ranked_scores = 0;
  for (const auto& s : shapes) {
    ledger.grow(scores, mul(s.candidates, s.metrics), w);
    // The words and metric-id buffers are replaced in one step, the old ones freed after.
    uint64_t alloc = 0;
    uint64_t freed = 0;
    // Both buffers hold 4-byte elements; their new sizes are summed so the peak includes both new
    // buffers beside both old ones.
    for (auto [capacity, need] : {std::pair{&words, s.words}, std::pair{&metric_ids, s.metrics}}) {
      if (*capacity >= need) continue;
      const uint64_t grown = growth(need, *capacity);
      alloc = add(alloc, mul(grown, 4));
      freed = add(freed, mul(*capacity, 4));
      *capacity = grown;
    }
    ledger.allocate_then_free(alloc, freed);
    // Ranking buffers grow only for ranked shapes; unranked shapes leave their earlier capacities
    // untouched.
    if (s.rank_rows == 0) continue;
    ledger.grow(rank_rows, s.rank_rows, 4);
    ledger.grow(scratch_scores, s.rank_scratch_rows, w);
    ledger.grow(scratch_words, s.rank_scratch_rows, 4);
    ledger.grow(ranked_scores, mul(s.rank_rows, s.metrics), w);
  }
  return ledger.peak();
}

// Metal allocates per launch and reuses the structural buffers of the same generation.
uint64_t metal_sequence_peak(uint64_t w, uint64_t resident,
                             std::span<const LaunchFootprintShape> shapes) {
  uint64_t peak = resident;
  // Structural bytes of the last nonzero generation, still held while later launches of that
  // generation run.
  uint64_t shared = 0;
  uint64_t last_generation = 0;
  for (const auto& s : shapes) {
    // Four bytes per word and per metric, 40 per chunk, plus 24: 100 words, 2 metrics and 3 chunks
    // give 552.
    const uint64_t structural =
        add(add(add(mul(4, s.words), mul(4, s.metrics)), mul(40, s.chunks)), 24);
    // Reuse needs a nonzero generation equal to the recorded one and an existing shared
    // allocation.
    const bool reused = s.generation != 0 && s.generation == last_generation && shared != 0;
    uint64_t base = add(resident, shared);
    if (!reused) {
      // New structural buffers are allocated while the previously shared ones are still live.
      peak = std::max(peak, add(add(resident, shared), structural));
      // Generation 0 keeps the shared buffers alongside its own; a nonzero generation replaces
      // them.
      base = s.generation == 0 ? add(add(resident, shared), structural) : add(resident, structural);
    }
    // Every launch adds its own score buffer of w bytes per candidate per metric.
    uint64_t launch = add(base, mul(mul(w, s.candidates), s.metrics));
    if (s.rank_rows != 0) {
      // Ranking adds 24 bytes, 4 per rank row, w per metric per rank row, and w + 4 per scratch
      // row.
      launch = add(launch,
                   add(add(add(add(24, mul(4, s.rank_rows)), mul(mul(w, s.metrics), s.rank_rows)),
                           mul(w, s.rank_scratch_rows)),
                       mul(4, s.rank_scratch_rows)));
    }
    peak = std::max(peak, launch);
    // Only nonzero generations become the shared set; generation 0 launches leave it unchanged.
    if (!reused && s.generation != 0) {
      shared = structural;
      last_generation = s.generation;
    }
  }
  return peak;
}

// Peak of one prepared plan as a single launch shape, with the given top_k and generation.
uint64_t plan_device_peak(const PreparedContinuousExecution& prepared, uint32_t rank_top_k,
                          uint64_t generation) {
  const auto shapes =
      continuous_plan_launch_footprint_shapes(prepared.plan, rank_top_k, generation);
  return continuous_launch_sequence_peak_bytes(
      prepared.backend_kind, prepared.profile,
      continuous_resident_device_bytes(prepared.backend_kind, prepared.profile, prepared.n_samples,
                                       prepared.n_features),
      shapes);
}

// Starts at 1 so the first generation handed out is nonzero; 0 means no reuse in the Metal model.
std::atomic<uint64_t> NEXT_DESCRIPTOR_GENERATION{1};

template <typename Table>
std::expected<LaunchSummary, OrchestratorError> execute_with_protocol(
    PrecisionComputeBackend& backend, const CompiledPlan& plan, uint64_t descriptor_generation,
    const RankingBlock& ranking, const PermutationBlock& permutation,
    std::optional<uint64_t> device_budget_bytes, const PrecisionMatrixHandle& handle,
    Table& table) {
  // The result table type alone selects the fp32 or f64 path at compile time.
  constexpr bool kFp32 = std::is_same_v<Table, KorvexResultTable>;
  const KorvexLaunchProtocol base =
      continuous_launch_protocol(plan, descriptor_generation, ranking, permutation);
  PrecisionFp32BackendAdapter adapter(backend);
  // The fp32 wrapper always carries the fp32 profile; other paths carry the handle's profile.
  const PrecisionLaunchProtocol wrapper =
      kFp32 ? adapter.wrap(base) : precision_launch_protocol(base, handle.profile);
  // With no budget the backend is never asked for its peak; a backend that cannot tell also
  // passes.
  if (device_budget_bytes) {
    KORVEX_ASSIGN_OR_RETURN(const std::optional<uint64_t> peak,
                            kFp32 ? adapter.execution_device_memory_peak_bytes_v2(handle, wrapper)
                                  : backend.execution_device_memory_peak_bytes_v2(handle, wrapper));
    if (peak && *peak > *device_budget_bytes) {
      return unsupported("continuous execution device-memory peak exceeds budget.vram_budget_mb");
    }
  }
  if constexpr (kFp32) {
    return adapter.execute(handle, wrapper, table);
  } else {
    return backend.execute_f64(handle, wrapper, table);
  }
}

}  // namespace

// Clamps the request into [2, ceiling], then keeps the largest supported bin not above it whose
// square times 8 the samples reach. Requested 40, ceiling 96, 10000 samples: 32 needs 8192 and
// passes, 48 exceeds 40, giving 32. At least 2 is returned even for tiny samples.
uint32_t continuous_plan_mi_bins(uint32_t requested, uint32_t ceiling,
                                 uint64_t n_samples) noexcept {
  const uint32_t clamped = std::clamp<uint32_t>(requested, 2, ceiling);
  uint32_t bins = 2;
  for (uint32_t b : kSupportedBins) {
    if (b > clamped) break;
    // n >= 8 b^2 never overflows here: b is at most 96.
    if (n_samples >= uint64_t{8} * b * b) bins = b;
  }
  return bins;
}

// GPU backends group by arity with 0 taken as 1; Core uses single-element groups and leaves
// target_percent at 0.
KorvexShapeHint continuous_shape_hint(BackendKind kind, uint32_t arity, uint32_t mi_bins) noexcept {
  KorvexShapeHint hint{};
  hint.hint_version = 1;
  hint.mi_bins = mi_bins;
  switch (kind) {
    case BackendKind::Cuda:
    case BackendKind::Rocm:
      hint.group_size = 256;
      hint.group_arity = std::max<uint32_t>(arity, 1);
      hint.group_variant = 2;
      hint.target_percent = 90;
      break;
    case BackendKind::Metal:
      hint.group_size = 128;
      hint.group_arity = std::max<uint32_t>(arity, 1);
      hint.group_variant = 1;
      hint.target_percent = 80;
      break;
    case BackendKind::Core:
      hint.group_size = 1;
      hint.group_arity = 1;
      hint.group_variant = 1;
      break;
  }
  return hint;
}

std::expected<PreparedContinuousExecution, OrchestratorError>
prepare_continuous_execution_for_feature_orders(const EngineConfig& config, uint64_t n_samples,
                                                uint32_t n_features,
                                                std::span<const uint32_t> unary_order,
                                                std::span<const uint32_t> higher_order,
                                                bool include_unary_chunk,
                                                bool request_device_significance) {
  // An unknown backend code is refused before any other check.
  const auto kind = backend_kind_from_code(static_cast<uint32_t>(config.backend_kind));
  if (!kind) {
    return unsupported("continuous v1 execution currently supports CPU, CUDA, ROCm, and Metal");
  }
  const uint32_t ceiling = *kind == BackendKind::Metal ? kMetalMiBinCeiling : kMiBinCeiling;
  if (n_samples == 0) return invalid("continuous plan requires samples");
  if (n_features == 0) return invalid("continuous plan requires features");
  if (config.max_comb_size == 0) return invalid("continuous plan requires non-zero max arity");
  if (config.metric_ids.empty()) return invalid("continuous plan requires metrics");

  // The source copies both feature orders and must validate against the feature count before
  // chunks are enumerated from it.
  const CombinationDescriptorSource source({unary_order.begin(), unary_order.end()},
                                           {higher_order.begin(), higher_order.end()});
  KORVEX_TRY(source.validate(n_features));

  const uint32_t mi_bins = continuous_plan_mi_bins(config.mi_bins, ceiling, n_samples);
  KORVEX_ASSIGN_OR_RETURN(
      std::vector<KorvexArityChunk> chunks,
      enumerate_continuous_chunks(source, config.max_comb_size, n_features,
                                  config.max_combinations_per_k, include_unary_chunk));
  std::vector<KorvexShapeHint> hints;
  hints.reserve(chunks.size());
  uint32_t max_arity = 0;
  uint64_t candidates = 0;
  uint64_t words = 0;
  // Candidates sum the chunks' combinations; descriptor words sum arity times combinations, both
  // saturating.
  for (const auto& chunk : chunks) {
    hints.push_back(continuous_shape_hint(*kind, chunk.arity, mi_bins));
    max_arity = std::max(max_arity, chunk.arity);
    candidates = add(candidates, chunk.combination_count);
    words = add(words, mul(chunk.arity, chunk.combination_count));
  }

  // Each row also holds its rank, kind, 64-bit candidate id and flags: 20 bytes.
  const uint64_t metrics = config.metric_ids.size();
  // Fp32, 3 metrics, max arity 3: 12 + 12 + 20 = 44 bytes per row.
  const uint64_t row_bytes =
      add(add(mul(score_width(config.precision), metrics), mul(4, max_arity)), 20);
  // Host storage is 4 bytes per descriptor word plus one row per candidate, since nothing is
  // ranked yet.
  if (add(mul(4, words), mul(candidates, row_bytes)) > kContinuousHostBudgetBytes) {
    return unsupported("unranked continuous candidate storage exceeds the host-memory budget");
  }

  PermutationBlock permutation{};
  // Device permutation tests are only enabled on CUDA, when requested and configured; elsewhere
  // the block stays zeroed.
  if (*kind == BackendKind::Cuda && request_device_significance && config.permutation_tests != 0) {
    permutation.permutation_count = config.permutation_tests;
    permutation.permutation_seed = config.seed_value;
  }
  KORVEX_ASSIGN_OR_RETURN(DescriptorStorage descriptors, source.materialize(chunks));
  // An empty RankingBlock makes the plan unranked; ranking comes later through overrides.
  CompiledPlan plan = CompiledPlan::from_descriptor_storage(
      static_cast<uint32_t>(*kind), n_samples, n_features, max_arity, std::move(descriptors),
      config.metric_ids, std::move(chunks), std::move(hints), RankingBlock{}, permutation);
  plan.add_launch_flags((config.graph_requested ? kLaunchFlagGraph : 0u) |
                        (config.mi_approximate ? kLaunchFlagMiApproximate : 0u));
  KORVEX_TRY(plan.validate());

  PreparedContinuousExecution prepared{
      .device_budget_bytes = std::nullopt,
      .plan = std::move(plan),
      .total_candidates = candidates,
      .planned_rows = candidates,
      .max_arity = max_arity,
      .metric_count = static_cast<uint32_t>(metrics),
      .rank_top_k = 0,
      .backend_kind = *kind,
      .graph_requested = config.graph_requested,
      .descriptor_generation = 0,
      .n_samples = n_samples,
      .profile = config.precision,
      .n_features = n_features,
  };
  // Core has no device footprint, and a zero vram_budget_mb means no budget; otherwise the
  // unranked single-launch peak must fit.
  if (*kind != BackendKind::Core && config.vram_budget_mb != 0) {
    const uint64_t budget = budget_bytes(config.vram_budget_mb);
    if (budget < plan_device_peak(prepared, 0, 1)) {
      return unsupported("continuous plan device footprint exceeds budget.vram_budget_mb");
    }
    prepared.device_budget_bytes = budget;
  }
  // The generation is drawn only after every check passes, so refused plans consume none.
  prepared.descriptor_generation = next_descriptor_generation();
  return prepared;
}

// Rebuilds the protocol from the plan's own ranking and permutation blocks with this preparation's
// generation.
KorvexLaunchProtocol PreparedContinuousExecution::try_launch_protocol() const noexcept {
  const KorvexLaunchProtocol& own = plan.protocol();
  return continuous_launch_protocol(plan, descriptor_generation, ranking_block(own),
                                    permutation_block(own));
}

std::expected<void, OrchestratorError> PreparedContinuousExecution::validate_rank_device_budget(
    uint32_t requested_top_k) const {
  // Rechecks the stored budget with the requested top_k; without a budget any top_k passes here.
  if (device_budget_bytes && *device_budget_bytes < plan_device_peak(*this, requested_top_k, 1)) {
    return unsupported("rank override device footprint exceeds budget.vram_budget_mb");
  }
  return {};
}

// Returns the position of the primary metric in the plan's metrics, the first match if it appears
// twice.
std::expected<size_t, OrchestratorError> validate_rank_override(const CompiledPlan& plan,
                                                                const RankingBlock& ranking) {
  if (ranking.rank_top_k == 0) return invalid("ranked execution requires a non-zero top_k");
  const auto metrics = plan.metric_ids();
  const auto found = std::find(metrics.begin(), metrics.end(), ranking.rank_metric_id);
  if (found == metrics.end()) return invalid("rank primary metric is not in the plan metric set");
  if (ranking.rank_include_ties != 0) return unsupported("rank.include_ties is unsupported");
  return static_cast<size_t>(found - metrics.begin());
}

// The matrix plus one extra row-length column in storage width, plus per-column statistics. Only
// fp64 stores 8 bytes; mixed uses 4-byte column statistics except on ROCm. CUDA fp32 with 1000
// rows and 10 columns: 40000 + 4000 + 40, plus 240 + 24 lane bytes and 8000 for small row counts,
// 52304.
uint64_t continuous_resident_device_bytes(BackendKind kind, PrecisionProfile profile, uint64_t rows,
                                          uint32_t cols) noexcept {
  if (kind == BackendKind::Core) return 0;
  const bool fp32 = profile == PrecisionProfile::Fp32;
  const uint64_t storage = profile == PrecisionProfile::Fp64 ? 8 : 4;
  uint64_t column_bytes = fp32 ? 4 : 8;  // per-column statistics
  if (profile == PrecisionProfile::Mixed && kind != BackendKind::Rocm) column_bytes = 4;
  const uint64_t base =
      add(add(mul(mul(rows, cols), storage), mul(rows, storage)), mul(cols, column_bytes));
  switch (kind) {
    case BackendKind::Cuda: {
      const uint64_t lane = fp32 ? 24 : 32;
      return add(add(add(base, mul(cols, lane)), lane), rows <= 4096 ? mul(8, rows) : 0);
    }
    case BackendKind::Rocm: {
      const uint64_t lane = fp32 ? 16 : 24;
      return add(add(base, mul(cols, lane)), lane);
    }
    case BackendKind::Metal:
      return add(base, rows <= 4096 ? mul(4, rows) : 4);
    case BackendKind::Core:
      break;
  }
  return 0;
}

// The whole plan is one launch shape; rank rows never exceed the candidates, so candidates - 1
// cannot underflow when ranked.
std::vector<LaunchFootprintShape> continuous_plan_launch_footprint_shapes(const CompiledPlan& plan,
                                                                          uint32_t rank_top_k,
                                                                          uint64_t generation) {
  const uint64_t candidates = plan.total_candidates();
  const uint64_t rank_rows = std::min<uint64_t>(rank_top_k, candidates);
  uint64_t scratch = 0;
  if (rank_rows != 0) {
    const uint32_t shift =
        plan.protocol().backend_kind == static_cast<uint32_t>(BackendKind::Cuda)    ? 7
        : plan.protocol().backend_kind == static_cast<uint32_t>(BackendKind::Metal) ? 6
                                                                                    : 8;
    // Scratch rows per rank row are capped by the candidates per rank row, a backend-specific
    // shift and 4096. CUDA, 10000 candidates, top 10: min(999, 78, 4095) + 1 = 79, scratch 790.
    const uint64_t per_row =
        std::min({(candidates - 1) / rank_rows, (candidates - 1) >> shift, uint64_t{4095}}) + 1;
    scratch = mul(rank_rows, per_row);
  }
  return {LaunchFootprintShape{.candidates = candidates,
                               .words = plan.descriptors().size(),
                               .metrics = plan.metric_ids().size(),
                               .rank_rows = rank_rows,
                               .rank_scratch_rows = scratch,
                               .chunks = plan.chunks().size(),
                               .generation = generation}};
}

// Metal uses the per-launch model; CUDA, ROCm and Core use the growable-buffer model.
uint64_t continuous_launch_sequence_peak_bytes(BackendKind kind, PrecisionProfile profile,
                                               uint64_t resident_bytes,
                                               std::span<const LaunchFootprintShape> shapes) {
  const uint64_t w = score_width(profile);
  return kind == BackendKind::Metal ? metal_sequence_peak(w, resident_bytes, shapes)
                                    : growable_sequence_peak(w, resident_bytes, shapes);
}

uint64_t continuous_staged_device_footprint_bytes(const PreparedContinuousExecution& first,
                                                  const PreparedContinuousExecution& second) {
  // Plans over different matrices, profiles or backends cannot share residency, so kMax makes them
  // fail any budget below it.
  if (first.n_samples != second.n_samples || first.n_features != second.n_features ||
      first.profile != second.profile || first.backend_kind != second.backend_kind) {
    return kMax;
  }
  auto shapes = continuous_plan_launch_footprint_shapes(first.plan, first.rank_top_k,
                                                        first.descriptor_generation);
  const auto later = continuous_plan_launch_footprint_shapes(second.plan, second.rank_top_k,
                                                             second.descriptor_generation);
  // The second plan's shape follows the first, so buffers grown or shared by the first count
  // toward its peak.
  shapes.insert(shapes.end(), later.begin(), later.end());
  return continuous_launch_sequence_peak_bytes(
      first.backend_kind, first.profile,
      continuous_resident_device_bytes(first.backend_kind, first.profile, first.n_samples,
                                       first.n_features),
      shapes);
}

// fetch_add returns the previous value, and the loop skips 0 if the counter wraps; relaxed order
// suffices because only distinct values matter.
uint64_t take_descriptor_generation(std::atomic<uint64_t>& counter) noexcept {
  uint64_t generation = 0;
  while (generation == 0) generation = counter.fetch_add(1, std::memory_order_relaxed);
  return generation;
}

uint64_t next_descriptor_generation() noexcept {
  return take_descriptor_generation(NEXT_DESCRIPTOR_GENERATION);
}

KorvexLaunchProtocol continuous_launch_protocol(const CompiledPlan& plan,
                                                uint64_t descriptor_generation,
                                                const RankingBlock& ranking,
                                                const PermutationBlock& permutation) noexcept {
  // The protocol points into the plan's descriptor storage, so the plan must outlive every use of
  // it.
  KorvexLaunchProtocol protocol = plan.protocol();
  protocol.combo_indices = plan.descriptors().data();
  protocol.combo_index_count = plan.descriptors().size();
  write_ranking_block(protocol, ranking);
  write_permutation_block(protocol, permutation);
  // Marks the protocol as handed to a backend, on top of the plan's own flags.
  protocol.flags |= kLaunchFlagHandedToBackend;
  protocol.descriptor_generation = descriptor_generation;
  return protocol;
}

// The fp32 entry point; the f64 one below shares the same template body.
std::expected<LaunchSummary, OrchestratorError> execute_compiled_plan_with_protocol(
    PrecisionComputeBackend& backend, const CompiledPlan& plan, uint64_t descriptor_generation,
    const RankingBlock& ranking, const PermutationBlock& permutation,
    std::optional<uint64_t> device_budget_bytes, const PrecisionMatrixHandle& handle,
    KorvexResultTable& table) {
  return execute_with_protocol(backend, plan, descriptor_generation, ranking, permutation,
                               device_budget_bytes, handle, table);
}

std::expected<LaunchSummary, OrchestratorError> execute_compiled_plan_f64_with_protocol(
    PrecisionComputeBackend& backend, const CompiledPlan& plan, uint64_t descriptor_generation,
    const RankingBlock& ranking, const PermutationBlock& permutation,
    std::optional<uint64_t> device_budget_bytes, const PrecisionMatrixHandle& handle,
    KorvexResultTableF64& table) {
  return execute_with_protocol(backend, plan, descriptor_generation, ranking, permutation,
                               device_budget_bytes, handle, table);
}

}  // namespace korvex
