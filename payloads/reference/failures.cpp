// The calls a variant fails on purpose, from its compile definitions (counted per matrix from 1;
// 0 or absent: never):
//   KORVEX_PAYLOAD_FAIL_TARGET_UPDATE        that target update fails
//   KORVEX_PAYLOAD_FAIL_TARGET_UPDATES_FROM  that target update and every later one fail
//   KORVEX_PAYLOAD_FAIL_PERMUTATION_PVALUES  that permutation p-value call fails

#include "host_device.hpp"

#ifndef KORVEX_PAYLOAD_FAIL_TARGET_UPDATE
#define KORVEX_PAYLOAD_FAIL_TARGET_UPDATE 0
#endif
#ifndef KORVEX_PAYLOAD_FAIL_TARGET_UPDATES_FROM
#define KORVEX_PAYLOAD_FAIL_TARGET_UPDATES_FROM 0
#endif
#ifndef KORVEX_PAYLOAD_FAIL_PERMUTATION_PVALUES
#define KORVEX_PAYLOAD_FAIL_PERMUTATION_PVALUES 0
#endif

namespace korvex::reference_payload {

InjectedFailures injected_failures() noexcept {
  return InjectedFailures{.target_update_at = KORVEX_PAYLOAD_FAIL_TARGET_UPDATE,
                          .target_updates_from = KORVEX_PAYLOAD_FAIL_TARGET_UPDATES_FROM,
                          .permutation_pvalues_at = KORVEX_PAYLOAD_FAIL_PERMUTATION_PVALUES};
}

}  // namespace korvex::reference_payload
