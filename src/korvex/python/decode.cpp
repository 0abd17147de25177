/*
 * Turns Python objects into owned feature and target values at the float width that a precision
 * profile selects. It accepts four input forms: two flat float sequences, a sequence of rows, two
 * `bytes` objects of packed values, or two objects that export an Arrow C stream. The flat and
 * nested forms go through with_storage_width, which hands a templated lambda the storage type T.
 * The Arrow form imports each object into one struct batch and then assembles the two batches.
 * Each reader failure becomes one of three things: a Python error that is already set, a
 * KeyboardInterrupt, or a bare ValueError.
 */
#include "korvex/python/decode.hpp"

#include <cctype>
#include <limits>
#include <string>
#include <string_view>

#include "korvex/python/convert.hpp"

namespace korvex::py {

namespace {

// Wraps the message as an invalid-input PyBoundaryError and sets no Python error here;
// raise_failure turns it into a ValueError later.
std::unexpected<BoundaryFailure> invalid(std::string message) {
  return std::unexpected(BoundaryFailure(PyBoundaryError::invalid_input(std::move(message))));
}

// Each row is appended to out.features in order, and its length is recorded. Ragged rows are only
// found after every row and the target have converted, and the column count comes from row 0.
// Example: rows [[1,2],[3]] give features 1,2,3, lengths {2,1} and cols 2; if validate_shape
// passes, the result is "X row 1 has length 1; expected 2".
template <std::floating_point T>
BoundaryResult<ShapedNumericInput> nested_at_width(PyObject* features, PyObject* target) {
  KORVEX_ASSIGN_OR_RETURN(const PyRef rows_seq, to_fast_sequence(features));
  const Py_ssize_t n = PySequence_Fast_GET_SIZE(rows_seq.get());
  const auto rows = static_cast<size_t>(n);
  // Rows go straight into the flat buffer; their lengths are checked afterwards.
  NumericValues<T> out;
  std::vector<size_t> lengths(rows);
  for (size_t r = 0; r < rows; ++r) {
    PyObject* const row = PySequence_Fast_GET_ITEM(rows_seq.get(), static_cast<Py_ssize_t>(r));
    // The return value of append_float_sequence is stored as this row's length for the checks
    // further down.
    KORVEX_ASSIGN_OR_RETURN(lengths[r], append_float_sequence(row, out.features));
  }
  // The target is converted before any shape check, so a target conversion error is reported ahead
  // of every shape refusal.
  KORVEX_ASSIGN_OR_RETURN(out.target, to_float_vector<T>(target));

  // With zero rows, cols is 0 and the ragged-row loop does nothing.
  const size_t first = rows == 0 ? 0 : lengths[0];
  if (first > std::numeric_limits<uint32_t>::max()) {
    return invalid("X feature count exceeds the supported range");
  }
  const auto cols = static_cast<uint32_t>(first);
  size_t cells = 0;
  // cells is the rows × cols feature count that validate_shape checks against; a product that
  // overflows size_t is refused instead of wrapping.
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

// PyBytes_Check also admits subclasses of bytes. The span points into the object's own storage, so
// it is valid only while obj stays alive.
BoundaryResult<std::span<const std::byte>> bytes_view(PyObject* obj) {
  if (!PyBytes_Check(obj)) {
    PyErr_Format(PyExc_TypeError, "'%.200s' object cannot be converted to 'bytes'",
                 Py_TYPE(obj)->tp_name);
    return python_failure();
  }
  return std::span(reinterpret_cast<const std::byte*>(PyBytes_AS_STRING(obj)),
                   static_cast<size_t>(PyBytes_GET_SIZE(obj)));
}

// A Python-backed reader (pyarrow's) turns an exception of its Python code into its error
// text, which then ends with the exception's traceback; Ctrl-C inside the reader shows there
// only as the name of the exception.
bool reader_was_interrupted(std::string_view text) {
  constexpr std::string_view kName = "KeyboardInterrupt";
  // Trailing whitespace is trimmed because the traceback text ends in a newline. For example,
  // "...\nKeyboardInterrupt\n" matches, but "KeyboardInterrupt: stop" does not.
  while (!text.empty() && std::isspace(static_cast<unsigned char>(text.back()))) {
    text.remove_suffix(1);
  }
  return text.ends_with(kName);
}

// A refused import raises its bare text, unless a Python error is already set (a stop
// request's KeyboardInterrupt, or an exception a reader left) or the reader was interrupted.
std::unexpected<BoundaryFailure> arrow_failure(const ArrowImportError& error) {
  // An error that is already set is kept as it is, so the reader's message never overwrites it.
  if (error.interrupted || PyErr_Occurred() != nullptr) return python_failure();
  if (reader_was_interrupted(error.message)) {
    // The reader's text is turned back into a real KeyboardInterrupt, so that Ctrl-C reaches
    // Python as an interrupt rather than a ValueError.
    PyErr_SetNone(PyExc_KeyboardInterrupt);
    return python_failure();
  }
  return bare_value_error(error.message);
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
  // Features are checked before the target, so a non-bytes features argument is reported first.
  // decode_precision_input reads both spans according to the profile.
  KORVEX_ASSIGN_OR_RETURN(const auto feature_bytes, bytes_view(features));
  KORVEX_ASSIGN_OR_RETURN(const auto target_bytes, bytes_view(target));
  KORVEX_ASSIGN_OR_RETURN(OwnedNumericInput out,
                          decode_precision_input(profile, feature_bytes, target_bytes));
  return out;
}

BoundaryResult<ArrowStructBatch> import_arrow_struct(PyObject* obj) {
  // PyRef::steal adopts the new reference. A null result means the call raised, which includes the
  // AttributeError raised when the method is missing.
  const PyRef capsule = PyRef::steal(PyObject_CallMethod(obj, "__arrow_c_stream__", nullptr));
  if (!capsule) return python_failure();
  if (!PyCapsule_CheckExact(capsule.get())) {
    PyErr_Format(PyExc_TypeError, "__arrow_c_stream__ returned '%.200s', expected a PyCapsule",
                 Py_TYPE(capsule.get())->tp_name);
    return python_failure();
  }
  // PyCapsule_GetPointer checks the capsule name; on a mismatch it sets an error and returns null,
  // and that error is passed on here.
  auto* source =
      static_cast<ArrowArrayStream*>(PyCapsule_GetPointer(capsule.get(), "arrow_array_stream"));
  if (source == nullptr) return python_failure();
  // From here on the stream is ours; the capsule's destructor sees it released.
  OwnedArrowStream stream = OwnedArrowStream::adopt(*source);
  if (stream.empty())
    return bare_value_error("arrow stream import failed: stream already released");

  auto batch = read_single_struct_batch(*stream.get());
  if (!batch) return arrow_failure(batch.error());
  return std::move(*batch);
}

BoundaryResult<ShapedNumericInput> assemble_arrow_input(PrecisionProfile profile,
                                                        const ArrowStructBatch& features,
                                                        const ArrowStructBatch& target) {
  auto shaped = assemble_arrow_struct_input(profile, features, target);
  if (!shaped) return arrow_failure(shaped.error());
  return std::move(*shaped);
}

BoundaryResult<ShapedNumericInput> extract_arrow_input(PrecisionProfile profile, PyObject* features,
                                                       PyObject* target) {
  // The feature batch is held while the target is imported; if the target import fails, that batch
  // is destroyed on return.
  KORVEX_ASSIGN_OR_RETURN(const ArrowStructBatch feature_batch, import_arrow_struct(features));
  KORVEX_ASSIGN_OR_RETURN(const ArrowStructBatch target_batch, import_arrow_struct(target));
  return assemble_arrow_input(profile, feature_batch, target_batch);
}

}  // namespace korvex::py
