#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <variant>

namespace korvex {

// The error of planning, orchestration and both backends. Messages are static
// literals chosen at the failing check; it is only ever shown in its debug form.
class OrchestratorError {
 public:
  enum class Kind : uint8_t { InvalidPlan, Unsupported, BackendStatus, Interrupted };

  static constexpr OrchestratorError invalid_plan(std::string_view message) noexcept {
    return OrchestratorError(Kind::InvalidPlan, message, 0);
  }
  static constexpr OrchestratorError unsupported(std::string_view message) noexcept {
    return OrchestratorError(Kind::Unsupported, message, 0);
  }
  static constexpr OrchestratorError backend_status(int32_t status) noexcept {
    return OrchestratorError(Kind::BackendStatus, {}, status);
  }
  // The caller asked to stop (see Interrupt); whoever asked already holds the reason.
  static constexpr OrchestratorError interrupted() noexcept {
    return OrchestratorError(Kind::Interrupted, {}, 0);
  }

  constexpr Kind kind() const noexcept { return kind_; }
  constexpr std::string_view message() const noexcept { return message_; }
  constexpr int32_t status() const noexcept { return status_; }

  // InvalidPlan("text"), Unsupported("text"), BackendStatus(-3), Interrupted.
  std::string debug_string() const;

  friend constexpr bool operator==(const OrchestratorError&, const OrchestratorError&) = default;

 private:
  constexpr OrchestratorError(Kind kind, std::string_view message, int32_t status) noexcept
      : kind_(kind), message_(message), status_(status) {}

  Kind kind_;
  std::string_view message_;
  int32_t status_;
};

namespace gpu_error {
struct EnvVarNotSet {
  std::string variable;
};
struct LoadLibrary {
  std::string path;  // raw bytes as configured; printed lossily as UTF-8
  std::string loader_text;
};
struct LoadSymbol {
  std::string symbol;
  std::string loader_text;
};
struct LegacyAbiOnly {};
struct MissingSymbol {
  std::string symbol;
};
struct InvalidAdapterInput {
  std::string_view message;
};
struct AbiVersionMismatch {
  uint32_t expected;
  uint32_t received;
};
struct BackendMismatch {
  uint32_t expected;
  uint32_t received;
};
struct DeviceMismatch {
  uint32_t expected;
  uint32_t received;
};
struct SizeOverflow {};
struct AbiStatus {
  std::string entry_point;
  int32_t status;
};
}  // namespace gpu_error

// The error of the GPU payload interface: a plain, copyable value.
class GpuSysError {
 public:
  using Variant =
      std::variant<gpu_error::EnvVarNotSet, gpu_error::LoadLibrary, gpu_error::LoadSymbol,
                   gpu_error::LegacyAbiOnly, gpu_error::MissingSymbol,
                   gpu_error::InvalidAdapterInput, gpu_error::AbiVersionMismatch,
                   gpu_error::BackendMismatch, gpu_error::DeviceMismatch, gpu_error::SizeOverflow,
                   gpu_error::AbiStatus>;

  template <typename V>
  requires std::is_constructible_v<Variant, V> GpuSysError(V value)
      : value_(std::move(value)) {}  // NOLINT(google-explicit-constructor)

  // Out of line: g++ 12 reads an inlined move of the variant, propagated through
  // std::expected, as a use of uninitialised storage.
  GpuSysError(const GpuSysError& other);
  GpuSysError(GpuSysError&& other) noexcept;
  GpuSysError& operator=(const GpuSysError& other);
  GpuSysError& operator=(GpuSysError&& other) noexcept;
  ~GpuSysError();

  const Variant& value() const noexcept { return value_; }
  std::string message() const;

 private:
  Variant value_;
};

// Decodes bytes as UTF-8, replacing each maximal invalid subsequence with U+FFFD.
std::string utf8_lossy(std::string_view bytes);

}  // namespace korvex
