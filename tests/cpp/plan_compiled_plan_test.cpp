/*
 * Tests CompiledPlan from end to end. Parts holds a valid baseline plan, and each test builds it,
 * sometimes after changing one or more fields. CompiledPlan::from_parts copies the arrays and
 * embeds a launch protocol that points into them. validate() then runs ordered checks and returns
 * only the first failure. Descriptor batching walks the chunks in order, cutting each one into
 * slices of the descriptor buffer that never cross a chunk boundary.
 */
#include <gtest/gtest.h>

#include <functional>
#include <limits>
#include <vector>

#include "korvex/plan/compiled_plan.hpp"
#include "korvex/types/vocabulary.hpp"

namespace korvex {
namespace {

using Words = std::vector<uint32_t>;

// Only the MI bin count varies; the group fields and hint version are fixed at 1. The tests show 8
// accepted on backend 1 and 20 rejected there, while backend 4 accepts 48 and 2 but rejects 64.
KorvexShapeHint hint(uint32_t bins) {
  KorvexShapeHint h{};
  h.group_size = h.group_arity = h.group_variant = h.hint_version = 1;
  h.mi_bins = bins;
  return h;
}

// Builds a continuous chunk whose id also serves as its shape hint index, with descriptor_count
// equal to combination_count. row_start is the first candidate id, and offset is the chunk's first
// word in the descriptor buffer.
KorvexArityChunk chunk(uint32_t id, uint32_t arity, uint64_t count, uint64_t row_start,
                       uint64_t offset) {
  return KorvexArityChunk{.arity = arity,
                          .kind = kChunkKindContinuous,
                          .reserved0 = 0,
                          .shape_hint_index = id,
                          .output_row_start = row_start,
                          .combination_count = count,
                          .chunk_id = id,
                          .reserved1 = 0,
                          .descriptor_offset = offset,
                          .descriptor_count = count};
}

// A valid plan over 4 features: three unary candidates and two pairs.
struct Parts {
  uint32_t backend_kind = 1;
  uint64_t n_samples = 100;
  uint32_t n_features = 4;
  uint32_t max_arity = 2;
  // One word per feature index, arity words per candidate: words 0..2 are the unary features 0, 1
  // and 2, and words 3..6 are the pairs (0,1) and (2,3), so 3*1 + 2*2 = 7 words.
  Words descriptors = {0, 1, 2, 0, 1, 2, 3};
  // These are the ids vocabulary_test maps to pearson and mutual_info; a ranking or metric id
  // outside this set is refused.
  Words metric_ids = {1, 3};
  // Chunk 0 covers rows 0..2 and words 0..2. Chunk 1 starts at row 3 and word 3, exactly where
  // chunk 0 ends, which is what the contiguity checks require.
  std::vector<KorvexArityChunk> chunks = {chunk(0, 1, 3, 0, 0), chunk(1, 2, 2, 3, 3)};
  // One hint per chunk, reached through each chunk's shape_hint_index.
  std::vector<KorvexShapeHint> hints = {hint(8), hint(8)};
  // Left zeroed, this passes validation even though metric id 0 is not in metric_ids.
  RankingBlock ranking{};
  PermutationBlock permutation{};

  // Does not validate, so cases can build deliberately broken plans and read the error from
  // validate().
  CompiledPlan build() const {
    return CompiledPlan::from_parts(backend_kind, n_samples, n_features, max_arity, descriptors,
                                    metric_ids, chunks, hints, ranking, permutation);
  }
};

TEST(CompiledPlan, EmbedsAProtocolOverItsOwnArrays) {
  Parts parts;
  parts.permutation.permutation_count = 25;
  parts.permutation.permutation_seed = 42;
  const CompiledPlan plan = parts.build();
  // ASSERT rather than EXPECT, because the protocol checks below mean nothing for a plan that
  // fails validation.
  ASSERT_TRUE(plan.validate().has_value());
  const KorvexLaunchProtocol& p = plan.protocol();
  EXPECT_EQ(p.abi_version, 0x00010000u);
  EXPECT_EQ(p.backend_kind, 1u);
  EXPECT_EQ(p.flags, 0u);
  EXPECT_EQ(p.max_arity, 2u);
  EXPECT_EQ(p.n_samples, 100u);
  EXPECT_EQ(p.n_features, 4u);
  // Every baseline chunk has the continuous kind, giving one family.
  EXPECT_EQ(p.family_count, 1u);
  // Pointer equality shows the protocol refers to the plan's own storage rather than to the
  // caller's vectors.
  EXPECT_EQ(p.combo_indices, plan.descriptors().data());
  EXPECT_EQ(p.combo_index_count, 7u);
  EXPECT_EQ(p.metric_ids, plan.metric_ids().data());
  EXPECT_EQ(p.metric_count, 2u);
  EXPECT_EQ(p.chunks, plan.chunks().data());
  EXPECT_EQ(p.chunk_count, 2u);
  EXPECT_EQ(p.shape_hints, plan.shape_hints().data());
  EXPECT_EQ(p.shape_hint_count, 2u);
  EXPECT_EQ(p.rank_top_k, 0u);
  EXPECT_EQ(p.permutation_count, 25u);
  EXPECT_EQ(p.permutation_seed, 42u);
  EXPECT_EQ(p.descriptor_generation, 0u);
  // The sum of the chunks' combination counts: 3 + 2.
  EXPECT_EQ(plan.total_candidates(), 5u);

  // A copy shares the arrays, so its protocol stays valid on its own.
  const CompiledPlan copy = plan;
  EXPECT_EQ(copy.protocol().combo_indices, p.combo_indices);
  // The storage handle itself is shared, not only the raw pointer.
  EXPECT_EQ(copy.descriptor_storage(), plan.descriptor_storage());
}

// write_ranking_block and write_permutation_block copy block fields into the protocol, and
// ranking_block and permutation_block read them back out.
TEST(CompiledPlan, BlocksRoundTripThroughTheProtocol) {
  KorvexLaunchProtocol p{};
  RankingBlock ranking{};
  ranking.rank_top_k = 3;
  ranking.rank_metric_id = 2;
  ranking.rank_descending = 1;
  PermutationBlock permutation{};
  permutation.permutation_count = 9;
  // This value uses more than 32 bits, so a narrowing anywhere along the round trip would fail the
  // equality checks.
  permutation.permutation_seed = 0x1234567890ull;
  write_ranking_block(p, ranking);
  write_permutation_block(p, permutation);
  EXPECT_EQ(p.rank_top_k, 3u);
  EXPECT_EQ(p.rank_metric_id, 2u);
  EXPECT_EQ(p.rank_descending, 1u);
  EXPECT_EQ(p.permutation_count, 9u);
  EXPECT_EQ(p.permutation_seed, 0x1234567890ull);
  EXPECT_EQ(ranking_block(p).rank_top_k, 3u);
  EXPECT_EQ(permutation_block(p).permutation_seed, 0x1234567890ull);
}

// Each case changes a fresh baseline. Where a case breaks two rules at once, the expected message
// shows which check runs first.
TEST(CompiledPlan, ValidationReportsTheFirstFailedCheck) {
  using Mutate = std::function<void(Parts&)>;
  // invalid is the invalid_plan factory, used to build expected errors that compare equal to the
  // returned ones.
  const auto invalid = OrchestratorError::invalid_plan;
  const struct {
    const char* name;
    Mutate mutate;
    OrchestratorError error;
  } cases[] = {
      {"backend", [](Parts& p) { p.backend_kind = 5; }, invalid("unknown backend kind")},
      {"backend zero", [](Parts& p) { p.backend_kind = 0; }, invalid("unknown backend kind")},
      {"samples", [](Parts& p) { p.n_samples = 0; }, invalid("plan has no samples")},
      {"features before arity",
       [](Parts& p) {
         // With both fields zero the feature error wins, so the feature check precedes the arity
         // check.
         p.n_features = 0;
         p.max_arity = 0;
       },
       invalid("plan has no features")},
      {"arity zero", [](Parts& p) { p.max_arity = 0; }, invalid("plan max arity is zero")},
      {"arity above features",
       [](Parts& p) {
         // 5 exceeds the 4 features; the feature count is restated to make the comparison
         // explicit.
         p.max_arity = 5;
         p.n_features = 4;
       },
       invalid("plan max arity exceeds feature count")},
      {"no metrics", [](Parts& p) { p.metric_ids.clear(); }, invalid("plan has no metrics")},
      {"unknown metric",
       [](Parts& p) {
         p.metric_ids = {1, 5};
       },
       invalid("plan contains an unknown metric")},
      {"no chunks",
       [](Parts& p) {
         // Hints are cleared too, showing the chunk count is checked before the hint count.
         p.chunks.clear();
         p.hints.clear();
       },
       invalid("plan has no chunks")},
      {"no hints", [](Parts& p) { p.hints.clear(); }, invalid("plan has no shape hints")},
      {"two families", [](Parts& p) { p.chunks[1].kind = 2; },
       invalid("continuous plan must declare exactly one family")},
      {"rank metric",
       [](Parts& p) {
         // Metric 2 is not in {1, 3}, and that error comes before the include_ties refusal.
         p.ranking.rank_top_k = 2;
         p.ranking.rank_metric_id = 2;
         p.ranking.rank_include_ties = 1;
       },
       invalid("rank primary metric is not in the plan metric set")},
      {"include ties",
       [](Parts& p) {
         // With a planned metric, include_ties yields an unsupported error instead of
         // invalid_plan.
         p.ranking.rank_top_k = 2;
         p.ranking.rank_metric_id = 3;
         p.ranking.rank_include_ties = 1;
       },
       OrchestratorError::unsupported("rank.include_ties is unsupported")},
      {"chunk arity zero", [](Parts& p) { p.chunks[0].arity = 0; }, invalid("chunk arity is zero")},
      {"chunk arity", [](Parts& p) { p.chunks[1].arity = 3; },
       invalid("chunk arity exceeds plan max arity")},
      {"kind",
       [](Parts& p) {
         // Changing only one kind trips the family count check first; with both chunks changed
         // there is a single family, and the per-chunk kind check fails.
         p.chunks[0].kind = 2;
         p.chunks[1].kind = 2;
       },
       invalid("compiled scoring chunks must be continuous")},
      {"empty chunk",
       [](Parts& p) {
         // Both counts are zeroed so that only the emptiness check can fail, not the count
         // mismatch.
         p.chunks[1].combination_count = 0;
         p.chunks[1].descriptor_count = 0;
       },
       invalid("chunk has no combinations")},
      {"descriptor count", [](Parts& p) { p.chunks[1].descriptor_count = 1; },
       invalid("chunk descriptor count does not match combination count")},
      {"row gap", [](Parts& p) { p.chunks[1].output_row_start = 4; },
       invalid("chunk output row range is not contiguous")},
      {"word gap", [](Parts& p) { p.chunks[1].descriptor_offset = 2; },
       invalid("chunk descriptor range is not contiguous")},
      {"chunk id", [](Parts& p) { p.chunks[1].chunk_id = 0; },
       invalid("chunk id does not match chunk order")},
      {"hint index", [](Parts& p) { p.chunks[1].shape_hint_index = 2; },
       invalid("chunk shape hint index is out of range")},
      {"hint bins", [](Parts& p) { p.hints[1].mi_bins = 20; },
       invalid("chunk has an unsupported MI shape hint")},
      {"metal bins",
       [](Parts& p) {
         p.backend_kind = 4;
         p.hints[0].mi_bins = 64;
       },
       invalid("chunk has an unsupported MI shape hint")},
      {"range overflow",
       [](Parts& p) {
         // max/2 + 1 is 2^63; at arity 2 that needs 2^64 words, which does not fit in uint64_t.
         p.chunks[1].combination_count = std::numeric_limits<uint64_t>::max() / 2 + 1;
         p.chunks[1].descriptor_count = p.chunks[1].combination_count;
       },
       invalid("chunk descriptor range overflows")},
      {"beyond buffer", [](Parts& p) { p.descriptors.pop_back(); },
       invalid("chunk exceeds combo index buffer")},
      {"feature", [](Parts& p) { p.descriptors[4] = 4; },
       invalid("chunk references a feature outside the matrix")},
      {"max arity unmatched",
       [](Parts& p) {
         // Only the unary chunk and its 3 words remain, so no chunk reaches max_arity 2.
         p.chunks.pop_back();
         p.descriptors.resize(3);
       },
       invalid("plan max arity does not match its chunks")},
      {"unplanned words", [](Parts& p) { p.descriptors.push_back(0); },
       invalid("combo index buffer contains unplanned descriptors")},
  };
  for (const auto& c : cases) {
    Parts parts;
    c.mutate(parts);
    auto result = parts.build().validate();
    ASSERT_FALSE(result.has_value()) << c.name;
    EXPECT_EQ(result.error(), c.error) << c.name << ": " << result.error().debug_string();
  }
}

// On backend 4, 48 bins are accepted while the validation table shows 64 refused.
TEST(CompiledPlan, MetalAcceptsBinsUpTo48) {
  Parts parts;
  parts.backend_kind = 4;
  parts.hints = {hint(48), hint(2)};
  EXPECT_TRUE(parts.build().validate().has_value());
}

// The same ranking as the failing cases, but with planned metric 3 and include_ties left at 0.
TEST(CompiledPlan, RankedPlanWithAPlannedMetricIsValid) {
  Parts parts;
  parts.ranking.rank_top_k = 2;
  parts.ranking.rank_metric_id = 3;
  EXPECT_TRUE(parts.build().validate().has_value());
}

// Three pair chunks of 600000 candidates each. Each batch holds at most 524288 candidates, which
// is 1048576 words at 2 words per candidate. Each chunk therefore splits into 524288 + 75712, and
// the next chunk starts a new batch rather than filling the remainder.
TEST(DescriptorBatches, SplitLargeChunksAtTheWordLimit) {
  constexpr uint64_t kCount = 600000;
  Parts parts;
  // Two features make max_arity 2 legal and keep every word at 0 or 1.
  parts.n_features = 2;
  parts.chunks.clear();
  parts.hints.clear();
  parts.descriptors.clear();
  for (uint32_t id = 0; id < 3; ++id) {
    // Rows advance by kCount and words by 2*kCount, so the chunks are contiguous.
    parts.chunks.push_back(chunk(id, 2, kCount, id * kCount, id * kCount * 2));
    parts.hints.push_back(hint(8));
    for (uint64_t c = 0; c < kCount; ++c) {
      // Emits the pair 0,1 or 1,0 depending on the parity of c + id, so word order differs between
      // neighbouring candidates and chunks.
      parts.descriptors.push_back(static_cast<uint32_t>((c + id) % 2));
      parts.descriptors.push_back(static_cast<uint32_t>((c + id + 1) % 2));
    }
  }
  const CompiledPlan plan = parts.build();
  // Validates first, then returns the batch iterator, or the validation error.
  auto iter = plan.descriptor_batches_validated();
  ASSERT_TRUE(iter.has_value()) << iter.error().debug_string();
  std::vector<uint64_t> counts;
  std::vector<uint64_t> firsts;
  while (auto batch = iter->next()) {
    counts.push_back(batch->combination_count);
    firsts.push_back(batch->first_candidate_id);
    ASSERT_EQ(batch->words.size(), batch->combination_count * 2);
    // Rebuilds the batch's start in the plan buffer: e.g. the second batch of chunk 1 gives
    // 1200000 + (1124288 - 600000) * 2 = 2248576.
    const uint64_t first_word = batch->chunk.descriptor_offset +
                                (batch->first_candidate_id - batch->chunk.output_row_start) * 2;
    for (size_t w = 0; w < batch->words.size(); ++w) {
      ASSERT_EQ(batch->words[w], plan.descriptors()[first_word + w]);
    }
  }
  EXPECT_EQ(counts, (std::vector<uint64_t>{524288, 75712, 524288, 75712, 524288, 75712}));
  // Each chunk's first batch starts at its output_row_start, and its second at that start plus
  // 524288.
  EXPECT_EQ(firsts, (std::vector<uint64_t>{0, 524288, 600000, 1124288, 1200000, 1724288}));
}

// Both chunks are far under the batch limit, so each yields a single batch.
TEST(DescriptorBatches, SmallPlanIsOneBatchPerChunk) {
  const CompiledPlan plan = Parts{}.build();
  auto source = plan.descriptor_batch_source();
  ASSERT_TRUE(source.has_value());
  auto iter = source->batches();
  auto first = iter.next();
  auto second = iter.next();
  ASSERT_TRUE(first && second);
  EXPECT_EQ(first->words, (Words{0, 1, 2}));
  EXPECT_EQ(second->words, (Words{0, 1, 2, 3}));
  EXPECT_EQ(second->chunk.chunk_id, 1u);
  // The pairs chunk begins after the three unary candidates.
  EXPECT_EQ(second->first_candidate_id, 3u);
  EXPECT_FALSE(iter.next().has_value());
}

// The word limit of 1 is smaller than chunk 1's arity of 2, so no candidate could fit in a batch,
// and create() refuses up front.
TEST(DescriptorBatches, RefuseAnArityAboveTheWordLimit) {
  const CompiledPlan plan = Parts{}.build();
  // create() takes the chunks as a shared pointer, so they are copied out of the plan.
  auto chunks = std::make_shared<const std::vector<KorvexArityChunk>>(plan.chunks().begin(),
                                                                      plan.chunks().end());
  auto source = DescriptorBatchSource::create(plan.descriptor_storage(), chunks, 1);
  ASSERT_FALSE(source.has_value());
  EXPECT_EQ(source.error(), OrchestratorError::invalid_plan(
                                "descriptor batch word limit is smaller than plan arity"));
}

// The validated iterator returns the same message that validate() would report.
TEST(DescriptorBatches, ValidatedIteratorRefusesAnInvalidPlan) {
  Parts parts;
  parts.n_samples = 0;
  auto iter = parts.build().descriptor_batches_validated();
  ASSERT_FALSE(iter.has_value());
  EXPECT_EQ(iter.error().message(), "plan has no samples");
}

}  // namespace
}  // namespace korvex
