/*
 * Merges one direction's pre-accumulated sum into a TVA in place. It updates the totals and insert
 * counts of the current physical axis, widens the cell's data span and resets its cached rates and
 * the sync flag. It then adds the bins into that cell's row.
 */
#include "store/tva_build.h"

#include <algorithm>

#include "common/bytes.h"

namespace qarvo::store {

using namespace tvafmt;

void tva_add_cell_sum(TvaBytes data, unsigned direction, const TvaCellSum& sum) noexcept {
  // An empty sum changes nothing, not even the cached rates or the sync flag.
  if (sum.inserts == 0) return;
  std::uint8_t* const p = data.data();
  const unsigned dirs = p[kDirections];
  const unsigned kind = p[kKind];
  const unsigned d = direction < dirs ? direction : 0;
  const unsigned a = p[kCurrent];
  const std::uint32_t n = get_le32(p + kNumentries);
  const std::uint32_t dx = get_le32(p + kResolution);
  // The cell index is physical axis x directions + direction; e.g. axis 1 with 2 directions,
  // direction 1, is cell 3 at 96 + 180 = 276.
  std::uint8_t* const cell = p + kTvaHeaderSize + kTvaCellSize * (a * dirs + d);
  auto add_ld = [](std::uint8_t* at, long double v) { tva_put_ld(at, tva_get_ld(at) + v); };
  add_ld(cell + kTot, sum.total);
  add_ld(p + kAxisTotal + 12 * a, sum.total);
  add_ld(p + kGrandTotal, sum.total);
  put_le64(p + kAxisInserts + 8 * a, get_le64(p + kAxisInserts + 8 * a) + sum.inserts);
  put_le64(p + kTotalInserts, get_le64(p + kTotalInserts) + sum.inserts);
  if (sum.xf < get_le64(cell + kXf)) put_le64(cell + kXf, sum.xf);
  if (sum.xl > get_le64(cell + kXl)) put_le64(cell + kXl, sum.xl);
  tva_put_f64(cell + kMin, -1.0);
  tva_put_f64(cell + kMax, 0.0);
  p[kSynced] = 0;
  if (dx == 0 || n == 0 || sum.bins == nullptr) return;
  std::uint8_t* const row = p + kTvaHeaderSize + kTvaCellSize * kind * dirs +
                            8 * std::size_t{n} * (std::size_t{a} * dirs + d);
  for (std::uint32_t i = 0; i < sum.nb; ++i) {
    if (sum.bins[i] == 0) continue;
    // Bins beyond the row's end are clamped into its last bin, n - 1.
    const std::uint64_t b = std::min<std::uint64_t>(std::uint64_t{sum.at} + i, n - 1);
    std::uint8_t* const at = row + 8 * b;
    tva_put_f64(at, tva_get_f64(at) + sum.bins[i]);
  }
}

}  // namespace qarvo::store
