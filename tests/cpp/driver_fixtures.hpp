/*
 * Builds the shared inputs for the driver tests. planted_values draws a seeded random feature
 * matrix whose target depends on a few chosen columns, and planted_input narrows it to float
 * unless the profile is fp64. core_backend, build_state and prepare_orders turn that input into a
 * Core backend, a run state or a prepared plan. When a step fails, each builder records the
 * failure with the step's error text through EXPECT_TRUE.
 */
#pragma once

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <random>
#include <span>
#include <vector>

#include "korvex/driver/run_state.hpp"
#include "korvex/orchestrator/continuous.hpp"
#include "korvex/plan/config.hpp"
#include "korvex/types/numeric_input.hpp"

namespace korvex::driver {

// The three precision profiles, for tests that repeat a check under each one.
inline constexpr PrecisionProfile kProfiles[] = {PrecisionProfile::Fp32, PrecisionProfile::Mixed,
                                                 PrecisionProfile::Fp64};

// Row-major features with signal in columns 0 (marginal), 1 x 2 (pair) and 3 x 4 x 5
// (triple, with a little marginal signal in 3), the rest noise.
inline NumericValues<double> planted_values(uint64_t rows, uint32_t cols, uint64_t seed = 7) {
  // The fixed seed makes every call with the same arguments yield the same values, so two builds
  // of the same data agree, for example a GPU run and the Core run it is compared with.
  std::mt19937_64 rng(seed);
  std::normal_distribution<double> normal(0.0, 1.0);
  NumericValues<double> v;
  v.features.resize(rows * cols);
  v.target.resize(rows);
  for (uint64_t r = 0; r < rows; ++r) {
    double* x = v.features.data() + r * cols;
    for (uint32_t c = 0; c < cols; ++c) x[c] = normal(rng);
    // Columns at or past cols read as 0, so their terms drop out; with cols = 5 the triple term
    // at(3)*at(4)*at(5) is zero, leaving 0.6*x0 + x1*x2 + 0.2*x3 plus noise.
    const auto at = [&](uint32_t c) { return c < cols ? x[c] : 0.0; };
    // The noise draw follows the row's features in the same stream, so changing cols shifts every
    // later draw, not just the extra columns.
    v.target[r] =
        0.6 * at(0) + at(1) * at(2) + 0.2 * at(3) + at(3) * at(4) * at(5) + 0.3 * normal(rng);
  }
  return v;
}

// The values at the input width of `precision`: 64-bit for fp64, 32-bit otherwise.
inline OwnedNumericInput planted_input(PrecisionProfile precision, uint64_t rows, uint32_t cols,
                                       uint64_t seed = 7) {
  NumericValues<double> v = planted_values(rows, cols, seed);
  // Fp32 and Mixed both get floats rounded from the same double draws, so every profile sees one
  // underlying dataset.
  if (precision == PrecisionProfile::Fp64) return OwnedNumericInput{std::move(v)};
  NumericValues<float> f;
  f.features.assign(v.features.begin(), v.features.end());
  f.target.assign(v.target.begin(), v.target.end());
  return OwnedNumericInput{std::move(f)};
}

// A Core configuration without significance.
inline EngineConfig core_config(PrecisionProfile precision = PrecisionProfile::Mixed) {
  EngineConfig config;
  config.precision = precision;
  // A zero permutation count is what turns significance off; tests that want p-values set a
  // positive count on top of this config.
  config.permutation_tests = 0;
  config.num_repeats = 1;
  return config;
}

inline CompiledContinuousBackend core_backend(PrecisionProfile precision, uint64_t rows,
                                              uint32_t cols, uint64_t seed = 7) {
  auto matrix =
      cpu_matrix_from_input(precision, rows, cols, planted_input(precision, rows, cols, seed));
  // On failure the error's debug text goes into the test log.
  EXPECT_TRUE(matrix.has_value()) << matrix.error().debug_string();
  return CoreContinuousBackend{*std::move(matrix)};
}

// A plan over the two feature orders, the unary chunk included.
inline PreparedContinuousExecution prepare_orders(const EngineConfig& config, uint64_t rows,
                                                  uint32_t cols, std::span<const uint32_t> unary,
                                                  std::span<const uint32_t> higher,
                                                  bool device_significance = false) {
  // unary and higher are column orders passed straight through; the tests pass every column, 0 to
  // cols - 1, for both.
  auto prepared = prepare_continuous_execution_for_feature_orders(config, rows, cols, unary, higher,
                                                                  true, device_significance);
  EXPECT_TRUE(prepared.has_value()) << prepared.error().debug_string();
  return *std::move(prepared);
}

inline ContinuousRunState build_state(const EngineConfig& config, uint64_t rows, uint32_t cols) {
  // The input is built at the config's own precision, so the state's matrix width matches the
  // plans the config prepares.
  auto state =
      build_continuous_state(config, planted_input(config.precision, rows, cols), rows, cols);
  EXPECT_TRUE(state.has_value()) << state.error().display();
  return *std::move(state);
}

}  // namespace korvex::driver
