#include "korvex/python/decode.hpp"

#include <cstring>
#include <limits>
#include <string>

#include "korvex/python/convert.hpp"

namespace korvex::py {

namespace {

std::unexpected<BoundaryFailure> invalid(std::string message) {
  return std::unexpected(BoundaryFailure(PyBoundaryError::invalid_input(std::move(message))));
}

template <std::floating_point T>
BoundaryResult<ShapedNumericInput> nested_at_width(PyObject* features, PyObject* target) {
  KORVEX_ASSIGN_OR_RETURN(const PyRef rows_seq, to_fast_sequence(features));
  const size_t rows = static_cast<size_t>(PySequence_Fast_GET_SIZE(rows_seq.get()));
  PyObject** row_items = PySequence_Fast_ITEMS(rows_seq.get());
  // Rows go straight into the flat buffer; their lengths are checked afterwards.
  NumericValues<T> out;
  std::vector<size_t> lengths(rows);
  for (size_t r = 0; r < rows; ++r) {
    KORVEX_ASSIGN_OR_RETURN(lengths[r], append_float_sequence(row_items[r], out.features));
  }
  KORVEX_ASSIGN_OR_RETURN(out.target, to_float_vector<T>(target));

  const size_t first = rows == 0 ? 0 : lengths[0];
  if (first > std::numeric_limits<uint32_t>::max()) {
    return invalid("X feature count exceeds the supported range");
  }
  const auto cols = static_cast<uint32_t>(first);
  size_t cells = 0;
  if (__builtin_mul_overflow(rows, size_t{cols}, &cells)) {
    return invalid("X shape exceeds the supported range");
  }
  KORVEX_TRY(validate_shape(rows, cols, cells, out.target.size()));
  for (size_t r = 0; r < rows; ++r) {
    if (lengths[r] != cols) {
      return invalid("X row " + std::to_string(r) + " has length " + std::to_string(lengths[r]) +
                     "; expected " + std::to_string(cols));
    }
  }
  return ShapedNumericInput{OwnedNumericInput{std::move(out)}, rows, cols};
}

BoundaryResult<std::span<const std::byte>> bytes_view(PyObject* obj) {
  if (!PyBytes_Check(obj)) {
    PyErr_Format(PyExc_TypeError, "'%.200s' object cannot be converted to 'bytes'",
                 Py_TYPE(obj)->tp_name);
    return python_failure();
  }
  return std::span(reinterpret_cast<const std::byte*>(PyBytes_AS_STRING(obj)),
                   static_cast<size_t>(PyBytes_GET_SIZE(obj)));
}

std::string stream_error_text(ArrowArrayStream* stream, int status) {
  const char* text = stream->get_last_error ? stream->get_last_error(stream) : nullptr;
  if (text != nullptr && *text != '\0') return text;
  return std::string(std::strerror(status)) + " (status " + std::to_string(status) + ")";
}

bool is_float_format(const char* format) {
  return std::strcmp(format, "f") == 0 || std::strcmp(format, "g") == 0;
}

// The structure every later read relies on: one child per schema field, and float
// columns with a validity and a data buffer covering the batch's rows.
bool batch_matches_schema(const ArrowSchema& schema, const ArrowArray& batch) {
  if (batch.n_children != schema.n_children || batch.length < 0 || batch.offset < 0) return false;
  for (int64_t c = 0; c < batch.n_children; ++c) {
    const ArrowSchema* field = schema.children[c];
    const ArrowArray* column = batch.children[c];
    if (field == nullptr || column == nullptr || field->format == nullptr) return false;
    if (!is_float_format(field->format)) continue;
    if (column->n_buffers != 2 || column->offset < 0 ||
        column->length < batch.offset + batch.length ||
        (batch.length > 0 && column->buffers[1] == nullptr)) {
      return false;
    }
  }
  return true;
}

// The batch's rows of one column: position of row 0 in the column's buffers.
int64_t first_slot(const ArrowArray& batch, const ArrowArray& column) {
  return column.offset + batch.offset;
}

bool column_has_nulls(const ArrowArray& batch, const ArrowArray& column) {
  if (column.null_count == 0 || column.buffers[0] == nullptr) return false;
  const auto* validity = static_cast<const uint8_t*>(column.buffers[0]);
  const int64_t start = first_slot(batch, column);
  for (int64_t i = start; i < start + batch.length; ++i) {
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
  if constexpr (sizeof(T) == 8) {
    return {"g", "feature columns must be Float64 for precision=\"fp64\"",
            "target column must be Float64 for precision=\"fp64\""};
  } else {
    return {"f", "feature columns must be Float32 (cast in the loader)",
            "target column must be Float32 for precision=\"fp32\" or \"mixed\""};
  }
}

template <std::floating_point T>
BoundaryResult<ShapedNumericInput> assemble_at_width(const ArrowStructBatch& features,
                                                     const ArrowStructBatch& target) {
  constexpr WidthTexts texts = width_texts<T>();
  const ArrowArray& fb = *features.array.get();
  const ArrowArray& tb = *target.array.get();
  if (tb.n_children != 1) return bare_value_error("target must contain exactly one column");
  if (fb.length == 0 || fb.n_children == 0) return bare_value_error("empty Arrow input");
  const auto rows = static_cast<uint64_t>(fb.length);
  const auto cols = static_cast<uint32_t>(fb.n_children);

  for (uint32_t c = 0; c < cols; ++c) {
    if (std::strcmp(features.schema->children[c]->format, texts.format) != 0) {
      return bare_value_error(texts.feature_type);
    }
    if (column_has_nulls(fb, *fb.children[c])) {
      return bare_value_error("null feature values are not supported");
    }
  }
  NumericValues<T> out;
  out.features.resize(static_cast<size_t>(rows) * cols);
  for (uint32_t c = 0; c < cols; ++c) {
    const T* values = column_values<T>(fb, *fb.children[c]);
    for (uint64_t r = 0; r < rows; ++r) out.features[r * cols + c] = values[r];
  }

  if (std::strcmp(target.schema->children[0]->format, texts.format) != 0) {
    return bare_value_error(texts.target_type);
  }
  if (column_has_nulls(tb, *tb.children[0])) {
    return bare_value_error("null target values are not supported");
  }
  if (static_cast<uint64_t>(tb.length) != rows) {
    return bare_value_error("target length must match feature rows");
  }
  const T* values = column_values<T>(tb, *tb.children[0]);
  out.target.assign(values, values + rows);
  return ShapedNumericInput{OwnedNumericInput{std::move(out)}, rows, cols};
}

}  // namespace

BoundaryResult<OwnedNumericInput> extract_flat_input(PrecisionProfile profile, PyObject* features,
                                                     PyObject* target) {
  return with_storage_width(profile, [&]<typename T>() -> BoundaryResult<OwnedNumericInput> {
    NumericValues<T> out;
    KORVEX_ASSIGN_OR_RETURN(out.features, to_float_vector<T>(features));
    KORVEX_ASSIGN_OR_RETURN(out.target, to_float_vector<T>(target));
    return OwnedNumericInput{std::move(out)};
  });
}

BoundaryResult<ShapedNumericInput> extract_nested_input(PrecisionProfile profile,
                                                        PyObject* features, PyObject* target) {
  return with_storage_width(profile,
                            [&]<typename T>() { return nested_at_width<T>(features, target); });
}

BoundaryResult<OwnedNumericInput> extract_buffer_input(PrecisionProfile profile, PyObject* features,
                                                       PyObject* target) {
  KORVEX_ASSIGN_OR_RETURN(const auto feature_bytes, bytes_view(features));
  KORVEX_ASSIGN_OR_RETURN(const auto target_bytes, bytes_view(target));
  KORVEX_ASSIGN_OR_RETURN(OwnedNumericInput out,
                          decode_precision_input(profile, feature_bytes, target_bytes));
  return out;
}

BoundaryResult<ArrowStructBatch> import_arrow_struct(PyObject* obj) {
  const PyRef capsule = PyRef::steal(PyObject_CallMethod(obj, "__arrow_c_stream__", nullptr));
  if (!capsule) return python_failure();
  if (!PyCapsule_CheckExact(capsule.get())) {
    PyErr_Format(PyExc_TypeError, "__arrow_c_stream__ returned '%.200s', expected a PyCapsule",
                 Py_TYPE(capsule.get())->tp_name);
    return python_failure();
  }
  auto* source =
      static_cast<ArrowArrayStream*>(PyCapsule_GetPointer(capsule.get(), "arrow_array_stream"));
  if (source == nullptr) return python_failure();
  // From here on the stream is ours; the capsule's destructor sees it released.
  OwnedArrowStream stream = OwnedArrowStream::adopt(*source);
  if (stream.empty())
    return bare_value_error("arrow stream import failed: stream already released");

  ArrowStructBatch batch;
  if (const int status = stream->get_schema(stream.get(), batch.schema.reset_for_output())) {
    return bare_value_error("arrow stream import failed: " +
                            stream_error_text(stream.get(), status));
  }
  const ArrowSchema& schema = *batch.schema.get();
  if (schema.format == nullptr || std::strcmp(schema.format, "+s") != 0) {
    return bare_value_error(
        std::string("arrow stream import failed: schema is not a struct (format \"") +
        (schema.format ? schema.format : "") + "\")");
  }

  int64_t count = 0;
  OwnedArrowArray next;
  while (true) {
    if (const int status = stream->get_next(stream.get(), next.reset_for_output())) {
      return bare_value_error("arrow batch: " + stream_error_text(stream.get(), status));
    }
    if (next.empty()) break;
    if (!batch_matches_schema(schema, *next.get())) {
      return bare_value_error("arrow batch: record batch does not match the stream schema");
    }
    if (count++ == 0) batch.array = std::move(next);
  }
  if (count == 0) return bare_value_error("empty Arrow stream");
  if (count > 1) return bare_value_error("multi-chunk Arrow input; call .rechunk() before ingest");
  return batch;
}

BoundaryResult<ShapedNumericInput> assemble_arrow_input(PrecisionProfile profile,
                                                        const ArrowStructBatch& features,
                                                        const ArrowStructBatch& target) {
  return with_storage_width(profile,
                            [&]<typename T>() { return assemble_at_width<T>(features, target); });
}

BoundaryResult<ShapedNumericInput> extract_arrow_input(PrecisionProfile profile, PyObject* features,
                                                       PyObject* target) {
  KORVEX_ASSIGN_OR_RETURN(const ArrowStructBatch feature_batch, import_arrow_struct(features));
  KORVEX_ASSIGN_OR_RETURN(const ArrowStructBatch target_batch, import_arrow_struct(target));
  return assemble_arrow_input(profile, feature_batch, target_batch);
}

}  // namespace korvex::py
