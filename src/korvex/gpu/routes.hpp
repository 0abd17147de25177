#pragma once

#include <cstdint>
#include <expected>
#include <vector>

#include "korvex/gpu/abi.hpp"
#include "korvex/gpu/loader.hpp"
#include "korvex/types/errors.hpp"
#include "korvex/types/vocabulary.hpp"

namespace korvex::gpu {

// Fails unless the payload exports the whole ABI 1.1 set: LegacyAbiOnly when it exports none
// of it, MissingSymbol naming the first absent entry point otherwise.
std::expected<void, GpuSysError> check_abi11_complete(const GpuEntryPoints& entry);

// Asks the payload for its numeric routes (a count query, then a fill query) and validates
// every slot; the accepted canonical routes in slot order.
std::expected<std::vector<KorvexNumericRoute>, GpuSysError> query_numeric_routes(
    const GpuEntryPoints& entry, uint32_t device_id);

// The backend's accepted routes: queried on first use, then the same outcome every time.
std::expected<std::vector<KorvexNumericRoute>, GpuSysError> cached_numeric_routes(
    const GpuBackend& backend);

// True when an accepted route is the canonical route of the profile and the ABI 1.1 set is
// complete.
std::expected<bool, GpuSysError> supports_precision(const GpuBackend& backend,
                                                    PrecisionProfile profile);

}  // namespace korvex::gpu
