/*
 * Fixed-layout records passed between the planner and each backend: a launch description, a
 * wrapper that adds a precision profile, a matrix handle, a result table in float or double width
 * and an interaction diagnostic batch, plus launch flag bits, chunk and handle tags and an
 * accepted bin-count check. The launch record reaches its variable-length inputs (combination
 * indices, metric ids, chunks, shape hints) through pairs of pointer and count, so it never embeds
 * arrays. Every size and field offset is fixed by a static_assert, so reordering, resizing or
 * retyping a field stops the build instead of silently moving data under a backend that reads the
 * same bytes.
 */
#pragma once

#include <cstddef>
#include <cstdint>

// C-layout records shared with every backend, GPU payloads included: little-endian,
// natural alignment, 64-bit pointers, reserved bytes zero. Layout is checked below.

namespace korvex {

// 56 bytes. Each 32-bit field is paired with another 32-bit field or with an explicit reserved
// word, so every 64-bit field starts on an 8-byte boundary (16, 24, 40, 48) and no byte is left as
// hidden compiler padding that could not be zeroed.
struct KorvexArityChunk {
  uint32_t arity;
  uint32_t kind;  // 1 = continuous combination family
  uint32_t reserved0;
  uint32_t shape_hint_index;
  uint64_t output_row_start;
  uint64_t combination_count;
  uint32_t chunk_id;
  uint32_t reserved1;
  uint64_t descriptor_offset;
  uint64_t descriptor_count;
};

// 64 bytes. The 8-byte reserved0 at offset 16 and the 32-byte reserved1 tail are part of the fixed
// size, so a new field must take reserved bytes rather than grow the struct.
struct KorvexShapeHint {
  uint32_t group_size;
  uint32_t group_arity;
  uint32_t group_variant;
  uint32_t hint_version;
  uint64_t reserved0;
  uint32_t target_percent;
  // is_allowed_mi_bins accepts exactly ten values, from 2 up to 96, and kDefaultMiBins (96) is one
  // of them.
  uint32_t mi_bins;
  uint8_t reserved1[32];
};

// 280 bytes. Each pointer is 8 bytes under the 64-bit assumption and directly follows a pair of
// 32-bit fields, so combo_indices lands at 32 and chunks at 64, and reserved0 and reserved1 keep
// shape_hints at 80 and the rank fields at 96.
struct KorvexLaunchProtocol {
  uint32_t abi_version;
  uint32_t backend_kind;
  uint32_t flags;
  uint32_t max_arity;
  uint64_t n_samples;
  uint32_t n_features;
  uint32_t family_count;
  const uint32_t* combo_indices;
  uint64_t combo_index_count;
  const uint32_t* metric_ids;
  uint64_t metric_count;
  const KorvexArityChunk* chunks;
  uint32_t chunk_count;
  uint32_t reserved0;
  const KorvexShapeHint* shape_hints;
  uint32_t shape_hint_count;
  uint32_t reserved1;
  uint32_t rank_top_k;
  uint32_t rank_metric_id;
  uint32_t rank_descending;
  uint32_t rank_include_ties;
  uint8_t reserved2[32];
  // Followed by 12 reserved bytes so that permutation_seed sits at 160. Shrinking reserved3 would
  // move the seed and every field after it.
  uint32_t permutation_count;
  uint8_t reserved3[12];
  uint64_t permutation_seed;
  uint8_t reserved4[48];
  // Between reserved4 and reserved5 this is the last named field; the 56-byte tail brings the
  // record to exactly 280 bytes.
  uint64_t descriptor_generation;
  uint8_t reserved5[56];
};

// 80 bytes. It holds a const pointer to a launch record rather than a copy, so the 280-byte base
// layout is shared as-is and only the profile and abi_version are added alongside it.
struct PrecisionLaunchProtocol {
  uint32_t abi_version;
  uint32_t profile;
  const KorvexLaunchProtocol* base;
  uint8_t reserved[64];
};

// 40 bytes. owner is an untyped pointer at offset 8; rows at 16 is the only 64-bit count, and cols
// is 32-bit and followed by one reserved word.
struct PrecisionMatrixHandle {
  uint32_t handle_tag;  // 1
  uint32_t abi_version;
  void* owner;
  uint64_t rows;
  uint32_t profile;
  uint32_t backend_kind;
  uint32_t cols;
  uint32_t reserved;
};

// One layout for both widths; Score is float (ABI 1.0) or double (ABI 1.1).
template <typename Score>
struct KorvexResultTableT {
  uint32_t abi_version;
  uint32_t max_arity;
  uint32_t metric_count;
  uint32_t flags;
  uint64_t capacity;
  uint64_t row_count;
  int32_t* combos;
  // Only a pointer is stored, so switching Score between float and double changes the element
  // width behind it but no offset: both aliases are 152 bytes with scores at 40 and reserved at
  // 88.
  Score* scores;
  uint32_t* ranks;
  uint32_t* row_kinds;
  uint64_t* candidate_ids;
  uint32_t* row_flags;
  void* backend_private;
  uint8_t reserved[64];
};
using KorvexResultTable = KorvexResultTableT<float>;
using KorvexResultTableF64 = KorvexResultTableT<double>;

// 112 bytes. The two 32-bit fields after the flags pointer fill offsets 48 and 52 so that the
// 56-byte reserved1 begins at 56.
struct KorvexInteractionDiagnosticBatch {
  uint32_t abi_version;
  uint32_t max_arity;
  uint64_t row_count;
  const uint32_t* combos;
  uint64_t combo_word_count;
  uint64_t* overflow_counts;
  uint32_t* flags;
  uint32_t reserved0;
  uint32_t padding;
  uint8_t reserved1[56];
};

// Launch flag bits.
inline constexpr uint32_t kLaunchFlagGraph = 1u << 0;
// Each flag is a distinct single bit, so flags combine with OR and are tested with AND
// independently of one another.
inline constexpr uint32_t kLaunchFlagMiApproximate = 1u << 1;
inline constexpr uint32_t kLaunchFlagHandedToBackend = 1u << 2;

inline constexpr uint32_t kChunkKindContinuous = 1;
inline constexpr uint32_t kMatrixHandleTag = 1;
// A consumer that finds no valid hint uses this bin count.
inline constexpr uint32_t kDefaultMiBins = 96;
// config_test shows that a max_comb_size above this value is refused with "must be at most 5".
inline constexpr uint32_t kMaxArity = 5;

// True for the histogram bin counts a shape hint may carry.
constexpr bool is_allowed_mi_bins(uint32_t bins) noexcept {
  // A switch rather than a power-of-two test, because 12, 24, 48 and 96 are accepted. For example,
  // 96 returns true, while 3 and 128 return false. Being constexpr, it also works inside
  // static_assert.
  switch (bins) {
    case 2:
    case 4:
    case 8:
    case 12:
    case 16:
    case 24:
    case 32:
    case 48:
    case 64:
    case 96:
      return true;
    default:
      return false;
  }
}

// The message is the stringized "type.field", for example "KorvexShapeHint.mi_bins", so a failed
// build names the field whose offset moved. The macro is undefined at the end of the file and does
// not reach includers.
#define KORVEX_CHECK_FIELD(type, field, offset) \
  static_assert(offsetof(type, field) == (offset), #type "." #field)

// The total size is checked as well as each offset, because trailing padding or a grown reserved
// tail would not show up in any offset.
static_assert(sizeof(KorvexArityChunk) == 56);
KORVEX_CHECK_FIELD(KorvexArityChunk, arity, 0);
KORVEX_CHECK_FIELD(KorvexArityChunk, kind, 4);
KORVEX_CHECK_FIELD(KorvexArityChunk, reserved0, 8);
KORVEX_CHECK_FIELD(KorvexArityChunk, shape_hint_index, 12);
KORVEX_CHECK_FIELD(KorvexArityChunk, output_row_start, 16);
KORVEX_CHECK_FIELD(KorvexArityChunk, combination_count, 24);
KORVEX_CHECK_FIELD(KorvexArityChunk, chunk_id, 32);
KORVEX_CHECK_FIELD(KorvexArityChunk, reserved1, 36);
KORVEX_CHECK_FIELD(KorvexArityChunk, descriptor_offset, 40);
KORVEX_CHECK_FIELD(KorvexArityChunk, descriptor_count, 48);

static_assert(sizeof(KorvexShapeHint) == 64);
KORVEX_CHECK_FIELD(KorvexShapeHint, group_size, 0);
KORVEX_CHECK_FIELD(KorvexShapeHint, group_arity, 4);
KORVEX_CHECK_FIELD(KorvexShapeHint, group_variant, 8);
KORVEX_CHECK_FIELD(KorvexShapeHint, hint_version, 12);
KORVEX_CHECK_FIELD(KorvexShapeHint, reserved0, 16);
KORVEX_CHECK_FIELD(KorvexShapeHint, target_percent, 24);
KORVEX_CHECK_FIELD(KorvexShapeHint, mi_bins, 28);
KORVEX_CHECK_FIELD(KorvexShapeHint, reserved1, 32);

static_assert(sizeof(KorvexLaunchProtocol) == 280);
KORVEX_CHECK_FIELD(KorvexLaunchProtocol, abi_version, 0);
KORVEX_CHECK_FIELD(KorvexLaunchProtocol, backend_kind, 4);
KORVEX_CHECK_FIELD(KorvexLaunchProtocol, flags, 8);
KORVEX_CHECK_FIELD(KorvexLaunchProtocol, max_arity, 12);
KORVEX_CHECK_FIELD(KorvexLaunchProtocol, n_samples, 16);
KORVEX_CHECK_FIELD(KorvexLaunchProtocol, n_features, 24);
KORVEX_CHECK_FIELD(KorvexLaunchProtocol, family_count, 28);
KORVEX_CHECK_FIELD(KorvexLaunchProtocol, combo_indices, 32);
KORVEX_CHECK_FIELD(KorvexLaunchProtocol, combo_index_count, 40);
KORVEX_CHECK_FIELD(KorvexLaunchProtocol, metric_ids, 48);
KORVEX_CHECK_FIELD(KorvexLaunchProtocol, metric_count, 56);
KORVEX_CHECK_FIELD(KorvexLaunchProtocol, chunks, 64);
KORVEX_CHECK_FIELD(KorvexLaunchProtocol, chunk_count, 72);
KORVEX_CHECK_FIELD(KorvexLaunchProtocol, reserved0, 76);
KORVEX_CHECK_FIELD(KorvexLaunchProtocol, shape_hints, 80);
KORVEX_CHECK_FIELD(KorvexLaunchProtocol, shape_hint_count, 88);
KORVEX_CHECK_FIELD(KorvexLaunchProtocol, reserved1, 92);
KORVEX_CHECK_FIELD(KorvexLaunchProtocol, rank_top_k, 96);
KORVEX_CHECK_FIELD(KorvexLaunchProtocol, rank_metric_id, 100);
KORVEX_CHECK_FIELD(KorvexLaunchProtocol, rank_descending, 104);
KORVEX_CHECK_FIELD(KorvexLaunchProtocol, rank_include_ties, 108);
KORVEX_CHECK_FIELD(KorvexLaunchProtocol, reserved2, 112);
KORVEX_CHECK_FIELD(KorvexLaunchProtocol, permutation_count, 144);
KORVEX_CHECK_FIELD(KorvexLaunchProtocol, reserved3, 148);
KORVEX_CHECK_FIELD(KorvexLaunchProtocol, permutation_seed, 160);
KORVEX_CHECK_FIELD(KorvexLaunchProtocol, reserved4, 168);
KORVEX_CHECK_FIELD(KorvexLaunchProtocol, descriptor_generation, 216);
KORVEX_CHECK_FIELD(KorvexLaunchProtocol, reserved5, 224);

static_assert(sizeof(PrecisionLaunchProtocol) == 80);
KORVEX_CHECK_FIELD(PrecisionLaunchProtocol, abi_version, 0);
KORVEX_CHECK_FIELD(PrecisionLaunchProtocol, profile, 4);
KORVEX_CHECK_FIELD(PrecisionLaunchProtocol, base, 8);
KORVEX_CHECK_FIELD(PrecisionLaunchProtocol, reserved, 16);

static_assert(sizeof(PrecisionMatrixHandle) == 40);
KORVEX_CHECK_FIELD(PrecisionMatrixHandle, handle_tag, 0);
KORVEX_CHECK_FIELD(PrecisionMatrixHandle, abi_version, 4);
KORVEX_CHECK_FIELD(PrecisionMatrixHandle, owner, 8);
KORVEX_CHECK_FIELD(PrecisionMatrixHandle, rows, 16);
KORVEX_CHECK_FIELD(PrecisionMatrixHandle, profile, 24);
KORVEX_CHECK_FIELD(PrecisionMatrixHandle, backend_kind, 28);
KORVEX_CHECK_FIELD(PrecisionMatrixHandle, cols, 32);
KORVEX_CHECK_FIELD(PrecisionMatrixHandle, reserved, 36);

static_assert(sizeof(KorvexResultTable) == 152 && sizeof(KorvexResultTableF64) == 152);
KORVEX_CHECK_FIELD(KorvexResultTable, abi_version, 0);
KORVEX_CHECK_FIELD(KorvexResultTable, max_arity, 4);
KORVEX_CHECK_FIELD(KorvexResultTable, metric_count, 8);
KORVEX_CHECK_FIELD(KorvexResultTable, flags, 12);
KORVEX_CHECK_FIELD(KorvexResultTable, capacity, 16);
KORVEX_CHECK_FIELD(KorvexResultTable, row_count, 24);
KORVEX_CHECK_FIELD(KorvexResultTable, combos, 32);
KORVEX_CHECK_FIELD(KorvexResultTable, scores, 40);
KORVEX_CHECK_FIELD(KorvexResultTable, ranks, 48);
KORVEX_CHECK_FIELD(KorvexResultTable, row_kinds, 56);
KORVEX_CHECK_FIELD(KorvexResultTable, candidate_ids, 64);
KORVEX_CHECK_FIELD(KorvexResultTable, row_flags, 72);
KORVEX_CHECK_FIELD(KorvexResultTable, backend_private, 80);
KORVEX_CHECK_FIELD(KorvexResultTable, reserved, 88);
// For the double table only the width-dependent field and the tail are rechecked. Every other
// field has the same type in both widths, so its offset cannot differ.
KORVEX_CHECK_FIELD(KorvexResultTableF64, scores, 40);
KORVEX_CHECK_FIELD(KorvexResultTableF64, reserved, 88);

static_assert(sizeof(KorvexInteractionDiagnosticBatch) == 112);
KORVEX_CHECK_FIELD(KorvexInteractionDiagnosticBatch, abi_version, 0);
KORVEX_CHECK_FIELD(KorvexInteractionDiagnosticBatch, max_arity, 4);
KORVEX_CHECK_FIELD(KorvexInteractionDiagnosticBatch, row_count, 8);
KORVEX_CHECK_FIELD(KorvexInteractionDiagnosticBatch, combos, 16);
KORVEX_CHECK_FIELD(KorvexInteractionDiagnosticBatch, combo_word_count, 24);
KORVEX_CHECK_FIELD(KorvexInteractionDiagnosticBatch, overflow_counts, 32);
KORVEX_CHECK_FIELD(KorvexInteractionDiagnosticBatch, flags, 40);
KORVEX_CHECK_FIELD(KorvexInteractionDiagnosticBatch, reserved0, 48);
KORVEX_CHECK_FIELD(KorvexInteractionDiagnosticBatch, padding, 52);
KORVEX_CHECK_FIELD(KorvexInteractionDiagnosticBatch, reserved1, 56);

#undef KORVEX_CHECK_FIELD

}  // namespace korvex
