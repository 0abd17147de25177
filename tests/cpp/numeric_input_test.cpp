#include "korvex/types/numeric_input.hpp"

#include <gtest/gtest.h>

#include <limits>

namespace korvex {
namespace {

TEST(ValidateShape, ChecksInOrder) {
  constexpr uint64_t kMax = std::numeric_limits<uint64_t>::max();
  const struct {
    uint64_t rows;
    uint32_t cols;
    uint64_t features;
    uint64_t target;
    const char* error;  // null: accepted
  } cases[] = {
      {3, 2, 6, 3, nullptr},
      {0, 2, 0, 0, "rows and cols must both be nonzero"},
      {3, 0, 0, 3, "rows and cols must both be nonzero"},
      {kMax / 2, 3, 0, 0, "rows*cols exceed host address space"},
      {3, 2, 5, 1, "feature buffer length does not match rows*cols"},
      {3, 2, 6, 2, "target length does not match rows"},
  };
  for (const auto& c : cases) {
    const auto result = validate_shape(c.rows, c.cols, c.features, c.target);
    if (c.error == nullptr) {
      EXPECT_TRUE(result.has_value());
    } else {
      ASSERT_FALSE(result.has_value()) << c.error;
      EXPECT_EQ(result.error().display(), std::string("invalid v1 boundary input: ") + c.error);
    }
  }
}

}  // namespace
}  // namespace korvex
