/*
 * Exercises read_single_struct_batch and assemble_arrow_struct_input against a hand-built
 * ArrowArrayStream. CountingStream provides schema and batch callbacks that reach it through
 * private_data, counts the batches it hands out, and passes each schema or batch through an
 * optional corrupting function first. The tests cover refusal of a second batch as soon as it
 * arrives, one fixed message for structurally inconsistent input, and interruption while a
 * StopRequest is alive.
 */
#include "korvex/types/arrow_import.hpp"

#include <gtest/gtest.h>

#include <limits>
#include <vector>

#include "korvex/types/arrow_export.hpp"
#include "stop_request.hpp"

namespace korvex {
namespace {

// A producer of one-column Float32 batches of two rows that counts what it hands out;
// `endless` never ends the stream.
struct CountingStream {
  // Number of batches before end of stream. A negative value never ends the stream.
  int batches = 1;
  int handed = 0;
  // Applied to each schema and batch before it is handed out.
  void (*mutate_schema)(ArrowSchema&) = [](ArrowSchema&) {};
  // Captureless lambdas convert to plain function pointers, so the defaults are no-op mutations.
  void (*mutate_batch)(ArrowArray&) = [](ArrowArray&) {};

  // private_data points back at this object, so a stream must not outlive the CountingStream that
  // produced it.
  static CountingStream& of(ArrowArrayStream* s) {
    return *static_cast<CountingStream*>(s->private_data);
  }

  ArrowArrayStream stream() {
    return {[](ArrowArrayStream* s, ArrowSchema* out) {
              *out = export_arrow_schema({"+s", "", 0, {{"f", "a", 0, {}}}}).take();
              of(s).mutate_schema(*out);
              return 0;
            },
            [](ArrowArrayStream* s, ArrowArray* out) {
              CountingStream& self = of(s);
              // End of stream is a zeroed ArrowArray whose release is null, as the Arrow stream
              // protocol defines.
              if (self.batches >= 0 && self.handed == self.batches) {
                *out = ArrowArray{};
                return 0;
              }
              ++self.handed;
              ArrowArrayExport column{2, {nullptr, arrow_buffer(std::vector<float>{1, 2})}, {}};
              *out = export_arrow_array({2, {nullptr}, {column}}).take();
              self.mutate_batch(*out);
              return 0;
            },
            [](ArrowArrayStream*) { return ""; }, [](ArrowArrayStream* s) { s->release = nullptr; },
            this};
  }
};

TEST(ArrowImport, ASecondBatchIsRefusedAsItArrives) {
  CountingStream endless{.batches = -1};
  ArrowArrayStream stream = endless.stream();
  const auto batch = read_single_struct_batch(stream);
  ASSERT_FALSE(batch.has_value());
  EXPECT_EQ(batch.error().message, "multi-chunk Arrow input; call .rechunk() before ingest");
  // Exactly two batches were pulled, so the reader stops at the second batch instead of draining
  // the endless stream.
  EXPECT_EQ(endless.handed, 2);
}

TEST(ArrowImport, RefusesBatchesWhoseStructureItCannotTrust) {
  using Batch = void (*)(ArrowArray&);
  constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
  // Each mutation breaks one consistency rule: a missing children array, a child count that
  // differs from the schema's single field, a negative length, an offset that overflows when the
  // length is added, a null child, missing child buffers, a wrong buffer count, a child length
  // differing from the parent's, and a negative or overflowing child offset.
  const Batch batches[] = {
      [](ArrowArray& b) { b.children = nullptr; },
      [](ArrowArray& b) { b.n_children = 2; },
      [](ArrowArray& b) { b.length = -1; },
      [](ArrowArray& b) { b.offset = kMax; },
      [](ArrowArray& b) {
        // Static, so the array still exists when the reader follows the pointer after the lambda
        // returns.
        static ArrowArray* none[] = {nullptr};
        b.children = none;
      },
      [](ArrowArray& b) { b.children[0]->buffers = nullptr; },
      [](ArrowArray& b) { b.children[0]->n_buffers = 3; },
      [](ArrowArray& b) { b.children[0]->length = 1; },
      [](ArrowArray& b) { b.children[0]->offset = -1; },
      [](ArrowArray& b) { b.children[0]->offset = kMax; },
  };
  const auto refused = [](CountingStream producer) {
    ArrowArrayStream stream = producer.stream();
    const auto batch = read_single_struct_batch(stream);
    return !batch.has_value() &&
           batch.error().message == "arrow batch: record batch does not match the stream schema";
  };
  // The designated initializer replaces only the batch mutation, so each case is a one-batch
  // stream with a valid schema.
  for (const Batch mutate : batches) EXPECT_TRUE(refused({.mutate_batch = mutate}));
  using Schema = void (*)(ArrowSchema&);
  // Schema corruptions: no children array, a child without a format, and a negative child count.
  const Schema schemas[] = {
      [](ArrowSchema& s) { s.children = nullptr; },
      [](ArrowSchema& s) { s.children[0]->format = nullptr; },
      [](ArrowSchema& s) { s.n_children = -1; },
  };
  for (const Schema mutate : schemas) EXPECT_TRUE(refused({.mutate_schema = mutate}));
}

TEST(ArrowImport, ReadingAndAssemblyStopWhenAskedTo) {
  CountingStream one;
  ArrowArrayStream stream = one.stream();
  auto batch = read_single_struct_batch(stream);
  ASSERT_TRUE(batch.has_value());
  CountingStream again;
  ArrowArrayStream target_stream = again.stream();
  auto target = read_single_struct_batch(target_stream);
  ASSERT_TRUE(target.has_value());
  EXPECT_TRUE(assemble_arrow_struct_input(PrecisionProfile::Mixed, *batch, *target).has_value());

  // While this object is alive, both reading and assembly fail with interrupted set, though the
  // same calls succeeded just above.
  const StopRequest stop;
  const auto assembled = assemble_arrow_struct_input(PrecisionProfile::Mixed, *batch, *target);
  ASSERT_FALSE(assembled.has_value());
  EXPECT_TRUE(assembled.error().interrupted);
  CountingStream unread;
  ArrowArrayStream unread_stream = unread.stream();
  const auto stopped = read_single_struct_batch(unread_stream);
  ASSERT_FALSE(stopped.has_value());
  EXPECT_TRUE(stopped.error().interrupted);
  // No batch was handed out, so the stop is noticed before the stream is read at all.
  EXPECT_EQ(unread.handed, 0);
}

}  // namespace
}  // namespace korvex
