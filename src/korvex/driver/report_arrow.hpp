#pragma once

#include <utility>

#include "korvex/cpu/matrix.hpp"
#include "korvex/cpu/result_table.hpp"
#include "korvex/types/arrow_export.hpp"

namespace korvex::driver {

// The scores of a result table, borrowed: rows * metric_count values, row-major.
struct MetricValuesRef {
  cpu::PrecisionValuesView scores;

  // The "item" child field (Float32 or Float64 by width) and a flat array holding a copy
  // of every score.
  std::pair<ArrowFieldExport, ArrowArrayExport> to_arrow() const;
};

struct ExportedArrowArray {
  OwnedArrowSchema schema;
  OwnedArrowArray array;
};

// The committed rows of a result table as one struct array without nulls: candidate_id
// (UInt64), rank (UInt32), combo (fixed-size list of UInt32, padding kept) and metrics
// (fixed-size list of the score width). The export copies the columns and does not refer
// to the table afterwards.
ExportedArrowArray export_result_table_arrow(const cpu::PrecisionOwnedResultTable& table);

}  // namespace korvex::driver
