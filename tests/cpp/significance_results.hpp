/*
 * Compares per-candidate significance results bit for bit. bits reads a CpuPrecisionValues of
 * either element width as integer bit patterns, so NaNs compare equal to themselves and -0 differs
 * from +0. expect_identical pairs the candidates by position and checks p-values, means, standard
 * deviations and candidate ids.
 */
#pragma once

#include <gtest/gtest.h>

#include <bit>
#include <cstdint>
#include <type_traits>
#include <variant>
#include <vector>

#include "korvex/cpu/matrix.hpp"
#include "korvex/cpu/significance/null_family.hpp"

namespace korvex::cpu::testing {

// Bit patterns, so that NaN compares equal to itself.
inline std::vector<uint64_t> bits(const CpuPrecisionValues& values) {
  std::vector<uint64_t> out;
  std::visit(
      [&](const auto& v) {
        for (auto x : v)
          out.push_back(std::bit_cast<std::conditional_t<sizeof(x) == 4, uint32_t, uint64_t>>(x));
      },
      values.values());
  return out;
}

inline void expect_identical(const std::vector<PrecisionCandidateSignificance>& a,
                             const std::vector<PrecisionCandidateSignificance>& b) {
  // ASSERT stops the loop from indexing past the shorter vector.
  ASSERT_EQ(a.size(), b.size());
  for (size_t i = 0; i < a.size(); ++i) {
    EXPECT_EQ(bits(a[i].pvalues), bits(b[i].pvalues)) << i;
    EXPECT_EQ(bits(a[i].means), bits(b[i].means)) << i;
    EXPECT_EQ(bits(a[i].stds), bits(b[i].stds)) << i;
    EXPECT_EQ(a[i].candidate_id, b[i].candidate_id);
  }
}

}  // namespace korvex::cpu::testing
