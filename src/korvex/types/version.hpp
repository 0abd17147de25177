#pragma once

#include <expected>
#include <string>
#include <string_view>

namespace korvex {

// Turns a SemVer package version ("1.0.0-rc.2") into its public PEP 440 form
// ("1.0.0rc2"), or returns the policy's failure text.
std::expected<std::string, std::string_view> public_package_version(std::string_view version);

}  // namespace korvex
