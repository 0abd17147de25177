/*
 * Tests how the numeric-route capability query is validated, cached and turned into precision
 * support. Most tests use a fake entry-point table whose route function answers from the
 * FakeRoutes object the NumericRoutes fixture installs in g_fake. The query runs in two phases, a
 * count call with no slots and then a fill call with that many slots. Every returned slot is
 * checked before the known routes are kept. Backend-level tests check that one backend queries
 * once, even from two threads, and keeps a failure. The final test drives real payload variants
 * through the loader.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "korvex/gpu/routes.hpp"
#include "payload_fixtures.hpp"

namespace korvex::gpu {
namespace {

// Backend code in the uint32 form taken by GpuBackend and load_abi_from_path.
constexpr uint32_t kCuda = static_cast<uint32_t>(BackendKind::Cuda);

// What the fake route query answers; one at a time, set by each test.
struct FakeRoutes {
  // A nonzero status is returned from its phase instead of an answer.
  int32_t count_status = 0;
  int32_t fill_status = 0;
  uint32_t count = 0;                      // answer of the count query
  // fill_count may differ from count and from the number of routes written, which is how shrinking
  // counts and unwritten slots are staged.
  uint32_t fill_count = 0;                 // answer of the fill query
  std::vector<KorvexNumericRoute> routes;  // written into the slots, at most capacity
  // Atomic because the caching test calls the fake from two threads at once.
  std::atomic<int> calls = 0;
};
// Global because the fake is a plain function pointer and cannot capture the fixture.
FakeRoutes* g_fake = nullptr;

// Asserts the caller's side of the protocol: version 1.1 and 104-byte records. The count phase
// must pass null slots, zero capacity and a count preset to 0. The fill phase must preset the
// count to the capacity. The fill copies at most capacity routes and reports fill_count regardless
// of how many it copied.
int32_t fake_numeric_routes(uint32_t, uint32_t version, uint32_t route_size,
                            KorvexNumericRoute* routes, uint32_t capacity, uint32_t* count) {
  ++g_fake->calls;
  EXPECT_EQ(version, kAbiVersion11);
  EXPECT_EQ(route_size, 104u);
  if (routes == nullptr) {
    EXPECT_EQ(capacity, 0u);
    EXPECT_EQ(*count, 0u) << "the count is preset to 0";
    if (g_fake->count_status != 0) return g_fake->count_status;
    *count = g_fake->count;
    return 0;
  }
  EXPECT_EQ(*count, capacity) << "the count is preset to the capacity";
  if (g_fake->fill_status != 0) return g_fake->fill_status;
  std::copy_n(g_fake->routes.begin(), std::min<size_t>(capacity, g_fake->routes.size()), routes);
  *count = g_fake->fill_count;
  return 0;
}

// A fake payload with the whole ABI 1.1 set; only the route query is ever called.
GpuEntryPoints abi11_entry_points() {
  // Capture-less lambdas convert to the entry-point function pointers. Every stub fails with -1
  // except free, which reports success.
  GpuEntryPoints e;
  e.korvex_gpu_numeric_routes_v2 = fake_numeric_routes;
  e.korvex_gpu_matrix_alloc_v2 = [](uint32_t, const KorvexNumericMatrixDesc*, void**) {
    return int32_t{-1};
  };
  e.korvex_gpu_matrix_upload_v2 = [](void*, const KorvexNumericRoute*, const KorvexConstBufferView*,
                                     const KorvexConstBufferView*, uint64_t,
                                     uint32_t) { return int32_t{-1}; };
  e.korvex_gpu_matrix_update_target_v2 = [](void*, const KorvexNumericRoute*,
                                            const KorvexConstBufferView*,
                                            uint64_t) { return int32_t{-1}; };
  e.korvex_gpu_execute_v2 = [](void*, const KorvexNumericLaunchProtocol*,
                               KorvexNumericResultTable*) { return int32_t{-1}; };
  e.korvex_gpu_execution_memory_peak_v2 = [](void*, const KorvexNumericLaunchProtocol*, uint64_t*) {
    return int32_t{-1};
  };
  e.korvex_gpu_permutation_memory_peak_v2 = [](void*, const KorvexNumericLaunchProtocol*, uint64_t,
                                               uint64_t*) { return int32_t{-1}; };
  e.korvex_gpu_permutation_pvalues_v2 = [](void*, const KorvexNumericLaunchProtocol*,
                                           KorvexNumericSignificanceTable*) { return int32_t{-1}; };
  e.korvex_gpu_interaction_diagnostics_v2 =
      [](void*, const KorvexNumericInteractionDiagnosticBatch*) { return int32_t{-1}; };
  e.korvex_gpu_matrix_free_v2 = [](void*) { return int32_t{0}; };
  return e;
}

// The route's id and kind both equal the raw profile code, as the profile-table test pins.
KorvexNumericRoute canonical(uint32_t code) {
  return canonical_numeric_route(static_cast<PrecisionProfile>(code));
}

// Separating kind from id, or moving both off the known codes, stages unknown, skipped and
// contradictory routes.
KorvexNumericRoute with_id_kind(KorvexNumericRoute route, uint32_t id, uint32_t kind) {
  route.numeric_route_id = id;
  route.route_kind = kind;
  return route;
}

class NumericRoutes : public ::testing::Test {
 protected:
  void SetUp() override { g_fake = &fake_; }
  void TearDown() override { g_fake = nullptr; }

  // Advertises `routes` through both queries.
  void advertise(std::vector<KorvexNumericRoute> routes) {
    // Equal counts make the two phases agree; tests overwrite one afterwards to stage a
    // disagreement.
    fake_.count = fake_.fill_count = static_cast<uint32_t>(routes.size());
    fake_.routes = std::move(routes);
  }
  std::expected<std::vector<KorvexNumericRoute>, GpuSysError> query() {
    return query_numeric_routes(abi11_entry_points(), 0);
  }
  std::string query_error() {
    const auto routes = query();
    return routes ? std::string() : routes.error().message();
  }
  // Also checks that every accepted route keeps kind equal to id. A failed query yields an empty
  // list after its expectation fails.
  std::vector<uint32_t> accepted_ids() {
    const auto routes = query();
    EXPECT_TRUE(routes.has_value()) << routes.error().message();
    std::vector<uint32_t> ids;
    for (const KorvexNumericRoute& r : routes.value_or(std::vector<KorvexNumericRoute>{})) {
      EXPECT_EQ(r.route_kind, r.numeric_route_id);
      ids.push_back(r.numeric_route_id);
    }
    return ids;
  }

  FakeRoutes fake_;
};

// Each canonical route is ABI 1.1 (0x00010001), 104 bytes, with id and kind equal to the profile
// code, state 1, no flags and zeroed reserved bytes. Mixed stores float32 but reduces and returns
// float64.
TEST(CanonicalRoutes, MatchTheProfileTable) {
  struct Row {
    PrecisionProfile profile;
    uint32_t storage, arithmetic, reduction, result;
  };
  const Row rows[] = {{PrecisionProfile::Fp32, 1, 1, 1, 1},
                      {PrecisionProfile::Mixed, 1, 1, 2, 2},
                      {PrecisionProfile::Fp64, 2, 2, 2, 2}};
  for (const Row& row : rows) {
    const KorvexNumericRoute r = canonical_numeric_route(row.profile);
    const uint32_t code = static_cast<uint32_t>(row.profile);
    EXPECT_EQ(r.abi_version, 0x00010001u);
    EXPECT_EQ(r.struct_size, 104u);
    EXPECT_EQ(r.numeric_route_id, code);
    EXPECT_EQ(r.route_kind, code);
    EXPECT_EQ(r.storage_dtype, row.storage);
    EXPECT_EQ(r.interaction_arithmetic, row.arithmetic);
    EXPECT_EQ(r.reduction_dtype, row.reduction);
    EXPECT_EQ(r.result_dtype, row.result);
    EXPECT_EQ(r.route_state, 1u);
    EXPECT_EQ(r.route_flags, 0u);
    EXPECT_TRUE(std::ranges::all_of(r.reserved, [](uint8_t b) { return b == 0; }));
  }
}

// A newer minor version of major 1 passes, while an older minor or another major fails. The
// reserved case follows a valid route, so validation continues past good slots. Unknown ids are
// still checked for zero and duplicates, then skipped. A known id must match its canonical fields,
// and a known kind under an unknown id is skipped.
TEST_F(NumericRoutes, ValidatesEverySlotInOrder) {
  struct Case {
    const char* name;
    std::vector<KorvexNumericRoute> routes;
    std::string error;  // empty: accepted
    std::vector<uint32_t> accepted = {};
  };
  KorvexNumericRoute v12 = canonical(1), v10 = canonical(1), v21 = canonical(1);
  v12.abi_version = 0x00010002;
  v10.abi_version = 0x00010000;
  v21.abi_version = 0x00020001;
  KorvexNumericRoute short_record = canonical(2), too_short = canonical(2);
  short_record.struct_size = 64;
  // Although these reserved bytes are nonzero, a record declaring 64 bytes is accepted.
  std::fill(std::begin(short_record.reserved) + 24, std::end(short_record.reserved), uint8_t{7});
  // One byte under the 40-byte minimum; this fails with the version message although the version
  // itself is right.
  too_short.struct_size = 39;
  KorvexNumericRoute reserved = canonical(3), required_flag = canonical(3),
                     optional_flag = canonical(3), stale = canonical(3), f64_mixed = canonical(2);
  reserved.reserved[0] = 1;
  // Bit 0x1 counts as an unknown required flag, while bit 0x10000 is a tolerated optional one.
  required_flag.route_flags = 0x1;
  optional_flag.route_flags = 0x10000;
  stale.route_state = 2;
  f64_mixed.storage_dtype = 2;
  // Shared by known routes whose fields disagree with their canonical form: storage dtype, kind or
  // state. Id 2 under unknown kind 5 gets its own message instead.
  const std::string contradictory =
      "invalid GPU adapter input: GPU payload advertised a contradictory or duplicate known "
      "numeric route";
  const Case cases[] = {
      {"all three", {canonical(1), canonical(2), canonical(3)}, "", {1, 2, 3}},
      {"version 1.2", {v12}, "", {1}},
      {"version 1.0",
       {v10},
       "GPU payload ABI version mismatch: expected 0x00010001, got 0x00010000"},
      {"version 2.1",
       {v21},
       "GPU payload ABI version mismatch: expected 0x00010001, got 0x00020001"},
      {"short record skips the reserved check", {short_record}, "", {2}},
      {"record below 40 bytes",
       {too_short},
       "GPU payload ABI version mismatch: expected 0x00010001, got 0x00010001"},
      {"required flag",
       {required_flag},
       "invalid GPU adapter input: GPU payload advertised unknown required numeric-route flags"},
      {"optional flag", {optional_flag}, "", {3}},
      {"reserved byte",
       {canonical(1), reserved},
       "invalid GPU adapter input: GPU payload advertised nonzero current numeric-route reserved "
       "fields"},
      {"zero id",
       {with_id_kind(canonical(1), 0, 1)},
       "invalid GPU adapter input: GPU payload advertised a zero numeric-route ID"},
      {"unknown ids 7 and 7",
       {with_id_kind(canonical(1), 7, 9), with_id_kind(canonical(1), 7, 9)},
       "invalid GPU adapter input: GPU payload advertised a duplicate numeric-route ID"},
      {"known id twice",
       {canonical(1), canonical(1)},
       "invalid GPU adapter input: GPU payload advertised a duplicate numeric-route ID"},
      {"mixed stored in float64", {f64_mixed}, contradictory},
      {"id 1 of kind 2", {with_id_kind(canonical(2), 1, 2)}, contradictory},
      {"state other than 1", {stale}, contradictory},
      {"id 2 of kind 5",
       {with_id_kind(canonical(2), 2, 5)},
       "invalid GPU adapter input: GPU payload advertised a contradictory known numeric route ID"},
      {"id 9 of kind 1 is skipped", {with_id_kind(canonical(1), 9, 1), canonical(2)}, "", {2}},
      {"unknown kinds are skipped", {with_id_kind(canonical(1), 12, 40), canonical(3)}, "", {3}},
      {"nothing known", {with_id_kind(canonical(1), 12, 40)}, "", {}},
  };
  // advertise replaces the fake's answer each round, so no case leaks into the next.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    advertise(c.routes);
    if (c.error.empty()) {
      EXPECT_EQ(accepted_ids(), c.accepted);
    } else {
      EXPECT_EQ(query_error(), c.error);
    }
  }
}

// Accepted routes come back byte for byte, keeping minor version 5 and the unknown high flag bits
// the payload wrote.
TEST_F(NumericRoutes, AcceptedRoutesKeepWhatThePayloadWrote) {
  KorvexNumericRoute route = canonical(3);
  route.route_flags = 0xABCD0000;
  route.abi_version = 0x00010005;
  advertise({route});
  const auto routes = query();
  ASSERT_TRUE(routes.has_value());
  ASSERT_EQ(routes->size(), 1u);
  EXPECT_EQ(std::memcmp(&routes->front(), &route, sizeof route), 0);
}

// The count must lie in 1..1024. Out-of-range counts fail before any fill call, as the call
// counter shows. A full 1024 slots are accepted, with the 1021 unknown ids skipped. A nonzero
// status from either phase is reported with its value. A fill count that disagrees with the count
// is an error.
TEST_F(NumericRoutes, CountsAndStatuses) {
  const std::string invalid_count =
      "invalid GPU adapter input: GPU payload advertised an invalid numeric-route count";
  for (const uint32_t count : {0u, 1025u}) {
    advertise({canonical(1)});
    fake_.count = count;
    fake_.calls = 0;
    EXPECT_EQ(query_error(), invalid_count) << count;
    EXPECT_EQ(fake_.calls, 1) << "no fill query after a bad count";
  }
  std::vector<KorvexNumericRoute> maximum = {canonical(1), canonical(2), canonical(3)};
  // Unknown ids from 4 upward, all of kind 50, pad the list to the 1024 maximum.
  for (uint32_t id = 4; maximum.size() < 1024; ++id)
    maximum.push_back(with_id_kind(canonical(1), id, 50));
  advertise(maximum);
  EXPECT_EQ(accepted_ids(), (std::vector<uint32_t>{1, 2, 3}));

  advertise({canonical(1)});
  fake_.count_status = -4;
  EXPECT_EQ(query_error(), "korvex_gpu_numeric_routes_v2 returned GPU ABI status -4");
  fake_.count_status = 0;
  fake_.fill_status = 5;
  EXPECT_EQ(query_error(), "korvex_gpu_numeric_routes_v2 returned GPU ABI status 5");
  fake_.fill_status = 0;

  advertise({canonical(1), canonical(3)});
  fake_.fill_count = 1;
  EXPECT_EQ(query_error(),
            "invalid GPU adapter input: numeric-route count changed between capability queries");
}

TEST_F(NumericRoutes, UnwrittenSlotsHoldTheMixedRoute) {
  // Two slots announced, one written: the other still holds the prefilled mixed route.
  advertise({canonical(1)});
  fake_.count = fake_.fill_count = 2;
  // The prefilled slot is validated like a written one, so it is accepted as id 2 although the
  // payload never wrote it.
  EXPECT_EQ(accepted_ids(), (std::vector<uint32_t>{1, 2}));
}

// With every v2 function absent, the legacy message is given. Otherwise the first absent function
// is named, in a fixed order that puts diagnostics before free, since both are missing here.
TEST(Abi11Completeness, NamesTheFirstAbsentEntryPoint) {
  EXPECT_EQ(check_abi11_complete(GpuEntryPoints{}).error().message(),
            "canonical precision profiles require GPU ABI 1.1; the loaded payload exposes only "
            "legacy ABI 1.0");
  GpuEntryPoints only_execute;
  only_execute.korvex_gpu_execute_v2 = abi11_entry_points().korvex_gpu_execute_v2;
  EXPECT_EQ(check_abi11_complete(only_execute).error().message(),
            "GPU ABI function korvex_gpu_numeric_routes_v2 is missing");
  GpuEntryPoints no_diagnostics = abi11_entry_points();
  no_diagnostics.korvex_gpu_interaction_diagnostics_v2 = nullptr;
  no_diagnostics.korvex_gpu_matrix_free_v2 = nullptr;
  EXPECT_EQ(check_abi11_complete(no_diagnostics).error().message(),
            "GPU ABI function korvex_gpu_interaction_diagnostics_v2 is missing");
  EXPECT_TRUE(check_abi11_complete(abi11_entry_points()).has_value());
}

// The cache belongs to the backend. Two racing first queries cause one count call and one fill
// call in total. Later support checks answer from the cached routes without calling the payload.
// Fp64 is unsupported because route 3 was never advertised.
TEST_F(NumericRoutes, AskedOncePerBackendEvenFromTwoThreads) {
  const GpuBackend backend("fake.so", abi11_entry_points(), nullptr, kCuda, 0, 0);
  advertise({canonical(1), canonical(2)});
  std::vector<uint32_t> first, second;
  std::thread a([&] { first.push_back(cached_numeric_routes(backend)->size()); });
  std::thread b([&] { second.push_back(cached_numeric_routes(backend)->size()); });
  a.join();
  b.join();
  EXPECT_EQ(first, (std::vector<uint32_t>{2}));
  EXPECT_EQ(second, (std::vector<uint32_t>{2}));
  EXPECT_EQ(fake_.calls, 2) << "one count and one fill query";
  EXPECT_EQ(supports_precision(backend, PrecisionProfile::Fp32), true);
  EXPECT_EQ(supports_precision(backend, PrecisionProfile::Mixed), true);
  EXPECT_EQ(supports_precision(backend, PrecisionProfile::Fp64), false);
  EXPECT_EQ(fake_.calls, 2);
}

// A count of 0 fails the first query, and each later check returns the stored error without asking
// the payload again.
TEST_F(NumericRoutes, AFailedQueryIsKeptAndNotRepeated) {
  const GpuBackend backend("fake.so", abi11_entry_points(), nullptr, kCuda, 0, 0);
  advertise({canonical(1)});
  fake_.count = 0;
  for (int i = 0; i < 3; ++i) {
    const auto supported = supports_precision(backend, PrecisionProfile::Fp32);
    ASSERT_FALSE(supported.has_value());
    EXPECT_EQ(supported.error().message(),
              "invalid GPU adapter input: GPU payload advertised an invalid numeric-route count");
  }
  EXPECT_EQ(fake_.calls, 1);
}

// Loading succeeds for every variant, even broken ones, so route problems surface only when
// precision support is asked. A failing variant gives the same error for all three profiles.
TEST(PayloadRoutes, EveryVariantThroughTheLoader) {
  struct Case {
    const char* variant;
    std::string error;  // of every precision query; empty when the routes are accepted
    bool fp32 = false, mixed = false, fp64 = false;
  };
  const std::string legacy =
      "canonical precision profiles require GPU ABI 1.1; the loaded payload exposes only legacy "
      "ABI 1.0";
  // The two status variants report the payload's own values: -9 from the count call and -10 from
  // the fill call.
  const Case cases[] = {
      {"reference_cuda", "", true, true, true},
      {"fp32_only", "", true, false, false},
      {"tolerated_routes", "", true, true, true},
      {"route_count_1024", "", true, true, true},
      {"legacy_only", legacy},
      {"only_execute_v2", "GPU ABI function korvex_gpu_numeric_routes_v2 is missing"},
      {"no_routes_v2", "GPU ABI function korvex_gpu_numeric_routes_v2 is missing"},
      {"no_diagnostics_v2", "GPU ABI function korvex_gpu_interaction_diagnostics_v2 is missing"},
      {"route_count_0",
       "invalid GPU adapter input: GPU payload advertised an invalid numeric-route count"},
      {"route_count_1025",
       "invalid GPU adapter input: GPU payload advertised an invalid numeric-route count"},
      {"duplicate_ids",
       "invalid GPU adapter input: GPU payload advertised a duplicate numeric-route ID"},
      {"contradictory_route",
       "invalid GPU adapter input: GPU payload advertised a contradictory or duplicate known "
       "numeric route"},
      {"nonzero_reserved",
       "invalid GPU adapter input: GPU payload advertised nonzero current numeric-route reserved "
       "fields"},
      {"count_shrinks",
       "invalid GPU adapter input: numeric-route count changed between capability queries"},
      {"routes_count_status", "korvex_gpu_numeric_routes_v2 returned GPU ABI status -9"},
      {"routes_fill_status", "korvex_gpu_numeric_routes_v2 returned GPU ABI status -10"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.variant);
    const auto backend = load_abi_from_path(test_payload(c.variant), 0, kCuda);
    ASSERT_TRUE(backend.has_value()) << backend.error().message();
    const std::pair<PrecisionProfile, bool> expected[] = {{PrecisionProfile::Fp32, c.fp32},
                                                          {PrecisionProfile::Mixed, c.mixed},
                                                          {PrecisionProfile::Fp64, c.fp64}};
    for (const auto& [profile, supported] : expected) {
      const auto answer = supports_precision(*backend, profile);
      if (c.error.empty()) {
        EXPECT_EQ(answer, supported) << precision_profile_name(profile);
      } else {
        ASSERT_FALSE(answer.has_value());
        EXPECT_EQ(answer.error().message(), c.error);
      }
    }
  }
}

}  // namespace
}  // namespace korvex::gpu
