/*
 * Lets Python tests run the decision-path family significance engine from plain argument lists.
 * Arguments are parsed, and the lists are converted before dispatching on the profile's storage
 * width. Inside the dispatch, features and target are converted once to float or double and the
 * paths are rediscovered. The observed values are then either scored from the expanded path matrix
 * or taken as given, and the family is evaluated. The result is one (pvalues, means, stds,
 * candidate_id) tuple per candidate. Argument-conversion failures use raise_failure, and core
 * errors use raise_boundary_error.
 */
#include <cstdint>
#include <vector>

#include "kernel_args.hpp"
#include "korvex/cpu/significance/decision_path_family.hpp"
#include "korvex/driver/families/decision_path.hpp"
#include "lists.hpp"
#include "registry.hpp"
#include "significance_args.hpp"

// The decision-path family significance engine, for the oracles: the observed paths are
// discovered on the given sources as the entry points discover them.

namespace korvex::testing {

namespace {

// decision_path_family(profile, rows, cols, features, target, sources, settings, seed_words,
// limit, prefix, arity, top, combos, observed, candidate_ids, metric_ids, seed, permutations,
// repeats, mi_bins) -> [(pvalues, means, stds, candidate_id)]. settings: (max_depth, rounds,
// max_paths, max_bins, min_leaf, learning_rate); observed None scores the combinations on the
// observed expanded matrix.
PyObject* decision_path_family_impl(PyObject*, PyObject* args, PyObject* kwargs) {
  // Names must match the format codes one for one, and the nullptr terminator is required by
  // PyArg_ParseTupleAndKeywords.
  static const char* keywords[] = {
      "profile",       "rows",       "cols",   "features",     "target",  "sources", "settings",
      "seed_words",    "limit",      "prefix", "arity",        "top",     "combos",  "observed",
      "candidate_ids", "metric_ids", "seed",   "permutations", "repeats", "mi_bins", nullptr};
  MatrixArgs m;
  PyObject *sources_obj = nullptr, *words_obj = nullptr, *combos_obj = nullptr;
  PyObject *observed_obj = nullptr, *ids_obj = nullptr, *metrics_obj = nullptr;
  cpu::ExpandedDecisionPathRequest family;
  cpu::DecisionPathSettings& s = family.settings;
  unsigned long long limit = 0, seed = 0;
  cpu::SignificanceRequest request;
  // The parenthesised group unpacks the settings tuple straight into the fields of s, and O for
  // observed lets None through.
  if (!PyArg_ParseTupleAndKeywords(
          args, kwargs, "sKIOOO(IIIIId)OKIIIOOOOKIII", const_cast<char**>(keywords), &m.profile,
          &m.rows, &m.cols, &m.features, &m.target, &sources_obj, &s.max_depth, &s.rounds,
          &s.max_paths, &s.max_bins, &s.min_leaf, &s.learning_rate, &words_obj, &limit,
          &family.candidate_prefix, &family.arity, &family.top, &combos_obj, &observed_obj,
          &ids_obj, &metrics_obj, &seed, &request.permutations, &request.repeats,
          &request.mi_bins)) {
    return nullptr;
  }
  // limit and seed are parsed into unsigned long long locals and copied afterwards, because K
  // writes exactly an unsigned long long.
  family.limit = limit;
  request.seed = seed;
  const auto profile = validate_precision_request(m.profile);
  if (!profile) return py::raise_boundary_error(profile.error());
  auto sources = u32_vector(sources_obj);
  if (!sources) return py::raise_failure(sources.error());
  family.sources = *std::move(sources);
  auto words = u32_vector(words_obj);
  if (!words) return py::raise_failure(words.error());
  family.seed_words = *std::move(words);
  const auto combos = combos_arg(combos_obj);
  if (!combos) return py::raise_failure(combos.error());
  const auto ids = to_vector<uint64_t>(ids_obj, py::to_u64);
  if (!ids) return py::raise_failure(ids.error());
  const auto kernels = kernels_arg(metrics_obj);
  if (!kernels) return py::raise_failure(kernels.error());
  // The lambda is instantiated with T set to the profile's storage width, so every conversion and
  // build below uses a single element type.
  return with_storage_width(*profile, [&]<typename T>() -> PyObject* {
    auto x = py::to_float_vector<T>(m.features);
    if (!x) return py::raise_failure(x.error());
    auto y = py::to_float_vector<T>(m.target);
    if (!y) return py::raise_failure(y.error());
    // x and y are copied into the input rather than moved, because the matrix build and the
    // evaluation below still read them.
    const OwnedNumericInput input{NumericValues<T>{.features = *x, .target = *y}};
    // The paths are found over the candidate prefix and source columns with the parsed settings;
    // both later branches and the evaluation depend on them.
    const auto paths = driver::discover_decision_paths_precision(
        *profile, input, m.rows, m.cols, family.candidate_prefix, family.sources, s);
    if (!paths) return py::raise_boundary_error(paths.error());
    std::vector<CpuPrecisionValues> observed;
    // None asks for the observed values to be computed here by scoring the combinations on the
    // expanded matrix built from the discovered paths.
    if (observed_obj == Py_None) {
      const auto matrix = [&] {
        // Only the float builder takes the profile; the double builder is called without it.
        if constexpr (std::is_same_v<T, float>) {
          return cpu::build_expanded_decision_path_matrix_f32_with_parallelism(
              *profile, *y, *paths, *x, m.rows, m.cols, family.candidate_prefix, true);
        } else {
          return cpu::build_expanded_decision_path_matrix_f64_with_parallelism(
              *y, *paths, *x, m.rows, m.cols, family.candidate_prefix, true);
        }
      }();
      if (!matrix) return py::raise_boundary_error(matrix.error());
      auto scored = scored_rows(*matrix, *combos, *kernels, request);
      if (!scored) return py::raise_failure(scored.error());
      observed = *std::move(scored);
    } else {
      // Otherwise the caller's observed values are converted according to the profile and used as
      // given.
      auto given = observed_arg(*profile, observed_obj);
      if (!given) return py::raise_failure(given.error());
      observed = *std::move(given);
    }
    // Evaluation reads x and y through views, so both vectors must outlive this call.
    const auto results = cpu::evaluate_precision_expanded_decision_path_family(
        *profile, PrecisionValuesView(std::span<const T>(*x)),
        PrecisionValuesView(std::span<const T>(*y)), m.rows, m.cols, *paths, *combos, observed,
        *ids, *kernels, request, family);
    if (!results) return py::raise_boundary_error(results.error());
    py::PyRef list = py::PyRef::steal(PyList_New(0));
    if (!list) return nullptr;
    for (const auto& result : *results) {
      // N steals the new lists from view_list, and K carries the 64-bit candidate id.
      const py::PyRef row = py::PyRef::steal(Py_BuildValue(
          "(NNNK)", view_list(result.pvalues.view()), view_list(result.means.view()),
          view_list(result.stds.view()), static_cast<unsigned long long>(result.candidate_id)));
      if (!row || PyList_Append(list.get(), row.get()) != 0) return nullptr;
    }
    return list.release();
  });
}

// METH_KEYWORDS is required for the three-argument signature that receives kwargs.
const Registrar kDecisionPathFamily{{"decision_path_family",
                                     py::guarded_keywords_method<decision_path_family_impl>(),
                                     METH_VARARGS | METH_KEYWORDS, nullptr}};

}  // namespace

}  // namespace korvex::testing
