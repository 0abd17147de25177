/*
 * Checks, for each padded feature combination, whether the centred product of its columns stays
 * finite in the matrix's resident storage width. The public entry picks float or double from the
 * matrix's storage, walks the combos in fixed slots of max_arity words, checks for an interrupt
 * before each slot and hands the slot to diagnose. diagnose validates the padding and feature
 * indices, flags non-finite inputs and, only when the product of the per-column centred bounds is
 * not finite, counts the rows whose real centred product is not finite.
 */
#include "korvex/cpu/diagnostics.hpp"

#include <cmath>

#include "korvex/types/interrupt.hpp"
#include "korvex/types/records.hpp"
#include "korvex/types/result.hpp"
#include "korvex/types/vocabulary.hpp"

namespace korvex::cpu {

namespace {

std::unexpected<OrchestratorError> invalid(std::string_view message) {
  return std::unexpected(OrchestratorError::invalid_plan(message));
}

template <typename T>
std::expected<InteractionDiagnostic, OrchestratorError> diagnose(const CpuPrecisionMatrix& matrix,
                                                                 const ResidentStorage<T>& storage,
                                                                 std::span<const uint32_t> padded) {
  // Arity is the number of entries before the first kComboPad, and every later entry must also be
  // pad, so a slot {3, pad, 5} is rejected as malformed.
  size_t arity = 0;
  while (arity < padded.size() && padded[arity] != kComboPad) ++arity;
  bool well_padded = arity >= 1 && arity <= kMaxArity;
  for (size_t i = arity; i < padded.size(); ++i)
    well_padded = well_padded && padded[i] == kComboPad;
  if (!well_padded) return invalid("interaction diagnostic combo padding is malformed");
  const auto combo = padded.first(arity);
  for (uint32_t feature : combo) {
    if (feature >= matrix.cols())
      return invalid("interaction diagnostic feature index is out of bounds");
  }

  InteractionDiagnostic out;
  bool column_non_finite = false;
  for (uint32_t feature : combo) column_non_finite |= matrix.non_finite()[feature] != 0;
  out.non_finite_input = matrix.target_has_non_finite() || column_non_finite;
  // A non-finite column ends the check with overflow_rows at 0, while a non-finite target only
  // sets the flag and the overflow scan still runs.
  if (column_non_finite) return out;

  T bound = 1;
  for (uint32_t feature : combo) bound *= storage.centred_bounds[feature];
  // When the product of the columns' centred bounds is finite, the row scan is skipped and
  // overflow_rows stays 0.
  if (std::isfinite(bound)) return out;
  // Finite factors keep a non-finite product non-finite, so the full product decides.
  const uint64_t rows = matrix.rows();
  for (uint64_t r = 0; r < rows; ++r) {
    T product = 1;
    for (uint32_t feature : combo) {
      // Columns are column-major, so feature 2 at row 5 of a 100-row matrix sits at index 205.
      product *= storage.columns[feature * rows + r] - storage.means[feature];
    }
    out.overflow_rows += std::isfinite(product) ? 0 : 1;
  }
  return out;
}

template <typename T>
constexpr std::string_view kWrongStorage =
    "f32 interaction diagnostics received fp64 resident storage";
template <>
constexpr std::string_view kWrongStorage<double> =
    "fp64 interaction diagnostics received f32 resident storage";

}  // namespace

template <typename T>
std::expected<std::vector<InteractionDiagnostic>, OrchestratorError>
interaction_diagnostics_precision(const CpuPrecisionMatrix& matrix,
                                  std::span<const uint32_t> combos, uint32_t max_arity) {
  // Statistics live beside the columns, so one width check covers storage, means and bounds.
  const ResidentStorage<T>* storage = matrix.storage<T>();
  if (storage == nullptr) return invalid(kWrongStorage<T>);
  // Zero is rejected before the reserve divides by it and before the loop, which would otherwise
  // never advance.
  if (max_arity == 0) return invalid("interaction diagnostic combo padding is malformed");
  std::vector<InteractionDiagnostic> out;
  // Only whole slots are visited, so trailing words shorter than max_arity are ignored: 7 words
  // with max_arity 3 give two diagnostics.
  out.reserve(combos.size() / max_arity);
  Interrupt* const interrupt = Interrupt::current();
  for (size_t start = 0; start + max_arity <= combos.size(); start += max_arity) {
    if (interrupt_requested(interrupt)) return std::unexpected(OrchestratorError::interrupted());
    KORVEX_ASSIGN_OR_RETURN(auto diagnostic,
                            diagnose(matrix, *storage, combos.subspan(start, max_arity)));
    out.push_back(diagnostic);
  }
  return out;
}

std::expected<std::vector<InteractionDiagnostic>, OrchestratorError>
interaction_diagnostics_for_matrix(const CpuPrecisionMatrix& matrix,
                                   std::span<const uint32_t> combos, uint32_t max_arity) {
  // Matrices without f64 storage take the float path, which serves both fp32 and mixed.
  return matrix.has_f64_storage()
             ? interaction_diagnostics_precision<double>(matrix, combos, max_arity)
             : interaction_diagnostics_precision<float>(matrix, combos, max_arity);
}

template std::expected<std::vector<InteractionDiagnostic>, OrchestratorError>
interaction_diagnostics_precision<float>(const CpuPrecisionMatrix&, std::span<const uint32_t>,
                                         uint32_t);
template std::expected<std::vector<InteractionDiagnostic>, OrchestratorError>
interaction_diagnostics_precision<double>(const CpuPrecisionMatrix&, std::span<const uint32_t>,
                                          uint32_t);

}  // namespace korvex::cpu
