#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "korvex/types/arrow.hpp"

namespace korvex {

// Memory handed to a consumer with an exported array, kept alive until it releases it.
using ArrowBufferOwner = std::shared_ptr<const void>;

// Takes the values over as one buffer. An empty buffer still gets a non-null address:
// some consumers refuse null data pointers even for zero bytes.
template <typename T>
ArrowBufferOwner arrow_buffer(std::vector<T> values) {
  if (values.empty()) values.reserve(1);
  auto owned = std::make_shared<const std::vector<T>>(std::move(values));
  return ArrowBufferOwner(owned, owned->data());
}

// One field of a schema to export, with its children.
struct ArrowFieldExport {
  std::string format;
  std::string name;
  int64_t flags = 0;  // ARROW_FLAG_* bits; 0 is a non-nullable field
  std::vector<ArrowFieldExport> children;
};

// One array to export with no nulls: its buffers in layout order, an absent validity
// bitmap as null, and its children.
struct ArrowArrayExport {
  int64_t length = 0;
  std::vector<ArrowBufferOwner> buffers;
  std::vector<ArrowArrayExport> children;
};

// Exported structures own everything they point to; their release callbacks free it and
// release the children a consumer has not moved out.
OwnedArrowSchema export_arrow_schema(ArrowFieldExport field);
OwnedArrowArray export_arrow_array(ArrowArrayExport array);

}  // namespace korvex
