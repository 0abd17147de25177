/*
 * Exposes the input decoders and an Arrow C stream test producer to Python tests. decode_impl
 * validates the precision name and hands features and target to one of four decoders. Each decoder
 * returns a (precision, features, target) tuple, and the nested and Arrow decoders also return
 * rows and cols. The second half builds an ArrowArrayStream inside a capsule. Root schemas, root
 * arrays and the stream each raise a global counter when made and lower it in their release
 * callbacks, so live_arrow_structs shows how many are still unreleased. Stream data comes from
 * nested Python sequences of floats, where NaN marks null.
 */
#include <cerrno>
#include <memory>
#include <string>
#include <vector>

#include "korvex/plan/config.hpp"
#include "korvex/python/convert.hpp"
#include "korvex/python/decode.hpp"
#include "lists.hpp"
#include "registry.hpp"

namespace korvex::testing {

namespace {

using py::BoundaryResult;
using py::PyRef;

// ("f32" | "f64", features, target)
PyObject* input_tuple(const OwnedNumericInput& input) {
  return std::visit(
      []<typename T>(const NumericValues<T>& in) {
        // The label is chosen by element width: double gives "f64", and float gives "f32".
        return Py_BuildValue("(sNN)", sizeof(T) == 8 ? "f64" : "f32", value_list(in.features),
                             value_list(in.target));
      },
      input.values);
}

PyObject* shaped_tuple(const ShapedNumericInput& shaped) {
  // The inner tuple is owned here, and O makes the outer tuple take its own reference.
  PyRef head = PyRef::steal(input_tuple(shaped.input));
  if (!head) return nullptr;
  // rows is widened for K, and cols is packed with I.
  return Py_BuildValue("(OKI)", head.get(), static_cast<unsigned long long>(shaped.rows),
                       shaped.cols);
}

using Decoder = PyObject* (*)(PrecisionProfile, PyObject*, PyObject*);

// decoder(precision, features, target) for each decoder.
template <Decoder D>
PyObject* decode_impl(PyObject*, PyObject* args) {
  const char* precision = nullptr;
  PyObject* features = nullptr;
  PyObject* target = nullptr;
  if (!PyArg_ParseTuple(args, "sOO", &precision, &features, &target)) return nullptr;
  const auto profile = validate_precision_request(precision);
  if (!profile) return py::raise_boundary_error(profile.error());
  return D(*profile, features, target);
}

// Each decoder either converts its result into a Python tuple or raises the decode error; both
// branches yield a PyObject pointer.
PyObject* flat(PrecisionProfile p, PyObject* f, PyObject* t) {
  const auto r = py::extract_flat_input(p, f, t);
  return r ? input_tuple(*r) : py::raise_failure(r.error());
}
PyObject* nested(PrecisionProfile p, PyObject* f, PyObject* t) {
  const auto r = py::extract_nested_input(p, f, t);
  return r ? shaped_tuple(*r) : py::raise_failure(r.error());
}
PyObject* buffers(PrecisionProfile p, PyObject* f, PyObject* t) {
  const auto r = py::extract_buffer_input(p, f, t);
  return r ? input_tuple(*r) : py::raise_failure(r.error());
}
PyObject* arrow(PrecisionProfile p, PyObject* f, PyObject* t) {
  const auto r = py::extract_arrow_input(p, f, t);
  return r ? shaped_tuple(*r) : py::raise_failure(r.error());
}

// validate_shape(rows, cols, feature_len, target_len) -> None.
PyObject* validate_shape_impl(PyObject*, PyObject* args) {
  unsigned long long rows = 0, feature_len = 0, target_len = 0;
  unsigned int cols = 0;
  if (!PyArg_ParseTuple(args, "KIKK", &rows, &cols, &feature_len, &target_len)) return nullptr;
  const auto r = validate_shape(rows, cols, feature_len, target_len);
  if (!r) return py::raise_boundary_error(r.error());
  Py_RETURN_NONE;
}

// import_arrow_struct(obj) -> (rows, [column formats]).
PyObject* import_arrow_struct_impl(PyObject*, PyObject* obj) {
  const auto batch = py::import_arrow_struct(obj);
  if (!batch) return py::raise_failure(batch.error());
  PyRef formats = PyRef::steal(PyList_New(0));
  if (!formats) return nullptr;
  // Only the column format strings of the schema's children are reported, together with the length
  // of the root array.
  for (int64_t c = 0; c < batch->schema->n_children; ++c) {
    PyRef text = PyRef::steal(PyUnicode_FromString(batch->schema->children[c]->format));
    if (!text || PyList_Append(formats.get(), text.get()) < 0) return nullptr;
  }
  return Py_BuildValue("(LO)", static_cast<long long>(batch->array->length), formats.get());
}

// A stream producer whose every structure counts itself while alive, so tests can
// see that a consumer released the stream, its schema and its batches exactly once.
long g_live_structs = 0;

// Holds the test data and failure switches behind one stream's private_data.
struct TestStream {
  std::vector<std::vector<std::vector<double>>> batches;  // batch -> column -> value (NaN: null)
  std::string column_format;
  std::string schema_format;
  // A nonzero value makes get_schema fail with that code.
  int schema_status = 0;
  // The batch index whose fetch fails with EIO; the default of -1 never equals the cursor.
  long fail_at = -1;
  size_t cursor = 0;
  // Owned here so the pointer returned by stream_last_error stays valid after the call returns.
  std::string last_error;
};

// A child's storage lives in its parent's SchemaData, so releasing a child only marks it released.
void release_child_schema(ArrowSchema* s) {
  s->release = nullptr;
}

// Keeps alive the format strings and child structs that the ArrowSchema points into with raw
// pointers.
struct SchemaData {
  std::string format;
  std::string child_format;
  std::vector<ArrowSchema> children;
  std::vector<ArrowSchema*> child_ptrs;
};

// Children are released before the backing data is deleted, because the child structs live inside
// that data.
void release_schema(ArrowSchema* s) {
  for (int64_t c = 0; c < s->n_children; ++c) s->children[c]->release(s->children[c]);
  delete static_cast<SchemaData*>(s->private_data);
  s->release = nullptr;
  --g_live_structs;
}

void release_child_array(ArrowArray* a) {
  a->release = nullptr;
}

// Owns every buffer an exported array points to. Moving an inner vector keeps its heap buffer, so
// data() pointers taken earlier survive growth of the outer vectors. The root struct's single
// buffer is a null validity pointer.
struct ArrayData {
  std::vector<std::vector<float>> f32;
  std::vector<std::vector<double>> f64;
  std::vector<std::vector<uint8_t>> validity;
  std::vector<std::vector<const void*>> buffers;
  std::vector<ArrowArray> children;
  std::vector<ArrowArray*> child_ptrs;
  const void* root_buffers[1] = {nullptr};
};

void release_array(ArrowArray* a) {
  for (int64_t c = 0; c < a->n_children; ++c) a->children[c]->release(a->children[c]);
  delete static_cast<ArrayData*>(a->private_data);
  a->release = nullptr;
  --g_live_structs;
}

// The column count is read from the first batch, and a stream with no batches exports a schema
// with zero children.
size_t column_count(const TestStream& ts) {
  return ts.batches.empty() ? 0 : ts.batches[0].size();
}

int stream_get_schema(ArrowArrayStream* s, ArrowSchema* out) {
  auto* ts = static_cast<TestStream*>(s->private_data);
  if (ts->schema_status != 0) {
    ts->last_error = "schema refused by the test producer";
    return ts->schema_status;
  }
  // children is resized before any addresses are taken, so the pointers stored in child_ptrs never
  // dangle.
  auto* data = new SchemaData{ts->schema_format, ts->column_format, {}, {}};
  const size_t n = column_count(*ts);
  data->children.resize(n);
  for (size_t c = 0; c < n; ++c) {
    data->children[c] = ArrowSchema{
        data->child_format.c_str(), "",     nullptr, ARROW_FLAG_NULLABLE, 0, nullptr, nullptr,
        release_child_schema,       nullptr};
    data->child_ptrs.push_back(&data->children[c]);
  }
  *out = ArrowSchema{data->format.c_str(),    "",      nullptr,        0,   static_cast<int64_t>(n),
                     data->child_ptrs.data(), nullptr, release_schema, data};
  ++g_live_structs;
  return 0;
}

int stream_get_next(ArrowArrayStream* s, ArrowArray* out) {
  auto* ts = static_cast<TestStream*>(s->private_data);
  // Checked before the end test, so a fail_at equal to the batch count fails the call that would
  // otherwise report end. With two batches and fail_at = 2, the third call returns EIO.
  if (static_cast<long>(ts->cursor) == ts->fail_at) {
    ts->last_error = "batch refused by the test producer";
    return EIO;
  }
  // End of stream is signalled by a zero status with a released array whose release is null.
  if (ts->cursor == ts->batches.size()) {
    out->release = nullptr;
    return 0;
  }
  const auto& columns = ts->batches[ts->cursor++];
  auto* data = new ArrayData;
  const size_t n = columns.size();
  // The row count comes from the first column, and a batch with no columns has 0 rows.
  const int64_t rows = n == 0 ? 0 : static_cast<int64_t>(columns[0].size());
  data->children.resize(n);
  data->buffers.resize(n);
  data->validity.resize(n);
  for (size_t c = 0; c < n; ++c) {
    int64_t nulls = 0;
    // One bit per row, rounded up: 10 rows take 2 bytes.
    data->validity[c].assign((columns[c].size() + 7) / 8, 0);
    for (size_t r = 0; r < columns[c].size(); ++r) {
      // x != x holds only for NaN, so a NaN stays null with its bit at 0. Bits are set
      // least-significant first, so row 9 sets bit 1 of byte 1.
      if (columns[c][r] != columns[c][r]) {
        ++nulls;
      } else {
        data->validity[c][r / 8] |= static_cast<uint8_t>(1u << (r % 8));
      }
    }
    const void* values = nullptr;
    // The format "f" narrows values to float, and every other format exports doubles.
    if (ts->column_format == "f") {
      data->f32.emplace_back(columns[c].begin(), columns[c].end());
      values = data->f32.back().data();
    } else {
      data->f64.emplace_back(columns[c]);
      values = data->f64.back().data();
    }
    // The validity buffer is passed only when the column has nulls; otherwise it is null, which
    // the format allows when null_count is 0.
    data->buffers[c] = {nulls ? data->validity[c].data() : nullptr, values};
    // Fields in order: length, null_count, offset, two buffers (validity and values), no children,
    // then dictionary, release and private data.
    data->children[c] = ArrowArray{static_cast<int64_t>(columns[c].size()),
                                   nulls,
                                   0,
                                   2,
                                   0,
                                   data->buffers[c].data(),
                                   nullptr,
                                   nullptr,
                                   release_child_array,
                                   nullptr};
    data->child_ptrs.push_back(&data->children[c]);
  }
  *out = ArrowArray{rows,
                    0,
                    0,
                    1,
                    static_cast<int64_t>(n),
                    data->root_buffers,
                    data->child_ptrs.data(),
                    nullptr,
                    release_array,
                    data};
  ++g_live_structs;
  return 0;
}

const char* stream_last_error(ArrowArrayStream* s) {
  return static_cast<TestStream*>(s->private_data)->last_error.c_str();
}

// Frees the producer state the stream owns and marks the stream released.
void stream_release(ArrowArrayStream* s) {
  delete static_cast<TestStream*>(s->private_data);
  s->release = nullptr;
  --g_live_structs;
}

// Releases the stream if no consumer did so, then frees the struct allocated with new in
// counting_stream_impl.
void capsule_destructor(PyObject* capsule) {
  auto* stream =
      static_cast<ArrowArrayStream*>(PyCapsule_GetPointer(capsule, "arrow_array_stream"));
  if (stream->release != nullptr) stream->release(stream);
  delete stream;
}

// counting_stream(batches, column_format, schema_format, schema_status, fail_at) -> capsule.
PyObject* counting_stream_impl(PyObject*, PyObject* args) {
  PyObject* batches = nullptr;
  const char* column_format = nullptr;
  const char* schema_format = nullptr;
  int schema_status = 0;
  long fail_at = -1;
  if (!PyArg_ParseTuple(args, "Ossil", &batches, &column_format, &schema_format, &schema_status,
                        &fail_at)) {
    return nullptr;
  }
  // Held in a unique_ptr so any early return during parsing frees it.
  auto ts = std::make_unique<TestStream>();
  ts->column_format = column_format;
  ts->schema_format = schema_format;
  ts->schema_status = schema_status;
  ts->fail_at = fail_at;
  const PyRef batch_seq = PyRef::steal(PySequence_Fast(batches, "batches must be a sequence"));
  if (!batch_seq) return nullptr;
  for (Py_ssize_t b = 0; b < PySequence_Fast_GET_SIZE(batch_seq.get()); ++b) {
    const PyRef cols = PyRef::steal(
        PySequence_Fast(PySequence_Fast_GET_ITEM(batch_seq.get(), b), "batch must be a sequence"));
    if (!cols) return nullptr;
    auto& batch = ts->batches.emplace_back();
    for (Py_ssize_t c = 0; c < PySequence_Fast_GET_SIZE(cols.get()); ++c) {
      // Each column becomes doubles, and NaN entries later export as nulls.
      const auto column = py::to_float_vector<double>(PySequence_Fast_GET_ITEM(cols.get(), c));
      if (!column) return py::raise_failure(column.error());
      batch.push_back(*column);
    }
  }
  // The TestStream moves into the stream's private_data, which stream_release frees.
  auto* stream = new ArrowArrayStream{stream_get_schema, stream_get_next, stream_last_error,
                                      stream_release, ts.release()};
  ++g_live_structs;
  PyObject* capsule = PyCapsule_New(stream, "arrow_array_stream", capsule_destructor);
  // When capsule creation fails, the stream is released and freed here, and the null result
  // carries the exception.
  if (capsule == nullptr) {
    stream_release(stream);
    delete stream;
  }
  return capsule;
}

PyObject* live_arrow_structs_impl(PyObject*, PyObject*) {
  return PyLong_FromLong(g_live_structs);
}

// All four decoders share decode_impl's argument parsing and precision check.
const Registrar kFlat{{"extract_flat_input", entry<decode_impl<flat>>, METH_VARARGS, nullptr}};
const Registrar kNested{
    {"extract_nested_input", entry<decode_impl<nested>>, METH_VARARGS, nullptr}};
const Registrar kBuffers{
    {"extract_buffer_input", entry<decode_impl<buffers>>, METH_VARARGS, nullptr}};
const Registrar kArrow{{"extract_arrow_input", entry<decode_impl<arrow>>, METH_VARARGS, nullptr}};
const Registrar kShape{{"validate_shape", entry<validate_shape_impl>, METH_VARARGS, nullptr}};
const Registrar kImport{{"import_arrow_struct", entry<import_arrow_struct_impl>, METH_O, nullptr}};
const Registrar kStream{{"counting_stream", entry<counting_stream_impl>, METH_VARARGS, nullptr}};
const Registrar kLive{{"live_arrow_structs", entry<live_arrow_structs_impl>, METH_NOARGS, nullptr}};

}  // namespace
}  // namespace korvex::testing
