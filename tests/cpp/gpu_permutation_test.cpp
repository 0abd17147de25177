// Device permutation p-values: every check of the call in its order with its text, the budget
// rule, and the reference payload's values against the CPU engine on the same family.

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <numeric>
#include <random>
#include <string>
#include <vector>

#include "korvex/cpu/matrix.hpp"
#include "korvex/cpu/significance/null_family.hpp"
#include "korvex/gpu/backend.hpp"
#include "korvex/gpu/permutation.hpp"
#include "korvex/orchestrator/continuous.hpp"
#include "payload_fixtures.hpp"

namespace korvex::gpu {
namespace {

// Fixed problem sizes: 96 rows, 4 feature columns and 23 permutations, shared by the device calls
// and the CPU reference.
constexpr uint64_t kRows = 96;
constexpr uint32_t kCols = 4;
constexpr uint32_t kPermutations = 23;
constexpr uint32_t kCuda = 2;

struct Data {
  std::vector<double> x;
  std::vector<double> y;
};

// The fixed seed 5 makes every call return identical data, which the device upload and the CPU
// matrix in one test both depend on. y depends on the product of columns 0 and 1 plus unit noise.
Data data() {
  std::mt19937_64 rng(5);
  std::normal_distribution<double> normal(0.0, 1.0);
  Data d{std::vector<double>(kRows * kCols), std::vector<double>(kRows)};
  for (double& v : d.x) v = normal(rng);
  for (uint64_t r = 0; r < kRows; ++r) {
    d.y[r] = 0.3 * d.x[r * kCols] * d.x[r * kCols + 1] + normal(rng);
  }
  return d;
}

// seed_value 41 and permutation_tests 23 must match the CPU SignificanceRequest below, or the two
// null families would differ.
EngineConfig config(PrecisionProfile profile, BackendKind kind) {
  EngineConfig c;
  c.precision = profile;
  c.backend_kind = kind;
  c.max_comb_size = 2;
  c.permutation_tests = kPermutations;
  c.seed_value = 41;
  return c;
}

// Both feature orders are the identity 0..3; a failed preparation is reported through EXPECT_TRUE
// with its debug string.
PreparedContinuousExecution prepare(PrecisionProfile profile, BackendKind kind) {
  std::vector<uint32_t> order(kCols);
  std::iota(order.begin(), order.end(), 0u);
  auto prepared = prepare_continuous_execution_for_feature_orders(config(profile, kind), kRows,
                                                                  kCols, order, order, true, true);
  EXPECT_TRUE(prepared.has_value()) << prepared.error().debug_string();
  return *std::move(prepared);
}

std::string text(const GpuSysError& error) {
  return error.message();
}

// Builds the full text of an InvalidAdapterInput error, including the prefix the error type adds,
// so the cases compare whole messages.
std::string adapter(const std::string& message) {
  return GpuSysError(gpu_error::InvalidAdapterInput{message}).message();
}

// A loaded payload with one uploaded matrix.
class Resident {
 public:
  // backend_ is declared before matrix_, so it is built first and alloc can use it; destruction
  // runs in reverse, releasing the matrix before its backend.
  Resident(const std::string& variant, PrecisionProfile profile)
      : backend_(load(variant)), matrix_(alloc(*backend_, profile)) {
    const Data d = data();
    // Fp64 uploads doubles; both Fp32 and Mixed take the else branch and upload the same data
    // narrowed to float.
    if (profile == PrecisionProfile::Fp64) {
      EXPECT_TRUE(matrix_->upload_f64_v2(d.x, d.y).has_value());
    } else {
      const std::vector<float> x(d.x.begin(), d.x.end()), y(d.y.begin(), d.y.end());
      EXPECT_TRUE(matrix_->upload_f32_v2(x, y).has_value());
    }
  }

  const GpuBackend& backend() const { return *backend_; }
  const PrecisionMatrixHandle& handle() const { return matrix_->handle(); }
  // Asks the payload for its permutation device-memory peak for the given candidate row count,
  // through the numeric protocol PayloadLaunch builds for the matrix's profile; the payload must
  // return status 0.
  uint64_t peak(const KorvexLaunchProtocol& base, uint64_t rows) const {
    const PayloadLaunch launch(*backend_, base, matrix_->profile());
    uint64_t bytes = 0;
    EXPECT_EQ(backend_->entry_points().korvex_gpu_permutation_memory_peak_v2(
                  handle().owner, launch.numeric(), rows, &bytes),
              0);
    return bytes;
  }

 private:
  // A failed load is reported through EXPECT_TRUE and leaves backend_ empty.
  static std::optional<GpuBackend> load(const std::string& variant) {
    auto loaded = load_abi_from_path(test_payload(variant), 0, kCuda);
    EXPECT_TRUE(loaded.has_value()) << loaded.error().message();
    return loaded ? std::optional(*std::move(loaded)) : std::nullopt;
  }
  static std::optional<OwnedGpuMatrix> alloc(const GpuBackend& backend, PrecisionProfile profile) {
    auto matrix = alloc_matrix_for_profile(backend, profile, kRows, kCols);
    EXPECT_TRUE(matrix.has_value()) << matrix.error().message();
    return matrix ? std::optional(*std::move(matrix)) : std::nullopt;
  }

  std::optional<GpuBackend> backend_;
  std::optional<OwnedGpuMatrix> matrix_;
};

// Candidates 0 and 2 are single features, the last one the pair (2, 3).
const std::vector<uint64_t> kIds = {0, 2, kCols + 5};
// kCombos[i] holds the features of candidate kIds[i]. Id kCols + 5 is 9 and stands for the pair
// (2, 3), so both vectors must keep the same length and order.
const std::vector<std::vector<uint32_t>> kCombos = {{0}, {2}, {2, 3}};

// Observed scores spread so that the counts differ: one row per candidate, one per metric.
template <typename S>
std::vector<S> observed_grid(size_t metrics) {
  // Row-major by candidate: the entry for candidate i and metric j is 0.02 + 0.09 * (i * metrics +
  // j). For example, with 2 metrics, candidate 1 and metric 0 give 0.02 + 0.09 * 2 = 0.20.
  std::vector<S> grid;
  for (size_t i = 0; i < kIds.size(); ++i) {
    for (size_t j = 0; j < metrics; ++j) grid.push_back(S(0.02 + 0.09 * double(i * metrics + j)));
  }
  return grid;
}

// Runs the comparison once per precision profile.
class DevicePValues : public ::testing::TestWithParam<PrecisionProfile> {};

TEST_P(DevicePValues, EqualTheCpuEngineOnTheLaunchFamily) {
  const PrecisionProfile profile = GetParam();
  Resident resident("reference_cuda", profile);
  const PreparedContinuousExecution device = prepare(profile, BackendKind::Cuda);
  const KorvexLaunchProtocol base = device.try_launch_protocol();
  // The launch protocol must carry the configured permutation count, or the device and CPU
  // families would not match.
  ASSERT_EQ(base.permutation_count, kPermutations);
  const PrecisionLaunchProtocol launch = precision_launch_protocol(base, uint32_t(profile));
  // The metric count comes from the device plan and sets the grid's width.
  const size_t m = device.plan.metric_ids().size();

  const Data d = data();
  auto matrix = cpu::CpuPrecisionMatrix::from_row_major_f64(profile, kRows, kCols, d.x, d.y);
  ASSERT_TRUE(matrix.has_value());
  const PreparedContinuousExecution core = prepare(profile, BackendKind::Core);
  std::vector<MetricKernel> lanes;
  // The CPU lanes come from the Core plan's metric ids, each reduced by one.
  for (const uint32_t id : core.plan.metric_ids()) lanes.push_back(MetricKernel(id - 1));
  // Seed and permutation count repeat the EngineConfig values so the CPU engine draws the same
  // null family as the payload.
  cpu::SignificanceRequest request{.seed = 41,
                                   .permutations = kPermutations,
                                   .repeats = 0,
                                   .mi_bins = 96,
                                   .backend_kind = 1,
                                   .mi_approximate = false};

  // Templated on the scalar type, so Fp32 compares floats and the other profiles compare doubles.
  // Each grid row becomes one CPU values row, and the device output is checked for exact equality
  // per candidate and metric.
  auto check = [&]<typename S>(auto&& call) {
    const std::vector<S> grid = observed_grid<S>(m);
    std::vector<cpu::CpuPrecisionValues> rows;
    for (size_t i = 0; i < kIds.size(); ++i) {
      rows.emplace_back(std::vector<S>(grid.begin() + i * m, grid.begin() + (i + 1) * m));
    }
    const auto expected = cpu::evaluate_precision_with_null_family(*matrix, kCombos, rows, kIds,
                                                                   core.plan, lanes, request);
    ASSERT_TRUE(expected.has_value()) << expected.error().debug_string();
    const auto got = call(grid);
    ASSERT_TRUE(got.has_value()) << got.error().message();
    ASSERT_EQ(got->size(), kIds.size() * m);
    bool some_differ = false;
    for (size_t i = 0; i < kIds.size(); ++i) {
      const std::vector<S>& want = std::get<std::vector<S>>((*expected)[i].pvalues.values());
      for (size_t j = 0; j < m; ++j) {
        EXPECT_EQ((*got)[i * m + j], want[j]) << i << "," << j;
        // Exact equality alone could pass on constant p-values; this requires at least one
        // metric's p-value to differ from metric 0's within some candidate.
        some_differ |= want[j] != want[0];
      }
    }
    EXPECT_TRUE(some_differ) << "the grid must give distinct counts";
  };
  // Mixed shares the f64 path with Fp64; only Fp32 uses the float entry point.
  if (profile == PrecisionProfile::Fp32) {
    check.template operator()<float>([&](const std::vector<float>& grid) {
      return permutation_pvalues_fp32_v2_with_budget(resident.backend(), resident.handle(), launch,
                                                     kIds, grid, uint32_t(m), std::nullopt);
    });
  } else {
    check.template operator()<double>([&](const std::vector<double>& grid) {
      return permutation_pvalues_f64_v2_with_budget(resident.backend(), resident.handle(), launch,
                                                    kIds, grid, uint32_t(m), std::nullopt);
    });
  }
}

INSTANTIATE_TEST_SUITE_P(Profiles, DevicePValues,
                         ::testing::Values(PrecisionProfile::Fp32, PrecisionProfile::Mixed,
                                           PrecisionProfile::Fp64));

// What one call is given; each case below spoils one piece.
struct Call {
  PrecisionMatrixHandle handle;
  PrecisionLaunchProtocol launch;
  KorvexLaunchProtocol base;
  // Defaults to the three test candidates; cases may point it at another span.
  std::span<const uint64_t> ids = kIds;
  std::vector<double> grid;
  uint32_t metrics;
  std::optional<uint64_t> budget;
};

std::expected<std::vector<double>, GpuSysError> run(const GpuBackend& backend, Call& call) {
  // A copied Call still points its launch at the source Call's base, so run re-points it at this
  // copy's base, where spoils take effect. A null base stays null so the "no base" case survives.
  if (call.launch.base != nullptr) call.launch.base = &call.base;
  return permutation_pvalues_f64_v2_with_budget(backend, call.handle, call.launch, call.ids,
                                                call.grid, call.metrics, call.budget);
}

TEST(DevicePValueChecks, EachFailureInOrderWithItsText) {
  Resident resident("reference_cuda", PrecisionProfile::Fp64);
  const PreparedContinuousExecution prepared = prepare(PrecisionProfile::Fp64, BackendKind::Cuda);
  const uint32_t m = uint32_t(prepared.plan.metric_ids().size());
  Call good{.handle = resident.handle(),
            .launch = {},
            .base = prepared.try_launch_protocol(),
            .grid = observed_grid<double>(m),
            .metrics = m,
            .budget = std::nullopt};
  // The precision launch is built from good.base only after good exists; run re-points the base
  // pointer on every call anyway.
  good.launch = precision_launch_protocol(good.base, uint32_t(PrecisionProfile::Fp64));
  // The unspoiled call must succeed, so each failure below comes from its single spoil alone.
  ASSERT_TRUE(run(resident.backend(), good).has_value());

  struct Case {
    const char* name;
    void (*spoil)(Call&);
    std::string message;
  };
  // Each case changes exactly one field of a copy of good and expects the complete message of the
  // check that field trips.
  const std::vector<Case> cases = {
      {"legacy handle", [](Call& c) { c.handle.abi_version = kAbiVersion10; },
       adapter("precision GPU operation requires an ABI 1.1 matrix handle")},
      {"fp32 matrix", [](Call& c) { c.handle.profile = 1; },
       adapter("f64 significance output requires mixed or fp64 precision")},
      {"no metrics", [](Call& c) { c.metrics = 0; }, adapter("metric_count must be nonzero")},
      {"short grid", [](Call& c) { c.grid.pop_back(); },
       adapter("observed metric grid length does not match rows*metrics")},
      {"overflowing grid",
       [](Call& c) {
         // Never read: the size check comes first.
         c.ids = std::span<const uint64_t>(kIds.data(), uint64_t{1} << 62);
         // The row count times metrics is 2^62 * 8 = 2^65, beyond 64 bits, so SizeOverflow is
         // reported even though the grid length also disagrees.
         c.metrics = 8;
       },
       text(gpu_error::SizeOverflow{})},
      {"other kind", [](Call& c) { c.handle.backend_kind = 3; },
       adapter("precision execution requires a native matrix owned by this GPU backend")},
      {"no owner", [](Call& c) { c.handle.owner = nullptr; },
       adapter("precision execution requires a native matrix owned by this GPU backend")},
      {"wrapper version", [](Call& c) { c.launch.abi_version = kAbiVersion10; },
       text(gpu_error::AbiVersionMismatch{kAbiVersion11, kAbiVersion10})},
      {"wrapper profile", [](Call& c) { c.launch.profile = 2; },
       adapter("launch precision does not match resident matrix identity")},
      {"no base", [](Call& c) { c.launch.base = nullptr; },
       adapter("precision launch protocol is missing its structural descriptor")},
      {"base version", [](Call& c) { c.base.abi_version = kAbiVersion11; },
       text(gpu_error::AbiVersionMismatch{kAbiVersion10, kAbiVersion11})},
      {"base kind", [](Call& c) { c.base.backend_kind = 4; },
       text(gpu_error::BackendMismatch{kCuda, 4})},
      {"base rows", [](Call& c) { c.base.n_samples = kRows + 1; },
       adapter("launch dimensions do not match resident matrix identity")},
      {"base columns", [](Call& c) { c.base.n_features = kCols - 1; },
       adapter("launch dimensions do not match resident matrix identity")},
  };
  // A fresh copy per case keeps earlier spoils from leaking forward.
  for (const Case& item : cases) {
    Call call = good;
    item.spoil(call);
    const auto result = run(resident.backend(), call);
    ASSERT_FALSE(result.has_value()) << item.name;
    EXPECT_EQ(result.error().message(), item.message) << item.name;
  }

  // The fp32 form refuses mixed and fp64 matrices.
  const std::vector<float> grid32 = observed_grid<float>(m);
  // good.handle is an Fp64 matrix, which the float form refuses.
  const auto fp32 = permutation_pvalues_fp32_v2_with_budget(
      resident.backend(), good.handle, good.launch, kIds, grid32, m, std::nullopt);
  ASSERT_FALSE(fp32.has_value());
  EXPECT_EQ(fp32.error().message(),
            adapter("f32 significance output requires the fp32 precision profile"));

  // The payload's status is returned with the entry point's name.
  Call spoiled = good;
  // Id 999 passes the host checks and is refused by the payload itself, whose status -22 comes
  // back as AbiStatus with the entry point's name.
  const std::vector<uint64_t> outside = {kIds[0], kIds[1], 999};
  spoiled.ids = outside;
  const auto status = run(resident.backend(), spoiled);
  ASSERT_FALSE(status.has_value());
  EXPECT_EQ(status.error().message(),
            text(gpu_error::AbiStatus{"korvex_gpu_permutation_pvalues_v2", -22}));
}

TEST(DevicePValueChecks, BudgetHoldsThePayloadPeak) {
  Resident resident("reference_cuda", PrecisionProfile::Mixed);
  const PreparedContinuousExecution prepared = prepare(PrecisionProfile::Mixed, BackendKind::Cuda);
  const uint32_t m = uint32_t(prepared.plan.metric_ids().size());
  Call call{.handle = resident.handle(),
            .launch = {},
            .base = prepared.try_launch_protocol(),
            .grid = observed_grid<double>(m),
            .metrics = m,
            .budget = std::nullopt};
  call.launch = precision_launch_protocol(call.base, uint32_t(PrecisionProfile::Mixed));
  // The peak is queried for three rows, one per candidate in kIds.
  const uint64_t peak = resident.peak(call.base, kIds.size());
  ASSERT_GT(peak, 0u);
  // A budget equal to the peak is accepted and one byte less is refused, so the limit is
  // inclusive.
  call.budget = peak;
  const auto equal = run(resident.backend(), call);
  ASSERT_TRUE(equal.has_value()) << equal.error().message();
  call.budget = peak - 1;
  const auto over = run(resident.backend(), call);
  ASSERT_FALSE(over.has_value());
  EXPECT_EQ(over.error().message(),
            adapter("permutation p-value device-memory peak exceeds budget.vram_budget_mb"));

  // A payload without its peak entry point cannot hold a budget: refused before any call.
  auto no_peak = load_abi_from_path(test_payload("no_permutation_peak_v2"), 0, kCuda);
  ASSERT_TRUE(no_peak.has_value());
  const auto missing = run(*no_peak, call);
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().message(),
            text(gpu_error::MissingSymbol{"korvex_gpu_permutation_memory_peak_v2"}));
}

// Support for a profile requires the p-value and peak entry points plus a usable route. A payload
// missing any of these, or failing its routes query, reports no support.
TEST(DevicePValueChecks, SupportNeedsBothEntryPointsAndTheRoute) {
  struct Case {
    const char* variant;
    bool fp32, mixed, fp64;
  };
  for (const Case& item :
       {Case{"reference_cuda", true, true, true}, Case{"fp32_only", true, false, false},
        Case{"no_permutation_peak_v2", false, false, false},
        Case{"legacy_only", false, false, false},
        Case{"routes_count_status", false, false, false}}) {
    auto backend = load_abi_from_path(test_payload(item.variant), 0, kCuda);
    ASSERT_TRUE(backend.has_value()) << item.variant;
    EXPECT_EQ(supports_precision_permutation_pvalues(*backend, PrecisionProfile::Fp32), item.fp32)
        << item.variant;
    EXPECT_EQ(supports_precision_permutation_pvalues(*backend, PrecisionProfile::Mixed), item.mixed)
        << item.variant;
    EXPECT_EQ(supports_precision_permutation_pvalues(*backend, PrecisionProfile::Fp64), item.fp64)
        << item.variant;
  }
  // A payload without the p-value entry point refuses the call after the handle check.
  auto legacy = load_abi_from_path(test_payload("legacy_only"), 0, kCuda);
  ASSERT_TRUE(legacy.has_value());
  const PreparedContinuousExecution prepared = prepare(PrecisionProfile::Fp64, BackendKind::Cuda);
  const KorvexLaunchProtocol base = prepared.try_launch_protocol();
  // A hand-built ABI 1.1 handle whose profile 3 matches the launch's profile. One id and a
  // one-value grid with one metric keep rows * metrics consistent, so the refusal comes from the
  // missing entry point.
  const PrecisionMatrixHandle handle{.handle_tag = kMatrixHandleTag,
                                     .abi_version = kAbiVersion11,
                                     .owner = nullptr,
                                     .rows = kRows,
                                     .profile = 3,
                                     .backend_kind = kCuda,
                                     .cols = kCols,
                                     .reserved = 0};
  const std::vector<double> grid = {0.5};
  const auto missing =
      permutation_pvalues_f64_v2_with_budget(*legacy, handle, precision_launch_protocol(base, 3),
                                             std::span(kIds).first(1), grid, 1, std::nullopt);
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().message(),
            text(gpu_error::MissingSymbol{"korvex_gpu_permutation_pvalues_v2"}));
}

TEST(DevicePValueChecks, AFailedPayloadCallLeavesTheNextOneWhole) {
  // This payload fails its first p-value call with status -71 and succeeds afterwards, so the
  // second call shows the failure left no state behind.
  Resident resident("permutation_fails_once", PrecisionProfile::Fp32);
  const PreparedContinuousExecution prepared = prepare(PrecisionProfile::Fp32, BackendKind::Cuda);
  const KorvexLaunchProtocol base = prepared.try_launch_protocol();
  const PrecisionLaunchProtocol launch = precision_launch_protocol(base, 1);
  const uint32_t m = uint32_t(prepared.plan.metric_ids().size());
  const std::vector<float> grid = observed_grid<float>(m);
  auto call = [&] {
    return permutation_pvalues_fp32_v2_with_budget(resident.backend(), resident.handle(), launch,
                                                   kIds, grid, m, std::nullopt);
  };
  const auto first = call();
  ASSERT_FALSE(first.has_value());
  EXPECT_EQ(first.error().message(),
            text(gpu_error::AbiStatus{"korvex_gpu_permutation_pvalues_v2", -71}));
  const auto second = call();
  ASSERT_TRUE(second.has_value()) << second.error().message();
  // Every p-value of the successful call lies in (0, 1].
  for (const float p : *second) EXPECT_TRUE(p > 0.0f && p <= 1.0f);
}

}  // namespace
}  // namespace korvex::gpu
