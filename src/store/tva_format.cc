/*
 * Computes the byte size a TVA shape needs, and checks that a span's header agrees with its length
 * and derived counts.
 */
#include "store/tva_format.h"

#include <algorithm>

#include "common/bytes.h"

namespace qarvo::store {

std::uint64_t tva_size(unsigned kind, unsigned directions, std::uint32_t numentries) noexcept {
  if (kind < 1 || kind > 3 || directions < 1 || directions > 2) return 0;
  // Only the rotating axes (kind capped at 2) carry bin rows; e.g. kind 3, 2 directions, 10
  // entries gives 96 + 360 + 320 = 776 bytes.
  const std::uint64_t rows = std::uint64_t{std::min(kind, 2u)} * directions;
  return kTvaHeaderSize + kTvaCellSize * kind * directions + 8 * std::uint64_t{numentries} * rows;
}

bool tva_valid(std::span<const std::uint8_t> data) noexcept {
  if (data.size() < kTvaHeaderSize) return false;
  const unsigned kind = data[tvafmt::kKind];
  const unsigned dirs = data[tvafmt::kDirections];
  const std::uint64_t size = tva_size(kind, dirs, get_le32(data.data() + tvafmt::kNumentries));
  if (size == 0 || size != data.size()) return false;
  const unsigned rotating = std::min(kind, 2u);
  return data[tvafmt::kCells] == kind * dirs && data[tvafmt::kRotating] == rotating &&
         data[tvafmt::kCurrent] < rotating;
}

}  // namespace qarvo::store
