// store/tva_build.h: building a TVA from traffic already accumulated elsewhere (an analysis
// pass's private working cells), instead of one tva_insert per flow.
// Locks: none (the caller owns the bytes).
#pragma once

#include <cstdint>

#include "store/tva.h"

namespace qarvo::store {

// What was accumulated for one direction: the amount, the inserts it came from, the span of the
// data ([xf, xl]; only read when inserts is not 0) and `nb` bins (f64) that belong at bin index
// `at` of the item's row.
struct TvaCellSum {
  long double total = 0;
  std::uint64_t inserts = 0;
  std::uint64_t xf = 0, xl = 0;
  const double* bins = nullptr;
  std::uint32_t at = 0, nb = 0;
};

// Adds a cell sum to direction `direction` of the current axis of a TVA (tva_init'ed, with bin
// rows): cell, axis and grand totals, insert counts, the data span, and the bins (those past the
// row's end go to its last bin, as tva_insert does). The same as the tva_insert calls the sum
// was made from, up to the order in which the amounts were added.
void tva_add_cell_sum(TvaBytes data, unsigned direction, const TvaCellSum& sum) noexcept;

}  // namespace qarvo::store
