/*
 * Owns one resident matrix handle of a payload and moves feature and target data into it. The
 * handle's owner pointer is the live resource: a move hands it over by nulling the source, and
 * release frees it through whichever free entry point matches the handle's ABI. Uploads and target
 * updates share one template per element width, and each checks in turn the ABI 1.1 handle, that
 * the width fits the precision profile, the buffer lengths against rows and columns, and that the
 * _v2 entry point exists, before passing the profile's canonical route and typed buffer views to
 * the payload.
 */
#include "korvex/gpu/matrix.hpp"

#include <type_traits>
#include <utility>

#include "korvex/types/result.hpp"

namespace korvex::gpu {

namespace {

std::unexpected<GpuSysError> invalid(std::string_view message) {
  return std::unexpected(GpuSysError(gpu_error::InvalidAdapterInput{message}));
}

template <typename T>
constexpr uint32_t dtype_of() noexcept {
  // Any type other than double maps to f32; only float and double reach it here.
  return std::is_same_v<T, double> ? kDtypeF64 : kDtypeF32;
}

template <typename T>
KorvexConstBufferView view_of(std::span<const T> values) noexcept {
  return const_buffer_view(values.data(), values.size(), dtype_of<T>());
}

// The texts of the two widths' identity checks.
template <typename T>
struct WidthText;

template <>
struct WidthText<float> {
  static constexpr std::string_view kUpload =
      "f32 upload does not match resident fp64 matrix identity";
  static constexpr std::string_view kTarget =
      "f32 target update does not match resident fp64 matrix identity";
};

template <>
struct WidthText<double> {
  static constexpr std::string_view kUpload = "f64 upload requires a resident fp64 matrix identity";
  static constexpr std::string_view kTarget =
      "f64 target update requires a resident fp64 matrix identity";
};

// 32-bit values go to fp32 and mixed storage, 64-bit values to fp64 storage.
template <typename T>
bool width_matches(PrecisionProfile profile) noexcept {
  // Fp64 with float gives true == false, a mismatch; Mixed with float gives false == false, a
  // match; Fp64 with double gives true == true.
  return (profile == PrecisionProfile::Fp64) == std::is_same_v<T, double>;
}

}  // namespace

OwnedGpuMatrix::OwnedGpuMatrix(PrecisionMatrixHandle handle, const GpuEntryPoints& entry_points,
                               std::shared_ptr<const PayloadLibrary> library) noexcept
    : handle_(handle), entry_points_(entry_points), library_(std::move(library)) {}

OwnedGpuMatrix::OwnedGpuMatrix(OwnedGpuMatrix&& other) noexcept
    : handle_(other.handle_),
      entry_points_(other.entry_points_),
      library_(std::move(other.library_)) {
  // Nulling the source's owner keeps the moved-from destructor's release from freeing the handle a
  // second time.
  other.handle_.owner = nullptr;
}

OwnedGpuMatrix& OwnedGpuMatrix::operator=(OwnedGpuMatrix&& other) noexcept {
  if (this != &other) {
    // Frees this object's own handle first; the self check keeps a self-move from freeing the
    // handle it would then keep.
    release();
    handle_ = other.handle_;
    other.handle_.owner = nullptr;
    entry_points_ = other.entry_points_;
    library_ = std::move(other.library_);
  }
  return *this;
}

OwnedGpuMatrix::~OwnedGpuMatrix() {
  release();
}

bool OwnedGpuMatrix::is_abi11() const noexcept {
  // Both the tag and the version must match; any other handle takes the legacy free path.
  return handle_.handle_tag == kMatrixHandleTag && handle_.abi_version == kAbiVersion11;
}

void OwnedGpuMatrix::release() noexcept {
  // Taking the owner out first makes a second release, such as the destructor after an earlier
  // move-assign, do nothing.
  if (void* owner = std::exchange(handle_.owner, nullptr)) {
    if (is_abi11()) {
      // A payload's complaint about a free changes nothing: the handle is gone either way.
      if (entry_points_.korvex_gpu_matrix_free_v2 != nullptr) {
        static_cast<void>(entry_points_.korvex_gpu_matrix_free_v2(owner));
      }
    } else if (entry_points_.korvex_gpu_matrix_free != nullptr) {
      entry_points_.korvex_gpu_matrix_free(owner);
    }
  }
  // The library reference is dropped only after the free call, so the free entry point is still
  // loaded while it runs.
  library_.reset();
}

template <typename T>
std::expected<void, GpuSysError> OwnedGpuMatrix::upload(std::span<const T> features,
                                                        std::span<const T> target) {
  if (!is_abi11()) {
    return invalid("precision matrix operation requires an ABI 1.1 matrix handle");
  }
  if (!width_matches<T>(profile())) return invalid(WidthText<T>::kUpload);
  uint64_t cells = 0;
  // Rows times columns in 64 bits: 2^40 rows by 2^30 columns overflows and is refused, rather than
  // wrapping to a small count that a short buffer could match.
  if (__builtin_mul_overflow(handle_.rows, uint64_t{handle_.cols}, &cells)) {
    return std::unexpected(gpu_error::SizeOverflow{});
  }
  if (features.size() != cells) {
    return invalid("feature buffer length does not match matrix dimensions");
  }
  if (target.size() != handle_.rows) {
    return invalid("target buffer length does not match matrix rows");
  }
  if (entry_points_.korvex_gpu_matrix_upload_v2 == nullptr) {
    return std::unexpected(gpu_error::MissingSymbol{"korvex_gpu_matrix_upload_v2"});
  }
  // The route comes from the profile, not from T; the width check above has already tied the two
  // together.
  const KorvexNumericRoute route = canonical_numeric_route(profile());
  const KorvexConstBufferView x = view_of(features);
  const KorvexConstBufferView y = view_of(target);
  if (const int32_t status = entry_points_.korvex_gpu_matrix_upload_v2(
          handle_.owner, &route, &x, &y, handle_.rows, handle_.cols);
      status != 0) {
    return std::unexpected(gpu_error::AbiStatus{"korvex_gpu_matrix_upload_v2", status});
  }
  return {};
}

template <typename T>
std::expected<void, GpuSysError> OwnedGpuMatrix::update_target(std::span<const T> target) {
  if (!is_abi11()) {
    return invalid("precision matrix operation requires an ABI 1.1 matrix handle");
  }
  if (!width_matches<T>(profile())) return invalid(WidthText<T>::kTarget);
  if (target.size() != handle_.rows) {
    return invalid("target buffer length does not match matrix rows");
  }
  if (entry_points_.korvex_gpu_matrix_update_target_v2 == nullptr) {
    return std::unexpected(gpu_error::MissingSymbol{"korvex_gpu_matrix_update_target_v2"});
  }
  const KorvexNumericRoute route = canonical_numeric_route(profile());
  const KorvexConstBufferView y = view_of(target);
  // target.size() equals rows at this point, by the check above.
  if (const int32_t status = entry_points_.korvex_gpu_matrix_update_target_v2(handle_.owner, &route,
                                                                              &y, target.size());
      status != 0) {
    return std::unexpected(gpu_error::AbiStatus{"korvex_gpu_matrix_update_target_v2", status});
  }
  return {};
}

std::expected<void, GpuSysError> OwnedGpuMatrix::upload_f32_v2(std::span<const float> features,
                                                               std::span<const float> target) {
  // The named wrappers fix T, so a caller cannot reach the template with another element type.
  return upload(features, target);
}

std::expected<void, GpuSysError> OwnedGpuMatrix::upload_f64_v2(std::span<const double> features,
                                                               std::span<const double> target) {
  return upload(features, target);
}

std::expected<void, GpuSysError> OwnedGpuMatrix::update_target_f32_v2(
    std::span<const float> target) {
  return update_target(target);
}

std::expected<void, GpuSysError> OwnedGpuMatrix::update_target_f64_v2(
    std::span<const double> target) {
  return update_target(target);
}

}  // namespace korvex::gpu
