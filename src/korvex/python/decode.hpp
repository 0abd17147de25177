#pragma once

#include "korvex/python/failure.hpp"
#include "korvex/python/pyref.hpp"
#include "korvex/types/arrow_import.hpp"
#include "korvex/types/numeric_input.hpp"

namespace korvex::py {

// Decoders of the four input forms into one owned row-major input at the storage
// width of the profile. Host conversion errors (non-sequence, str, non-numeric
// element, wrong capsule) and the bare ValueErrors of the Arrow path come back as a
// Python error already set; shape refusals are PyBoundaryErrors. Nothing partially
// built survives a failure.

// Two float sequences (not str). Lengths are left to validate_shape.
BoundaryResult<OwnedNumericInput> extract_flat_input(PrecisionProfile profile, PyObject* features,
                                                     PyObject* target);

// A sequence of rows plus a target sequence. Every row is converted before any
// shape check; the target length is reported before a ragged row.
BoundaryResult<ShapedNumericInput> extract_nested_input(PrecisionProfile profile,
                                                        PyObject* features, PyObject* target);

// Two `bytes` objects (a bytearray or memoryview is a TypeError) of packed values.
BoundaryResult<OwnedNumericInput> extract_buffer_input(PrecisionProfile profile, PyObject* features,
                                                       PyObject* target);

// Moves the stream out of `obj.__arrow_c_stream__()` and reads its one batch; the
// stream is released before returning, on every path.
BoundaryResult<ArrowStructBatch> import_arrow_struct(PyObject* obj);

// The feature matrix and the one-column target of two imported batches; the
// columns must already have the profile's float width and hold no nulls.
BoundaryResult<ShapedNumericInput> assemble_arrow_input(PrecisionProfile profile,
                                                        const ArrowStructBatch& features,
                                                        const ArrowStructBatch& target);

// Imports `features`, then `target`, then assembles them.
BoundaryResult<ShapedNumericInput> extract_arrow_input(PrecisionProfile profile, PyObject* features,
                                                       PyObject* target);

}  // namespace korvex::py
