/*
 * Decodes packed float bytes into owned feature and target vectors at the profile's width, and
 * checks a decoded shape. copy_packed does the byte-length check and the copy, which also works
 * from an unaligned source. decode_packed_target and decode_precision_input choose the error
 * texts, and with_storage_width chooses float or double from the profile.
 */
#include "korvex/types/numeric_input.hpp"

#include <cstring>

#include "korvex/types/huge_pages.hpp"
#include "korvex/types/result.hpp"

namespace korvex {

namespace {

template <std::floating_point T>
std::expected<std::vector<T>, PyBoundaryError> copy_packed(std::span<const std::byte> bytes,
                                                           const char* not_divisible) {
  // 12 bytes divide into three fp32 values but are refused for fp64, where 12 % 8 is 4.
  if (bytes.size() % sizeof(T) != 0) {
    return std::unexpected(PyBoundaryError::invalid_input(not_divisible));
  }
  std::vector<T> values;
  values.reserve(bytes.size() / sizeof(T));
  // The advice comes after reserve and before resize, which zero-fills and so is the first write
  // to the pages.
  prefer_huge_pages(values.data(), bytes.size());
  values.resize(bytes.size() / sizeof(T));
  // With no bytes the vector's data may be null, which memcpy must not receive.
  if (!bytes.empty()) std::memcpy(values.data(), bytes.data(), bytes.size());
  return values;
}

}  // namespace

template <std::floating_point T>
std::expected<std::vector<T>, PyBoundaryError> decode_packed_target(
    std::span<const std::byte> target) {
  return copy_packed<T>(target, sizeof(T) == 8 ? "target byte length is not divisible by eight"
                                               : "target byte length is not divisible by four");
}

// The template is defined only here, so these two explicit instantiations are the widths other
// files can link against.
template std::expected<std::vector<float>, PyBoundaryError> decode_packed_target<float>(
    std::span<const std::byte>);
template std::expected<std::vector<double>, PyBoundaryError> decode_packed_target<double>(
    std::span<const std::byte>);

std::expected<void, PyBoundaryError> validate_shape(uint64_t rows, uint32_t cols,
                                                    uint64_t feature_len, uint64_t target_len) {
  if (rows == 0 || cols == 0) {
    return std::unexpected(PyBoundaryError::invalid_input("rows and cols must both be nonzero"));
  }
  uint64_t cells = 0;
  // With rows = 3 and cols = 2, cells is 6, so the features need 6 values and the target 3; a
  // product beyond 64 bits is refused before either length is compared.
  if (__builtin_mul_overflow(rows, uint64_t{cols}, &cells)) {
    return std::unexpected(PyBoundaryError::invalid_input("rows*cols exceed host address space"));
  }
  if (feature_len != cells) {
    return std::unexpected(
        PyBoundaryError::invalid_input("feature buffer length does not match rows*cols"));
  }
  if (target_len != rows) {
    return std::unexpected(PyBoundaryError::invalid_input("target length does not match rows"));
  }
  return {};
}

std::expected<OwnedNumericInput, PyBoundaryError> decode_precision_input(
    PrecisionProfile profile, std::span<const std::byte> features,
    std::span<const std::byte> target) {
  return with_storage_width(
      profile, [&]<typename T>() -> std::expected<OwnedNumericInput, PyBoundaryError> {
        // Error texts name the byte width: eight for double, four for float.
        constexpr bool wide = sizeof(T) == 8;
        NumericValues<T> out;
        KORVEX_ASSIGN_OR_RETURN(
            out.features,
            copy_packed<T>(features, wide ? "feature byte length is not divisible by eight"
                                          : "feature byte length is not divisible by four"));
        KORVEX_ASSIGN_OR_RETURN(out.target, decode_packed_target<T>(target));
        return OwnedNumericInput{std::move(out)};
      });
}

}  // namespace korvex
