/*
 * Renders the two lower error types as text and decodes raw bytes as UTF-8 for those messages.
 * OrchestratorError::debug_string formats by kind. GpuSysError::message visits its variant with
 * one lambda per alternative and passes loader-supplied paths and texts through utf8_lossy, so
 * invalid bytes are replaced before they reach the printed message.
 */
#include "korvex/types/errors.hpp"

#include <cstdio>

namespace korvex {

namespace {

std::string quoted_call(std::string_view name, std::string_view text) {
  std::string out(name);
  out.append("(\"").append(text).append("\")");
  return out;
}

// Eight zero-padded hex digits, so 65537 prints as 0x00010001; the buffer holds those ten
// characters and the terminator.
std::string hex_word(uint32_t word) {
  char buf[16];
  std::snprintf(buf, sizeof buf, "0x%08x", word);
  return buf;
}

// A string literal cannot be added to a string_view directly, so the view is first turned into a
// string.
std::string str(std::string_view a) {
  return std::string(a);
}

// Merges lambdas into one visitor; std::visit fails to compile unless some lambda accepts each
// alternative.
template <class... Fs>
struct Overloaded : Fs... {
  using Fs::operator()...;
};

}  // namespace

std::string OrchestratorError::debug_string() const {
  switch (kind_) {
    case Kind::InvalidPlan:
      return quoted_call("InvalidPlan", message_);
    case Kind::Unsupported:
      return quoted_call("Unsupported", message_);
    case Kind::BackendStatus:
      return "BackendStatus(" + std::to_string(status_) + ")";
    case Kind::Interrupted:
      return "Interrupted";
  }
  // Reached only if kind_ holds a value outside the four enumerators.
  return {};
}

GpuSysError::GpuSysError(const GpuSysError& other) = default;
GpuSysError::GpuSysError(GpuSysError&& other) noexcept = default;
GpuSysError& GpuSysError::operator=(const GpuSysError& other) = default;
GpuSysError& GpuSysError::operator=(GpuSysError&& other) noexcept = default;
GpuSysError::~GpuSysError() = default;

std::string GpuSysError::message() const {
  using namespace gpu_error;
  return std::visit(
      Overloaded{
          [](const EnvVarNotSet& e) { return e.variable + " is not set"; },
          [](const LoadLibrary& e) {
            // The loader's text repeats the path, so it may hold the same invalid bytes.
            return "failed to load " + utf8_lossy(e.path) + ": " + utf8_lossy(e.loader_text);
          },
          [](const LoadSymbol& e) {
            return "failed to load symbol " + e.symbol + ": " + utf8_lossy(e.loader_text);
          },
          [](const LegacyAbiOnly&) {
            return std::string(
                "canonical precision profiles require GPU ABI 1.1; the loaded payload exposes "
                "only legacy ABI 1.0");
          },
          [](const MissingSymbol& e) { return "GPU ABI function " + e.symbol + " is missing"; },
          [](const InvalidAdapterInput& e) {
            return "invalid GPU adapter input: " + str(e.message);
          },
          [](const AbiVersionMismatch& e) {
            return "GPU payload ABI version mismatch: expected " + hex_word(e.expected) + ", got " +
                   hex_word(e.received);
          },
          [](const BackendMismatch& e) {
            return "GPU payload backend mismatch: expected " + std::to_string(e.expected) +
                   ", got " + std::to_string(e.received);
          },
          [](const DeviceMismatch& e) {
            return "GPU payload device mismatch: expected " + std::to_string(e.expected) +
                   ", got " + std::to_string(e.received);
          },
          [](const SizeOverflow&) {
            return std::string("GPU matrix size overflows u64 byte count");
          },
          [](const AbiStatus& e) {
            return e.entry_point + " returned GPU ABI status " + std::to_string(e.status);
          },
      },
      value_);
}

std::string utf8_lossy(std::string_view bytes) {
  static constexpr std::string_view kReplacement = "\xEF\xBF\xBD";
  std::string out;
  out.reserve(bytes.size());
  const auto* s = reinterpret_cast<const unsigned char*>(bytes.data());
  const size_t n = bytes.size();
  size_t i = 0;
  while (i < n) {
    const unsigned char lead = s[i];
    // ASCII bytes are copied as they are.
    if (lead < 0x80) {
      out.push_back(static_cast<char>(lead));
      ++i;
      continue;
    }
    // Expected length and the allowed range of the second byte (excludes overlongs,
    // surrogates and code points above U+10FFFF).
    size_t len = 0;
    unsigned char lo = 0x80, hi = 0xBF;
    // Leads 0x80 to 0xC1 and 0xF5 to 0xFF start no valid sequence and keep len at zero; 0xE0 needs
    // a second byte of at least 0xA0, 0xED at most 0x9F, 0xF0 at least 0x90 and 0xF4 at most 0x8F.
    if (lead >= 0xC2 && lead <= 0xDF) {
      len = 2;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
      len = 3;
      if (lead == 0xE0) lo = 0xA0;
      if (lead == 0xED) hi = 0x9F;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
      len = 4;
      if (lead == 0xF0) lo = 0x90;
      if (lead == 0xF4) hi = 0x8F;
    }
    if (len == 0) {
      out.append(kReplacement);
      ++i;
      continue;
    }
    size_t valid = 1;
    // Stops at the first continuation byte out of range or at the end of the input.
    while (valid < len && i + valid < n) {
      const unsigned char c = s[i + valid];
      const unsigned char min = valid == 1 ? lo : 0x80;
      const unsigned char max = valid == 1 ? hi : 0xBF;
      if (c < min || c > max) break;
      ++valid;
    }
    // A broken sequence yields one replacement and skips only its valid prefix, so the offending
    // byte is read again as a lead: E2 82 at the end becomes one U+FFFD, while ED A0 becomes two,
    // one for ED and one for the stray A0.
    if (valid == len) {
      out.append(bytes.substr(i, len));
    } else {
      out.append(kReplacement);
    }
    i += valid;
  }
  return out;
}

}  // namespace korvex
