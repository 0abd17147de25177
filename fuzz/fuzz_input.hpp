#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <span>

namespace korvex::fuzz {

// Reads the fuzzer's bytes front to back; past the end every read gives zeros, so each input
// decodes to some case.
class FuzzInput {
 public:
  FuzzInput(const uint8_t* data, size_t size) : rest_(data, size) {}

  template <typename T>
  T take() {
    T value{};
    const size_t n = std::min(sizeof(T), rest_.size());
    if (n != 0) std::memcpy(&value, rest_.data(), n);
    rest_ = rest_.subspan(n);
    return value;
  }
  // A value in 0..bound-1 (0 when bound is 0).
  uint32_t below(uint32_t bound) { return bound == 0 ? 0 : take<uint8_t>() % bound; }
  std::span<const uint8_t> bytes(size_t n) {
    n = std::min(n, rest_.size());
    const auto out = rest_.first(n);
    rest_ = rest_.subspan(n);
    return out;
  }
  std::span<const uint8_t> rest() const { return rest_; }

 private:
  std::span<const uint8_t> rest_;
};

}  // namespace korvex::fuzz
