/*
 * Table-driven test of public_package_version. Canonical MAJOR.MINOR.PATCH strings pass through
 * unchanged, and the -alpha.N, -beta.N and -rc.N prereleases shorten to aN, bN and rcN. Every
 * other input yields a specific failure text. Each VersionCase names either the expected public
 * form or the expected error.
 */
#include "korvex/types/version.hpp"

#include <gtest/gtest.h>

#include <cctype>
#include <string>

namespace korvex {
namespace {

struct VersionCase {
  const char* input;
  const char* expected;  // public form, or the failure text
  bool ok;
};

class VersionPolicy : public ::testing::TestWithParam<VersionCase> {};

TEST_P(VersionPolicy, MapsOrRefuses) {
  const auto& c = GetParam();
  const auto result = public_package_version(c.input);
  if (c.ok) {
    // gtest builds the streamed message only on failure, so error() is read only when no value is
    // present.
    ASSERT_TRUE(result.has_value()) << c.input << ": " << result.error();
    EXPECT_EQ(*result, c.expected);
  } else {
    // Likewise, *result is evaluated only when the assertion fails, which is exactly when a value
    // exists.
    ASSERT_FALSE(result.has_value()) << c.input << " -> " << *result;
    EXPECT_EQ(result.error(), c.expected);
  }
}

constexpr const char* kNotSemVer = "Forge version must be canonical MAJOR.MINOR.PATCH SemVer";
constexpr const char* kBadRelease = "Forge release must be canonical MAJOR.MINOR.PATCH";
constexpr const char* kNoLabel = "Forge prerelease label is missing";
constexpr const char* kNoSerial = "Forge prerelease serial is missing";
constexpr const char* kBadSerial = "Forge prerelease must contain one canonical numeric serial";
constexpr const char* kBadLabel = "Forge prerelease label must be alpha, beta, or rc";

// Without a prerelease suffix, a malformed string gets kNotSemVer. With a suffix, the release part
// is checked on its own and reports kBadRelease instead, as 2.1 and 2.1-rc.1 show.
INSTANTIATE_TEST_SUITE_P(
    Table, VersionPolicy,
    ::testing::Values(
        VersionCase{"1.0.0-rc.2", "1.0.0rc2", true}, VersionCase{"2.1.0", "2.1.0", true},
        VersionCase{"0.0.0", "0.0.0", true}, VersionCase{"10.20.30", "10.20.30", true},
        VersionCase{"2.1.0-beta.3", "2.1.0b3", true}, VersionCase{"2.1.0-alpha.0", "2.1.0a0", true},
        VersionCase{"2.1.0-rc.10", "2.1.0rc10", true}, VersionCase{"2.1", kNotSemVer, false},
        VersionCase{"2.1.0.4", kNotSemVer, false}, VersionCase{"02.1.0", kNotSemVer, false},
        VersionCase{"2..0", kNotSemVer, false}, VersionCase{"2.1.x", kNotSemVer, false},
        VersionCase{"", kNotSemVer, false}, VersionCase{"2.1-rc.1", kBadRelease, false},
        VersionCase{"02.1.0-rc.1", kBadRelease, false}, VersionCase{"2.1.0-", kNoLabel, false},
        VersionCase{"2.1.0-rc", kNoSerial, false}, VersionCase{"2.1.0-rc.01", kBadSerial, false},
        VersionCase{"2.1.0-rc.1.2", kBadSerial, false}, VersionCase{"2.1.0-rc.", kBadSerial, false},
        // The serial is checked before the label.
        VersionCase{"2.1.0-dev.x", kBadSerial, false}, VersionCase{"2.1.0-dev.1", kBadLabel, false},
        VersionCase{"2.1.0-RC.1", kBadLabel, false}),
    // The test name shows the input, e.g. MapsOrRefuses/7_2_1_0_rc_10.
    [](const ::testing::TestParamInfo<VersionCase>& info) {
      // The index prefix keeps names unique, and since every non-alphanumeric character becomes an
      // underscore, the empty input's name is just its index and underscore.
      std::string name = std::to_string(info.index) + "_";
      for (const char* c = info.param.input; *c != '\0'; ++c) {
        name += std::isalnum(static_cast<unsigned char>(*c)) ? *c : '_';
      }
      return name;
    });

}  // namespace
}  // namespace korvex
