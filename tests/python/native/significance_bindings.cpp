/*
 * Exposes the null-family, bootstrap and permutation-stream routines to Python for the oracles and
 * the benchmark. null_family_impl builds a matrix, a plan over every combination of arity
 * 1..max_arity, and the observed rows (given, or scored by scored_rows), then runs
 * evaluate_precision_with_null_family under the optional SIMD-level and thread caps.
 * bootstrap_impl converts the signals at the profile's storage width and picks the f64, f32 or
 * f32-to-f64 routine. shuffle, permutation_seed and resample_seed return the stream outputs and
 * seeds directly.
 */
#include <oneapi/tbb/global_control.h>

#include <numeric>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "kernel_args.hpp"
#include "korvex/cpu/scoring.hpp"
#include "korvex/cpu/significance/bootstrap.hpp"
#include "korvex/cpu/significance/null_family.hpp"
#include "korvex/cpu/significance/streams.hpp"
#include "korvex/plan/combos.hpp"
#include "korvex/plan/compiled_plan.hpp"
#include "lists.hpp"
#include "registry.hpp"
#include "significance_args.hpp"

// The significance engines for the Python oracles and the benchmark: the null family over every
// combination of arity 1..max_arity of a matrix's features, the bootstrap, and the streams.

namespace korvex::testing {

namespace {

using cpu::CpuPrecisionValues;
using cpu::NullFamilyMethod;
using cpu::SignificanceRequest;

// Limits the pool for the scope of one call; 0 leaves it alone.
class ThreadCap {
 public:
  // With a nonzero count, global_control caps TBB's parallelism until this object is destroyed.
  explicit ThreadCap(unsigned threads) {
    if (threads != 0) control_.emplace(tbb::global_control::max_allowed_parallelism, threads);
  }

 private:
  // Left empty when threads is 0, so no limit is applied.
  std::optional<tbb::global_control> control_;
};

// Every combination of arity 1..max_arity of features 0..cols-1, in the planner's order.
BoundaryResult<CompiledPlan> full_family(uint32_t backend_kind, uint64_t rows, uint32_t cols,
                                         uint32_t max_arity, std::span<const uint32_t> metric_ids) {
  // The identity order 0..cols-1 serves as both descriptor orders, so the enumeration covers
  // features in index order.
  std::vector<uint32_t> order(cols);
  std::iota(order.begin(), order.end(), 0u);
  const CombinationDescriptorSource source(order, order);
  KORVEX_ASSIGN_OR_RETURN(
      std::vector<KorvexArityChunk> chunks,
      lifted(enumerate_continuous_chunks(source, max_arity, cols, UINT64_MAX, true)));
  std::vector<KorvexShapeHint> hints(chunks.size(), KorvexShapeHint{});
  // Every chunk's hint uses 8 MI bins, independent of the request's mi_bins.
  for (KorvexShapeHint& hint : hints) hint.mi_bins = 8;
  // The plan's top arity is the arity of the last enumerated chunk.
  const uint32_t top = chunks.back().arity;
  KORVEX_ASSIGN_OR_RETURN(DescriptorStorage descriptors, lifted(source.materialize(chunks)));
  // The ranking and permutation blocks are left default-constructed.
  return CompiledPlan::from_descriptor_storage(
      backend_kind, rows, cols, top, std::move(descriptors),
      std::vector<uint32_t>(metric_ids.begin(), metric_ids.end()), std::move(chunks),
      std::move(hints), RankingBlock{}, PermutationBlock{});
}

PyObject* values_list(const CpuPrecisionValues& values) {
  return view_list(values.view());
}

// null_family(profile, rows, cols, features, target, max_arity, combos, observed, candidate_ids,
// metric_ids, seed, permutations, repeats, mi_bins, approximate, backend_kind=1, method="reuse",
// simd_level=None, threads=0) -> [(pvalues, means, stds, candidate_id)]. observed None scores
// the combinations as the search would.
PyObject* null_family_impl(PyObject*, PyObject* args, PyObject* kwargs) {
  // Order must match the format string; the entries from "backend_kind" on are the optional ones.
  static const char* keywords[] = {"profile",       "rows",       "cols",        "features",
                                   "target",        "max_arity",  "combos",      "observed",
                                   "candidate_ids", "metric_ids", "seed",        "permutations",
                                   "repeats",       "mi_bins",    "approximate", "backend_kind",
                                   "method",        "simd_level", "threads",     nullptr};
  MatrixArgs m;
  unsigned int max_arity = 0;
  PyObject* combos_obj = nullptr;
  PyObject* observed_obj = nullptr;
  PyObject* ids_obj = nullptr;
  PyObject* metrics_obj = nullptr;
  // permutations, repeats, mi_bins and backend_kind are parsed straight into the request;
  // backend_kind keeps the request's default when omitted.
  SignificanceRequest request;
  unsigned long long seed = 0;
  int approximate = 0;
  // Any method string other than "plain" selects Reuse.
  const char* method = "reuse";
  const char* level = nullptr;
  unsigned int threads = 0;
  if (!PyArg_ParseTupleAndKeywords(
          args, kwargs, "sKIOOIOOOOKIIIp|IszI", const_cast<char**>(keywords), &m.profile, &m.rows,
          &m.cols, &m.features, &m.target, &max_arity, &combos_obj, &observed_obj, &ids_obj,
          &metrics_obj, &seed, &request.permutations, &request.repeats, &request.mi_bins,
          &approximate, &request.backend_kind, &method, &level, &threads)) {
    return nullptr;
  }
  // seed is parsed with 'K' into a local and copied into the request after parsing.
  request.seed = seed;
  request.mi_approximate = approximate != 0;
  const auto matrix = m.build();
  if (!matrix) return py::raise_failure(matrix.error());
  const auto combos = combos_arg(combos_obj);
  if (!combos) return py::raise_failure(combos.error());
  const auto ids = to_vector<uint64_t>(ids_obj, py::to_u64);
  if (!ids) return py::raise_failure(ids.error());
  // metric_ids is read twice: as raw ids for the plan and as kernels for scoring.
  const auto metric_ids = u32_vector(metrics_obj);
  if (!metric_ids) return py::raise_failure(metric_ids.error());
  const auto kernels = kernels_arg(metrics_obj);
  if (!kernels) return py::raise_failure(kernels.error());
  // The plan uses the caller's rows and cols as passed, and the request's backend_kind.
  const auto plan = full_family(request.backend_kind, m.rows, m.cols, max_arity, *metric_ids);
  if (!plan) return py::raise_failure(plan.error());
  LevelCap cap;
  if (!cap.set(level)) return nullptr;
  // Created before the observed rows are computed, so scored_rows also runs under the thread
  // limit.
  const ThreadCap thread_cap(threads);
  // None means the observed rows are computed from the combos; otherwise they are taken as given
  // at the profile's result width.
  const auto observed = observed_obj == Py_None ? scored_rows(*matrix, *combos, *kernels, request)
                                                : observed_arg(matrix->profile(), observed_obj);
  if (!observed) return py::raise_failure(observed.error());
  const NullFamilyMethod chosen =
      std::string_view(method) == "plain" ? NullFamilyMethod::Plain : NullFamilyMethod::Reuse;
  const auto results = cpu::evaluate_precision_with_null_family(*matrix, *combos, *observed, *ids,
                                                                *plan, *kernels, request, chosen);
  if (!results) return py::raise_boundary_error(results.error());
  py::PyRef list = py::PyRef::steal(PyList_New(0));
  if (!list) return nullptr;
  for (const auto& result : *results) {
    // 'N' hands each list reference to the tuple; PyRef then owns the tuple until PyList_Append
    // takes its own reference.
    const py::PyRef row = py::PyRef::steal(Py_BuildValue(
        "(NNNK)", values_list(result.pvalues), values_list(result.means), values_list(result.stds),
        static_cast<unsigned long long>(result.candidate_id)));
    if (!row || PyList_Append(list.get(), row.get()) != 0) return nullptr;
  }
  return list.release();
}

// bootstrap(profile, signals, target, candidate_ids, metric_ids, seed, repeats, mi_bins,
// approximate, backend_kind=1, simd_level=None, threads=0) -> [(means, stds)].
PyObject* bootstrap_impl(PyObject*, PyObject* args, PyObject* kwargs) {
  static const char* keywords[] = {
      "profile", "signals",     "target",       "candidate_ids", "metric_ids", "seed", "repeats",
      "mi_bins", "approximate", "backend_kind", "simd_level",    "threads",    nullptr};
  const char* name = nullptr;
  PyObject* signals_obj = nullptr;
  PyObject* target_obj = nullptr;
  PyObject* ids_obj = nullptr;
  PyObject* metrics_obj = nullptr;
  SignificanceRequest request;
  unsigned long long seed = 0;
  int approximate = 0;
  const char* level = nullptr;
  unsigned int threads = 0;
  // The first nine arguments are required; backend_kind, simd_level and threads are optional.
  if (!PyArg_ParseTupleAndKeywords(args, kwargs, "sOOOOKIIp|IzI", const_cast<char**>(keywords),
                                   &name, &signals_obj, &target_obj, &ids_obj, &metrics_obj, &seed,
                                   &request.repeats, &request.mi_bins, &approximate,
                                   &request.backend_kind, &level, &threads)) {
    return nullptr;
  }
  request.seed = seed;
  request.mi_approximate = approximate != 0;
  const auto profile = validate_precision_request(name);
  if (!profile) return py::raise_boundary_error(profile.error());
  const auto ids = to_vector<uint64_t>(ids_obj, py::to_u64);
  if (!ids) return py::raise_failure(ids.error());
  const auto kernels = kernels_arg(metrics_obj);
  if (!kernels) return py::raise_failure(kernels.error());
  LevelCap cap;
  if (!cap.set(level)) return nullptr;
  const ThreadCap thread_cap(threads);
  return with_storage_width(*profile, [&]<typename T>() -> PyObject* {
    const auto signals = to_vector<std::vector<T>>(signals_obj, py::to_float_vector<T>);
    if (!signals) return py::raise_failure(signals.error());
    const auto target = py::to_float_vector<T>(target_obj);
    if (!target) return py::raise_failure(target.error());
    // A signal may be longer than the target but never shorter.
    for (const auto& signal : *signals) {
      if (signal.size() < target->size()) {
        PyErr_SetString(PyExc_ValueError, "a signal is shorter than the target");
        return nullptr;
      }
    }
    // Generic over the result type, so the three bootstrap routines share one conversion into
    // [(means, stds)].
    const auto pairs = [&](const auto& results) -> PyObject* {
      if (!results) return py::raise_boundary_error(results.error());
      py::PyRef list = py::PyRef::steal(PyList_New(0));
      if (!list) return nullptr;
      for (const auto& result : *results) {
        const py::PyRef row = py::PyRef::steal(
            Py_BuildValue("(NN)", value_list(result.means), value_list(result.stds)));
        if (!row || PyList_Append(list.get(), row.get()) != 0) return nullptr;
      }
      return list.release();
    };
    // Double storage runs the f64 routine; for float storage, Fp32 runs the f32 routine and any
    // other profile reads float signals with the f32-to-f64 routine.
    if constexpr (std::is_same_v<T, double>) {
      return pairs(cpu::bootstrap_all_f64(*signals, *target, *ids, *kernels, request));
    } else {
      if (*profile == PrecisionProfile::Fp32) {
        return pairs(cpu::bootstrap_all_f32(*signals, *target, *ids, *kernels, request));
      }
      return pairs(cpu::bootstrap_all_f64_from_f32(*signals, *target, *ids, *kernels, request));
    }
  });
}

// shuffle(profile, target, seed) -> the target shuffled by the permutation stream of `seed`.
PyObject* shuffle_impl(PyObject*, PyObject* args) {
  const char* name = nullptr;
  PyObject* target_obj = nullptr;
  unsigned long long seed = 0;
  if (!PyArg_ParseTuple(args, "sOK", &name, &target_obj, &seed)) return nullptr;
  const auto profile = validate_precision_request(name);
  if (!profile) return py::raise_boundary_error(profile.error());
  // The target is converted at the profile's storage width, and the shuffle routine of that width
  // is chosen.
  return with_storage_width(*profile, [&]<typename T>() -> PyObject* {
    const auto target = py::to_float_vector<T>(target_obj);
    if (!target) return py::raise_failure(target.error());
    if constexpr (std::is_same_v<T, double>) {
      return value_list(cpu::shuffle_f64(*target, seed));
    } else {
      return value_list(cpu::shuffle_f32(*target, seed));
    }
  });
}

// permutation_seed(seed, k) and resample_seed(seed, repeat, candidate_id).
PyObject* permutation_seed_impl(PyObject*, PyObject* args) {
  unsigned long long seed = 0, k = 0;
  if (!PyArg_ParseTuple(args, "KK", &seed, &k)) return nullptr;
  // permutation_seed derives the seed for permutation k from the base seed.
  return PyLong_FromUnsignedLongLong(cpu::permutation_seed(seed, k));
}

PyObject* resample_seed_impl(PyObject*, PyObject* args) {
  unsigned long long seed = 0, repeat = 0, id = 0;
  if (!PyArg_ParseTuple(args, "KKK", &seed, &repeat, &id)) return nullptr;
  // resample_seed derives a seed from the base seed, the repeat index and the candidate id.
  return PyLong_FromUnsignedLongLong(cpu::resample_seed(seed, repeat, id));
}

const Registrar kNullFamily{{"null_family", py::guarded_keywords_method<null_family_impl>(),
                             METH_VARARGS | METH_KEYWORDS, nullptr}};
const Registrar kBootstrap{{"bootstrap", py::guarded_keywords_method<bootstrap_impl>(),
                            METH_VARARGS | METH_KEYWORDS, nullptr}};
const Registrar kShuffle{{"shuffle", entry<shuffle_impl>, METH_VARARGS, nullptr}};
const Registrar kPermutationSeed{
    {"permutation_seed", entry<permutation_seed_impl>, METH_VARARGS, nullptr}};
const Registrar kResampleSeed{{"resample_seed", entry<resample_seed_impl>, METH_VARARGS, nullptr}};

}  // namespace

}  // namespace korvex::testing
