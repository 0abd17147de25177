/*
 * Exposes the batch scheduler to Python as a class whose only state is a SchedulerState built once
 * by make. Each method converts its Python arguments to core types, calls a core::legacy function,
 * and passes any core UsageError through raised, which turns it into a ValueError, before it
 * builds the result lists. The batching methods derive their batch size from max_blocks on every
 * call. order_equations reads no state at all. Nothing changes the state after construction, so
 * methods read it directly instead of taking a Borrow.
 */
#include "korvex/legacy/batch_scheduler.hpp"

#include <optional>
#include <string>

#include "korvex/python/legacy/arguments.hpp"
#include "korvex/python/legacy/class_frame.hpp"
#include "korvex/python/legacy/classes.hpp"

namespace korvex::py::legacy {
namespace {

namespace core = korvex::legacy;

// Settings of one instance. These defaults are what make keeps for an omitted argument, so
// max_blocks is 96 unless it is given.
struct SchedulerState {
  uint64_t max_blocks = 96;
  std::string cuda_dll_path;  // kept with the scheduler, read by nothing
};

// Fixed at construction, so read without a borrow.
const SchedulerState& state_of(PyObject* self) {
  return *instance<SchedulerState>(self).state;
}
// Recomputed from max_blocks on each call rather than stored, so the batch size depends only on
// the one setting fixed in make.
uint64_t batch_size_of(PyObject* self) {
  return core::launch_batch_size(state_of(self).max_blocks);
}

BoundaryResult<PyRef> make(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
  // Both arguments are optional (the '|' in the format), so an omitted one arrives as nullptr and
  // keeps its default.
  KORVEX_ASSIGN_OR_RETURN(const auto objects, unpack<2>(args, kwargs, "|OO:BatchScheduler",
                                                        {"max_blocks", "cuda_dll_path", nullptr}));
  SchedulerState state;
  if (objects[0] != nullptr) {
    KORVEX_ASSIGN_OR_RETURN(state.max_blocks,
                            u64_argument(objects[0], "BatchScheduler", "max_blocks"));
  }
  // Only cuda_dll_path treats None as omitted; a None max_blocks still goes through u64_argument.
  if (objects[1] != nullptr && objects[1] != Py_None) {
    KORVEX_ASSIGN_OR_RETURN(state.cuda_dll_path,
                            named_argument(to_utf8(objects[1]), "BatchScheduler", "cuda_dll_path"));
  }
  // This check runs only after both conversions, so a conversion error for cuda_dll_path is raised
  // ahead of this ValueError.
  if (state.max_blocks == 0) return bare_value_error("max_blocks must be positive");
  return new_instance(type, std::move(state));
}

// A UsageError becomes a ValueError carrying the core's message; a success value is moved out
// unchanged.
template <typename Result>
BoundaryResult<Result> raised(std::expected<Result, core::UsageError> result) {
  if (!result) return bare_value_error(result.error().message);
  return std::move(*result);
}

BoundaryResult<PyRef> position_list(std::span<const uint64_t> positions) {
  return value_list(positions);
}

// Launch values go back as signed 32-bit words with the same bits.
template <typename T>
BoundaryResult<PyRef> word_list(std::span<const T> values) {
  // The cast keeps the bits, so unsigned values at or above 2^31 come back negative: 4294967295
  // becomes -1 and 2147483648 becomes -2147483648.
  return build_list(values.size(),
                    [&](size_t i) { return to_python(static_cast<int32_t>(values[i])); });
}

struct EquationArguments {
  core::FeatureSets feature_sets;
  std::optional<std::vector<uint32_t>> template_ids;

  // Returns nullopt when there is no template list; otherwise a span over template_ids, valid only
  // while this object lives. Callers keep the object as a local through the core call.
  core::TemplateIds templates() const {
    if (!template_ids) return std::nullopt;
    return std::span<const uint32_t>(*template_ids);
  }
};

// (feature_sets, template_ids) of the ordering methods; None or an absent template list is
// no template list.
BoundaryResult<EquationArguments> equation_arguments(PyObject* args, PyObject* kwargs,
                                                     const char* format, const char* function) {
  // The caller supplies the format so that parse errors name the calling method. Both callers pass
  // "O|O", so feature_sets is required and template_ids is optional.
  KORVEX_ASSIGN_OR_RETURN(const auto objects, unpack<2>(args, kwargs, format,
                                                        {"feature_sets", "template_ids", nullptr}));
  EquationArguments out;
  KORVEX_ASSIGN_OR_RETURN(out.feature_sets,
                          named_argument(to_u32_lists(objects[0]), function, "feature_sets"));
  if (objects[1] != nullptr && objects[1] != Py_None) {
    KORVEX_ASSIGN_OR_RETURN(out.template_ids,
                            list_argument(objects[1], to_u32, function, "template_ids"));
  }
  return out;
}

BoundaryResult<PyRef> max_blocks(PyObject* self) {
  return to_python(state_of(self).max_blocks);
}

BoundaryResult<PyRef> optimal_batch_size(PyObject* self) {
  return to_python(batch_size_of(self));
}

BoundaryResult<PyRef> get_optimal_batch_sizes(PyObject* self) {
  const std::vector<uint64_t> sizes = core::optimal_batch_sizes(state_of(self).max_blocks);
  return value_list(std::span<const uint64_t>(sizes));
}

// self is unused: the order depends only on the arguments, never on max_blocks.
BoundaryResult<PyRef> order_equations(PyObject*, PyObject* args, PyObject* kwargs) {
  KORVEX_ASSIGN_OR_RETURN(
      const EquationArguments a,
      equation_arguments(args, kwargs, "O|O:order_equations", "order_equations"));
  KORVEX_ASSIGN_OR_RETURN(const std::vector<uint64_t> order,
                          raised(core::order_equations(a.feature_sets, a.templates())));
  return position_list(order);
}

BoundaryResult<PyRef> create_equation_batches(PyObject* self, PyObject* args, PyObject* kwargs) {
  KORVEX_ASSIGN_OR_RETURN(
      const EquationArguments a,
      equation_arguments(args, kwargs, "O|O:create_equation_batches", "create_equation_batches"));
  KORVEX_ASSIGN_OR_RETURN(
      const auto batches,
      raised(core::equation_batches(a.feature_sets, a.templates(), batch_size_of(self))));
  // Each batch becomes a list of original equation indices, and the outer list keeps the core's
  // batch order.
  return build_list(batches.size(), [&](size_t i) { return position_list(batches[i]); });
}

BoundaryResult<PyRef> create_template_batches(PyObject* self, PyObject* args, PyObject* kwargs) {
  // Unlike the other two ordering methods, template_ids is required here ("OO", with no '|'), and
  // a None goes to list_argument like any other object.
  KORVEX_ASSIGN_OR_RETURN(const auto objects, unpack<2>(args, kwargs, "OO:create_template_batches",
                                                        {"feature_sets", "template_ids", nullptr}));
  KORVEX_ASSIGN_OR_RETURN(
      const core::FeatureSets feature_sets,
      named_argument(to_u32_lists(objects[0]), "create_template_batches", "feature_sets"));
  KORVEX_ASSIGN_OR_RETURN(
      const std::vector<uint32_t> template_ids,
      list_argument(objects[1], to_u32, "create_template_batches", "template_ids"));
  KORVEX_ASSIGN_OR_RETURN(
      const auto batches,
      raised(core::template_batches(feature_sets, template_ids, batch_size_of(self))));
  // Each batch becomes (template_id, positions). PyTuple_Pack takes its own references, so the
  // local PyRefs drop theirs when the lambda returns.
  return build_list(batches.size(), [&](size_t i) -> BoundaryResult<PyRef> {
    KORVEX_ASSIGN_OR_RETURN(const PyRef id, to_python(batches[i].template_id));
    KORVEX_ASSIGN_OR_RETURN(const PyRef positions, position_list(batches[i].positions));
    return checked(PyTuple_Pack(2, id.get(), positions.get()));
  });
}

BoundaryResult<PyRef> batch_tuple(const core::DescriptorBatch& b) {
  KORVEX_ASSIGN_OR_RETURN(const PyRef kinds, word_list(std::span<const uint32_t>(b.kinds)));
  KORVEX_ASSIGN_OR_RETURN(const PyRef features, word_list(std::span<const uint32_t>(b.features)));
  KORVEX_ASSIGN_OR_RETURN(const PyRef ops, word_list(std::span<const uint32_t>(b.ops)));
  KORVEX_ASSIGN_OR_RETURN(const PyRef interactions,
                          word_list(std::span<const uint32_t>(b.interactions)));
  KORVEX_ASSIGN_OR_RETURN(const PyRef ts, word_list(std::span<const int32_t>(b.ts_params)));
  KORVEX_ASSIGN_OR_RETURN(const PyRef arity, to_python(b.arity));
  KORVEX_ASSIGN_OR_RETURN(const PyRef count, to_python(b.count));
  return checked(PyTuple_Pack(7, kinds.get(), features.get(), ops.get(), interactions.get(),
                              ts.get(), arity.get(), count.get()));
}

BoundaryResult<PyRef> create_batches(PyObject* self, PyObject* args, PyObject* kwargs) {
  constexpr const char* kFunction = "create_batches";
  // Each converted list is stored in c in argument order, so the first invalid argument is the one
  // reported.
  KORVEX_ASSIGN_OR_RETURN(const auto objects,
                          unpack<5>(args, kwargs, "OOOO|O:create_batches",
                                    {"candidate_kinds", "feature_sets", "op_sets",
                                     "interaction_sets", "ts_params", nullptr}));
  core::CandidateLists c;
  KORVEX_ASSIGN_OR_RETURN(c.kinds, list_argument(objects[0], to_u32, kFunction, "candidate_kinds"));
  KORVEX_ASSIGN_OR_RETURN(c.feature_sets,
                          named_argument(to_u32_lists(objects[1]), kFunction, "feature_sets"));
  KORVEX_ASSIGN_OR_RETURN(c.op_sets,
                          named_argument(to_u32_lists(objects[2]), kFunction, "op_sets"));
  KORVEX_ASSIGN_OR_RETURN(c.interaction_sets,
                          named_argument(to_u32_lists(objects[3]), kFunction, "interaction_sets"));
  // A None or omitted ts_params leaves c.ts_params as CandidateLists default-constructs it.
  if (objects[4] != nullptr && objects[4] != Py_None) {
    KORVEX_ASSIGN_OR_RETURN(c.ts_params,
                            named_argument(to_i32_lists(objects[4]), kFunction, "ts_params"));
  }
  KORVEX_ASSIGN_OR_RETURN(const auto batches,
                          raised(core::descriptor_batches(c, batch_size_of(self))));
  return build_list(batches.size(), [&](size_t i) { return batch_tuple(batches[i]); });
}

// Getters are METH_NOARGS and the rest take keywords; the all-null entry marks the end of the
// table for the interpreter.
PyMethodDef kMethods[] = {
    noargs_def<max_blocks>("max_blocks", "max_blocks($self)\n--\n\nGet max blocks"),
    noargs_def<optimal_batch_size>("optimal_batch_size",
                                   "optimal_batch_size($self)\n--\n\nGet the optimal batch size"),
    noargs_def<get_optimal_batch_sizes>(
        "get_optimal_batch_sizes",
        "get_optimal_batch_sizes($self)\n--\n\nGet optimal batch sizes for this GPU"),
    method_def<order_equations>("order_equations",
                                "order_equations($self, feature_sets, template_ids=None)\n--\n\n"
                                "Return cache-locality-aware launch order for arbitrary equation\n"
                                "templates. Each feature set is the full feature footprint of one\n"
                                "equation; template IDs can encode operator/family parameters."),
    method_def<create_equation_batches>(
        "create_equation_batches",
        "create_equation_batches($self, feature_sets, template_ids=None)\n--\n\n"
        "Return cache-locality-aware batches of original equation indices."),
    method_def<create_template_batches>(
        "create_template_batches",
        "create_template_batches($self, feature_sets, template_ids)\n--\n\n"
        "Return cache-locality-aware batches grouped by a single execution\n"
        "template per batch. Template IDs represent static kernel shapes such as\n"
        "MI histogram capacity; mixed-template batches are intentionally not\n"
        "produced."),
    method_def<create_batches>(
        "create_batches",
        "create_batches($self, candidate_kinds, feature_sets, op_sets, interaction_sets, "
        "ts_params=None)\n--\n\n"
        "Create homogeneous-arity descriptor batches for the CUDA arity-template ABI."),
    {nullptr, nullptr, 0, nullptr},
};

}  // namespace

bool add_batch_scheduler(PyObject* module) {
  return add_class<SchedulerState, make>(
      module, "korvex_py.BatchScheduler",
      "BatchScheduler(max_blocks=96, cuda_dll_path=None)\n--\n\n", kMethods);
}

}  // namespace korvex::py::legacy
