/*
 * Reads an Arrow C stream of struct batches and turns its one batch into the row-major feature
 * matrix and target vector of the numeric input. read_single_struct_batch checks that the schema
 * is a struct and reads the stream until its end, refusing a second batch. It validates the
 * batch's layout with batch_matches_schema. assemble_arrow_struct_input picks the float width from
 * the precision profile and runs assemble_at_width, which relies on that validation when it
 * indexes children and buffers. Both poll the thread's Interrupt between units of work and return
 * an interrupted error once a stop is requested.
 */
#include "korvex/types/arrow_import.hpp"

#include <cstring>
#include <limits>
#include <utility>

#include "korvex/types/interrupt.hpp"

namespace korvex {

namespace {

std::unexpected<ArrowImportError> refuse(std::string message) {
  return std::unexpected(ArrowImportError{std::move(message)});
}

std::unexpected<ArrowImportError> interrupted() {
  return std::unexpected(ArrowImportError{{}, true});
}

std::string stream_error_text(ArrowArrayStream& stream, int status) {
  const char* text = stream.get_last_error ? stream.get_last_error(&stream) : nullptr;
  if (text != nullptr && *text != '\0') return text;
  // Stream callbacks return errno-style codes, so with no usable error text the code is spelled
  // out, for example 22 giving "Invalid argument (status 22)" on Linux.
  return std::string(std::strerror(status)) + " (status " + std::to_string(status) + ")";
}

bool is_float_format(const char* format) {
  // In the Arrow format strings "f" is float32 and "g" is float64; columns of other formats are
  // not checked further by batch_matches_schema.
  return std::strcmp(format, "f") == 0 || std::strcmp(format, "g") == 0;
}

// The structure every later read relies on: one child per schema field, and float columns
// with a validity and a data buffer covering the batch's rows.
bool batch_matches_schema(const ArrowSchema& schema, const ArrowArray& batch) {
  if (batch.n_children != schema.n_children || batch.n_children < 0 || batch.length < 0 ||
      batch.offset < 0) {
    return false;
  }
  if (batch.n_children > 0 && (schema.children == nullptr || batch.children == nullptr)) {
    return false;
  }
  int64_t end = 0;
  // end is one past the last slot the batch's offset and length reach; each float column must be
  // at least that long, so a column of length 10 passes for offset 2 and length 8 but not for
  // length 9.
  if (__builtin_add_overflow(batch.offset, batch.length, &end)) return false;
  for (int64_t c = 0; c < batch.n_children; ++c) {
    const ArrowSchema* field = schema.children[c];
    const ArrowArray* column = batch.children[c];
    if (field == nullptr || column == nullptr || field->format == nullptr) return false;
    if (!is_float_format(field->format)) continue;
    if (column->n_buffers != 2 || column->buffers == nullptr || column->offset < 0 ||
        column->length < end || (batch.length > 0 && column->buffers[1] == nullptr)) {
      return false;
    }
    int64_t slots = 0;
    // Only the overflow test matters: the column's offset plus length must fit in int64_t.
    if (__builtin_add_overflow(column->offset, column->length, &slots)) return false;
  }
  return true;
}

// The batch's rows of one column: position of row 0 in the column's buffers.
int64_t first_slot(const ArrowArray& batch, const ArrowArray& column) {
  // With column offset 3 and batch offset 2, row 0 of the batch reads slot 5.
  return column.offset + batch.offset;
}

bool column_has_nulls(const ArrowArray& batch, const ArrowArray& column) {
  // A zero null_count or an absent validity bitmap means every row is valid; otherwise the bits
  // are scanned, since null_count may be -1 (unknown) or count rows outside this batch.
  if (column.null_count == 0 || column.buffers[0] == nullptr) return false;
  const auto* validity = static_cast<const uint8_t*>(column.buffers[0]);
  const int64_t start = first_slot(batch, column);
  for (int64_t i = start; i < start + batch.length; ++i) {
    // Arrow validity bits are least-significant-bit first: slot 10 is bit 2 of byte 1.
    if ((validity[i >> 3] & (1u << (i & 7))) == 0) return true;
  }
  return false;
}

template <std::floating_point T>
const T* column_values(const ArrowArray& batch, const ArrowArray& column) {
  return static_cast<const T*>(column.buffers[1]) + first_slot(batch, column);
}

struct WidthTexts {
  const char* format;
  const char* feature_type;
  const char* target_type;
};

template <std::floating_point T>
constexpr WidthTexts width_texts() {
  // Eight-byte floats are the fp64 storage width; each message names the type the profile
  // requires.
  if constexpr (sizeof(T) == 8) {
    return {"g", "feature columns must be Float64 for precision=\"fp64\"",
            "target column must be Float64 for precision=\"fp64\""};
  } else {
    return {"f", "feature columns must be Float32 (cast in the loader)",
            "target column must be Float32 for precision=\"fp32\" or \"mixed\""};
  }
}

template <std::floating_point T>
std::expected<ShapedNumericInput, ArrowImportError> assemble_at_width(
    const ArrowStructBatch& features, const ArrowStructBatch& target) {
  constexpr WidthTexts texts = width_texts<T>();
  const ArrowArray& fb = *features.array.get();
  const ArrowArray& tb = *target.array.get();
  if (tb.n_children != 1) return refuse("target must contain exactly one column");
  // Shape is refused before any copy: no rows or no feature columns, then a column count beyond
  // uint32_t, then rows times cols beyond size_t.
  if (fb.length == 0 || fb.n_children == 0) return refuse("empty Arrow input");
  const auto rows = static_cast<uint64_t>(fb.length);
  if (fb.n_children > std::numeric_limits<uint32_t>::max()) {
    return refuse("Arrow input has more columns than supported");
  }
  const auto cols = static_cast<uint32_t>(fb.n_children);
  size_t cells = 0;
  if (__builtin_mul_overflow(rows, size_t{cols}, &cells)) {
    return refuse("Arrow input shape exceeds the supported range");
  }

  // Every feature column's type and nulls are checked before allocation, so a refusal costs no
  // copy; indexing the schema children relies on the structure read_single_struct_batch checked.
  for (uint32_t c = 0; c < cols; ++c) {
    if (std::strcmp(features.schema->children[c]->format, texts.format) != 0) {
      return refuse(texts.feature_type);
    }
    if (column_has_nulls(fb, *fb.children[c]))
      return refuse("null feature values are not supported");
  }
  Interrupt* const interrupt = Interrupt::current();
  NumericValues<T> out;
  out.features.resize(cells);
  for (uint32_t c = 0; c < cols; ++c) {
    // The interrupt is polled once per column, not per cell.
    if (interrupt_requested(interrupt)) return interrupted();
    const T* values = column_values<T>(fb, *fb.children[c]);
    // Arrow's column-wise data is transposed into row-major cells: with cols = 3, row 2 of column
    // 1 lands at index 7.
    for (uint64_t r = 0; r < rows; ++r) out.features[r * cols + c] = values[r];
  }

  if (std::strcmp(target.schema->children[0]->format, texts.format) != 0) {
    return refuse(texts.target_type);
  }
  if (column_has_nulls(tb, *tb.children[0])) return refuse("null target values are not supported");
  // The target batch's own length must equal the feature row count exactly.
  if (static_cast<uint64_t>(tb.length) != rows) {
    return refuse("target length must match feature rows");
  }
  const T* values = column_values<T>(tb, *tb.children[0]);
  out.target.assign(values, values + rows);
  return ShapedNumericInput{OwnedNumericInput{std::move(out)}, rows, cols};
}

}  // namespace

std::expected<ArrowStructBatch, ArrowImportError> read_single_struct_batch(
    ArrowArrayStream& stream) {
  if (stream.get_schema == nullptr || stream.get_next == nullptr) {
    return refuse("arrow stream import failed: stream has no callbacks");
  }
  ArrowStructBatch batch;
  // A nonzero status from get_schema is an errno-style code; the stream's last error text is
  // preferred when it has one.
  if (const int status = stream.get_schema(&stream, batch.schema.reset_for_output())) {
    return refuse("arrow stream import failed: " + stream_error_text(stream, status));
  }
  const ArrowSchema& schema = *batch.schema.get();
  if (schema.format == nullptr || std::strcmp(schema.format, "+s") != 0) {
    return refuse(std::string("arrow stream import failed: schema is not a struct (format \"") +
                  (schema.format ? schema.format : "") + "\")");
  }

  Interrupt* const interrupt = Interrupt::current();
  bool have_batch = false;
  OwnedArrowArray next;
  // The stream is read to its end so that a second batch is seen; the loop stops early on an
  // interrupt, a callback error, a mismatched batch or as soon as a second batch arrives.
  while (true) {
    if (interrupt_requested(interrupt)) return interrupted();
    if (const int status = stream.get_next(&stream, next.reset_for_output())) {
      return refuse("arrow batch: " + stream_error_text(stream, status));
    }
    // An empty array from get_next marks the end of the stream.
    if (next.empty()) break;
    if (!batch_matches_schema(schema, *next.get())) {
      return refuse("arrow batch: record batch does not match the stream schema");
    }
    // The schema check runs first, so a malformed second batch reports the mismatch rather than
    // the multi-chunk message.
    if (have_batch) return refuse("multi-chunk Arrow input; call .rechunk() before ingest");
    batch.array = std::move(next);
    have_batch = true;
  }
  if (!have_batch) return refuse("empty Arrow stream");
  return batch;
}

std::expected<ShapedNumericInput, ArrowImportError> assemble_arrow_struct_input(
    PrecisionProfile profile, const ArrowStructBatch& features, const ArrowStructBatch& target) {
  // fp64 gives double; every other profile gives float.
  return with_storage_width(profile,
                            [&]<typename T>() { return assemble_at_width<T>(features, target); });
}

}  // namespace korvex
