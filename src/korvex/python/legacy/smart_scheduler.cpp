/*
 * Exposes the scheduler behind SmartSchedule to Python as SmartScheduler. make requires three
 * unsigned 64-bit counts. generate_batch takes an exclusive borrow and records the scheduler's
 * mark. It then fills one batch in chunks of at most kStep interactions, polling for signals
 * between chunks. A scope guard restores the mark unless the five result lists were built, so a
 * failed call leaves the scheduler's cursor unmoved. reset also needs an exclusive borrow, while
 * count_seen only reads through a shared one.
 */
#include <algorithm>
#include <memory>

#include "korvex/legacy/interaction_schedulers.hpp"
#include "korvex/python/legacy/arguments.hpp"
#include "korvex/python/legacy/class_frame.hpp"
#include "korvex/python/legacy/classes.hpp"

namespace korvex::py::legacy {
namespace {

using korvex::legacy::SmartSchedule;
using Scheduler = Borrow<SmartSchedule>;

// Interactions handed out between two looks for Ctrl-C.
constexpr uint64_t kStep = uint64_t{1} << 16;

// All three arguments are required ("OOO"). Each one is converted to an unsigned 64-bit value, and
// the first failure returns before the schedule is built.
BoundaryResult<PyRef> make(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
  constexpr const char* kFunction = "SmartScheduler";
  KORVEX_ASSIGN_OR_RETURN(const auto objects,
                          unpack<3>(args, kwargs, "OOO:SmartScheduler",
                                    {"n_features", "n_ops", "n_interact_types", nullptr}));
  KORVEX_ASSIGN_OR_RETURN(const uint64_t n_features,
                          u64_argument(objects[0], kFunction, "n_features"));
  KORVEX_ASSIGN_OR_RETURN(const uint64_t n_ops, u64_argument(objects[1], kFunction, "n_ops"));
  KORVEX_ASSIGN_OR_RETURN(const uint64_t n_types,
                          u64_argument(objects[2], kFunction, "n_interact_types"));
  // The instance is created from the type the interpreter passes in, holding a SmartSchedule built
  // from the three counts.
  return new_instance(type, SmartSchedule(n_features, n_ops, n_types));
}

// Converts the batch's five parallel vectors into five lists and packs them into one tuple. If any
// conversion fails, the lists already built are released by their PyRef owners.
BoundaryResult<PyRef> batch_lists(const SmartSchedule::Batch& batch) {
  const auto list = [](const std::vector<uint64_t>& values) {
    return value_list(std::span<const uint64_t>(values));
  };
  KORVEX_ASSIGN_OR_RETURN(const PyRef a, list(batch.feature_a));
  KORVEX_ASSIGN_OR_RETURN(const PyRef b, list(batch.feature_b));
  KORVEX_ASSIGN_OR_RETURN(const PyRef op_a, list(batch.op_a));
  KORVEX_ASSIGN_OR_RETURN(const PyRef op_b, list(batch.op_b));
  KORVEX_ASSIGN_OR_RETURN(const PyRef type, list(batch.interact_type));
  // PyTuple_Pack adds its own reference to each list, so the PyRefs can drop theirs when this
  // function returns.
  return checked(PyTuple_Pack(5, a.get(), b.get(), op_a.get(), op_b.get(), type.get()));
}

BoundaryResult<PyRef> generate_batch(PyObject* self, PyObject* args, PyObject* kwargs) {
  KORVEX_ASSIGN_OR_RETURN(const auto objects,
                          unpack<1>(args, kwargs, "O:generate_batch", {"batch_size", nullptr}));
  // The exclusive borrow is taken before batch_size is converted.
  KORVEX_ASSIGN_OR_RETURN(const Scheduler scheduler, Scheduler::exclusive(self));
  KORVEX_ASSIGN_OR_RETURN(const uint64_t batch_size,
                          u64_argument(objects[0], "generate_batch", "batch_size"));
  // A failed call (Ctrl-C, memory) leaves the cursor where it was.
  const SmartSchedule::Mark start = scheduler->mark();
  // done becomes true only once the Python result exists. Until then, every way out of the
  // function rolls the cursor back.
  bool done = false;
  // The rollback restores the cursor recorded in start unless done was set.
  const auto rollback = [&](SmartSchedule* schedule) {
    if (!done) schedule->restore(start);
  };
  // unique_ptr serves only as a scope guard: its deleter is the rollback lambda, which never
  // deletes the schedule. It runs on every return below, including the early one after a signal.
  const std::unique_ptr<SmartSchedule, decltype(rollback)> guard(&*scheduler, rollback);
  SmartSchedule::Batch batch;
  // Requests at most kStep interactions per call so Ctrl-C is noticed between chunks. For example,
  // batch_size 200000 asks for 65536, 65536, 65536 and then 3392, provided each chunk is filled.
  for (uint64_t left = batch_size; left > 0;) {
    const uint64_t added = scheduler->next_batch(std::min(left, kStep), batch);
    // A call that adds nothing ends the loop, so the batch can hold fewer than batch_size
    // interactions.
    if (added == 0) break;
    left -= added;
    // A negative result means a signal handler raised. Returning here leaves done false, so the
    // guard restores the cursor.
    if (PyErr_CheckSignals() < 0) return python_failure();
  }
  auto lists = batch_lists(batch);
  // If building the lists fails, done stays false and the guard rolls back, even though every
  // chunk was produced.
  done = lists.has_value();
  return lists;
}

BoundaryResult<PyRef> reset(PyObject* self) {
  // reset needs the exclusive borrow, like generate_batch.
  KORVEX_ASSIGN_OR_RETURN(const Scheduler scheduler, Scheduler::exclusive(self));
  scheduler->reset();
  // Returns a new reference to None.
  return PyRef::borrow(Py_None);
}

BoundaryResult<PyRef> count_seen(PyObject* self) {
  KORVEX_ASSIGN_OR_RETURN(const Scheduler scheduler, Scheduler::shared(self));
  // Reads through a shared borrow only.
  return to_python(scheduler->count_seen());
}

PyMethodDef kMethods[] = {
    method_def<generate_batch>(
        "generate_batch",
        "generate_batch($self, batch_size)\n--\n\n"
        "Generate a batch of unique interactions.\n"
        "Returns tuple of lists: (feature_a, feature_b, op_a, op_b, interact_type)"),
    noargs_def<reset>("reset", "reset($self)\n--\n\nReset the scheduler to initial state"),
    noargs_def<count_seen>(
        "count_seen", "count_seen($self)\n--\n\nTotal number of unique interactions found so far"),
    {nullptr, nullptr, 0, nullptr},
};

}  // namespace

// Registers the class as korvex_py.SmartScheduler, with make as its constructor and kMethods as
// its methods.
bool add_smart_scheduler(PyObject* module) {
  return add_class<SmartSchedule, make>(
      module, "korvex_py.SmartScheduler",
      "SmartScheduler(n_features, n_ops, n_interact_types)\n--\n\n", kMethods);
}

}  // namespace korvex::py::legacy
