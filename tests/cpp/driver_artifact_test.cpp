/*
 * Checks that a compiled continuous artifact, built once from planted input, yields the same
 * tables and interaction diagnostics as a one-off analysis of the same data. It also checks that
 * swapping the target or the seed replans in place: the resident feature columns keep their
 * address, and the cached diagnostics are dropped. The helpers compile, analyze, and build one-off
 * records with a target taken from another seed, and read the column pointer out of the Core
 * backend's matrix. The failure and lifecycle tests cover a refused target on Core and on
 * GPU-configured artifacts, repeated close, and a shape mismatch caught at compile time.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "driver_fixtures.hpp"
#include "korvex/driver/artifact.hpp"
#include "table_rows.hpp"

namespace korvex::driver {
namespace {

using cpu::rows_of;

// Every helper uses this 200 by 10 shape, so compiled and one-off runs always see identical
// dimensions.
constexpr uint64_t kRows = 200;
constexpr uint32_t kCols = 10;

// Screened to the four strongest features, with eight features drawn per arity: the target
// and the seed both reach the plans.
EngineConfig screened_config(PrecisionProfile precision) {
  EngineConfig config = core_config(precision);
  config.top_features_for_higher_k = 4;
  config.max_combinations_per_k = 8;
  config.planning_seed_words = {11};
  config.seed_value = 11;
  return config;
}

// The default data_seed of 7 matches the one_off(config, 7, ...) calls that the tests compare
// against.
CompiledContinuousArtifact compiled(const EngineConfig& config, uint64_t data_seed = 7) {
  auto artifact = compile_continuous_input(
      config, planted_input(config.precision, kRows, kCols, data_seed), kRows, kCols);
  // EXPECT rather than ASSERT, because gtest's ASSERT macros can only be used in functions
  // returning void.
  EXPECT_TRUE(artifact.has_value()) << artifact.error().display();
  return *std::move(artifact);
}

ContinuousReportRecord analyzed(CompiledContinuousArtifact& artifact) {
  auto record = artifact.analyze();
  EXPECT_TRUE(record.has_value()) << record.error().display();
  return *std::move(record);
}

// The one-off analysis of the features of `data_seed` against the target of `target_seed`.
ContinuousReportRecord one_off(const EngineConfig& config, uint64_t data_seed,
                               uint64_t target_seed) {
  OwnedNumericInput input = planted_input(config.precision, kRows, kCols, data_seed);
  // Both inputs are planted at config.precision, so the std::get below finds the same alternative
  // that `values` holds. The features stay from data_seed and only the target comes from
  // target_seed.
  const OwnedNumericInput target = planted_input(config.precision, kRows, kCols, target_seed);
  std::visit(
      [&](auto& values) {
        values.target = std::get<std::decay_t<decltype(values)>>(target.values).target;
      },
      input.values);
  auto record = analyze_continuous_input_once(config, std::move(input), kRows, kCols);
  EXPECT_TRUE(record.has_value()) << record.error().display();
  return *std::move(record);
}

cpu::CpuPrecisionValues target_of(PrecisionProfile precision, uint64_t seed) {
  // The whole planted input is built only to move its target out as CpuPrecisionValues, the form
  // replace_target takes.
  OwnedNumericInput input = planted_input(precision, kRows, kCols, seed);
  return std::visit([](auto& values) { return cpu::CpuPrecisionValues(std::move(values.target)); },
                    input.values);
}

// Tries the double storage first, then the float storage. Tests compare this pointer before and
// after an operation to show the matrix was not rebuilt. std::get throws if the backend is not the
// Core one.
const void* resident_columns(const CompiledContinuousArtifact& artifact) {
  const auto& matrix = std::get<CoreContinuousBackend>(artifact.state->backend).matrix;
  if (const auto* wide = matrix.storage<double>()) return wide->columns.data();
  return matrix.storage<float>()->columns.data();
}

class CompiledArtifact : public ::testing::TestWithParam<PrecisionProfile> {};

TEST_P(CompiledArtifact, AnalysesEqualOneOffRuns) {
  const EngineConfig config = screened_config(GetParam());
  CompiledContinuousArtifact artifact = compiled(config);
  EXPECT_EQ(artifact.max_arity, 2u);
  EXPECT_EQ(artifact.metric_ids, config.metric_ids);
  const ContinuousReportRecord first = analyzed(artifact);
  cpu::expect_identical(rows_of(first.table), rows_of(one_off(config, 7, 7).table));
  // Each one_off call runs a fresh analysis, so equality here also shows the one-off path is
  // deterministic for a fixed seed.
  EXPECT_EQ(first.interaction_diagnostics, one_off(config, 7, 7).interaction_diagnostics);
  // The second analysis reuses the diagnostics of the first.
  ASSERT_TRUE(artifact.state->interaction_diagnostics_cache.has_value());
  cpu::expect_identical(rows_of(analyzed(artifact).table), rows_of(first.table));
}

TEST_P(CompiledArtifact, NewTargetsAreReplannedInPlace) {
  const EngineConfig config = screened_config(GetParam());
  CompiledContinuousArtifact artifact = compiled(config);
  // Analyzing first fills the diagnostics cache, so the check below shows that replace_target
  // clears it.
  analyzed(artifact);
  const void* columns = resident_columns(artifact);
  // Seed 8 gives a different target over the same seed-7 features, which one_off(config, 7, 8)
  // reproduces.
  ASSERT_TRUE(artifact.replace_target(target_of(config.precision, 8)).has_value());
  EXPECT_FALSE(artifact.state->interaction_diagnostics_cache.has_value());
  EXPECT_EQ(resident_columns(artifact), columns);
  const ContinuousReportRecord moved = analyzed(artifact);
  cpu::expect_identical(rows_of(moved.table), rows_of(one_off(config, 7, 8).table));
  EXPECT_EQ(moved.interaction_diagnostics, one_off(config, 7, 8).interaction_diagnostics);
}

TEST_P(CompiledArtifact, ReseedingReplansWithoutTheMatrix) {
  const EngineConfig config = screened_config(GetParam());
  CompiledContinuousArtifact artifact = compiled(config);
  const ContinuousReportRecord first = analyzed(artifact);
  const void* columns = resident_columns(artifact);
  // The seed carries both a value and its words; the one-off comparison needs both
  // planning_seed_words and seed_value set to 5.
  ASSERT_TRUE(artifact.reseed(PythonIntegerSeed{.value = 5, .words = {5}}).has_value());
  EXPECT_EQ(resident_columns(artifact), columns);
  EXPECT_EQ(artifact.config.planning_seed_words, std::vector<uint32_t>{5});
  EngineConfig reseeded = config;
  reseeded.planning_seed_words = {5};
  reseeded.seed_value = 5;
  cpu::expect_identical(rows_of(analyzed(artifact).table), rows_of(one_off(reseeded, 7, 7).table));
  // Reseeding back to 11 restores the first table, so the plans depend only on the seed and not on
  // earlier reseeds.
  ASSERT_TRUE(artifact.reseed(PythonIntegerSeed{.value = 11, .words = {11}}).has_value());
  cpu::expect_identical(rows_of(analyzed(artifact).table), rows_of(first.table));
}

INSTANTIATE_TEST_SUITE_P(Profiles, CompiledArtifact, ::testing::ValuesIn(kProfiles));

// A target of the wrong width is refused by the resident matrix itself.
cpu::CpuPrecisionValues wrong_width_target(PrecisionProfile precision) {
  return target_of(
      precision == PrecisionProfile::Fp64 ? PrecisionProfile::Fp32 : PrecisionProfile::Fp64, 8);
}

TEST(CompiledArtifactFailures, CoreKeepsItsState) {
  const EngineConfig config = screened_config(PrecisionProfile::Fp64);
  CompiledContinuousArtifact artifact = compiled(config);
  const ContinuousReportRecord first = analyzed(artifact);
  // On Core, the refusal leaves the artifact open and its later analysis unchanged.
  const auto refused = artifact.replace_target(wrong_width_target(config.precision));
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().display(),
            "v1 orchestrator error: InvalidPlan(\"fp64 CPU matrix requires an f64 target "
            "update\")");
  EXPECT_TRUE(artifact.is_open());
  cpu::expect_identical(rows_of(analyzed(artifact).table), rows_of(first.table));
}

TEST(CompiledArtifactFailures, GpuBackendsDropTheirState) {
  for (const BackendKind kind : {BackendKind::Cuda, BackendKind::Rocm, BackendKind::Metal}) {
    CompiledContinuousArtifact artifact = compiled(screened_config(PrecisionProfile::Fp64));
    // The failure rule reads the configured backend; the state itself is a Core one here.
    artifact.config.backend_kind = kind;
    ASSERT_FALSE(artifact.replace_target(wrong_width_target(PrecisionProfile::Fp64)).has_value());
    EXPECT_TRUE(artifact.closed);
    EXPECT_FALSE(artifact.state.has_value());
    const auto report = artifact.analyze();
    ASSERT_FALSE(report.has_value());
    EXPECT_EQ(report.error().display(), "invalid v1 boundary input: compiled artifact is closed");
  }
}

TEST(CompiledArtifactLifecycle, CloseIsFinalAndIdempotent) {
  CompiledContinuousArtifact artifact = compiled(screened_config(PrecisionProfile::Mixed));
  EXPECT_TRUE(artifact.is_open());
  EXPECT_FALSE(artifact.closed);
  EXPECT_EQ(artifact.kind, ArtifactKind::Continuous);
  EXPECT_FALSE(artifact.generated_feature_start.has_value());
  artifact.close();
  // The second close must have no effect beyond the first.
  artifact.close();
  EXPECT_TRUE(artifact.closed);
  EXPECT_FALSE(artifact.is_open());
  EXPECT_FALSE(artifact.graph_requested());
  EXPECT_FALSE(artifact.analyze().has_value());
}

TEST(CompiledArtifactLifecycle, CompilationChecksTheShapeFirst) {
  const EngineConfig config = screened_config(PrecisionProfile::Mixed);
  // The buffer holds kRows*kCols values, but one extra row is claimed, so the length check refuses
  // before anything else runs.
  auto artifact = compile_continuous_input(config, planted_input(config.precision, kRows, kCols),
                                           kRows + 1, kCols);
  ASSERT_FALSE(artifact.has_value());
  EXPECT_EQ(artifact.error().display(),
            "invalid v1 boundary input: feature buffer length does not match rows*cols");
}

}  // namespace
}  // namespace korvex::driver
