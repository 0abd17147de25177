#include "korvex/types/arrow_import.hpp"

#include <gtest/gtest.h>

#include <vector>

#include "korvex/types/arrow_export.hpp"
#include "stop_request.hpp"

namespace korvex {
namespace {

// A producer of one-column Float32 batches of two rows that counts what it hands out;
// `endless` never ends the stream.
struct CountingStream {
  int batches = 1;
  int handed = 0;

  static CountingStream& of(ArrowArrayStream* s) {
    return *static_cast<CountingStream*>(s->private_data);
  }

  ArrowArrayStream stream() {
    return {[](ArrowArrayStream*, ArrowSchema* out) {
              *out = export_arrow_schema({"+s", "", 0, {{"f", "a", 0, {}}}}).take();
              return 0;
            },
            [](ArrowArrayStream* s, ArrowArray* out) {
              CountingStream& self = of(s);
              if (self.batches >= 0 && self.handed == self.batches) {
                *out = ArrowArray{};
                return 0;
              }
              ++self.handed;
              ArrowArrayExport column{2, {nullptr, arrow_buffer(std::vector<float>{1, 2})}, {}};
              *out = export_arrow_array({2, {nullptr}, {column}}).take();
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
  EXPECT_EQ(endless.handed, 2);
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

  const StopRequest stop;
  const auto assembled = assemble_arrow_struct_input(PrecisionProfile::Mixed, *batch, *target);
  ASSERT_FALSE(assembled.has_value());
  EXPECT_TRUE(assembled.error().interrupted);
  CountingStream unread;
  ArrowArrayStream unread_stream = unread.stream();
  const auto stopped = read_single_struct_batch(unread_stream);
  ASSERT_FALSE(stopped.has_value());
  EXPECT_TRUE(stopped.error().interrupted);
  EXPECT_EQ(unread.handed, 0);
}

}  // namespace
}  // namespace korvex
