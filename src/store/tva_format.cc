#include "store/tva_format.h"

#include <algorithm>
#include <bit>
#include <cstring>
#include <limits>

#include "common/bytes.h"

namespace qarvo::store {

std::uint64_t tva_size(unsigned kind, unsigned directions, std::uint32_t numentries) noexcept {
  if (kind < 1 || kind > 3 || directions < 1 || directions > 2) return 0;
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

// The in-memory long double is the x87 extended format; its first ten bytes are the value.
static_assert(std::endian::native == std::endian::little);
static_assert(std::numeric_limits<long double>::digits == 64 && sizeof(long double) >= 10);

long double tva_get_ld(const std::uint8_t* p) noexcept {
  long double v = 0;
  std::memcpy(&v, p, 10);
  return v;
}

void tva_put_ld(std::uint8_t* p, long double v) noexcept {
  std::memcpy(p, &v, 10);
  p[10] = 0;
  p[11] = 0;
}

double tva_get_f64(const std::uint8_t* p) noexcept { return std::bit_cast<double>(get_le64(p)); }

void tva_put_f64(std::uint8_t* p, double v) noexcept {
  put_le64(p, std::bit_cast<std::uint64_t>(v));
}

}  // namespace qarvo::store
