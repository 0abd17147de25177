/*
 * Checks the text forms of the error types. It covers the debug string of orchestrator errors, the
 * message of each GPU system error variant, the lossy UTF-8 repair applied to text inside those
 * messages, and the prefixed display of the boundary error that wraps both. The last test chains a
 * function returning an OrchestratorError into one returning a PyBoundaryError through
 * KORVEX_ASSIGN_OR_RETURN and KORVEX_TRY. It shows that the lower error converts and keeps its
 * text.
 */
#include "korvex/types/errors.hpp"

#include <gtest/gtest.h>

#include "korvex/types/boundary_error.hpp"
#include "korvex/types/result.hpp"

namespace korvex {
namespace {

TEST(OrchestratorError, PrintsDebugForm) {
  EXPECT_EQ(OrchestratorError::backend_status(7).debug_string(), "BackendStatus(7)");
  // Negative statuses keep their sign, so the status is formatted as a signed integer.
  EXPECT_EQ(OrchestratorError::backend_status(-3).debug_string(), "BackendStatus(-3)");
  // String payloads are quoted in the debug form, unlike the plain text of GPU error messages.
  EXPECT_EQ(OrchestratorError::unsupported("unknown metric id").debug_string(),
            "Unsupported(\"unknown metric id\")");
  EXPECT_EQ(OrchestratorError::invalid_plan("plan has no chunks").debug_string(),
            "InvalidPlan(\"plan has no chunks\")");
}

TEST(GpuSysError, PrintsEveryVariant) {
  using namespace gpu_error;
  // Each case pairs one gpu_error variant, converted to GpuSysError, with the exact message it
  // must give. The second version mismatch shows hex fields printed as eight lowercase,
  // zero-padded digits, whatever the case of the literal.
  const struct {
    GpuSysError error;
    const char* text;
  } cases[] = {
      {EnvVarNotSet{"KORVEX_ROCM_V1_LIB"}, "KORVEX_ROCM_V1_LIB is not set"},
      {LoadLibrary{"/opt/libk.so", "cannot open shared object file"},
       "failed to load /opt/libk.so: cannot open shared object file"},
      {LoadSymbol{"korvex_gpu_abi_version", "undefined symbol"},
       "failed to load symbol korvex_gpu_abi_version: undefined symbol"},
      {LegacyAbiOnly{},
       "canonical precision profiles require GPU ABI 1.1; the loaded payload exposes only legacy "
       "ABI 1.0"},
      {MissingSymbol{"korvex_gpu_matrix_upload"},
       "GPU ABI function korvex_gpu_matrix_upload is missing"},
      {InvalidAdapterInput{"null table"}, "invalid GPU adapter input: null table"},
      {AbiVersionMismatch{0x00010000u, 0x00010001u},
       "GPU payload ABI version mismatch: expected 0x00010000, got 0x00010001"},
      {AbiVersionMismatch{0xABCDEF12u, 0u},
       "GPU payload ABI version mismatch: expected 0xabcdef12, got 0x00000000"},
      {BackendMismatch{2, 3}, "GPU payload backend mismatch: expected 2, got 3"},
      {DeviceMismatch{0, 4294967295u}, "GPU payload device mismatch: expected 0, got 4294967295"},
      {SizeOverflow{}, "GPU matrix size overflows u64 byte count"},
      {AbiStatus{"korvex_gpu_device_info", -3},
       "korvex_gpu_device_info returned GPU ABI status -3"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.error.message(), c.text);
}

TEST(GpuSysError, IsCopyable) {
  const GpuSysError original = gpu_error::AbiStatus{"korvex_gpu_route_table", 5};
  // The copy must keep both the variant and its string field, so its message equals the
  // original's. The lint suppression keeps the copy the test is about.
  const GpuSysError copy = original;  // NOLINT(performance-unnecessary-copy-initialization)
  EXPECT_EQ(copy.message(), original.message());
}

TEST(Utf8Lossy, ReplacesInvalidSequences) {
  // Valid text, including multibyte sequences, passes through unchanged. The expectations show
  // that a truncated sequence gives one replacement for its whole prefix, even when a valid byte
  // follows. Bytes that can never form part of a valid sequence each get their own replacement.
  const struct {
    std::string in;
    std::string out;
  } cases[] = {
      {"plain/path.so", "plain/path.so"},
      {"caf\xC3\xA9", "caf\xC3\xA9"},
      {"a\xFF"
       "b",
       "a\xEF\xBF\xBD"
       "b"},
      {"\xC3", "\xEF\xBF\xBD"},      // truncated two-byte sequence
      {"\xE2\x82", "\xEF\xBF\xBD"},  // one replacement for the maximal prefix
      {"\xE2\x82"
       "x",
       "\xEF\xBF\xBD"
       "x"},
      {"\xC0\xAF", "\xEF\xBF\xBD\xEF\xBF\xBD"},                  // overlong lead byte
      {"\xED\xA0\x80", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},  // surrogate
      {"\xF0\x9F\x98\x80", "\xF0\x9F\x98\x80"},
  };
  for (const auto& c : cases) EXPECT_EQ(utf8_lossy(c.in), c.out);
  // The path inside a LoadLibrary message goes through the same repair, so an invalid byte in a
  // file name still yields a valid UTF-8 message.
  EXPECT_EQ(GpuSysError(gpu_error::LoadLibrary{"/tmp/\xFFx.so", "boom"}).message(),
            "failed to load /tmp/\xEF\xBF\xBDx.so: boom");
}

TEST(PyBoundaryError, DisplaysEachVariantWithItsPrefix) {
  // Each variant has its own prefix. Wrapped OrchestratorError and GpuSysError values contribute
  // their debug_string and message respectively.
  EXPECT_EQ(
      PyBoundaryError::invalid_input("feature buffer length does not match rows*cols").display(),
      "invalid v1 boundary input: feature buffer length does not match rows*cols");
  EXPECT_EQ(PyBoundaryError::unsupported_feature("x").display(), "unsupported v1 feature: x");
  EXPECT_EQ(PyBoundaryError(OrchestratorError::backend_status(-3)).display(),
            "v1 orchestrator error: BackendStatus(-3)");
  EXPECT_EQ(PyBoundaryError(GpuSysError(gpu_error::EnvVarNotSet{"KORVEX_CUDA_V1_LIB"})).display(),
            "v1 GPU boundary error: KORVEX_CUDA_V1_LIB is not set");
}

// Gives the conversion test a lower layer whose error type differs from the caller's.
std::expected<int, OrchestratorError> lower(bool fail) {
  if (fail) return std::unexpected(OrchestratorError::unsupported("unknown metric id"));
  return 41;
}

std::expected<int, PyBoundaryError> upper(bool fail) {
  // On failure this returns from upper at once, with the OrchestratorError converted to
  // PyBoundaryError. On success it binds 41 to v.
  KORVEX_ASSIGN_OR_RETURN(const int v, lower(fail));
  // KORVEX_TRY discards a successful value, so this call must leave the result at 41 + 1 = 42.
  KORVEX_TRY(lower(false));
  return v + 1;
}

TEST(PyBoundaryError, LowerErrorsPropagateUnchanged) {
  EXPECT_EQ(upper(false).value(), 42);
  const auto failed = upper(true);
  ASSERT_FALSE(failed);
  // The converted error keeps the orchestrator's debug form behind the boundary prefix.
  EXPECT_EQ(failed.error().display(), "v1 orchestrator error: Unsupported(\"unknown metric id\")");
}

}  // namespace
}  // namespace korvex
