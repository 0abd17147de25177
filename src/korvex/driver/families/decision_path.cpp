/*
 * Builds a decision-path feature family. It selects source features inside the candidate prefix,
 * discovers paths that split the target on them, and appends each path's row membership as a new
 * column after the prefix columns. Columns at or beyond the prefix are not carried into the
 * expanded matrix. The expanded matrix is then either analyzed once with the family's own
 * significance or compiled into a resident artifact. expand_family and compile_family are shared
 * by both entry points and by rebuild, which rediscovers the paths for a new input or seed.
 * family_entry does the shape check and falls back to an unchanged plain run when the prefix is
 * zero.
 */
#include "korvex/driver/families/decision_path.hpp"

#include <algorithm>
#include <charconv>
#include <limits>
#include <memory>
#include <utility>
#include <variant>

#include "korvex/driver/families/generated.hpp"
#include "korvex/driver/families/time_series.hpp"
#include "korvex/driver/run_state.hpp"
#include "korvex/types/interrupt.hpp"
#include "korvex/types/result.hpp"

namespace korvex::driver {

namespace {

// Rows of the expanded matrix filled between two looks at the interrupt.
constexpr size_t kRowsPerPoll = 4096;

// This one message serves every check that a feature, source or prefix lies outside the base
// columns.
constexpr const char* kOutsidePrefix =
    "decision-path source feature is outside the candidate prefix";

std::unexpected<PyBoundaryError> invalid(std::string message) {
  return std::unexpected(PyBoundaryError::invalid_input(std::move(message)));
}

// Wraps whichever width the selection holds in a view without copying, so the width-agnostic
// discovery and membership routines can take it.
cpu::PrecisionValuesView view_of(const ColumnSelection& selection) {
  return std::visit([](const auto& v) { return cpu::PrecisionValuesView(std::span(v)); },
                    selection);
}

cpu::PrecisionValuesView target_of(const OwnedNumericInput& input) {
  return std::visit([](const auto& v) { return cpu::PrecisionValuesView(std::span(v.target)); },
                    input.values);
}

// The expanded input of one discovery, with the configuration the expanded matrix is searched
// under: all of its columns are candidates.
struct FamilyExpansion {
  EngineConfig config;
  OwnedNumericInput input;
  uint64_t cols = 0;  // E + paths, not yet checked against u32
};

// Selects the sources and discovers the paths of `state` (which holds neither yet) for its input
// and configuration, then expands the input.
std::expected<FamilyExpansion, PyBoundaryError> expand_family(
    PrecisionDecisionPathCompiledState& state, uint64_t rows) {
  // The prefix comes from a u32 candidate count in both callers, so the narrowing keeps its value.
  const auto prefix = static_cast<uint32_t>(state.candidate_prefix);
  // Sources are selected only when paths are allowed and a prefix exists; otherwise state.sources
  // stays empty and discovery below returns no paths.
  if (state.settings.max_paths != 0 && prefix != 0) {
    KORVEX_ASSIGN_OR_RETURN(
        state.sources, select_generated_source_features_precision(state.config, rows, state.cols,
                                                                  state.input, state.source_count));
  }
  // The discovered paths are stored in the state, which later feeds the column names, the result
  // parameters and any rebuild.
  KORVEX_ASSIGN_OR_RETURN(state.paths, discover_decision_paths_precision(
                                           state.config.precision, state.input, rows, state.cols,
                                           prefix, state.sources, state.settings));
  FamilyExpansion out;
  KORVEX_ASSIGN_OR_RETURN(
      out.input, materialize_decision_path_expansion_precision(
                     state.config.precision, state.input, rows, state.cols, prefix, state.paths));
  out.config = state.config;
  // The candidate limit is reset to a default-constructed config's value, so the base prefix limit
  // is not applied again to the expanded columns.
  out.config.max_feature_candidate = EngineConfig{}.max_feature_candidate;
  // Width is prefix plus the path count; for example, a prefix of 10 with 3 paths gives 13
  // columns. Overflow past u32 is checked by the callers.
  out.cols = prefix + uint64_t{state.paths.size()};
  return out;
}

// Compiles the expanded matrix and pairs the artifact with the names, the paths and the state.
std::expected<DecisionPathRebuild, PyBoundaryError> compile_family(
    PrecisionDecisionPathCompiledState state, FamilyExpansion family, uint64_t rows,
    uint32_t width) {
  // Compilation runs first; if it fails, the moved-in state and expansion are dropped with the
  // error.
  KORVEX_ASSIGN_OR_RETURN(
      CompiledContinuousArtifact artifact,
      compile_continuous_input(std::move(family.config), std::move(family.input), rows, width));
  std::vector<std::string> names =
      decision_path_column_names(state.base_names, state.candidate_prefix, state.paths);
  // The paths are copied because the state, which keeps its own paths for later rebuilds, is also
  // moved into the result.
  std::vector<cpu::PrecisionDecisionPath> paths = state.paths;
  return DecisionPathRebuild{.artifact = std::move(artifact),
                             .names = std::move(names),
                             .paths = std::move(paths),
                             .state = std::move(state)};
}

// The state of an entry point's family and its expansion, whose width fits u32.
struct PreparedFamily {
  PrecisionDecisionPathCompiledState state;
  FamilyExpansion family;
  uint32_t width = 0;
};

std::expected<PreparedFamily, PyBoundaryError> prepare_family(
    EngineConfig config, OwnedNumericInput input, uint64_t rows, uint32_t cols,
    std::vector<std::string> base_names, const cpu::DecisionPathSettings& settings,
    uint32_t source_count, uint32_t prefix) {
  // The state starts with no sources or paths; expand_family fills both before the expansion is
  // made.
  PreparedFamily out{.state = {.input = std::move(input),
                               .config = std::move(config),
                               .base_names = std::move(base_names),
                               .sources = {},
                               .paths = {},
                               .candidate_prefix = prefix,
                               .settings = settings,
                               .cols = cols,
                               .source_count = source_count},
                     .family = {},
                     .width = 0};
  KORVEX_ASSIGN_OR_RETURN(out.family, expand_family(out.state, rows));
  // Rejects an expanded column count that does not fit u32, before anything is compiled.
  KORVEX_ASSIGN_OR_RETURN(out.width, expanded_column_count(out.family.cols));
  return out;
}

}  // namespace

std::expected<std::vector<cpu::PrecisionDecisionPath>, PyBoundaryError>
discover_decision_paths_precision(PrecisionProfile profile, const OwnedNumericInput& input,
                                  uint64_t rows, uint32_t cols, uint64_t candidate_prefix,
                                  std::span<const uint32_t> sources,
                                  const cpu::DecisionPathSettings& settings) {
  // The bounds are checked before the empty check, so an out-of-prefix source is rejected even
  // when max_paths is zero.
  if (candidate_prefix > cols) return invalid(kOutsidePrefix);
  for (const uint32_t source : sources) {
    if (source >= candidate_prefix) return invalid(kOutsidePrefix);
  }
  if (sources.empty() || settings.max_paths == 0) return std::vector<cpu::PrecisionDecisionPath>{};
  // Only the source columns are gathered, in column-major order, and discovery numbers features by
  // their position in sources.
  KORVEX_ASSIGN_OR_RETURN(const ColumnSelection selection,
                          column_major_feature_selection_precision(input, rows, cols, sources));
  auto found = cpu::find_decision_paths_precision(profile, view_of(selection), rows,
                                                  static_cast<uint32_t>(sources.size()),
                                                  target_of(input), settings);
  if (!found) return std::unexpected(PyBoundaryError(found.error()));
  for (cpu::PrecisionDecisionPath& path : *found) {
    for (cpu::PrecisionPathNode& node : path.nodes) {
      // Each node's feature is a position in sources and is mapped back to base numbering. For
      // example, with sources {4, 9}, node feature 1 becomes 9.
      if (node.feature >= sources.size()) {
        return invalid("decision-path discovery returned an out-of-range node");
      }
      node.feature = sources[node.feature];
    }
  }
  return std::move(*found);
}

std::expected<OwnedNumericInput, PyBoundaryError> materialize_decision_path_expansion_precision(
    PrecisionProfile profile, const OwnedNumericInput& input, uint64_t rows, uint32_t cols,
    uint64_t candidate_prefix, std::span<const cpu::PrecisionDecisionPath> paths) {
  if (candidate_prefix > cols) return invalid(kOutsidePrefix);
  // Only the prefix columns a condition reads are copied out; nodes are renumbered to them.
  std::vector<uint32_t> used;
  for (const auto& path : paths) {
    for (const auto& node : path.nodes) {
      // Every node must read a base column inside the prefix; the check covers all paths before
      // any data is touched.
      if (node.feature >= candidate_prefix) return invalid(kOutsidePrefix);
      used.push_back(node.feature);
    }
  }
  KORVEX_TRY(validate_shape(rows, cols, input.feature_count(), input.target_count()));
  // Sorting and removing duplicates make used a dense, ordered index. For example, features {7, 2,
  // 7} become {2, 7}, so lower_bound maps 7 to 1.
  std::ranges::sort(used);
  used.erase(std::unique(used.begin(), used.end()), used.end());
  KORVEX_ASSIGN_OR_RETURN(const ColumnSelection selection,
                          column_major_feature_selection_precision(input, rows, cols, used));
  std::vector<cpu::CpuPrecisionValues> memberships;
  memberships.reserve(paths.size());
  std::vector<cpu::PrecisionPathNode> local;
  for (const auto& path : paths) {
    // Each path's nodes are copied into a reused buffer before renumbering, so the caller's paths
    // keep their base numbering.
    local = path.nodes;
    for (cpu::PrecisionPathNode& node : local) {
      node.feature =
          static_cast<uint32_t>(std::ranges::lower_bound(used, node.feature) - used.begin());
    }
    // Membership is evaluated over the gathered columns only, which is why the nodes were
    // renumbered to positions in used.
    auto membership = cpu::path_membership_precision(profile, view_of(selection), rows, local);
    if (!membership) return std::unexpected(PyBoundaryError(membership.error()));
    memberships.push_back(std::move(*membership));
  }
  const uint64_t width = candidate_prefix + uint64_t{paths.size()};
  uint64_t cells = 0;
  // The size bound uses sizeof(double), the larger element, for both value widths.
  if (__builtin_mul_overflow(rows, width, &cells) ||
      cells > std::numeric_limits<size_t>::max() / sizeof(double)) {
    return invalid("decision-path expanded matrix exceeds host address space");
  }
  return std::visit(
      [&]<typename T>(
          const NumericValues<T>& values) -> std::expected<OwnedNumericInput, PyBoundaryError> {
        // Each membership column must have the input's element width; a mismatch fails before the
        // output is allocated.
        std::vector<const T*> columns;
        for (const cpu::CpuPrecisionValues& m : memberships) {
          const std::vector<T>* column = nullptr;
          if constexpr (std::is_same_v<T, float>) {
            column = m.f32();
            if (column == nullptr)
              return invalid("f32 decision-path expansion received f64 membership");
          } else {
            column = m.f64();
            if (column == nullptr)
              return invalid("fp64 decision-path expansion received f32 membership");
          }
          columns.push_back(column->data());
        }
        // The target is copied unchanged into the expanded input, so the new matrix is searched
        // against the same target.
        NumericValues<T> out{.features = std::vector<T>(cells), .target = values.target};
        const size_t prefix = candidate_prefix;
        Interrupt* const interrupt = Interrupt::current();
        for (size_t r = 0; r < rows; ++r) {
          // The interrupt is polled at rows 0, 4096, 8192 and so on; an interrupt discards the
          // partly filled matrix.
          if (r % kRowsPerPoll == 0 && interrupt_requested(interrupt)) {
            return std::unexpected(OrchestratorError::interrupted());
          }
          T* row = out.features.data() + r * width;
          // Copies the first prefix values of row r from the row-major input, whose stride is
          // cols; the remaining base columns are left out.
          std::copy_n(values.features.data() + r * cols, prefix, row);
          // The path columns follow the prefix columns in path order, matching the feature indices
          // that decision_path_result_params assigns.
          for (size_t p = 0; p < columns.size(); ++p) row[prefix + p] = columns[p][r];
        }
        return OwnedNumericInput{std::move(out)};
      },
      input.values);
}

std::string precision_path_label(std::span<const std::string> base_names,
                                 const cpu::PrecisionDecisionPath& path) {
  std::string out = "path[";
  // Room for the longest fixed rendering of a double (309 digits) and its four decimals.
  char digits[400];
  for (size_t i = 0; i < path.nodes.size(); ++i) {
    const cpu::PrecisionPathNode& node = path.nodes[i];
    if (i != 0) out += " & ";
    // A node whose feature has no base name is labelled with the literal "f".
    out += node.feature < base_names.size() ? base_names[node.feature] : "f";
    out += node.greater ? ">" : "<=";
    const double threshold =
        std::visit([](auto t) { return static_cast<double>(t); }, node.threshold);
    // Thresholds print fixed with four decimals, so a label reads like path[a>2.5000 &
    // b<=-1.0000].
    const auto end =
        std::to_chars(digits, digits + sizeof(digits), threshold, std::chars_format::fixed, 4).ptr;
    out.append(digits, end);
  }
  out += "]";
  return out;
}

std::expected<std::vector<DecisionPathResultParams>, PyBoundaryError> decision_path_result_params(
    PrecisionProfile profile, uint64_t candidate_prefix,
    std::span<const cpu::PrecisionDecisionPath> paths) {
  std::vector<DecisionPathResultParams> out;
  out.reserve(paths.size());
  for (size_t i = 0; i < paths.size(); ++i) {
    KORVEX_ASSIGN_OR_RETURN(DecisionPathResultParams params,
                            DecisionPathResultParams::from_precision_path(
                                profile, static_cast<uint32_t>(candidate_prefix + i), paths[i]));
    out.push_back(std::move(params));
  }
  return out;
}

std::vector<std::string> decision_path_column_names(
    std::span<const std::string> base_names, uint64_t candidate_prefix,
    std::span<const cpu::PrecisionDecisionPath> paths) {
  // Only the names of the prefix columns are kept, bounded by the number of base names supplied.
  std::vector<std::string> names(
      base_names.begin(),
      base_names.begin() + std::min<uint64_t>(candidate_prefix, base_names.size()));
  std::vector<std::string> labels;
  labels.reserve(paths.size());
  for (const auto& path : paths) labels.push_back(precision_path_label(base_names, path));
  // The path labels are passed to append_unique_generated_names together with the prefix names
  // already in the list.
  append_unique_generated_names(names, labels);
  return names;
}

std::expected<DecisionPathRebuild, PyBoundaryError> PrecisionDecisionPathCompiledState::rebuild(
    const EngineConfig& config, OwnedNumericInput input) const {
  // The row count is taken from the new input's target and then checked against this state's
  // column count.
  const uint64_t rows = input.target_count();
  KORVEX_TRY(validate_shape(rows, cols, input.feature_count(), input.target_count()));
  // The next state reuses this state's settings, names and prefix, but starts with no sources or
  // paths, so both are found again on the new input.
  PrecisionDecisionPathCompiledState next{.input = std::move(input),
                                          .config = this->config,
                                          .base_names = base_names,
                                          .sources = {},
                                          .paths = {},
                                          .candidate_prefix = candidate_prefix,
                                          .settings = settings,
                                          .cols = cols,
                                          .source_count = source_count};
  // Only the seed words, the seed value and the graph request come from the caller; every other
  // setting stays with the compiled state's configuration.
  next.config.planning_seed_words = config.planning_seed_words;
  next.config.seed_value = config.seed_value;
  next.config.graph_requested = config.graph_requested;
  KORVEX_ASSIGN_OR_RETURN(FamilyExpansion family, expand_family(next, rows));
  // rebuild does not go through prepare_family, so it checks the u32 width itself.
  if (family.cols > std::numeric_limits<uint32_t>::max()) {
    return invalid("decision-path expanded feature count exceeds u32");
  }
  const auto width = static_cast<uint32_t>(family.cols);
  return compile_family(std::move(next), std::move(family), rows, width);
}

namespace {

// The shape check and the candidate prefix of an entry point; without a prefix `plain` gets the
// unchanged input and all base names, otherwise `expanded` gets the discovered family.
template <typename Result, typename Plain, typename Expanded>
std::expected<Result, PyBoundaryError> family_entry(EngineConfig config, OwnedNumericInput input,
                                                    uint64_t rows, uint32_t cols,
                                                    std::vector<std::string> base_names,
                                                    const cpu::DecisionPathSettings& settings,
                                                    uint32_t source_count, Plain plain,
                                                    Expanded expanded) {
  KORVEX_TRY(validate_shape(rows, cols, input.feature_count(), input.target_count()));
  // A zero candidate prefix leaves nothing to build paths from, so the plain handler gets the
  // input and names unchanged.
  const uint32_t prefix = config.effective_feature_candidate_count(cols);
  if (prefix == 0) return plain(std::move(config), std::move(input), std::move(base_names));
  KORVEX_ASSIGN_OR_RETURN(PreparedFamily prepared,
                          prepare_family(std::move(config), std::move(input), rows, cols,
                                         std::move(base_names), settings, source_count, prefix));
  return expanded(std::move(prepared));
}

}  // namespace

std::expected<DecisionPathAnalysis, PyBoundaryError> analyze_decision_path_input(
    EngineConfig config, OwnedNumericInput input, uint64_t rows, uint32_t cols,
    std::vector<std::string> base_names, const cpu::DecisionPathSettings& settings,
    uint32_t source_count) {
  return family_entry<DecisionPathAnalysis>(
      std::move(config), std::move(input), rows, cols, std::move(base_names), settings,
      source_count,
      [&](EngineConfig plain, OwnedNumericInput unchanged,
          std::vector<std::string> names) -> std::expected<DecisionPathAnalysis, PyBoundaryError> {
        KORVEX_ASSIGN_OR_RETURN(
            ContinuousReportRecord record,
            analyze_continuous_input_once(std::move(plain), std::move(unchanged), rows, cols));
        return DecisionPathAnalysis{
            .record = std::move(record), .params = {}, .names = std::move(names)};
      },
      [&](PreparedFamily prepared) -> std::expected<DecisionPathAnalysis, PyBoundaryError> {
        auto& [state, family, width] = prepared;
        // The expanded matrix gets no plain significance: the family's own replaces it.
        family.config.num_repeats = 1;
        family.config.permutation_tests = 0;
        KORVEX_ASSIGN_OR_RETURN(
            ContinuousReportRecord record,
            analyze_continuous_input_once(std::move(family.config), std::move(family.input), rows,
                                          width));
        // state.config keeps the caller's repeat and permutation settings, because only
        // family.config's copy was altered above.
        KORVEX_TRY(state.apply_significance(state.config, record));
        const uint64_t prefix = state.candidate_prefix;
        KORVEX_ASSIGN_OR_RETURN(
            std::vector<DecisionPathResultParams> params,
            decision_path_result_params(state.config.precision, prefix, state.paths));
        return DecisionPathAnalysis{
            .record = std::move(record),
            .params = std::move(params),
            .names = decision_path_column_names(state.base_names, prefix, state.paths)};
      });
}

std::expected<DecisionPathCompiled, PyBoundaryError> compile_decision_path_input(
    EngineConfig config, OwnedNumericInput input, uint64_t rows, uint32_t cols,
    std::vector<std::string> base_names, const cpu::DecisionPathSettings& settings,
    uint32_t source_count) {
  return family_entry<DecisionPathCompiled>(
      std::move(config), std::move(input), rows, cols, std::move(base_names), settings,
      source_count,
      [&](EngineConfig plain, OwnedNumericInput unchanged,
          std::vector<std::string> names) -> std::expected<DecisionPathCompiled, PyBoundaryError> {
        KORVEX_ASSIGN_OR_RETURN(
            CompiledContinuousArtifact artifact,
            compile_continuous_input(std::move(plain), std::move(unchanged), rows, cols));
        // The names are copied into the artifact because they are also returned alongside it.
        artifact.feature_names = names;
        return DecisionPathCompiled{.artifact = std::move(artifact), .names = std::move(names)};
      },
      [&](PreparedFamily prepared) -> std::expected<DecisionPathCompiled, PyBoundaryError> {
        KORVEX_ASSIGN_OR_RETURN(DecisionPathRebuild built,
                                compile_family(std::move(prepared.state),
                                               std::move(prepared.family), rows, prepared.width));
        // The names are copied before the rebuild is moved into the artifact.
        std::vector<std::string> names = built.names;
        CompiledContinuousArtifact artifact;
        // The default-constructed artifact is filled entirely by the rebuild; if the parameters
        // cannot be derived, the error returns instead.
        KORVEX_TRY(artifact.apply_decision_path_rebuild(std::move(built)));
        return DecisionPathCompiled{.artifact = std::move(artifact), .names = std::move(names)};
      });
}

}  // namespace korvex::driver
