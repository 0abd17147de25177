/*
 * Exposes a CacheAwareSchedule to Python. make parses the constructor arguments into
 * CacheAwareSettings, and the schedule built from them is owned by the instance and never changed
 * afterwards. Both generate methods walk the schedule through batch_list, which drives
 * for_each_batch and appends one Python object per batch. batch_tuple gives the nested (window,
 * interactions) shape; flat_tuple gives three flat lists of signed words.
 */
#include <optional>

#include "korvex/legacy/interaction_schedulers.hpp"
#include "korvex/python/legacy/arguments.hpp"
#include "korvex/python/legacy/class_frame.hpp"
#include "korvex/python/legacy/classes.hpp"

namespace korvex::py::legacy {
namespace {

using korvex::legacy::CacheAwareSchedule;
using korvex::legacy::CacheAwareSettings;
using korvex::legacy::CacheBatch;

// Fixed at construction, so read without a borrow.
const CacheAwareSchedule& schedule_of(PyObject* self) {
  return *instance<CacheAwareSchedule>(self).state;
}

BoundaryResult<PyRef> make(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
  constexpr const char* kFunction = "CacheAwareScheduler";
  // Only n_features is required. An omitted argument arrives as nullptr and keeps its
  // CacheAwareSettings default; None is not treated as omitted here.
  KORVEX_ASSIGN_OR_RETURN(const auto objects, unpack<5>(args, kwargs, "O|OOOO:CacheAwareScheduler",
                                                        {"n_features", "window_size", "ops",
                                                         "interaction_types", "arity", nullptr}));
  const auto [n_features, window_size, ops, types, arity] = objects;
  CacheAwareSettings settings;
  KORVEX_ASSIGN_OR_RETURN(settings.n_features, u64_argument(n_features, kFunction, "n_features"));
  if (window_size != nullptr) {
    KORVEX_ASSIGN_OR_RETURN(settings.window_size,
                            u64_argument(window_size, kFunction, "window_size"));
  }
  if (ops != nullptr) {
    KORVEX_ASSIGN_OR_RETURN(settings.ops, list_argument(ops, to_u32, kFunction, "ops"));
  }
  if (types != nullptr) {
    KORVEX_ASSIGN_OR_RETURN(settings.interaction_types,
                            list_argument(types, to_u32, kFunction, "interaction_types"));
  }
  if (arity != nullptr) {
    KORVEX_ASSIGN_OR_RETURN(settings.arity, u64_argument(arity, kFunction, "arity"));
  }
  return new_instance(type, CacheAwareSchedule(std::move(settings)));
}

// The list of make(batch) over every batch of the schedule. The schedule can be far larger
// than memory allows, so Ctrl-C is honoured between batches and while one fills.
template <typename Make>
BoundaryResult<PyRef> batch_list(const CacheAwareSchedule& schedule, Make make) {
  // The list grows one batch at a time instead of being sized up front, because the batch count is
  // known only by walking the schedule.
  PyRef list = PyRef::steal(PyList_New(0));
  if (!list) return python_failure();
  bool failed = false;
  // Shared by both callbacks. It records a pending signal in failed and returns false so that
  // for_each_batch stops. A failed item or append likewise stops the walk, and the partial list is
  // dropped.
  const auto go_on = [&] {
    failed = PyErr_CheckSignals() < 0;
    return !failed;
  };
  schedule.for_each_batch(
      [&](const CacheBatch& batch) {
        auto item = make(batch);
        // The short-circuit keeps item from being dereferenced when make failed. PyList_Append
        // takes its own reference, so item can release its reference afterwards.
        failed = !item || PyList_Append(list.get(), item->get()) < 0;
        return !failed && go_on();
      },
      go_on);
  // Every path that sets failed has already left a Python error set, so python_failure reports
  // that error.
  if (failed) return python_failure();
  return list;
}

template <typename T>
BoundaryResult<PyRef> slice_list(const std::vector<T>& values, size_t start, size_t count) {
  return value_list(std::span<const T>(values).subspan(start, count));
}

// (window_features, [(features, ops, interact_types), ...]).
BoundaryResult<PyRef> batch_tuple(const CacheBatch& batch) {
  KORVEX_ASSIGN_OR_RETURN(const PyRef window, value_list(std::span<const uint64_t>(batch.window)));
  KORVEX_ASSIGN_OR_RETURN(
      const PyRef interactions, build_list(batch.size(), [&](size_t i) -> BoundaryResult<PyRef> {
        KORVEX_ASSIGN_OR_RETURN(const PyRef features,
                                slice_list(batch.features, i * batch.arity, batch.arity));
        KORVEX_ASSIGN_OR_RETURN(const PyRef ops,
                                slice_list(batch.ops, i * batch.arity, batch.arity));
        KORVEX_ASSIGN_OR_RETURN(const PyRef types,
                                slice_list(batch.types, i * batch.links, batch.links));
        return checked(PyTuple_Pack(3, features.get(), ops.get(), types.get()));
      }));
  return checked(PyTuple_Pack(2, window.get(), interactions.get()));
}

// The values of a batch as signed 32-bit words with the same low bits.
template <typename T>
BoundaryResult<PyRef> flat_words(const std::vector<T>& values) {
  // Wider values keep only their low 32 bits, reinterpreted as signed: 2^32 + 5 becomes 5 and
  // 4294967295 becomes -1.
  return build_list(values.size(),
                    [&](size_t i) { return to_python(static_cast<int32_t>(values[i])); });
}

// The flat shape has no window list: the feature, op and type lists of every interaction in the
// batch are concatenated.
BoundaryResult<PyRef> flat_tuple(const CacheBatch& batch) {
  KORVEX_ASSIGN_OR_RETURN(const PyRef features, flat_words(batch.features));
  KORVEX_ASSIGN_OR_RETURN(const PyRef ops, flat_words(batch.ops));
  KORVEX_ASSIGN_OR_RETURN(const PyRef types, flat_words(batch.types));
  return checked(PyTuple_Pack(3, features.get(), ops.get(), types.get()));
}

BoundaryResult<PyRef> generate_batches(PyObject* self) {
  return batch_list(schedule_of(self), batch_tuple);
}

BoundaryResult<PyRef> generate_flat_batches(PyObject* self) {
  return batch_list(schedule_of(self), flat_tuple);
}

BoundaryResult<PyRef> total_interactions(PyObject* self) {
  return to_python(schedule_of(self).total_interactions());
}

BoundaryResult<PyRef> window_size(PyObject* self) {
  return to_python(schedule_of(self).window_size());
}

PyMethodDef kMethods[] = {
    noargs_def<generate_batches>("generate_batches",
                                 "generate_batches($self)\n--\n\n"
                                 "Generate cache-local batches\n"
                                 "\n"
                                 "Returns list of (window_features, interactions) where:\n"
                                 "- window_features: feature working set for locality planning\n"
                                 "- interactions: list of (features, ops, interact_types) tuples"),
    noargs_def<generate_flat_batches>(
        "generate_flat_batches",
        "generate_flat_batches($self)\n--\n\n"
        "Generate flat list of all interactions (for pipeline submit)\n"
        "\n"
        "Returns list of (indices_flat, ops_flat, interact_flat) ready for GPU"),
    noargs_def<total_interactions>(
        "total_interactions", "total_interactions($self)\n--\n\nGet total number of interactions"),
    noargs_def<window_size>("window_size", "window_size($self)\n--\n\nGet window size"),
    {nullptr, nullptr, 0, nullptr},
};

}  // namespace

bool add_cache_aware_scheduler(PyObject* module) {
  return add_class<CacheAwareSchedule, make>(
      module, "korvex_py.CacheAwareScheduler",
      "CacheAwareScheduler(n_features, window_size=4, ops=..., "
      "interaction_types=..., arity=2)\n--\n\n",
      kMethods);
}

}  // namespace korvex::py::legacy
