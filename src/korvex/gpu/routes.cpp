/*
 * Reads and validates the numeric routes a payload advertises, then caches them per backend.
 * query_numeric_routes first requires the full ABI 1.1 entry point set. It then asks for a route
 * count, fills that many slots, and passes each slot through one RouteValidator, which keeps known
 * routes and rejects malformed or contradictory ones. cached_numeric_routes runs that query once
 * per backend and replays its outcome, errors included. supports_precision looks for a profile's
 * canonical route in that outcome.
 */
#include "korvex/gpu/routes.hpp"

#include <algorithm>
#include <unordered_set>

#include "korvex/types/result.hpp"

namespace korvex::gpu {

namespace {

std::unexpected<GpuSysError> invalid(std::string_view message) {
  return std::unexpected(GpuSysError(gpu_error::InvalidAdapterInput{message}));
}

// Only the four type fields are compared; IDs, kinds, state and flags play no part.
bool same_types(const KorvexNumericRoute& a, const KorvexNumericRoute& b) noexcept {
  return a.storage_dtype == b.storage_dtype &&
         a.interaction_arithmetic == b.interaction_arithmetic &&
         a.reduction_dtype == b.reduction_dtype && a.result_dtype == b.result_dtype;
}

bool is_known_route_code(uint32_t code) noexcept {
  return precision_profile_from_code(code).has_value();
}

std::expected<uint32_t, GpuSysError> query_route_count(const GpuEntryPoints& entry,
                                                       uint32_t device_id) {
  uint32_t count = 0;
  // A null buffer with capacity 0 makes this call a count-only query.
  const int32_t status = entry.korvex_gpu_numeric_routes_v2(
      device_id, kAbiVersion11, sizeof(KorvexNumericRoute), nullptr, 0, &count);
  if (status != 0)
    return std::unexpected(gpu_error::AbiStatus{"korvex_gpu_numeric_routes_v2", status});
  // Zero routes counts as invalid, as does any count above kMaxNumericRoutes, which also bounds
  // the slot allocation that follows.
  if (count == 0 || count > kMaxNumericRoutes) {
    return invalid("GPU payload advertised an invalid numeric-route count");
  }
  return count;
}

// Checks one advertised slot; the canonical route it contributes, if any.
class RouteValidator {
 public:
  std::expected<void, GpuSysError> accept(const KorvexNumericRoute& slot) {
    const uint32_t version = slot.abi_version;
    // Accepts major version 1 with any nonzero minor, and any struct of at least 40 bytes. For
    // example, 0x00010002 passes, while 0x00010000 and 0x00020001 fail.
    if (version >> 16 != 1 || (version & 0xFFFFu) == 0 || slot.struct_size < 40) {
      return std::unexpected(gpu_error::AbiVersionMismatch{kAbiVersion11, version});
    }
    // Only the low 16 flag bits are treated as required; the high bits are ignored.
    if ((slot.route_flags & 0xFFFFu) != 0) {
      return invalid("GPU payload advertised unknown required numeric-route flags");
    }
    // Reserved bytes are checked only when the payload's struct is at least as large as this
    // build's struct.
    if (slot.struct_size >= sizeof(KorvexNumericRoute) &&
        std::ranges::any_of(slot.reserved, [](uint8_t b) { return b != 0; })) {
      return invalid("GPU payload advertised nonzero current numeric-route reserved fields");
    }
    const uint32_t id = slot.numeric_route_id;
    if (id == 0) return invalid("GPU payload advertised a zero numeric-route ID");
    // IDs must be unique across all slots, whether known or not.
    if (!seen_ids_.insert(id).second) {
      return invalid("GPU payload advertised a duplicate numeric-route ID");
    }
    // A slot of a known kind whose ID is not a known code is skipped without error. A known ID
    // must carry the same kind, the canonical types and the ready state.
    if (is_known_route_code(slot.route_kind)) {
      if (!is_known_route_code(id)) return {};
      const KorvexNumericRoute canonical =
          canonical_numeric_route(static_cast<PrecisionProfile>(id));
      const bool already = std::ranges::any_of(
          accepted_, [&](const KorvexNumericRoute& r) { return r.numeric_route_id == id; });
      if (slot.route_kind != id || !same_types(slot, canonical) ||
          slot.route_state != kRouteStateReady || already) {
        return invalid("GPU payload advertised a contradictory or duplicate known numeric route");
      }
      // The accepted copy keeps the payload's fields, with the kind set equal to the ID.
      KorvexNumericRoute route = slot;
      route.route_kind = id;
      accepted_.push_back(route);
      return {};
    }
    // An unknown kind with a known ID is contradictory. An unknown kind with an unknown ID is
    // skipped, so new route kinds pass through unused.
    if (is_known_route_code(id)) {
      return invalid("GPU payload advertised a contradictory known numeric route ID");
    }
    return {};
  }

  std::vector<KorvexNumericRoute> take() && { return std::move(accepted_); }

 private:
  std::unordered_set<uint32_t> seen_ids_;
  std::vector<KorvexNumericRoute> accepted_;
};

}  // namespace

std::expected<void, GpuSysError> check_abi11_complete(const GpuEntryPoints& entry) {
  if (entry.korvex_gpu_numeric_routes_v2 == nullptr) {
    // Without the numeric-routes entry and with no other symbol of the set, the payload counts as
    // legacy-only. If any symbol is present, the check below names the first absent one in the
    // list's order.
    bool any = false;
#define KORVEX_NOTE_PRESENT(name) any = any || entry.name != nullptr;
    KORVEX_GPU_ABI11_ENTRY_POINTS(KORVEX_NOTE_PRESENT)
#undef KORVEX_NOTE_PRESENT
    if (!any) return std::unexpected(gpu_error::LegacyAbiOnly{});
  }
#define KORVEX_CHECK_PRESENT(name) \
  if (entry.name == nullptr) return std::unexpected(gpu_error::MissingSymbol{#name});
  KORVEX_GPU_ABI11_ENTRY_POINTS(KORVEX_CHECK_PRESENT)
#undef KORVEX_CHECK_PRESENT
  return {};
}

std::expected<std::vector<KorvexNumericRoute>, GpuSysError> query_numeric_routes(
    const GpuEntryPoints& entry, uint32_t device_id) {
  KORVEX_TRY(check_abi11_complete(entry));
  KORVEX_ASSIGN_OR_RETURN(const uint32_t count, query_route_count(entry, device_id));
  // Each slot starts as the canonical Mixed route, so any field the payload does not write holds
  // that value.
  std::vector<KorvexNumericRoute> slots(count, canonical_numeric_route(PrecisionProfile::Mixed));
  uint32_t filled = count;
  const int32_t status = entry.korvex_gpu_numeric_routes_v2(
      device_id, kAbiVersion11, sizeof(KorvexNumericRoute), slots.data(), count, &filled);
  if (status != 0)
    return std::unexpected(gpu_error::AbiStatus{"korvex_gpu_numeric_routes_v2", status});
  // The fill must report the same count as the count query, or the slots cannot be trusted as
  // complete.
  if (filled != count) {
    return invalid("numeric-route count changed between capability queries");
  }
  RouteValidator validator;
  for (const KorvexNumericRoute& slot : slots) KORVEX_TRY(validator.accept(slot));
  return std::move(validator).take();
}

std::expected<std::vector<KorvexNumericRoute>, GpuSysError> cached_numeric_routes(
    const GpuBackend& backend) {
  NumericRouteCache& cache = backend.route_cache();
  // call_once runs the query at most once per cache, even with concurrent callers. Later calls
  // copy the stored outcome, so a stored error is never retried.
  std::call_once(cache.once, [&] {
    cache.outcome = query_numeric_routes(backend.entry_points(), backend.device_id());
  });
  return *cache.outcome;
}

std::expected<bool, GpuSysError> supports_precision(const GpuBackend& backend,
                                                    PrecisionProfile profile) {
  KORVEX_ASSIGN_OR_RETURN(const std::vector<KorvexNumericRoute> routes,
                          cached_numeric_routes(backend));
  const KorvexNumericRoute canonical = canonical_numeric_route(profile);
  const bool found = std::ranges::any_of(routes, [&](const KorvexNumericRoute& r) {
    return r.numeric_route_id == canonical.numeric_route_id &&
           r.route_kind == canonical.route_kind && same_types(r, canonical);
  });
  if (!found) return false;
  // A matching route is not enough: the completeness check can still turn the answer into an error
  // rather than false.
  KORVEX_TRY(check_abi11_complete(backend.entry_points()));
  return true;
}

}  // namespace korvex::gpu
