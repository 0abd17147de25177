/*
 * Turns a SemVer string into its PEP 440 public form, or returns fixed failure text.
 * canonical_digits accepts a non-empty run of ASCII digits with no leading zero unless the run is
 * just "0", and canonical_release requires exactly three such components separated by dots.
 * public_package_version splits at the first dash, checks the release, then splits the prerelease
 * at its first dot into a label and a serial. It maps alpha, beta and rc to a, b and rc and
 * appends label and serial directly to the release.
 */
#include "korvex/types/version.hpp"

#include <algorithm>

namespace korvex {

namespace {

bool canonical_digits(std::string_view s) {
  if (s.empty()) return false;
  if (!std::ranges::all_of(s, [](char c) { return c >= '0' && c <= '9'; })) return false;
  return s.size() == 1 || s.front() != '0';
}

bool canonical_release(std::string_view s) {
  int components = 0;
  size_t start = 0;
  while (true) {
    const size_t dot = s.find('.', start);
    const std::string_view part =
        s.substr(start, dot == std::string_view::npos ? dot : dot - start);
    if (!canonical_digits(part)) return false;
    ++components;
    if (dot == std::string_view::npos) break;
    start = dot + 1;
  }
  return components == 3;
}

}  // namespace

std::expected<std::string, std::string_view> public_package_version(std::string_view version) {
  const size_t dash = version.find('-');
  if (dash == std::string_view::npos) {
    if (!canonical_release(version)) {
      return std::unexpected("Forge version must be canonical MAJOR.MINOR.PATCH SemVer");
    }
    return std::string(version);
  }
  const std::string_view release = version.substr(0, dash);
  if (!canonical_release(release)) {
    return std::unexpected("Forge release must be canonical MAJOR.MINOR.PATCH");
  }
  const std::string_view prerelease = version.substr(dash + 1);
  if (prerelease.empty()) return std::unexpected("Forge prerelease label is missing");
  // Only the first dot splits label from serial, so "rc.1.2" yields the serial "1.2", which
  // canonical_digits refuses.
  const size_t dot = prerelease.find('.');
  if (dot == std::string_view::npos) return std::unexpected("Forge prerelease serial is missing");
  const std::string_view label = prerelease.substr(0, dot);
  const std::string_view serial = prerelease.substr(dot + 1);
  if (!canonical_digits(serial)) {
    return std::unexpected("Forge prerelease must contain one canonical numeric serial");
  }
  std::string_view short_label;
  if (label == "alpha") {
    short_label = "a";
  } else if (label == "beta") {
    short_label = "b";
  } else if (label == "rc") {
    short_label = "rc";
  } else {
    return std::unexpected("Forge prerelease label must be alpha, beta, or rc");
  }
  // For example, "1.0.0-beta.10" becomes "1.0.0" + "b" + "10" = "1.0.0b10".
  std::string out(release);
  out.append(short_label);
  out.append(serial);
  return out;
}

}  // namespace korvex
