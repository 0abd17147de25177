// Arrow C streams of any shape through the import and the assembly of the matrix. The harness
// plays a producer that may lie about structure (counts, formats, null pointers, offsets) but
// owns buffers as large as the lengths it reports, as every producer must.
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "fuzz_input.hpp"
#include "korvex/types/arrow_import.hpp"

namespace {

using korvex::fuzz::FuzzInput;

// Arrow format strings: float32, float64, int32, struct and an empty string.
constexpr const char* kFormats[] = {"f", "g", "i", "+s", ""};

struct Column {
  std::vector<uint8_t> validity;
  // Each slot is 8 bytes, so the buffer is large enough whichever float width the schema claims.
  std::vector<uint64_t> data;  // 8 bytes per slot covers both float widths
  std::vector<const void*> buffers;
  ArrowArray array{};
};

struct Batch {
  std::vector<std::unique_ptr<Column>> columns;
  std::vector<ArrowArray*> children;
  // Slot 0 is the parent's validity buffer and is reused to carry the live counter's address to
  // release_array.
  std::vector<const void*> buffers{nullptr};
};

struct Schema {
  std::vector<ArrowSchema> fields;
  std::vector<ArrowSchema*> children;
};

struct Producer {
  int schema_status = 0;
  int fail_at = -1;
  uint32_t batch_count = 0;
  uint32_t handed_out = 0;
  std::string top_format;
  // configure only ever picks 0 to 2 or 5, so the struct and empty formats appear only as the
  // top-level format.
  std::vector<uint32_t> field_formats;  // index into kFormats, or 5 for a null format
  bool null_children = false;
  std::vector<uint8_t> bytes;  // the rest of the input, read by each batch
  size_t cursor = 0;
  std::string error = "producer failed";
  // Goes up for each schema or batch handed out and down for each release; it must be back at zero
  // at the end.
  int live = 0;
};

uint8_t next_byte(Producer& p) {
  // Cycles through the remaining input. With no bytes left it always yields 0.
  return p.bytes.empty() ? 0 : p.bytes[p.cursor++ % p.bytes.size()];
}

void release_schema(ArrowSchema* s) {
  auto* owned = static_cast<Schema*>(s->private_data);
  // `name` carries a pointer to the producer's live counter, set in get_schema.
  --*reinterpret_cast<int*>(const_cast<char*>(s->name));
  delete owned;
  s->release = nullptr;
}

int get_schema(ArrowArrayStream* stream, ArrowSchema* out) {
  auto& p = *static_cast<Producer*>(stream->private_data);
  // A nonzero status simulates a producer error without handing anything out.
  if (p.schema_status != 0) return p.schema_status;
  auto* owned = new Schema;
  owned->fields.resize(p.field_formats.size());
  for (size_t c = 0; c < p.field_formats.size(); ++c) {
    owned->fields[c] = ArrowSchema{};
    owned->fields[c].format = p.field_formats[c] < 5 ? kFormats[p.field_formats[c]] : nullptr;
    owned->children.push_back(&owned->fields[c]);
  }
  *out = ArrowSchema{};
  out->format = p.top_format.c_str();
  // The producer's live count travels in `name`, so release can reach it.
  out->name = reinterpret_cast<const char*>(&p.live);
  out->n_children = static_cast<int64_t>(p.field_formats.size());
  // A claimed child count with a null children array is a structural lie the import must catch.
  out->children = p.null_children ? nullptr : owned->children.data();
  out->release = release_schema;
  out->private_data = owned;
  ++p.live;
  return 0;
}

void release_array(ArrowArray* a) {
  auto* owned = static_cast<Batch*>(a->private_data);
  --*static_cast<int*>(const_cast<void*>(owned->buffers[0]));
  delete owned;
  a->release = nullptr;
}

int get_next(ArrowArrayStream* stream, ArrowArray* out) {
  auto& p = *static_cast<Producer*>(stream->private_data);
  // Fails when reaching the chosen batch index. handed_out is not incremented, so the same index
  // fails on every retry.
  if (static_cast<int>(p.handed_out) == p.fail_at) return 5;
  // End of stream, which the Arrow C stream interface marks with a released, empty array.
  if (p.handed_out >= p.batch_count) {
    *out = ArrowArray{};
    return 0;
  }
  ++p.handed_out;
  auto* batch = new Batch;
  batch->buffers[0] = &p.live;  // read back by release_array
  const int64_t length = next_byte(p) % 9;
  const int64_t offset = next_byte(p) % 3;
  int64_t n_children = static_cast<int64_t>(p.field_formats.size());
  // One time in 16 the batch carries one more child than the schema has fields.
  if (next_byte(p) % 16 == 0) n_children += 1;
  for (int64_t c = 0; c < n_children; ++c) {
    auto column = std::make_unique<Column>();
    const uint8_t shape = next_byte(p);
    const int64_t column_offset = next_byte(p) % 3;
    // Usually long enough; sometimes short, which the import must refuse.
    const int64_t column_length = (shape & 1) ? offset + length : next_byte(p) % 9;
    const size_t slots = static_cast<size_t>(column_offset + column_length);
    column->validity.resize((slots + 7) / 8);
    for (auto& v : column->validity) v = next_byte(p);
    column->data.resize(slots);
    // Each random byte is repeated into all 8 bytes of the slot, for example 0x02 becomes
    // 0x0202020202020202.
    for (auto& v : column->data) v = uint64_t{next_byte(p)} * 0x0101010101010101ull;
    column->buffers = {(shape & 2) ? column->validity.data() : nullptr,
                       (shape & 4) ? nullptr : column->data.data()};
    column->array.length = column_length;
    // Bit 3 gives an unknown null count (-1), bit 4 gives zero nulls, and otherwise the count is
    // 1, whatever the validity bits say.
    column->array.null_count = (shape & 8) ? -1 : (shape & 16) ? 0 : 1;
    column->array.offset = column_offset;
    column->array.n_buffers = (shape & 32) ? 1 : 2;
    column->array.buffers = (shape & 64) ? nullptr : column->buffers.data();
    // Rarely, a null child pointer stands in for a column.
    batch->children.push_back((shape & 128) && next_byte(p) % 4 == 0 ? nullptr : &column->array);
    batch->columns.push_back(std::move(column));
  }
  *out = ArrowArray{};
  out->length = length;
  out->offset = offset;
  out->n_buffers = 1;
  out->n_children = n_children;
  out->buffers = batch->buffers.data();
  out->children = batch->children.data();
  out->release = release_array;
  out->private_data = batch;
  ++p.live;
  return 0;
}

const char* last_error(ArrowArrayStream* stream) {
  return static_cast<Producer*>(stream->private_data)->error.c_str();
}

void release_stream(ArrowArrayStream* stream) {
  stream->release = nullptr;
}

void configure(Producer& p, FuzzInput& in) {
  // One time in 8 the schema call fails with a nonzero status.
  p.schema_status = in.below(8) == 0 ? 22 : 0;
  p.top_format = in.below(8) == 0 ? "f" : "+s";
  p.batch_count = in.below(4);
  p.fail_at = in.below(6) == 0 ? static_cast<int>(in.below(3)) : -1;
  p.null_children = in.below(16) == 0;
  const uint32_t n = in.below(5);
  for (uint32_t c = 0; c < n; ++c) p.field_formats.push_back(in.below(16) == 0 ? 5 : in.below(3));
}

template <typename T>
void check_values(const korvex::ShapedNumericInput& shaped) {
  const auto& values = std::get<korvex::NumericValues<T>>(shaped.input.values);
  if (values.features.size() != shaped.rows * shaped.cols || values.target.size() != shaped.rows) {
    std::abort();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  FuzzInput in(data, size);
  const auto profile = static_cast<korvex::PrecisionProfile>(1 + in.below(3));
  Producer producers[2];
  configure(producers[0], in);
  configure(producers[1], in);
  const auto rest = in.rest();
  // Both producers read the same trailing bytes, each through its own cursor.
  for (auto& p : producers) p.bytes.assign(rest.begin(), rest.end());
  std::expected<korvex::ArrowStructBatch, korvex::ArrowImportError> batches[2];
  for (int i = 0; i < 2; ++i) {
    ArrowArrayStream stream{get_schema, get_next, last_error, release_stream, &producers[i]};
    batches[i] = korvex::read_single_struct_batch(stream);
    // A second batch is refused as it arrives: never more than two are read.
    if (producers[i].handed_out > 2) std::abort();
  }
  if (batches[0] && batches[1]) {
    const auto shaped = korvex::assemble_arrow_struct_input(profile, *batches[0], *batches[1]);
    if (shaped) {
      if (profile == korvex::PrecisionProfile::Fp64) {
        check_values<double>(*shaped);
      } else {
        check_values<float>(*shaped);
      }
    }
  }
  // Destroying whatever the two results hold before the check means every release they trigger has
  // happened by then.
  for (auto& b : batches) b = std::unexpected(korvex::ArrowImportError{});
  // Every schema and batch handed out was released exactly once.
  for (const auto& p : producers) {
    // A nonzero count means some schema or batch was released twice or not at all.
    if (p.live != 0) std::abort();
  }
  return 0;
}
