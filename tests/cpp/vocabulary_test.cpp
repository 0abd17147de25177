/*
 * Checks the vocabulary tables that map codes and names for precision profiles, metric kernels and
 * backends in both directions, plus saturating add and multiply.
 */
#include "korvex/types/vocabulary.hpp"

#include <gtest/gtest.h>

#include "korvex/types/saturating.hpp"

namespace korvex {
namespace {

TEST(Vocabulary, ProfileCodesAndNames) {
  const struct {
    uint32_t code;
    const char* name;
    const char* debug;
    bool f64_results;
  } cases[] = {{1, "fp32", "Fp32", false}, {2, "mixed", "Mixed", true}, {3, "fp64", "Fp64", true}};
  for (const auto& c : cases) {
    const auto profile = precision_profile_from_code(c.code);
    ASSERT_TRUE(profile.has_value());
    EXPECT_EQ(precision_profile_name(*profile), c.name);
    EXPECT_EQ(precision_profile_debug_name(*profile), c.debug);
    // The name lookup must return the same profile as the code lookup.
    EXPECT_EQ(precision_profile_from_name(c.name), profile);
    EXPECT_EQ(profile_has_f64_results(*profile), c.f64_results);
  }
  EXPECT_FALSE(precision_profile_from_code(0));
  EXPECT_FALSE(precision_profile_from_code(4));
  // Name lookup is case-sensitive.
  EXPECT_FALSE(precision_profile_from_name("FP32"));
}

TEST(Vocabulary, MetricIdentifiers) {
  // Ids 0, 5 and the 32-bit maximum lie outside 1..4, and each gives an Unsupported error rather
  // than invalid_plan.
  for (uint32_t id : {0u, 5u, 0xFFFFFFFFu}) {
    const auto kernel = metric_kernel_from_id(id);
    ASSERT_FALSE(kernel);
    EXPECT_EQ(kernel.error().debug_string(), "Unsupported(\"unknown metric id\")");
  }
  EXPECT_EQ(metric_kernel_from_id(1).value(), MetricKernel::Pearson);
  EXPECT_EQ(metric_kernel_from_id(4).value(), MetricKernel::R2);
  EXPECT_EQ(metric_id_from_name("pearson"), 1u);
  EXPECT_EQ(metric_id_from_name("spearman"), 2u);
  EXPECT_EQ(metric_id_from_name("mutual_info"), 3u);
  EXPECT_EQ(metric_id_from_name("r2"), 4u);
  // Metric names are case-sensitive as well.
  EXPECT_FALSE(metric_id_from_name("R2"));
  EXPECT_EQ(unsupported_metric_message("cov"), "unsupported metric \"cov\"");
  EXPECT_EQ(metric_name(3), "mutual_info");
}

TEST(Vocabulary, BackendNames) {
  // hip and rocm are aliases, and both tova and the full name v1-tova-cpu select Core.
  EXPECT_EQ(backend_kind_from_selection_name("hip"), backend_kind_from_selection_name("rocm"));
  EXPECT_EQ(backend_kind_from_selection_name("tova"), BackendKind::Core);
  EXPECT_EQ(backend_kind_from_selection_name("v1-tova-cpu"), BackendKind::Core);
  EXPECT_FALSE(backend_kind_from_selection_name("Core"));
  EXPECT_FALSE(backend_kind_from_selection_name("gpu"));
  // auto is not a backend name here.
  EXPECT_FALSE(backend_kind_from_selection_name("auto"));
  EXPECT_EQ(backend_name_from_code(1), "v1-tova-cpu");
  EXPECT_EQ(backend_name_from_code(2), "v1-cuda-cabi");
  EXPECT_EQ(backend_name_from_code(3), "v1-rocm-cabi");
  EXPECT_EQ(backend_name_from_code(4), "v1-metal-cabi");
  // Codes outside 1..4, such as 0 and 9, fall back to the CPU backend's name.
  EXPECT_EQ(backend_name_from_code(0), "v1-tova-cpu");
  EXPECT_EQ(backend_name_from_code(9), "v1-tova-cpu");
}

TEST(Saturating, ClampsAtTheMaximum) {
  constexpr uint64_t kMax = ~uint64_t{0};
  EXPECT_EQ(saturating_add<uint64_t>(kMax, 1), kMax);
  EXPECT_EQ(saturating_add<uint64_t>(2, 3), 5u);
  // (max/2)*3 exceeds the maximum, so the product clamps instead of wrapping.
  EXPECT_EQ(saturating_mul<uint64_t>(kMax / 2, 3), kMax);
  // 65536 * 65536 is 2^32, one past the uint32_t range, so it clamps to 0xFFFFFFFF.
  EXPECT_EQ(saturating_mul<uint32_t>(65536, 65536), 0xFFFFFFFFu);
  EXPECT_EQ(saturating_mul<uint64_t>(6, 7), 42u);
}

}  // namespace
}  // namespace korvex
