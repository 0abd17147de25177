/*
 * Turns plain export descriptions into Arrow C schema and array structures. fill_schema and
 * fill_array each move a node's data into a heap private block, point the C fields at that block's
 * storage, and recurse into children through ExportedChildren, which allocates one child structure
 * per node. release_exported frees the private block. Deleting that block runs ExportedChildren's
 * destructor, so releasing a root releases every child a consumer has not moved out. export_node
 * fills a zeroed structure and hands it to ArrowOwner::adopt.
 */
#include "korvex/types/arrow_export.hpp"

#include <utility>

namespace korvex {
namespace {

// Children an exported node owns: each is released unless a consumer moved it out, and
// its memory is freed either way.
template <typename T>
class ExportedChildren {
 public:
  ExportedChildren() = default;
  ExportedChildren(const ExportedChildren&) = delete;
  ExportedChildren& operator=(const ExportedChildren&) = delete;
  ~ExportedChildren() {
    for (T* child : children_) {
      if (child->release != nullptr) child->release(child);
      delete child;
    }
  }

  template <typename Node, typename Fill>
  void fill(std::vector<Node> nodes, Fill fill_child) {
    // The reserve makes every later push_back non-throwing, so once child.release() runs the
    // pointer cannot be lost; a throwing fill_child frees only its own child through the
    // unique_ptr.
    children_.reserve(nodes.size());
    for (Node& node : nodes) {
      auto child = std::make_unique<T>();
      fill_child(*child, std::move(node));
      children_.push_back(child.release());
    }
  }

  int64_t size() const noexcept { return static_cast<int64_t>(children_.size()); }
  // With no children the C field gets null rather than an empty vector's pointer.
  T** data() noexcept { return children_.empty() ? nullptr : children_.data(); }

 private:
  std::vector<T*> children_;
};

struct SchemaPrivate {
  // Owning the strings keeps the format and name c_str pointers valid until release.
  std::string format;
  std::string name;
  ExportedChildren<ArrowSchema> children;
};

struct ArrayPrivate {
  // owners keep the buffer memory alive; buffers is the pointer array the C buffers field points
  // into, in the same order.
  std::vector<ArrowBufferOwner> owners;
  std::vector<const void*> buffers;
  ExportedChildren<ArrowArray> children;
};

template <typename T, typename Private>
void release_exported(T* node) {
  delete static_cast<Private*>(node->private_data);
  // A null release marks the structure as released for the consumer.
  node->release = nullptr;
}

// Everything is allocated before `out` is written, so a failure leaves it untouched.
void fill_schema(ArrowSchema& out, ArrowFieldExport field) {
  auto data = std::make_unique<SchemaPrivate>();
  data->format = std::move(field.format);
  data->name = std::move(field.name);
  // Passing fill_schema itself as the child filler recurses through nested fields.
  data->children.fill(std::move(field.children), fill_schema);
  out.format = data->format.c_str();
  out.name = data->name.c_str();
  out.metadata = nullptr;
  out.flags = field.flags;
  out.n_children = data->children.size();
  out.children = data->children.data();
  out.dictionary = nullptr;
  out.release = release_exported<ArrowSchema, SchemaPrivate>;
  out.private_data = data.release();
}

void fill_array(ArrowArray& out, ArrowArrayExport array) {
  auto data = std::make_unique<ArrayPrivate>();
  data->owners = std::move(array.buffers);
  data->buffers.reserve(data->owners.size());
  for (const ArrowBufferOwner& owner : data->owners) data->buffers.push_back(owner.get());
  data->children.fill(std::move(array.children), fill_array);
  out.length = array.length;
  out.null_count = 0;
  out.offset = 0;
  out.n_buffers = static_cast<int64_t>(data->buffers.size());
  out.n_children = data->children.size();
  out.buffers = data->buffers.data();
  out.children = data->children.data();
  out.dictionary = nullptr;
  out.release = release_exported<ArrowArray, ArrayPrivate>;
  out.private_data = data.release();
}

template <typename T, typename Node, typename Fill>
ArrowOwner<T> export_node(Node node, Fill fill) {
  T raw{};
  fill(raw, std::move(node));
  return ArrowOwner<T>::adopt(raw);
}

}  // namespace

OwnedArrowSchema export_arrow_schema(ArrowFieldExport field) {
  return export_node<ArrowSchema>(std::move(field), fill_schema);
}

OwnedArrowArray export_arrow_array(ArrowArrayExport array) {
  return export_node<ArrowArray>(std::move(array), fill_array);
}

}  // namespace korvex
