/*
 * Checks the Arrow C data export helpers. export_arrow_schema and export_arrow_array build nested
 * ArrowSchema and ArrowArray trees from plain descriptions. The Owned wrappers release the trees
 * when destroyed unless take() hands them to a consumer. arrow_buffer wraps a vector in a shared
 * owner that the export keeps alive until release. Buffer lifetimes are observed through weak_ptr
 * use counts and expiry, so no test holds a buffer alive itself.
 */
#include "korvex/types/arrow_export.hpp"

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <vector>

namespace korvex {
namespace {

ArrowFieldExport list_field() {
  // In Arrow format strings, "+w:2" is a fixed-size list of two items and "I" a uint32 child. The
  // description is shared by two tests.
  return {"+w:2", "combo", ARROW_FLAG_NULLABLE, {{"I", "item", 0, {}}}};
}

TEST(ArrowExport, SchemaTreeCarriesFormatsNamesAndFlags) {
  OwnedArrowSchema schema =
      export_arrow_schema({"+s", "", 0, {{"L", "candidate_id", 0, {}}, list_field()}});
  ASSERT_FALSE(schema.empty());
  EXPECT_STREQ(schema->format, "+s");
  EXPECT_STREQ(schema->name, "");
  EXPECT_EQ(schema->metadata, nullptr);
  EXPECT_EQ(schema->dictionary, nullptr);
  EXPECT_EQ(schema->flags, 0);
  ASSERT_EQ(schema->n_children, 2);
  // Children appear in the order of the description, so candidate_id is first and combo second.
  const ArrowSchema& ids = *schema->children[0];
  EXPECT_STREQ(ids.format, "L");
  EXPECT_STREQ(ids.name, "candidate_id");
  EXPECT_EQ(ids.n_children, 0);
  EXPECT_EQ(ids.children, nullptr);
  const ArrowSchema& combo = *schema->children[1];
  EXPECT_STREQ(combo.format, "+w:2");
  EXPECT_EQ(combo.flags, ARROW_FLAG_NULLABLE);
  ASSERT_EQ(combo.n_children, 1);
  EXPECT_STREQ(combo.children[0]->name, "item");
  // Each child carries its own release callback, which is what lets a consumer move a child out on
  // its own.
  EXPECT_NE(combo.children[0]->release, nullptr);
}

TEST(ArrowExport, ArrayOwnsItsBuffersUntilReleased) {
  const ArrowBufferOwner values = arrow_buffer(std::vector<uint32_t>{7, 8, 9, 10});
  const ArrowBufferOwner child_values = arrow_buffer(std::vector<double>{0.5, 1.5});
  // weak_ptr counts owners without adding one, so use_count reflects only the test's handle and
  // the export's.
  const std::weak_ptr<const void> watch = values;
  const std::weak_ptr<const void> child_watch = child_values;
  OwnedArrowArray array = export_arrow_array(
      {2, {nullptr, values}, {ArrowArrayExport{2, {nullptr, child_values}, {}}}});
  EXPECT_EQ(array->length, 2);
  EXPECT_EQ(array->null_count, 0);
  EXPECT_EQ(array->offset, 0);
  ASSERT_EQ(array->n_buffers, 2);
  EXPECT_EQ(array->buffers[0], nullptr);
  EXPECT_EQ(array->buffers[1], values.get());
  EXPECT_EQ(static_cast<const uint32_t*>(array->buffers[1])[3], 10u);
  ASSERT_EQ(array->n_children, 1);
  EXPECT_EQ(static_cast<const double*>(array->children[0]->buffers[1])[1], 1.5);
  EXPECT_EQ(array->dictionary, nullptr);
  // A count of 2 shows that the export shares the buffer instead of copying its contents.
  EXPECT_EQ(watch.use_count(), 2);  // ours and the export's
  EXPECT_EQ(child_watch.use_count(), 2);
}

TEST(ArrowExport, ReleaseFreesEverythingAndSkipsMovedChildren) {
  std::weak_ptr<const void> parent_watch;
  std::weak_ptr<const void> kept_watch;
  std::weak_ptr<const void> moved_watch;
  // Declared outside the scope so that the moved child outlives the parent array.
  ArrowArray moved_out{};
  {
    ArrowBufferOwner parent = arrow_buffer(std::vector<uint8_t>{1});
    ArrowBufferOwner kept = arrow_buffer(std::vector<uint8_t>{2});
    ArrowBufferOwner moved = arrow_buffer(std::vector<uint8_t>{3});
    parent_watch = parent;
    kept_watch = kept;
    moved_watch = moved;
    OwnedArrowArray array = export_arrow_array({1,
                                                {std::move(parent)},
                                                {ArrowArrayExport{1, {std::move(kept)}, {}},
                                                 ArrowArrayExport{1, {std::move(moved)}, {}}}});
    // A consumer moves the second child out, as the interface allows.
    moved_out = *array->children[1];
    // Nulling the child's release is how the Arrow interface marks a child as moved, and the
    // parent's release must then skip it.
    array->children[1]->release = nullptr;
  }
  // The test's own owners were moved into the description, so the parent's release was the last
  // owner of these two buffers.
  EXPECT_TRUE(parent_watch.expired());
  EXPECT_TRUE(kept_watch.expired());
  // Still alive because moved_out now owns that child's buffer.
  EXPECT_FALSE(moved_watch.expired());
  EXPECT_EQ(static_cast<const uint8_t*>(moved_out.buffers[0])[0], 3);
  ASSERT_NE(moved_out.release, nullptr);
  moved_out.release(&moved_out);
  // A release callback marks the structure released by nulling its own release pointer.
  EXPECT_EQ(moved_out.release, nullptr);
  EXPECT_TRUE(moved_watch.expired());
}

TEST(ArrowExport, TakenStructureIsReleasedByItsConsumer) {
  OwnedArrowSchema owner = export_arrow_schema(list_field());
  // After take(), the wrapper is empty and will not release the structure again, so the consumer
  // must call release exactly once.
  ArrowSchema taken = owner.take();
  EXPECT_TRUE(owner.empty());
  EXPECT_STREQ(taken.name, "combo");
  ASSERT_NE(taken.release, nullptr);
  taken.release(&taken);
  EXPECT_EQ(taken.release, nullptr);
}

TEST(ArrowExport, EmptyBufferHasAnAddress) {
  const ArrowBufferOwner empty = arrow_buffer(std::vector<float>{});
  EXPECT_NE(empty.get(), nullptr);
  OwnedArrowArray array = export_arrow_array({0, {nullptr, empty}, {}});
  EXPECT_EQ(array->length, 0);
  // Even at length 0, the data buffer slot holds a real address.
  EXPECT_NE(array->buffers[1], nullptr);
}

}  // namespace
}  // namespace korvex
