/*
 * Covers planning configuration and validation at the boundary: seed words derived from a 64-bit
 * seed, the feature candidate cap, the fixed CPU configuration builder, metric-name and precision
 * parsing, and backend-name resolution, including "auto" selection through an injected probe. The
 * tests are table-driven, and refusals compare the full display() text, so the wording of each
 * message is checked too.
 */
#include "korvex/plan/config.hpp"

#include <gtest/gtest.h>

#include <map>

#include "korvex/gpu/probe.hpp"

namespace korvex {
namespace {

// Explicit seed words win. Otherwise seed_value is split into 32-bit words, low word first, and a
// zero high word is dropped: 4294967296 gives {0, 1} and 0xDEADBEEF00000001 gives {1, 0xDEADBEEF}.
TEST(EngineConfig, EffectivePlanningSeedWords) {
  const struct {
    std::vector<uint32_t> words;
    uint64_t value;
    std::vector<uint32_t> expected;
  } cases[] = {
      {{}, 7, {7}},
      {{}, 0, {0}},
      {{}, 4294967295u, {4294967295u}},
      {{}, 4294967296u, {0, 1}},
      {{}, 0xDEADBEEF00000001ull, {1, 0xDEADBEEFu}},
      {{5, 6, 7}, 9, {5, 6, 7}},
  };
  for (const auto& c : cases) {
    EngineConfig config;
    config.planning_seed_words = c.words;
    config.seed_value = c.value;
    EXPECT_EQ(config.effective_planning_seed_words(), c.expected) << c.value;
  }
}

// Per the table, -1 caps at 1024 with the defaults, but not when max_comb_size is 3 or
// top_k_features_for_time_series is 51. Other negative values pass the available count through, 0
// yields 0, and a positive cap stops at the available count.
TEST(EngineConfig, EffectiveFeatureCandidateCount) {
  const auto with = [](int64_t cap, auto&& edit) {
    EngineConfig c;
    c.max_feature_candidate = cap;
    edit(c);
    return c;
  };
  // Leaves every other field at its default.
  const auto none = [](EngineConfig&) {};
  const struct {
    EngineConfig config;
    uint32_t available;
    uint32_t expected;
  } cases[] = {
      {with(-2, none), 3000, 3000},
      {with(-5, none), 3000, 3000},
      {with(-1, none), 3000, 1024},
      {with(-1, none), 1000, 1000},
      {with(-1, [](EngineConfig& c) { c.max_comb_size = 3; }), 3000, 3000},
      {with(-1, [](EngineConfig& c) { c.top_k_features_for_time_series = 51; }), 3000, 3000},
      {with(-1, [](EngineConfig& c) { c.vram_budget_mb = 1; }), 3000, 1024},
      {with(0, none), 3000, 0},
      {with(40, none), 3000, 40},
      {with(int64_t{1} << 40, none), 4294967295u, 4294967295u},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.config.effective_feature_candidate_count(c.available), c.expected)
        << c.config.max_feature_candidate;
  }
}

TEST(EngineConfig, FixedCpuConfiguration) {
  // Only the metric ids, arity and per-k limit come from the arguments, with one repeat and no
  // permutation tests. The default seed gives the single word 7.
  const auto config = continuous_config_for_cpu(4, 99, {3, 1});
  ASSERT_TRUE(config);
  EngineConfig expected;
  expected.metric_ids = {3, 1};
  expected.max_comb_size = 4;
  expected.max_combinations_per_k = 99;
  expected.num_repeats = 1;
  expected.permutation_tests = 0;
  EXPECT_EQ(*config, expected);
  EXPECT_EQ(config->effective_planning_seed_words(), std::vector<uint32_t>{7});

  const struct {
    uint32_t arity;
    uint64_t limit;
    std::vector<uint32_t> ids;
    const char* text;
  } refused[] = {
      {0, 0, {}, "invalid v1 boundary input: max_comb_size must be greater than zero"},
      {6, 0, {}, "invalid v1 boundary input: max_comb_size must be at most 5"},
      {UINT32_MAX, 1, {1}, "invalid v1 boundary input: max_comb_size must be at most 5"},
      {1, 0, {}, "invalid v1 boundary input: max_combinations_per_k must be greater than zero"},
      {1, 1, {}, "invalid v1 boundary input: metric_names must contain at least one metric"},
      {1, 1, {4, 5}, "invalid v1 boundary input: unknown metric id 5"},
  };
  for (const auto& r : refused) {
    const auto result = continuous_config_for_cpu(r.arity, r.limit, r.ids);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().display(), r.text);
  }
}

TEST(MetricIds, FromNamesInCallerOrder) {
  // Order and duplicates are kept as given.
  const std::vector<std::string> names = {"r2", "spearman", "pearson", "mutual_info", "r2"};
  EXPECT_EQ(metric_ids_from_names(names).value(), (std::vector<uint32_t>{4, 2, 1, 3, 4}));
  // Matching is case-sensitive, and only the first bad name, "R2", is reported.
  const std::vector<std::string> bad = {"pearson", "R2", "nope"};
  EXPECT_EQ(metric_ids_from_names(bad).error().display(),
            "invalid v1 boundary input: unsupported metric \"R2\"");
  EXPECT_EQ(metric_ids_from_names({}).error().display(),
            "invalid v1 boundary input: metric_names must contain at least one metric");
  // The bad id is printed as an unsigned decimal.
  EXPECT_EQ(validate_metric_ids({1, 4294967295u}).error().display(),
            "invalid v1 boundary input: unknown metric id 4294967295");
}

// The escaped byte sequences at either end of a name are trimmed like ASCII whitespace, and ASCII
// letters are case-folded. An interior space, a trailing non-ASCII letter, a non-ASCII leading
// letter, empty or blank text, and a lone byte are all refused with the same message.
TEST(Precision, TrimsAndFoldsAsciiCase) {
  const std::map<std::string, std::optional<PrecisionProfile>> cases = {
      {"fp32", PrecisionProfile::Fp32},
      {" \t\nMIXED\r ", PrecisionProfile::Mixed},
      {"\xc2\xa0"
       "Fp64"
       "\xe3\x80\x80",
       PrecisionProfile::Fp64},
      {"\xe2\x80\x83"
       "fp32",
       PrecisionProfile::Fp32},
      {"fp 32", std::nullopt},
      {"fp32\xc3\xa9", std::nullopt},
      {"\xef\xbc\xa6p32", std::nullopt},  // fullwidth F is not ASCII
      {"", std::nullopt},
      {"   ", std::nullopt},
      {"\xc2", std::nullopt},
  };
  for (const auto& [name, expected] : cases) {
    const auto result = validate_precision_request(name);
    if (expected) {
      EXPECT_EQ(result.value(), *expected) << name;
    } else {
      ASSERT_FALSE(result) << name;
      EXPECT_EQ(result.error().display(),
                "invalid v1 boundary input: precision must be one of: fp32, mixed, fp64");
    }
  }
}

// A probe that answers from a table and records which kinds it was asked for.
struct FakeProbe {
  // A missing kind means that kind yields no candidate.
  std::map<BackendKind, int64_t> scores;
  std::vector<BackendKind>* asked;
  std::optional<GpuCandidate> operator()(BackendKind kind, uint32_t device,
                                         PrecisionProfile) const {
    asked->push_back(kind);
    // Every resolution in the table passes device 6, so any other value would mean the device was
    // not forwarded.
    EXPECT_EQ(device, 6u);
    const auto it = scores.find(kind);
    if (it == scores.end()) return std::nullopt;
    return GpuCandidate{it->second, kind};
  }
};

// Explicit names never call the probe. Metal accepts only fp32, and "gpu", wrong case and stray
// spaces are refused. "auto" probes Metal only for fp32, then Cuda, then Rocm. It picks the
// highest score, even a negative one, and breaks ties Cuda over Rocm over Metal. It falls back to
// Core when nothing answers and ignores Metal under mixed even at score 99.
TEST(BackendResolution, NamesAndAutoSelection) {
  using K = BackendKind;
  const auto fp32 = PrecisionProfile::Fp32;
  const auto mixed = PrecisionProfile::Mixed;
  const struct {
    const char* name;
    PrecisionProfile precision;
    std::map<K, int64_t> scores;
    std::optional<K> expected;
    std::vector<K> asked;
    const char* text;
  } cases[] = {
      {"cpu", mixed, {}, K::Core, {}, nullptr},
      {"core", mixed, {}, K::Core, {}, nullptr},
      {"tova", mixed, {}, K::Core, {}, nullptr},
      {"v1-tova-cpu", mixed, {}, K::Core, {}, nullptr},
      {"cuda", mixed, {}, K::Cuda, {}, nullptr},
      {"rocm", mixed, {}, K::Rocm, {}, nullptr},
      {"hip", PrecisionProfile::Fp64, {}, K::Rocm, {}, nullptr},
      {"metal", fp32, {}, K::Metal, {}, nullptr},
      {"metal",
       mixed,
       {},
       std::nullopt,
       {},
       "unsupported v1 feature: Metal supports precision=\"fp32\" only; mixed and fp64 require "
       "native double arithmetic and do not silently fall back to Core"},
      {"gpu",
       fp32,
       {},
       std::nullopt,
       {},
       "unsupported v1 feature: backend \"gpu\" is ambiguous in v1; request backend \"cuda\", "
       "\"rocm\", or \"metal\" explicitly"},
      {"CUDA", mixed, {}, std::nullopt, {}, "invalid v1 boundary input: unknown backend \"CUDA\""},
      {"auto ",
       mixed,
       {},
       std::nullopt,
       {},
       "invalid v1 boundary input: unknown backend \"auto \""},
      {"auto", mixed, {}, K::Core, {K::Cuda, K::Rocm}, nullptr},
      {"auto", fp32, {}, K::Core, {K::Metal, K::Cuda, K::Rocm}, nullptr},
      {"auto", mixed, {{K::Rocm, 5}}, K::Rocm, {K::Cuda, K::Rocm}, nullptr},
      {"auto", mixed, {{K::Cuda, 5}, {K::Rocm, 6}}, K::Rocm, {K::Cuda, K::Rocm}, nullptr},
      {"auto", mixed, {{K::Cuda, 6}, {K::Rocm, 6}}, K::Cuda, {K::Cuda, K::Rocm}, nullptr},
      {"auto", fp32, {{K::Metal, 6}, {K::Rocm, 6}}, K::Rocm, {K::Metal, K::Cuda, K::Rocm}, nullptr},
      {"auto",
       fp32,
       {{K::Metal, 7}, {K::Cuda, 6}},
       K::Metal,
       {K::Metal, K::Cuda, K::Rocm},
       nullptr},
      {"auto", mixed, {{K::Metal, 99}}, K::Core, {K::Cuda, K::Rocm}, nullptr},
      {"auto", mixed, {{K::Cuda, -4}}, K::Cuda, {K::Cuda, K::Rocm}, nullptr},
  };
  for (const auto& c : cases) {
    std::vector<K> asked;
    const auto result = backend_kind_from_name(c.name, 6, c.precision, FakeProbe{c.scores, &asked});
    if (c.expected) {
      EXPECT_EQ(result.value(), *c.expected) << c.name;
    } else {
      ASSERT_FALSE(result) << c.name;
      EXPECT_EQ(result.error().display(), c.text);
    }
    EXPECT_EQ(asked, c.asked) << c.name;
  }
}

TEST(BackendResolution, RankingPrefersScoreThenKind) {
  using K = BackendKind;
  const std::vector<GpuCandidate> none;
  // With no candidates there is no selection, and the caller falls back to Core.
  EXPECT_EQ(select_gpu_candidate(none), std::nullopt);
  const std::vector<GpuCandidate> tie = {{10, K::Metal}, {10, K::Cuda}, {10, K::Rocm}};
  EXPECT_EQ(select_gpu_candidate(tie), (GpuCandidate{10, K::Cuda}));
  const std::vector<GpuCandidate> score_first = {{9, K::Cuda}, {11, K::Metal}, {10, K::Rocm}};
  EXPECT_EQ(select_gpu_candidate(score_first), (GpuCandidate{11, K::Metal}));
  // Core is not a GPU kind and has the lowest preference, 0.
  EXPECT_EQ(gpu_backend_preference(K::Core), 0);
}

TEST(BackendResolution, AutoFallsBackToCoreWithoutPayloads) {
  for (auto precision : {PrecisionProfile::Fp32, PrecisionProfile::Mixed, PrecisionProfile::Fp64}) {
    // Uses the real probe on device 0 and expects Core for every profile, as the test name states
    // for a machine where no GPU payload is found.
    EXPECT_EQ(backend_kind_from_name("auto", 0, precision, gpu::probe_gpu_candidate).value(),
              BackendKind::Core);
  }
}

}  // namespace
}  // namespace korvex
