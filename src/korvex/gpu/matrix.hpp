#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <span>

#include "korvex/gpu/loader.hpp"
#include "korvex/types/errors.hpp"
#include "korvex/types/records.hpp"
#include "korvex/types/vocabulary.hpp"

namespace korvex::gpu {

// A matrix resident in a payload. It carries its own copy of the entry points and a reference
// to the library, so it can be released after the GpuBackend that allocated it is gone. It is
// released exactly once, by its last owner, through the free entry point of its handle's ABI.
class OwnedGpuMatrix {
 public:
  // Takes over a payload handle: `handle.owner` is what the payload's allocation returned.
  OwnedGpuMatrix(PrecisionMatrixHandle handle, const GpuEntryPoints& entry_points,
                 std::shared_ptr<const PayloadLibrary> library) noexcept;
  OwnedGpuMatrix(OwnedGpuMatrix&& other) noexcept;
  OwnedGpuMatrix& operator=(OwnedGpuMatrix&& other) noexcept;
  OwnedGpuMatrix(const OwnedGpuMatrix&) = delete;
  OwnedGpuMatrix& operator=(const OwnedGpuMatrix&) = delete;
  ~OwnedGpuMatrix();

  // What launches name the matrix by.
  const PrecisionMatrixHandle& handle() const noexcept { return handle_; }
  PrecisionProfile profile() const noexcept {
    return static_cast<PrecisionProfile>(handle_.profile);
  }
  uint32_t backend_kind() const noexcept { return handle_.backend_kind; }
  // Tag 1 and version 0x00010001: the only form every operation but release accepts.
  bool is_abi11() const noexcept;

  // Features are rows x cols values in row-major order, the target one value per row.
  std::expected<void, GpuSysError> upload_f32_v2(std::span<const float> features,
                                                 std::span<const float> target);
  std::expected<void, GpuSysError> upload_f64_v2(std::span<const double> features,
                                                 std::span<const double> target);
  // Replaces the resident target in place; features and handle stay valid.
  std::expected<void, GpuSysError> update_target_f32_v2(std::span<const float> target);
  std::expected<void, GpuSysError> update_target_f64_v2(std::span<const double> target);

 private:
  template <typename T>
  std::expected<void, GpuSysError> upload(std::span<const T> features, std::span<const T> target);
  template <typename T>
  std::expected<void, GpuSysError> update_target(std::span<const T> target);
  void release() noexcept;

  PrecisionMatrixHandle handle_;
  GpuEntryPoints entry_points_;
  std::shared_ptr<const PayloadLibrary> library_;
};

}  // namespace korvex::gpu
