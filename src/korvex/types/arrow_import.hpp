#pragma once

#include <expected>
#include <string>

#include "korvex/types/arrow.hpp"
#include "korvex/types/numeric_input.hpp"

namespace korvex {

// The single record batch of an Arrow C stream, as a struct array with its schema.
struct ArrowStructBatch {
  OwnedArrowSchema schema;
  OwnedArrowArray array;
};

// Why an Arrow import or assembly was refused. Its text is shown bare; an interrupted
// import carries none, whoever asked to stop holds the reason.
struct ArrowImportError {
  std::string message;
  bool interrupted = false;
};

// Reads the schema and the one batch of a stream. A second batch is refused as soon as it
// arrives, so an endless stream is never drained; the caller releases the stream.
std::expected<ArrowStructBatch, ArrowImportError> read_single_struct_batch(
    ArrowArrayStream& stream);

// The feature matrix and the one-column target of two imported batches; the columns must
// already have the profile's float width and hold no nulls.
std::expected<ShapedNumericInput, ArrowImportError> assemble_arrow_struct_input(
    PrecisionProfile profile, const ArrowStructBatch& features, const ArrowStructBatch& target);

}  // namespace korvex
