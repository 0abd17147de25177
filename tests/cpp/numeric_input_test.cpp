/*
 * Tests the checks and decoders at the numeric input boundary. It covers the order of
 * validate_shape's errors and its overflow test, the byte-width rules of decode_precision_input
 * for each PrecisionProfile on unaligned spans, and how OwnedArrowSchema calls an Arrow release
 * callback. Errors are compared by their full display text, which starts with "invalid v1 boundary
 * input: ". The Arrow tests count release calls in a global counter that each test resets to zero
 * first.
 */
#include "korvex/types/numeric_input.hpp"

#include <gtest/gtest.h>

#include <cstring>
#include <limits>

#include "korvex/types/arrow.hpp"

namespace korvex {
namespace {

TEST(ValidateShape, ChecksInOrder) {
  const uint64_t max = std::numeric_limits<uint64_t>::max();
  // Each case trips only the first failing check. Zero dimensions are caught before overflow. 2^33
  // rows by 2^31 cols gives exactly 2^64, one past the uint64 range. Length mismatches come next,
  // features before target. Max rows by one column with matching lengths passes, since the product
  // fits.
  const struct {
    uint64_t rows;
    uint32_t cols;
    uint64_t features;
    uint64_t target;
    const char* text;
  } cases[] = {
      {0, 0, 1, 1, "rows and cols must both be nonzero"},
      {1, 0, 0, 1, "rows and cols must both be nonzero"},
      {max, 2, 0, 0, "rows*cols exceed host address space"},
      {uint64_t{1} << 33, 1u << 31, 0, 0, "rows*cols exceed host address space"},
      {4, 3, 11, 3, "feature buffer length does not match rows*cols"},
      {4, 3, 12, 3, "target length does not match rows"},
      {4, 3, 12, 4, nullptr},
      {max, 1, max, max, nullptr},
  };
  for (const auto& c : cases) {
    const auto result = validate_shape(c.rows, c.cols, c.features, c.target);
    if (c.text == nullptr) {
      EXPECT_TRUE(result) << c.rows;
    } else {
      ASSERT_FALSE(result) << c.rows;
      EXPECT_EQ(result.error().display(), std::string("invalid v1 boundary input: ") + c.text);
    }
  }
}

template <typename T>
std::vector<std::byte> packed(std::initializer_list<T> values, size_t lead = 0) {
  std::vector<std::byte> out(lead + values.size() * sizeof(T));
  std::memcpy(out.data() + lead, std::data(values), values.size() * sizeof(T));
  return out;
}

TEST(DecodePrecisionInput, CopiesAtTheProfileWidthFromUnalignedBytes) {
  // One byte of lead so that the values start unaligned.
  const auto f64 = packed<double>({1.5, -2.0, 1e300}, 1);
  const auto t64 = packed<double>({4.0});
  // Fp64 reads eight-byte doubles. The values, 1e300 included, compare exactly equal, so nothing
  // is narrowed.
  const auto wide = decode_precision_input(PrecisionProfile::Fp64, std::span(f64).subspan(1), t64);
  ASSERT_TRUE(wide);
  EXPECT_TRUE(wide->is_f64());
  EXPECT_EQ(std::get<NumericValues<double>>(wide->values),
            (NumericValues<double>{{1.5, -2.0, 1e300}, {4.0}}));

  const auto f32 = packed<float>({0.25f, 3.0f, -1.0f}, 3);
  for (auto profile : {PrecisionProfile::Fp32, PrecisionProfile::Mixed}) {
    // Fp32 and Mixed both decode four-byte floats. An empty target span gives zero targets and is
    // not an error.
    const auto narrow = decode_precision_input(profile, std::span(f32).subspan(3), {});
    ASSERT_TRUE(narrow);
    EXPECT_EQ(std::get<NumericValues<float>>(narrow->values),
              (NumericValues<float>{{0.25f, 3.0f, -1.0f}, {}}));
    EXPECT_EQ(narrow->feature_count(), 3u);
    EXPECT_EQ(narrow->target_count(), 0u);
    EXPECT_FALSE(narrow->is_f64());
  }
}

TEST(DecodePrecisionInput, RefusesPartialValues) {
  // 12 is divisible by four but not by eight, and 6 by neither, so each case isolates one check.
  // When both lengths are bad, the feature error is reported first.
  const std::vector<std::byte> twelve(12), eight(8), six(6);
  const struct {
    PrecisionProfile profile;
    std::span<const std::byte> features;
    std::span<const std::byte> target;
    const char* text;
  } cases[] = {
      {PrecisionProfile::Fp64, twelve, six, "feature byte length is not divisible by eight"},
      {PrecisionProfile::Fp64, eight, twelve, "target byte length is not divisible by eight"},
      {PrecisionProfile::Mixed, six, six, "feature byte length is not divisible by four"},
      {PrecisionProfile::Fp32, twelve, six, "target byte length is not divisible by four"},
  };
  for (const auto& c : cases) {
    const auto result = decode_precision_input(c.profile, c.features, c.target);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().display(), std::string("invalid v1 boundary input: ") + c.text);
  }
}

int g_released = 0;
// Counts the call and nulls release, which under the Arrow C data interface marks the structure as
// released.
void count_release(ArrowSchema* s) {
  ++g_released;
  s->release = nullptr;
}

// Only format and release are set, which is enough for an owner to treat the schema as live.
ArrowSchema live_schema() {
  ArrowSchema s{};
  s.format = "+s";
  s.release = count_release;
  return s;
}

TEST(ArrowOwner, ReleasesExactlyOnceAcrossMoves) {
  g_released = 0;
  ArrowSchema source = live_schema();
  {
    // adopt nulls the source's release, so the source can no longer be released a second time.
    OwnedArrowSchema owner = OwnedArrowSchema::adopt(source);
    EXPECT_EQ(source.release, nullptr);
    EXPECT_FALSE(owner.empty());
    OwnedArrowSchema moved = std::move(owner);
    EXPECT_TRUE(owner.empty());  // NOLINT(bugprone-use-after-move)
    EXPECT_STREQ(moved->format, "+s");
    OwnedArrowSchema assigned;
    // Moving into an empty owner releases nothing. The single release happens when assigned leaves
    // the scope, because owner and moved are both empty by then.
    assigned = std::move(moved);
    EXPECT_EQ(g_released, 0);
  }
  EXPECT_EQ(g_released, 1);
}

TEST(ArrowOwner, OutputSlotReleasesTheHeldStructure) {
  g_released = 0;
  ArrowSchema source = live_schema();
  OwnedArrowSchema owner = OwnedArrowSchema::adopt(source);
  // Releases the held structure first and hands back a slot to fill. What is written to the slot
  // is then owned, as the next release count shows.
  ArrowSchema* slot = owner.reset_for_output();
  EXPECT_EQ(g_released, 1);
  EXPECT_TRUE(owner.empty());
  *slot = live_schema();
  ArrowSchema other = live_schema();
  OwnedArrowSchema second = OwnedArrowSchema::adopt(other);
  // Move-assigning over a non-empty owner releases its old structure, and the later reset releases
  // the adopted one.
  owner = std::move(second);
  EXPECT_EQ(g_released, 2);
  owner.reset();
  EXPECT_EQ(g_released, 3);
}

}  // namespace
}  // namespace korvex
