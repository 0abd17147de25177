/*
 * Tests interaction diagnostics on a small resident matrix. Candidates come as a flat list in
 * groups of max_arity, with unused slots set to kComboPad. Each diagnostic gives the number of
 * rows whose centred product overflows, and a flag that in these cases is set when a column in the
 * candidate or the target holds a non-finite value. The float and double instantiations accept
 * only storage of their own width.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <vector>

#include "korvex/cpu/diagnostics.hpp"
#include "stop_request.hpp"

namespace korvex::cpu {
namespace {

// Marks an unused slot after a candidate's last feature.
constexpr uint32_t P = kComboPad;
constexpr float kNan = std::numeric_limits<float>::quiet_NaN();

// Rows-major 4 x 4: column 0 is finite and tiny, columns 1 and 2 are huge so their centred
// product overflows float on some rows, column 3 holds a NaN.
CpuPrecisionMatrix matrix_f32(PrecisionProfile profile, float target_last = 1.0f) {
  const std::vector<float> features = {
      1.0f, 3e19f,  -3e19f, 1.0f,  //
      2.0f, -3e19f, 3e19f,  kNan,  //
      3.0f, 3e19f,  3e19f,  2.0f,  //
      4.0f, -3e19f, -3e19f, 3.0f,  //
  };
  // Four rows and four features; the target is 1, 2, 3 and target_last.
  auto matrix = CpuPrecisionMatrix::from_row_major_f32(profile, 4, 4, features,
                                                       {1.0f, 2.0f, 3.0f, target_last});
  // EXPECT rather than ASSERT, since a fatal assertion cannot return from a function with a value.
  EXPECT_TRUE(matrix.has_value());
  return *std::move(matrix);
}

TEST(InteractionDiagnostics, CountsRowsWhoseCentredProductOverflows) {
  const auto matrix = matrix_f32(PrecisionProfile::Fp32);
  // Centred columns 1 and 2 are +-3e19; their product 9e38 overflows float on every row,
  // while column 0 times column 1 stays finite (bound 1.5 * 3e19).
  const std::vector<uint32_t> combos = {0, P, P,  //
                                        1, 2, P,  //
                                        0, 1, P,  //
                                        1, 3, P,  //
                                        0, 1, 2};
  auto result = interaction_diagnostics_precision<float>(matrix, combos, 3);
  ASSERT_TRUE(result.has_value()) << result.error().debug_string();
  const std::vector<InteractionDiagnostic> expected = {
      {0, false}, {4, false}, {0, false}, {0, true}, {4, false}};
  EXPECT_EQ(*result, expected);
  // The dispatching entry picks the float kernel from the matrix's storage and must agree with the
  // direct call.
  auto dispatched = interaction_diagnostics_for_matrix(matrix, combos, 3);
  ASSERT_TRUE(dispatched.has_value());
  EXPECT_EQ(*dispatched, expected);
}

TEST(InteractionDiagnostics, DoubleStorageDoesNotOverflow) {
  std::vector<double> features = {1, 3e19, -3e19, 2, -3e19, 3e19, 3, 3e19, 3e19, 4, -3e19, -3e19};
  auto matrix = CpuPrecisionMatrix::from_row_major_f64(PrecisionProfile::Fp64, 4, 3, features,
                                                       {1, 2, 3, std::nan("")});
  ASSERT_TRUE(matrix.has_value());
  // In double, 9e38 fits, so no row is counted; the flag comes from the NaN target.
  auto result = interaction_diagnostics_precision<double>(*matrix, std::vector<uint32_t>{1, 2}, 2);
  ASSERT_TRUE(result.has_value());
  EXPECT_EQ(*result, (std::vector<InteractionDiagnostic>{{0, true}}));
}

TEST(InteractionDiagnostics, Failures) {
  const auto matrix = matrix_f32(PrecisionProfile::Mixed);
  const struct {
    std::vector<uint32_t> combos;
    uint32_t max_arity;
    const char* message;
  } cases[] = {
      {{2, P, 3}, 3, "interaction diagnostic combo padding is malformed"},
      {{P, P, P}, 3, "interaction diagnostic combo padding is malformed"},
      {{0, 1, 2, 3, 0, 1}, 6, "interaction diagnostic combo padding is malformed"},
      {{}, 0, "interaction diagnostic combo padding is malformed"},
      {{0, 4}, 2, "interaction diagnostic feature index is out of bounds"},
  };
  for (const auto& c : cases) {
    auto result = interaction_diagnostics_precision<float>(matrix, c.combos, c.max_arity);
    ASSERT_FALSE(result.has_value()) << c.message;
    EXPECT_EQ(result.error(), OrchestratorError::invalid_plan(c.message));
  }
  // A Mixed matrix stores floats, so the double instantiation refuses it.
  auto wrong = interaction_diagnostics_precision<double>(matrix, std::vector<uint32_t>{0}, 1);
  ASSERT_FALSE(wrong.has_value());
  EXPECT_EQ(wrong.error().message(), "fp64 interaction diagnostics received f32 resident storage");

  auto f64 = CpuPrecisionMatrix::from_row_major_f64(PrecisionProfile::Fp64, 1, 1, {1.0}, {1.0});
  ASSERT_TRUE(f64.has_value());
  // The reverse: fp64 storage refused by the float instantiation.
  auto narrow = interaction_diagnostics_precision<float>(*f64, std::vector<uint32_t>{0}, 1);
  ASSERT_FALSE(narrow.has_value());
  EXPECT_EQ(narrow.error().message(), "f32 interaction diagnostics received fp64 resident storage");
}

TEST(InteractionDiagnostics, TargetFlagReachesEveryCandidate) {
  const auto matrix = matrix_f32(PrecisionProfile::Fp32, std::numeric_limits<float>::infinity());
  // Arity 1 gives two candidates, {0} and {2}; the infinite target sets the flag on both, even
  // though neither column holds a NaN.
  auto result = interaction_diagnostics_precision<float>(matrix, std::vector<uint32_t>{0, 2}, 1);
  ASSERT_TRUE(result.has_value());
  EXPECT_EQ(*result, (std::vector<InteractionDiagnostic>{{0, true}, {0, true}}));
}

TEST(InteractionDiagnostics, StopWhenAskedTo) {
  const auto matrix = matrix_f32(PrecisionProfile::Fp32);
  // With the stop in scope, even one candidate is expected to end as interrupted.
  const StopRequest stop;
  const std::vector<uint32_t> combos = {1, 2, P};
  auto result = interaction_diagnostics_precision<float>(matrix, combos, 3);
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error(), OrchestratorError::interrupted());
}

}  // namespace
}  // namespace korvex::cpu
