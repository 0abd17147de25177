/*
 * Checks how CpuPrecisionMatrix builds its resident storage from row-major input. Features become
 * column-major columns, each with a mean, a centred bound and a non-finite flag, held in 32 or 64
 * bits as the profile picks. A build from f64 input is expected to equal a build from the same
 * values rounded to float first. Other tests pin the mean arithmetic, the peak memory of a build,
 * the order in which invalid input is refused, target replacement after a build, and how
 * CpuPrecisionValues copies.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <fstream>
#include <limits>
#include <numeric>
#include <string>
#include <string_view>

#include "korvex/cpu/matrix.hpp"
#include "stop_request.hpp"

namespace korvex::cpu {
namespace {

constexpr float kNanF = std::numeric_limits<float>::quiet_NaN();
constexpr float kInfF = std::numeric_limits<float>::infinity();

// Row-major 3 x 2: column 0 = [1, NaN, 3], column 1 = [1, 2, 3].
std::vector<float> nan_features() {
  // Rows are (1, 1), (NaN, 2) and (3, 3). The tests expect columns[0..2] to hold column 0 and
  // columns[3..5] to hold column 1.
  return {1, 1, kNanF, 2, 3, 3};
}

TEST(CpuPrecisionMatrix, StoresColumnMajorWithStatistics) {
  // Fp32 and Mixed both keep 32-bit storage, so each must expose storage<float> and no
  // storage<double>.
  for (PrecisionProfile p : {PrecisionProfile::Fp32, PrecisionProfile::Mixed}) {
    auto m = CpuPrecisionMatrix::from_row_major_f32(p, 3, 2, nan_features(), {4, 5, 6});
    ASSERT_TRUE(m.has_value());
    EXPECT_EQ(m->profile(), p);
    EXPECT_EQ(m->rows(), 3u);
    EXPECT_EQ(m->cols(), 2u);
    EXPECT_FALSE(m->has_f64_storage());
    EXPECT_FALSE(m->target_has_non_finite());
    const auto* s = m->storage<float>();
    ASSERT_NE(s, nullptr);
    EXPECT_EQ(m->storage<double>(), nullptr);
    EXPECT_EQ(s->columns[0], 1);
    EXPECT_TRUE(std::isnan(s->columns[1]));
    EXPECT_EQ(s->columns[2], 3);
    EXPECT_EQ((std::vector<float>(s->columns.begin() + 3, s->columns.end())),
              (std::vector<float>{1, 2, 3}));
    EXPECT_EQ(s->target, (std::vector<float>{4, 5, 6}));
    // non_finite() holds one flag per feature column: column 0 holds the NaN and column 1 does
    // not.
    EXPECT_EQ((std::vector<uint8_t>(m->non_finite().begin(), m->non_finite().end())),
              (std::vector<uint8_t>{1, 0}));
    // The NaN makes column 0's mean NaN and its bound infinite. Column 1 = [1, 2, 3] has mean 2,
    // and its largest distance from that mean, |1 - 2| = |3 - 2| = 1, is the bound expected.
    EXPECT_TRUE(std::isnan(s->means[0]));
    EXPECT_EQ(s->centred_bounds[0], kInfF);
    EXPECT_EQ(s->means[1], 2.0f);
    EXPECT_EQ(s->centred_bounds[1], 1.0f);
  }
}

// Resident-set figures of this process in KiB, from /proc/self/status ("VmRSS", "VmHWM").
long status_kib(std::string_view field) {
  std::ifstream status("/proc/self/status");
  for (std::string line; std::getline(status, line);) {
    // The colon check stops a field name from matching a longer name that starts with it. stol
    // skips the leading spaces and stops at the unit that follows. Without the file or the field,
    // the result is -1.
    if (line.starts_with(field) && line[field.size()] == ':')
      return std::stol(line.substr(field.size() + 1));
  }
  return -1;
}

// Builds a 64 MiB Mixed matrix from moved buffers and measures how far the peak resident size
// rises during the build.
TEST(CpuPrecisionMatrix, BuildNeverHoldsTwoCopiesOfTheData) {
  constexpr uint64_t kRows = uint64_t{1} << 16;
  constexpr uint32_t kCols = 256;  // 64 MiB of 32-bit values
  std::vector<float> features(kRows * kCols);
  std::iota(features.begin(), features.end(), 0.0f);
  std::vector<float> target(kRows, 1.0f);
  // Writing 5 resets the peak resident size (VmHWM) to the current one.
  if (!(std::ofstream("/proc/self/clear_refs") << "5") || status_kib("VmHWM") < 0) {
    GTEST_SKIP() << "peak resident size cannot be reset here";
  }
  // VmRSS already counts the input buffers, so only growth during the build is measured against
  // the limit.
  const long before = status_kib("VmRSS");
  auto m = CpuPrecisionMatrix::from_row_major_f32(PrecisionProfile::Mixed, kRows, kCols,
                                                  std::move(features), std::move(target));
  ASSERT_TRUE(m.has_value());
  // 65536 rows x 256 columns x 4 bytes / 1024 = 65536 KiB. The peak may rise by less than a
  // quarter of that, 16384 KiB, which a second full copy of the data would exceed.
  const long input_kib = static_cast<long>(kRows * kCols * sizeof(float) / 1024);
  EXPECT_LT(status_kib("VmHWM") - before, input_kib / 4);
  const auto* s = m->storage<float>();
  // Column 1, row 5 sits at kRows + 5 in column-major order. It came from row-major index 5 * 256
  // + 1 = 1281, the value iota wrote there.
  EXPECT_EQ(s->columns[kRows + 5], static_cast<float>(5 * kCols + 1));
}

// With Fp64 and f64 input, 1/3 stays unrounded, the mean of [1/3, 1] is 2/3, and the bound is 1 -
// 2/3. An infinite target value sets target_has_non_finite but does not refuse the build.
TEST(CpuPrecisionMatrix, Fp64KeepsSixtyFourBitStorage) {
  const double third = 1.0 / 3.0;
  auto m = CpuPrecisionMatrix::from_row_major_f64(PrecisionProfile::Fp64, 2, 1, {third, 1.0},
                                                  {0.1, std::numeric_limits<double>::infinity()});
  ASSERT_TRUE(m.has_value());
  EXPECT_TRUE(m->has_f64_storage());
  EXPECT_TRUE(m->target_has_non_finite());
  const auto* s = m->storage<double>();
  ASSERT_NE(s, nullptr);
  EXPECT_EQ(s->columns[0], third);
  EXPECT_EQ(s->means[0], (third + 1.0) / 2.0);
  EXPECT_EQ(s->centred_bounds[0], 1.0 - (third + 1.0) / 2.0);
}

TEST(CpuPrecisionMatrix, NarrowProfilesFromF64EqualTheRoundedBuild) {
  // Column 0 = [0.1, 0.7, 1/3] and column 1 = [1e300, -2.5, 5e-40]. In float, 1e300 becomes
  // infinity, 5e-40 becomes a subnormal, and the target's 1e-50 becomes zero.
  const std::vector<double> features = {0.1, 1e300, 0.7, -2.5, 1.0 / 3.0, 5e-40};
  const std::vector<double> target = {0.2, 0.3, 1e-50};
  for (PrecisionProfile p : {PrecisionProfile::Fp32, PrecisionProfile::Mixed}) {
    auto wide = CpuPrecisionMatrix::from_row_major_f64(p, 3, 2, features, target);
    // The narrow build gets the same values cast to float beforehand, so equal results mean the
    // f64 build rounds each value once, in the same way.
    std::vector<float> f32(features.begin(), features.end());
    std::vector<float> t32(target.begin(), target.end());
    auto narrow = CpuPrecisionMatrix::from_row_major_f32(p, 3, 2, f32, t32);
    ASSERT_TRUE(wide.has_value() && narrow.has_value());
    const auto* a = wide->storage<float>();
    const auto* b = narrow->storage<float>();
    ASSERT_NE(a, nullptr);
    EXPECT_EQ(a->columns, b->columns);
    EXPECT_EQ(a->target, b->target);
    EXPECT_EQ(a->means, b->means);
    EXPECT_EQ(a->centred_bounds, b->centred_bounds);
    // columns[3] is column 1, row 0, so the rounded 1e300 must mark column 1 as non-finite.
    EXPECT_TRUE(std::isinf(a->columns[3]));
    EXPECT_EQ(wide->non_finite()[1], 1);
  }
}

TEST(CpuPrecisionMatrix, MixedMeanIsTheWideMeanRoundedOnce) {
  // In 32-bit, 1e8 + 1 rounds back to 1e8, so the running sum loses the 1.
  const std::vector<float> col = {1e8f, 1.0f, -1e8f};
  auto mixed =
      CpuPrecisionMatrix::from_row_major_f32(PrecisionProfile::Mixed, 3, 1, col, {0, 0, 0});
  auto fp32 = CpuPrecisionMatrix::from_row_major_f32(PrecisionProfile::Fp32, 3, 1, col, {0, 0, 0});
  ASSERT_TRUE(mixed.has_value() && fp32.has_value());
  // Mixed expects the exact mean 1/3 rounded to float once. Fp32 expects 0, since (1e8 + 1) - 1e8
  // = 0 in float and 0 / 3 = 0.
  EXPECT_EQ(mixed->storage<float>()->means[0], static_cast<float>(1.0 / 3.0));
  EXPECT_EQ(fp32->storage<float>()->means[0], 0.0f);
}

TEST(CpuPrecisionMatrix, AConstantColumnsMeanIsItsValue) {
  // Summed 1000 times, neither 0.1 nor 1/3 comes back as itself after the division; a
  // column of -0.0 and 0.0 is constant too. The other columns keep the summed mean.
  const uint64_t rows = 1000;
  for (const double value : {0.1, 1.0 / 3.0, -7.3, 1e-30}) {
    std::vector<double> features;
    for (uint64_t r = 0; r < rows; ++r) {
      // Each row is (value, 0.0 or -0.0 in turn, r mod 7), so the constant-column rule is checked
      // beside a column that still varies.
      features.insert(features.end(), {value, r % 2 ? -0.0 : 0.0, static_cast<double>(r % 7)});
    }
    const std::vector<double> target(rows, 1.0);
    for (PrecisionProfile p :
         {PrecisionProfile::Fp32, PrecisionProfile::Mixed, PrecisionProfile::Fp64}) {
      auto m = CpuPrecisionMatrix::from_row_major_f64(p, rows, 3, features, target);
      ASSERT_TRUE(m.has_value());
      const auto check = [&]<typename T>(const ResidentStorage<T>& s) {
        EXPECT_EQ(s.means[0], static_cast<T>(value)) << value;
        EXPECT_EQ(s.means[1], T{0});
        // A constant column has no spread, so its expected bound is exactly zero.
        EXPECT_EQ(s.centred_bounds[0], T{0});
        double sum = 0;
        for (uint64_t r = 0; r < rows; ++r) sum += static_cast<double>(r % 7);
        // Column 2 gets no special rule. Its values sum to 142 * 21 + 15 = 2997, so its mean need
        // only lie within 1e-6 of 2.997.
        EXPECT_NEAR(s.means[2], sum / rows, 1e-6);
      };
      if (p == PrecisionProfile::Fp64) {
        check(*m->storage<double>());
      } else {
        check(*m->storage<float>());
      }
    }
  }
}

TEST(CpuPrecisionMatrix, BuildStopsWhenAskedTo) {
  // The test expects a build started while a StopRequest is alive to fail with interrupted rather
  // than return a matrix.
  const StopRequest stop;
  auto m = CpuPrecisionMatrix::from_row_major_f32(PrecisionProfile::Mixed, 2, 1, {1, 2}, {0, 0});
  ASSERT_FALSE(m.has_value());
  EXPECT_EQ(m.error(), OrchestratorError::interrupted());
}

// One refused build: its profile, whether f64 or f32 input is passed, its shape, buffer lengths
// filled with ones, and the invalid_plan message expected.
struct BuildFailure {
  const char* name;
  PrecisionProfile profile;
  bool f64_input;
  uint64_t rows;
  uint32_t cols;
  size_t feature_len;
  size_t target_len;
  std::string_view message;
};

TEST(CpuPrecisionMatrix, RefusesInvalidInputInOrder) {
  const uint64_t huge = std::numeric_limits<uint64_t>::max() / 2;
  // Several cases would also fail a later check, so their messages show which check runs first:
  // input width before shape, shape before size overflow, feature length before target length.
  // huge * 4 cells exceed 64 bits, and so do (huge / 4) * 2 cells of 8 bytes each.
  const BuildFailure cases[] = {
      {"fp64 from f32 before shape", PrecisionProfile::Fp64, false, 0, 0, 0, 0,
       "fp64 CPU matrix requires f64 input; f32 input would lose precision"},
      {"zero rows", PrecisionProfile::Fp32, false, 0, 2, 0, 0,
       "CPU precision matrix requires non-empty shape"},
      {"zero cols", PrecisionProfile::Fp64, true, 2, 0, 0, 2,
       "CPU precision matrix requires non-empty shape"},
      {"overflow", PrecisionProfile::Mixed, false, huge, 4, 1, 1,
       "CPU precision matrix shape exceeds host address space"},
      {"overflow f64", PrecisionProfile::Fp64, true, huge / 4, 2, 1, 1,
       "CPU precision matrix shape exceeds host address space"},
      {"features before target", PrecisionProfile::Fp32, true, 2, 2, 3, 1,
       "CPU precision matrix feature buffer has invalid length"},
      {"target", PrecisionProfile::Fp64, true, 2, 2, 4, 3,
       "CPU precision matrix target buffer has invalid length"},
  };
  for (const auto& c : cases) {
    auto m = c.f64_input
                 ? CpuPrecisionMatrix::from_row_major_f64(c.profile, c.rows, c.cols,
                                                          std::vector<double>(c.feature_len, 1.0),
                                                          std::vector<double>(c.target_len, 1.0))
                 : CpuPrecisionMatrix::from_row_major_f32(c.profile, c.rows, c.cols,
                                                          std::vector<float>(c.feature_len, 1.0f),
                                                          std::vector<float>(c.target_len, 1.0f));
    ASSERT_FALSE(m.has_value()) << c.name;
    EXPECT_EQ(m.error(), OrchestratorError::invalid_plan(c.message)) << c.name;
  }
}

TEST(CpuPrecisionMatrix, ReplacesTargets) {
  auto m32 = CpuPrecisionMatrix::from_row_major_f32(PrecisionProfile::Fp32, 2, 1, {1, 2}, {0, 0});
  auto m64 = CpuPrecisionMatrix::from_row_major_f64(PrecisionProfile::Fp64, 2, 1, {1, 2}, {0, 0});
  ASSERT_TRUE(m32.has_value() && m64.has_value());

  // f64 values given to a 32-bit matrix are narrowed, so 1e300 becomes infinity and sets the
  // target flag. The f32 replacement after it clears the flag.
  ASSERT_TRUE(replace_target_f64(*m32, {1e300, 0.1}).has_value());
  EXPECT_EQ(m32->storage<float>()->target, (std::vector<float>{kInfF, 0.1f}));
  EXPECT_TRUE(m32->target_has_non_finite());
  ASSERT_TRUE(replace_target_f32(*m32, {1, 2}).has_value());
  EXPECT_FALSE(m32->target_has_non_finite());
  // Replacing the target leaves the feature columns and their means as built: the mean of [1, 2]
  // is still 1.5.
  EXPECT_TRUE(std::ranges::equal(m32->storage<float>()->columns, std::vector<float>{1, 2}));
  EXPECT_EQ(m32->storage<float>()->means[0], 1.5f);

  ASSERT_TRUE(replace_target_f64(*m64, {0.1, std::nan("")}).has_value());
  EXPECT_EQ(m64->storage<double>()->target[0], 0.1);
  EXPECT_TRUE(m64->target_has_non_finite());

  const auto bad_len =
      OrchestratorError::invalid_plan("CPU precision target update has invalid length");
  // Length is checked before width. A one-value f32 update to the fp64 matrix reports the length
  // error, and only with the right length does it report the width error.
  EXPECT_EQ(replace_target_f32(*m32, {1}).error(), bad_len);
  EXPECT_EQ(replace_target_f64(*m64, {1, 2, 3}).error(), bad_len);
  EXPECT_EQ(replace_target_f32(*m64, {1}).error(), bad_len);
  EXPECT_EQ(replace_target_f32(*m64, {1, 2}).error(),
            OrchestratorError::invalid_plan("fp64 CPU matrix requires an f64 target update"));
  // The failed updates leave the fp64 target as the earlier replacement set it.
  EXPECT_EQ(m64->storage<double>()->target[0], 0.1);
}

TEST(CpuPrecisionValues, KeepsWidthAndCopies) {
  const CpuPrecisionValues a(std::vector<float>{1, 2});
  // A copy has its own buffer: the values are equal but their addresses differ.
  const CpuPrecisionValues b = a;
  EXPECT_FALSE(b.is_f64());
  EXPECT_EQ(b, a);
  EXPECT_NE(b.f32()->data(), a.f32()->data());
  EXPECT_EQ(b.f64(), nullptr);
  const CpuPrecisionValues c(std::vector<double>{1, 2, 3});
  EXPECT_TRUE(c.is_f64());
  EXPECT_EQ(c.size(), 3u);
  EXPECT_EQ(std::get<std::span<const double>>(c.view()).size(), 3u);
}

}  // namespace
}  // namespace korvex::cpu
