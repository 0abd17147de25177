/*
 * Exercises the CPU precision backend on a seeded matrix of 300 rows and 7 columns, whose target
 * is built from a few of its columns. Helpers plan every combination up to a given size over all
 * columns. Launches then take one of two routes: `run` sends the plan through the orchestrator
 * into a fresh result table, while `Records` builds the launch protocol by hand and calls the
 * backend entries directly, so that single fields can be corrupted before execution. Unranked
 * tables are checked against a double-precision Pearson reference. Ranked tables are checked
 * against a full sort of the unranked table, with ties broken by candidate id, and both kinds must
 * stay the same when the TBB thread count changes. Further cases fix the order and wording of
 * validation errors, profile dispatch, the peak-memory query, the MI bin fallback and the ranked
 * work list.
 */
#include <gtest/gtest.h>
#include <oneapi/tbb/global_control.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstring>
#include <functional>
#include <limits>
#include <numeric>
#include <random>
#include <vector>

#include "korvex/cpu/backend.hpp"
#include "korvex/cpu/result_table.hpp"
#include "korvex/orchestrator/continuous.hpp"
#include "table_rows.hpp"

namespace korvex::cpu {
namespace {

constexpr uint64_t kRows = 300;
// Seven columns give 7 unary candidates, C(7,2) = 21 pairs and C(7,3) = 35 triples, which is where
// the expected row counts 28 and 63 below come from.
constexpr uint32_t kCols = 7;

// Column 3 repeats column 1, so their candidates tie exactly; column 5 is mostly noise;
// column 6 holds values so large that fp32 moments overflow (a NaN Pearson score).
std::vector<double> features_row_major() {
  // A fixed seed makes every call return the same matrix; make_matrix and the tests each call this
  // separately and rely on getting identical values.
  std::mt19937_64 rng(12345);
  std::normal_distribution<double> normal(0.0, 1.0);
  std::vector<double> x(kRows * kCols);
  for (uint64_t r = 0; r < kRows; ++r) {
    double* row = x.data() + r * kCols;
    for (uint32_t c = 0; c < kCols; ++c) row[c] = normal(rng);
    // The value drawn for column 3 is overwritten afterwards, so the generator still advances
    // seven draws per row and the other columns keep their draws.
    row[3] = row[1];
    // Alternating signs of about 1e25, times a factor from 1.000 to 1.006 in steps of 0.001 set by
    // r % 7; squaring such a value gives about 1e50, past the float maximum of about 3.4e38.
    row[6] = (r % 2 == 0 ? 1e25 : -1e25) * (1.0 + 0.001 * static_cast<double>(r % 7));
  }
  return x;
}

std::vector<double> target_of(const std::vector<double>& x) {
  std::vector<double> y(kRows);
  for (uint64_t r = 0; r < kRows; ++r) {
    const double* row = x.data() + r * kCols;
    // The target mixes a linear term in column 0, the product of columns 1 and 2, a smaller linear
    // term in column 4 and a small deterministic sine; columns 5 and 6 do not enter it.
    y[r] = 0.8 * row[0] + row[1] * row[2] + 0.3 * row[4] + 0.05 * std::sin(double(r));
  }
  return y;
}

CpuPrecisionMatrix make_matrix(PrecisionProfile profile) {
  const auto x = features_row_major();
  auto matrix = CpuPrecisionMatrix::from_row_major_f64(profile, kRows, kCols, x, target_of(x));
  // EXPECT rather than ASSERT, because gtest's fatal assertions can only be used in functions
  // returning void.
  EXPECT_TRUE(matrix.has_value());
  return *std::move(matrix);
}

// Plans every combination up to max_comb_size over all seven columns, passing the identity order
// 0..6 for both order arguments; the result carries the plan, descriptor generation and candidate
// totals that run and Records consume.
PreparedContinuousExecution prepare(PrecisionProfile profile, std::vector<uint32_t> metrics,
                                    uint32_t max_comb_size = 2) {
  EngineConfig config;
  config.precision = profile;
  config.metric_ids = std::move(metrics);
  config.max_comb_size = max_comb_size;
  std::vector<uint32_t> order(kCols);
  std::iota(order.begin(), order.end(), 0u);
  auto prepared = prepare_continuous_execution_for_feature_orders(config, kRows, kCols, order,
                                                                  order, true, true);
  EXPECT_TRUE(prepared.has_value()) << prepared.error().debug_string();
  return *std::move(prepared);
}

// Ranking block for a ranked launch; the tests pass a value-initialized RankingBlock{} (top_k 0)
// for unranked ones.
RankingBlock ranking(uint32_t top_k, uint32_t metric, bool descending) {
  RankingBlock block{};
  block.rank_top_k = top_k;
  block.rank_metric_id = metric;
  block.rank_descending = descending ? 1 : 0;
  return block;
}

// Runs a launch through the orchestrator into a fresh table of the matrix's width.
PrecisionOwnedResultTable run(const CpuPrecisionMatrix& matrix,
                              const PreparedContinuousExecution& prepared, const RankingBlock& rank,
                              uint64_t capacity, uint32_t max_arity, uint32_t metric_count) {
  CpuBackend backend;
  // The table alternative follows the matrix profile, so the branch below picks the fp32 or the
  // f64 protocol entry from whichever alternative it holds.
  auto table = make_precision_result_table(matrix.profile(), capacity, max_arity, metric_count);
  const auto handle = cpu_matrix_handle(matrix);
  std::expected<LaunchSummary, OrchestratorError> summary;
  if (auto* f32 = std::get_if<OwnedResultTable>(&table)) {
    summary = execute_compiled_plan_with_protocol(
        backend, prepared.plan, prepared.descriptor_generation, rank, PermutationBlock{},
        std::nullopt, handle, f32->header());
  } else {
    summary = execute_compiled_plan_f64_with_protocol(
        backend, prepared.plan, prepared.descriptor_generation, rank, PermutationBlock{},
        std::nullopt, handle, std::get<OwnedResultTableF64>(table).header());
  }
  EXPECT_TRUE(summary.has_value()) << summary.error().debug_string();
  if (summary) {
    // Every run here expects one launch per plan chunk and no secondary launches.
    EXPECT_EQ(summary->launches, prepared.plan.chunks().size());
    EXPECT_EQ(summary->secondary, 0u);
  }
  return table;
}

// Two-pass Pearson on centred sums in double precision, the independent oracle for unary scores; a
// constant input gives 0/0 and so NaN.
double pearson_reference(const std::vector<double>& x, const std::vector<double>& y) {
  const double n = static_cast<double>(x.size());
  const double mx = std::accumulate(x.begin(), x.end(), 0.0) / n;
  const double my = std::accumulate(y.begin(), y.end(), 0.0) / n;
  double sxx = 0, syy = 0, sxy = 0;
  for (size_t i = 0; i < x.size(); ++i) {
    sxx += (x[i] - mx) * (x[i] - mx);
    syy += (y[i] - my) * (y[i] - my);
    sxy += (x[i] - mx) * (y[i] - my);
  }
  return sxy / std::sqrt(sxx * syy);
}

const PrecisionProfile kProfiles[] = {PrecisionProfile::Fp32, PrecisionProfile::Mixed,
                                      PrecisionProfile::Fp64};

TEST(CpuBackend, UnrankedLaunchWritesEveryCandidateInOrder) {
  for (PrecisionProfile profile : kProfiles) {
    const auto matrix = make_matrix(profile);
    const auto prepared = prepare(profile, {kMetricPearson, kMetricR2});
    // A wider table: combos pad with -1, scores with 0.
    const Rows rows = rows_of(run(matrix, prepared, RankingBlock{}, 40, 5, 3));
    // With capacity 40, exactly the 28 planned candidates are written, and in an unranked launch
    // both rank and id equal the row index.
    ASSERT_EQ(rows.count, 7u + 21u);
    const auto x = features_row_major();
    const auto y = target_of(x);
    for (uint64_t r = 0; r < rows.count; ++r) {
      EXPECT_EQ(rows.ranks[r], r);
      EXPECT_EQ(rows.ids[r], r);
      EXPECT_EQ(rows.kinds[r], 1u);
      EXPECT_EQ(rows.flags[r], 0u);
      EXPECT_EQ(rows.score(r, 2), 0.0);
      const auto combo = rows.combo(r);
      EXPECT_EQ(combo[2], -1);
      EXPECT_EQ(combo[4], -1);
    }
    for (uint32_t c = 0; c < kCols; ++c) {
      EXPECT_EQ(rows.combo(c), (std::vector<int32_t>{int32_t(c), -1, -1, -1, -1}));
      // Column 6 has a NaN fp32 Pearson by construction, so it has no meaningful reference here.
      if (c == 6) continue;
      std::vector<double> column(kRows);
      for (uint64_t r = 0; r < kRows; ++r) column[r] = x[r * kCols + c];
      const double expected = pearson_reference(column, y);
      // The 2e-4 tolerance absorbs fp32 and mixed rounding against the double reference; R2 of a
      // single column is checked as the square of its Pearson.
      EXPECT_NEAR(rows.score(c, 0), expected, 2e-4) << c;
      EXPECT_NEAR(rows.score(c, 1), expected * expected, 2e-4) << c;
    }
    // Pairs in lexicographic order follow the unary rows.
    EXPECT_EQ(rows.combo(7), (std::vector<int32_t>{0, 1, -1, -1, -1}));
    // Row 27 is the last pair (7 unary rows + 21 pairs - 1), and the last lexicographic pair of
    // seven columns is (5, 6).
    EXPECT_EQ(rows.combo(27), (std::vector<int32_t>{5, 6, -1, -1, -1}));
  }
}

TEST(CpuBackend, NanPrimaryIsKeptUnrankedAndDroppedRanked) {
  const auto matrix = make_matrix(PrecisionProfile::Fp32);
  // A max_comb_size of 1 limits the plan to the seven unary candidates.
  const auto prepared = prepare(PrecisionProfile::Fp32, {kMetricPearson}, 1);
  const Rows unranked = rows_of(run(matrix, prepared, RankingBlock{}, 7, 1, 1));
  ASSERT_EQ(unranked.count, 7u);
  EXPECT_TRUE(std::isnan(unranked.score(6, 0)));
  // With top_k 50 above the candidate count, the ranked launch still drops the NaN-scored column
  // 6, leaving six rows.
  const Rows ranked = rows_of(run(matrix, prepared, ranking(50, kMetricPearson, true), 7, 1, 1));
  EXPECT_EQ(ranked.count, 6u);
  EXPECT_EQ(std::count(ranked.ids.begin(), ranked.ids.end(), 6u), 0);
}

// The oracle: sort every finite-primary row of the unranked table, ties by candidate id.
std::vector<uint64_t> full_sort(const Rows& unranked, uint32_t column, bool descending,
                                uint64_t top_k) {
  // Example: scores {0.5, NaN, 0.5, 0.2} sorted descending with top_k 2 keep row 0 then row 2 (the
  // tie goes to the smaller id) and truncate row 3; isfinite also drops infinities.
  std::vector<uint64_t> order;
  for (uint64_t r = 0; r < unranked.count; ++r) {
    if (std::isfinite(unranked.score(r, column))) order.push_back(r);
  }
  std::sort(order.begin(), order.end(), [&](uint64_t a, uint64_t b) {
    const double sa = unranked.score(a, column), sb = unranked.score(b, column);
    if (sa != sb) return descending ? sa > sb : sa < sb;
    return unranked.ids[a] < unranked.ids[b];
  });
  order.resize(std::min<uint64_t>(order.size(), top_k));
  return order;
}

TEST(CpuBackend, RankedLaunchEqualsAFullSortOfTheUnrankedTable) {
  for (PrecisionProfile profile : kProfiles) {
    const auto matrix = make_matrix(profile);
    const std::vector<uint32_t> metrics = {kMetricSpearman, kMetricPearson, kMetricMutualInfo};
    const auto prepared = prepare(profile, metrics);
    // The metrics are not in id order, so a metric's score column is its position in this vector,
    // which the find below recovers.
    const Rows unranked = rows_of(run(matrix, prepared, RankingBlock{}, 28, 2, 3));
    for (uint32_t metric : metrics) {
      const auto column = static_cast<uint32_t>(std::find(metrics.begin(), metrics.end(), metric) -
                                                metrics.begin());
      for (bool descending : {true, false}) {
        for (uint32_t top_k : {1u, 3u, 10u, 28u, 100u}) {
          // Capacity is min(top_k, 28): top_k 100 asks for more rows than exist, and the ranked
          // table must still hold exactly the rows that full_sort returns.
          const Rows ranked = rows_of(run(matrix, prepared, ranking(top_k, metric, descending),
                                          std::min(top_k, 28u), 2, 3));
          const auto expected = full_sort(unranked, column, descending, top_k);
          ASSERT_EQ(ranked.count, expected.size()) << metric << " " << top_k;
          for (uint64_t r = 0; r < ranked.count; ++r) {
            const uint64_t source = expected[r];
            EXPECT_EQ(ranked.ids[r], unranked.ids[source]);
            EXPECT_EQ(ranked.ranks[r], r);
            EXPECT_EQ(ranked.combo(r), unranked.combo(source));
            for (uint32_t m = 0; m < 3; ++m) {
              // Comparing bit patterns requires ranked rows to copy the unranked scores exactly,
              // NaN payloads and signed zeros included.
              EXPECT_EQ(std::bit_cast<uint64_t>(ranked.score(r, m)),
                        std::bit_cast<uint64_t>(unranked.score(source, m)));
            }
          }
        }
      }
    }
  }
}

TEST(CpuBackend, TiedCandidatesRankByCandidateId) {
  const auto matrix = make_matrix(PrecisionProfile::Fp64);
  const auto prepared = prepare(PrecisionProfile::Fp64, {kMetricPearson}, 1);
  const Rows unranked = rows_of(run(matrix, prepared, RankingBlock{}, 7, 1, 1));
  ASSERT_EQ(unranked.score(1, 0), unranked.score(3, 0));  // column 3 repeats column 1
  // No other candidate shares their score, so in both directions the tied pair sits side by
  // side, id 1 first.
  for (bool descending : {true, false}) {
    const Rows ranked =
        rows_of(run(matrix, prepared, ranking(7, kMetricPearson, descending), 7, 1, 1));
    // In either direction the tie is broken by ascending candidate id, so 3 must directly follow
    // 1.
    const auto one = std::find(ranked.ids.begin(), ranked.ids.end(), 1u);
    ASSERT_NE(one, ranked.ids.end());
    ASSERT_NE(one + 1, ranked.ids.end());
    EXPECT_EQ(*(one + 1), 3u);
  }
}

TEST(CpuBackend, ResultsDoNotDependOnTheThreadCount) {
  for (PrecisionProfile profile : kProfiles) {
    const auto matrix = make_matrix(profile);
    const auto prepared =
        prepare(profile, {kMetricPearson, kMetricSpearman, kMetricMutualInfo, kMetricR2}, 3);
    std::vector<Rows> unranked;
    std::vector<Rows> ranked;
    for (size_t threads : {size_t{1}, size_t{4}}) {
      // The scoped global_control caps TBB at one and then at four workers for the launches of
      // each iteration.
      const tbb::global_control limit(tbb::global_control::max_allowed_parallelism, threads);
      const uint64_t total = prepared.total_candidates;
      unranked.push_back(rows_of(run(matrix, prepared, RankingBlock{}, total, 3, 4)));
      ranked.push_back(
          rows_of(run(matrix, prepared, ranking(20, kMetricMutualInfo, true), 20, 3, 4)));
    }
    expect_identical(unranked[0], unranked[1]);
    expect_identical(ranked[0], ranked[1]);
    // A max_comb_size of 3 gives 7 + 21 + 35 = 63 candidates.
    EXPECT_EQ(unranked[0].count, 7u + 21u + 35u);
  }
}

TEST(CpuBackend, NoFinitePrimaryGivesAnEmptyRankedTable) {
  const auto matrix = make_matrix(PrecisionProfile::Fp32);
  EngineConfig config;
  config.precision = PrecisionProfile::Fp32;
  config.metric_ids = {kMetricPearson};
  config.max_comb_size = 1;
  // A plan over column 6 alone: its only candidate has a NaN fp32 Pearson, so ranking leaves zero
  // rows.
  const std::vector<uint32_t> order = {6};
  auto prepared = prepare_continuous_execution_for_feature_orders(config, kRows, kCols, order,
                                                                  order, true, true);
  ASSERT_TRUE(prepared.has_value());
  const Rows ranked = rows_of(run(matrix, *prepared, ranking(3, kMetricPearson, true), 1, 1, 1));
  EXPECT_EQ(ranked.count, 0u);
}

// Builds launch records by hand so that every check can be reached.
struct Records {
  PreparedContinuousExecution prepared;
  PrecisionMatrixHandle handle;
  // Copy of the plan's protocol. The constructor points its combo_indices and chunks at the
  // vectors below, so a test's edits to words and chunks reach the launch.
  KorvexLaunchProtocol base;
  // Precision wrapper; the constructor points its base at the base member above.
  PrecisionLaunchProtocol wrapper;
  std::vector<uint32_t> words;
  std::vector<KorvexArityChunk> chunks;
  PrecisionOwnedResultTable table;

  // Members are initialized in declaration order, so prepared and handle are ready before base,
  // wrapper, words, chunks and table read them.
  Records(const CpuPrecisionMatrix& m, PreparedContinuousExecution p)
      : prepared(std::move(p)),
        handle(cpu_matrix_handle(m)),
        base(prepared.try_launch_protocol()),
        wrapper(precision_launch_protocol(base, handle.profile)),
        words(prepared.plan.descriptors().begin(), prepared.plan.descriptors().end()),
        chunks(prepared.plan.chunks().begin(), prepared.plan.chunks().end()),
        table(make_precision_result_table(m.profile(), prepared.total_candidates,
                                          prepared.max_arity, prepared.metric_count)) {
    base.combo_indices = words.data();
    base.chunks = chunks.data();
    wrapper.base = &base;
  }
  // Copies are deleted because base points into words and chunks, and wrapper points at base; a
  // copy would still point into the original object.
  Records(const Records&) = delete;
  Records& operator=(const Records&) = delete;

  // Calls the backend directly, bypassing the orchestrator, with the fp32 or f64 entry chosen by
  // the table alternative.
  std::expected<LaunchSummary, OrchestratorError> execute() {
    CpuBackend backend;
    if (auto* f32 = std::get_if<OwnedResultTable>(&table)) {
      return backend.execute_fp32(handle, wrapper, f32->header());
    }
    return backend.execute_f64(handle, wrapper, std::get<OwnedResultTableF64>(table).header());
  }
  template <typename Fn>
  void on_header(Fn&& fn) {
    std::visit([&](auto& t) { fn(t.header()); }, table);
  }
};

TEST(CpuBackend, ValidationOrderAndMessages) {
  using Mutate = std::function<void(Records&)>;
  // A 1×1 matrix; pointing the handle's owner at it makes the identity check fail.
  const CpuPrecisionMatrix wrong_shape = [] {
    auto m = CpuPrecisionMatrix::from_row_major_f32(PrecisionProfile::Fp32, 1, 1, {1.0f}, {1.0f});
    return *std::move(m);
  }();
  // Each case breaks one check, and several also break a later one, so the expected message shows
  // which check runs first. A null f64_message means both widths report the fp32 message. The
  // profile edit maps 3 to 2 and any other value to 3, so it always changes.
  const struct {
    const char* name;
    Mutate mutate;
    const char* fp32_message;
    const char* f64_message;
  } cases[] = {
      {"backend",
       [](Records& r) {
         // Both the handle backend and the wrapper ABI are broken; the backend message must win.
         r.handle.backend_kind = 2;
         r.wrapper.abi_version = 0;
       },
       "CPU precision backend received a non-CPU matrix handle", nullptr},
      {"wrapper version", [](Records& r) { r.wrapper.abi_version = kAbiVersion10; },
       "CPU precision launch protocol ABI version is unsupported", nullptr},
      {"wrapper profile", [](Records& r) { r.wrapper.profile = 3 - (r.wrapper.profile == 3); },
       "CPU precision launch profile does not match resident matrix identity", nullptr},
      {"null base", [](Records& r) { r.wrapper.base = nullptr; },
       "CPU precision launch protocol is missing its structural descriptor", nullptr},
      {"base version", [](Records& r) { r.base.abi_version = kAbiVersion11; },
       "CPU precision base protocol ABI version is unsupported", nullptr},
      {"base backend", [](Records& r) { r.base.backend_kind = 2; },
       "CPU precision base protocol targets a non-CPU backend", nullptr},
      {"shape",
       [](Records& r) {
         // The shape is broken together with the owner pointer, so the shape check is shown to
         // come before the null-owner check.
         r.base.n_features += 1;
         r.handle.owner = nullptr;
       },
       "CPU precision base protocol shape does not match resident matrix", nullptr},
      {"owner",
       [](Records& r) {
         // A null owner plus a bad tag: the null-pointer message comes before the tag check.
         r.handle.owner = nullptr;
         r.handle.handle_tag = 2;
       },
       "CPU precision matrix handle has null pointer", nullptr},
      {"tag", [](Records& r) { r.handle.handle_tag = 2; },
       "precision CPU operation requires an ABI 1.1 matrix handle", nullptr},
      {"handle version", [](Records& r) { r.handle.abi_version = kAbiVersion10; },
       "precision CPU operation requires an ABI 1.1 matrix handle", nullptr},
      {"identity",
       [&wrong_shape](Records& r) {
         r.handle.owner = const_cast<CpuPrecisionMatrix*>(&wrong_shape);
       },
       "CPU precision matrix handle identity mismatch", nullptr},
      {"null chunks", [](Records& r) { r.base.chunks = nullptr; },
       "non-empty ABI slice has null pointer", nullptr},
      {"null metrics", [](Records& r) { r.base.metric_ids = nullptr; },
       "non-empty ABI slice has null pointer", nullptr},
      {"null words", [](Records& r) { r.base.combo_indices = nullptr; },
       "non-empty ABI slice has null pointer", nullptr},
      {"capacity",
       [](Records& r) {
         // Capacity is one short of total_candidates, and max_arity 0 would also fail, so capacity
         // is checked first; the f64 table names itself in its message.
         r.on_header([](auto& h) {
           h.capacity -= 1;
           h.max_arity = 0;
         });
       },
       "result table capacity is smaller than planned rows",
       "f64 result table capacity is smaller than planned rows"},
      {"table arity",
       [](Records& r) {
         // A max_arity of 1 is below the plan's arity 2, and the zeroed metric_count shows that
         // arity is checked before metric capacity.
         r.on_header([](auto& h) {
           h.max_arity = 1;
           h.metric_count = 0;
         });
       },
       "result table max arity is smaller than protocol max arity",
       "f64 result table max arity is smaller than protocol max arity"},
      {"table metrics",
       [](Records& r) {
         // One metric slot for a two-metric plan, checked before the null ranks buffer.
         r.on_header([](auto& h) {
           h.metric_count = 1;
           h.ranks = nullptr;
         });
       },
       "result table metric capacity is smaller than protocol metric count",
       "f64 result table metric capacity is smaller than protocol metric count"},
      {"null outputs", [](Records& r) { r.on_header([](auto& h) { h.row_flags = nullptr; }); },
       "result table has null output buffers", "f64 result table has null output buffers"},
      {"unknown metric",
       [](Records& r) {
         // Static storage keeps the array alive after the lambda returns, since base keeps only
         // the pointer. Id 9 is unknown, and setting include_ties too shows the metric check
         // precedes the ties check.
         static const uint32_t ids[] = {1, 9};
         r.base.metric_ids = ids;
         r.base.rank_top_k = 1;
         r.base.rank_include_ties = 1;
       },
       "unknown metric id", nullptr},
      {"ties",
       [](Records& r) {
         // A ranked launch with include_ties set is refused once the metric ids pass.
         r.base.rank_top_k = 2;
         r.base.rank_metric_id = 1;
         r.base.rank_include_ties = 1;
       },
       "rank.include_ties is unsupported", nullptr},
      {"ranked metric",
       [](Records& r) {
         // Ranks by id 4, which the expected message says is not among the prepared metrics.
         r.base.rank_top_k = 2;
         r.base.rank_metric_id = 4;
       },
       "rank primary metric is not in the metric set", nullptr},
      {"chunk kind", [](Records& r) { r.chunks[1].kind = 2; },
       "Core precision execution receives materialized continuous chunks only", nullptr},
      {"chunk range", [](Records& r) { r.base.combo_index_count -= 1; },
       "precision continuous chunk exceeds combo index buffer", nullptr},
      {"ranked chunk range",
       [](Records& r) {
         // The same chunk overrun in a ranked launch must give the same message as in an unranked
         // one.
         r.base.combo_index_count -= 1;
         r.base.rank_top_k = 2;
         r.base.rank_metric_id = 1;
       },
       "precision continuous chunk exceeds combo index buffer", nullptr},
      {"no metrics", [](Records& r) { r.base.metric_count = 0; },
       "precision execution requires at least one metric", nullptr},
      {"ranked candidate id",
       [](Records& r) {
         // A row start three below the uint64 maximum leaves no room for the chunk's candidates.
         // Ranked and unranked launches word this differently, and unranked messages also differ
         // by width.
         r.chunks[1].output_row_start = std::numeric_limits<uint64_t>::max() - 2;
         r.base.rank_top_k = 2;
         r.base.rank_metric_id = 1;
       },
       "precision candidate id exceeds the ABI range", nullptr},
      {"candidate id",
       [](Records& r) { r.chunks[1].output_row_start = std::numeric_limits<uint64_t>::max() - 2; },
       "fp32 precision candidate id exceeds the ABI range",
       "f64 precision candidate id exceeds the ABI range"},
      {"kernel", [](Records& r) { r.words[5] = kCols; },
       "continuous combo feature is out of bounds", nullptr},
  };
  for (PrecisionProfile profile : {PrecisionProfile::Fp32, PrecisionProfile::Fp64}) {
    const auto matrix = make_matrix(profile);
    for (const auto& c : cases) {
      // A fresh Records per case, since each mutation is permanent.
      Records records(matrix, prepare(profile, {kMetricPearson, kMetricSpearman}));
      c.mutate(records);
      auto result = records.execute();
      ASSERT_FALSE(result.has_value()) << c.name;
      // The fp32 message applies unless the profile is Fp64 and a separate f64 message is given.
      const char* expected = profile == PrecisionProfile::Fp32 || c.f64_message == nullptr
                                 ? c.fp32_message
                                 : c.f64_message;
      EXPECT_EQ(result.error().message(), expected) << c.name;
      // Every refusal leaves the table with no rows written.
      records.on_header([&](auto& h) { EXPECT_EQ(h.row_count, 0u) << c.name; });
    }
  }
}

TEST(CpuBackend, FirstScoringErrorCancelsTheLaunchAtAnyThreadCount) {
  const auto matrix = make_matrix(PrecisionProfile::Mixed);
  for (bool ranked : {false, true}) {
    for (size_t threads : {size_t{1}, size_t{4}}) {
      const tbb::global_control limit(tbb::global_control::max_allowed_parallelism, threads);
      Records records(matrix, prepare(PrecisionProfile::Mixed, {kMetricPearson}));
      // Every pair names a feature outside the matrix.
      for (size_t w = kCols; w < records.words.size(); w += 2) records.words[w] = kCols + 1;
      if (ranked) {
        records.base.rank_top_k = 5;
        records.base.rank_metric_id = kMetricPearson;
      }
      auto result = records.execute();
      ASSERT_FALSE(result.has_value());
      // The first scoring failure fails the whole launch with the kernel's own error, and no row
      // is committed, at one thread or four, ranked or not.
      EXPECT_EQ(result.error(),
                OrchestratorError::invalid_plan("continuous combo feature is out of bounds"));
      records.on_header([](auto& h) { EXPECT_EQ(h.row_count, 0u); });
    }
  }
}

TEST(CpuBackend, ProfileDispatch) {
  const auto mixed = make_matrix(PrecisionProfile::Mixed);
  Records records(mixed, prepare(PrecisionProfile::Mixed, {kMetricPearson}));
  CpuBackend backend;
  // A fresh 100-row f32 table; its first combo slot starts at -1, which the check below uses to
  // show nothing was written.
  auto f32_table = OwnedResultTable::create(100, 2, 1);
  auto refused = backend.execute_fp32(records.handle, records.wrapper, f32_table.header());
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().message(), "f32 Core result dispatch requires the fp32 profile");
  EXPECT_EQ(f32_table.header().row_count, 0u);
  EXPECT_EQ(f32_table.combos()[0], -1);

  const auto fp32 = make_matrix(PrecisionProfile::Fp32);
  Records narrow(fp32, prepare(PrecisionProfile::Fp32, {kMetricPearson}));
  auto f64_table = OwnedResultTableF64::create(100, 2, 1);
  // An fp32 matrix offered to the f64 entry is refused the other way round.
  auto wrong = backend.execute_f64(narrow.handle, narrow.wrapper, f64_table.header());
  ASSERT_FALSE(wrong.has_value());
  EXPECT_EQ(wrong.error().message(), "f64 Core result dispatch requires mixed or fp64 precision");
}

TEST(CpuBackend, PeakQueryValidatesThenReportsZero) {
  const auto matrix = make_matrix(PrecisionProfile::Fp64);
  Records records(matrix, prepare(PrecisionProfile::Fp64, {kMetricPearson}));
  CpuBackend backend;
  // The CPU backend reports a peak of zero device bytes, but only after the same protocol
  // validation a launch gets.
  auto peak = backend.execution_device_memory_peak_bytes_v2(records.handle, records.wrapper);
  ASSERT_TRUE(peak.has_value());
  EXPECT_EQ(*peak, std::optional<uint64_t>{0});
  records.base.backend_kind = 2;
  auto refused = backend.execution_device_memory_peak_bytes_v2(records.handle, records.wrapper);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().message(), "CPU precision base protocol targets a non-CPU backend");
}

TEST(MiBinsForChunk, FallsBackTo96) {
  KorvexShapeHint hints[3]{};
  hints[0].mi_bins = 8;
  hints[1].mi_bins = 20;
  hints[2].mi_bins = 0;
  // A hint of 8 is returned as given. A hint of 20, a zero hint, an index past the count (3 of 3
  // or 1 of 1) and a null array all give 96.
  EXPECT_EQ(mi_bins_for_chunk(hints, 3, 0), 8u);
  EXPECT_EQ(mi_bins_for_chunk(hints, 3, 1), 96u);
  EXPECT_EQ(mi_bins_for_chunk(hints, 3, 2), 96u);
  EXPECT_EQ(mi_bins_for_chunk(hints, 3, 3), 96u);
  EXPECT_EQ(mi_bins_for_chunk(hints, 1, 1), 96u);
  EXPECT_EQ(mi_bins_for_chunk(nullptr, 3, 0), 96u);
}

TEST(PrecisionRankedWork, OneItemPerCombination) {
  const auto prepared = prepare(PrecisionProfile::Fp64, {kMetricPearson});
  const auto& plan = prepared.plan;
  auto work = precision_ranked_work(plan.shape_hints().data(), plan.shape_hints().size(),
                                    plan.chunks(), plan.descriptors().size());
  ASSERT_TRUE(work.has_value());
  // One work item per candidate: 7 unary candidates plus 21 pairs.
  ASSERT_EQ(work->size(), 28u);
  const uint32_t bins = plan.shape_hints()[0].mi_bins;
  // The first value is the offset into the descriptor words. Unary i sits at word i and pair j
  // (0-based) at 7 + 2·j, so candidate 8, the second pair, is at 9, and candidate 27 is at 7 +
  // 2·20 = 47. The second and third values match the arity and the candidate id.
  EXPECT_EQ((*work)[0], (PrecisionCandidateWork{0, 1, 0, bins}));
  EXPECT_EQ((*work)[6], (PrecisionCandidateWork{6, 1, 6, bins}));
  EXPECT_EQ((*work)[7], (PrecisionCandidateWork{7, 2, 7, bins}));
  EXPECT_EQ((*work)[8], (PrecisionCandidateWork{9, 2, 8, bins}));
  EXPECT_EQ((*work)[27], (PrecisionCandidateWork{7 + 2 * 20, 2, 27, bins}));
}

}  // namespace
}  // namespace korvex::cpu
