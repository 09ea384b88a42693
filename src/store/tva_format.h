// store/tva_format.h: the byte layout of a time value array (item types tva_single, tva and
// tva_counter). It is LDB item data and so a file format; this is the one codec that touches it.
//
// Header (96 bytes, little-endian, fields unaligned):
//   0  u8   current axis: physical index of logical axis 0
//   1  u8   "last" block synchronised flag
//   2  u8   cell count = axis kind x directions
//   3  u8   axis kind (1: current; 2: current, previous; 3: plus the derived "last" block)
//   4  u8   directions (1 or 2)
//   5  u8   rotating axes: the axis kind, 2 for kind 3
//   6  u16  zero
//   8  u32  resolution dx in seconds (0: no detail rows)
//  12  u32  numentries: bins per detailed cell
//  16  3 x ld12  axis totals of physical axes 0, 1 and the "last" block
//  52  ld12 grand total
//  64  3 x u64   axis insert counts
//  88  u64  total insert count
//  96  cells (60 bytes each), index = physical axis x directions + direction:
//        0 u64 x0 (axis start)  8 u64 xn (axis end)  16 u64 xf (first data)  24 u64 xl (last data)
//       32 f64 cached minimum rate (-1: not computed)  40 f64 cached maximum rate (0: not computed)
//       48 ld12 total
//  then one row of numentries f64 bins per cell of the rotating axes, in cell order.
// ld12: an x87 80-bit extended value in a 12-byte slot whose last two bytes are zero.
#pragma once

#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <limits>
#include <span>

namespace qarvo::store {

inline constexpr std::size_t kTvaHeaderSize = 96;
inline constexpr std::size_t kTvaCellSize = 60;
inline constexpr std::uint32_t kTvaAll = 42;  // axis or direction: all of them
inline constexpr unsigned kTvaLastAxis = 2;   // physical (and logical) index of the "last" block

namespace tvafmt {
inline constexpr std::size_t kCurrent = 0;
inline constexpr std::size_t kSynced = 1;
inline constexpr std::size_t kCells = 2;
inline constexpr std::size_t kKind = 3;
inline constexpr std::size_t kDirections = 4;
inline constexpr std::size_t kRotating = 5;
inline constexpr std::size_t kResolution = 8;
inline constexpr std::size_t kNumentries = 12;
inline constexpr std::size_t kAxisTotal = 16;  // + 12 x axis
inline constexpr std::size_t kGrandTotal = 52;
inline constexpr std::size_t kAxisInserts = 64;  // + 8 x axis
inline constexpr std::size_t kTotalInserts = 88;
// Cell fields, relative to the cell.
inline constexpr std::size_t kX0 = 0;
inline constexpr std::size_t kXn = 8;
inline constexpr std::size_t kXf = 16;
inline constexpr std::size_t kXl = 24;
inline constexpr std::size_t kMin = 32;
inline constexpr std::size_t kMax = 40;
inline constexpr std::size_t kTot = 48;
}  // namespace tvafmt

// The byte size of a TVA; 0 for a kind or direction count out of range.
std::uint64_t tva_size(unsigned kind, unsigned directions, std::uint32_t numentries) noexcept;

// True when the bytes hold a well-formed header whose shape matches their length exactly:
// kind 1-3, 1 or 2 directions, the derived cell and rotating-axis counts, a current axis below
// the rotating count. Everything read from a file goes through this before use.
bool tva_valid(std::span<const std::uint8_t> data) noexcept;

// Field codecs (no alignment assumed). The in-memory long double is the x87 extended format,
// whose first ten bytes are the value; doubles are IEEE binary64 in host order.
static_assert(std::endian::native == std::endian::little);
static_assert(std::numeric_limits<long double>::digits == 64 && sizeof(long double) >= 10);

inline long double tva_get_ld(const std::uint8_t* p) noexcept {
#if defined(__x86_64__) || defined(__i386__)
  // Straight from the slot: a copy through a temporary stalls the load behind two stores.
  long double v;
  asm("fldt %1" : "=t"(v) : "m"(*reinterpret_cast<const std::uint8_t(*)[10]>(p)));
  return v;
#else
  long double v = 0;
  std::memcpy(&v, p, 10);
  return v;
#endif
}

inline void tva_put_ld(std::uint8_t* p, long double v) noexcept {
#if defined(__x86_64__) || defined(__i386__)
  // Straight into the slot (the same ten bytes a copy of the value gives), without the round trip
  // through a temporary that makes the next load of the slot wait.
  asm("fstpt %0" : "=m"(*reinterpret_cast<std::uint8_t(*)[10]>(p)) : "t"(v) : "st");
#else
  std::memcpy(p, &v, 10);
#endif
  p[10] = 0;
  p[11] = 0;
}

inline double tva_get_f64(const std::uint8_t* p) noexcept {
  double v;
  std::memcpy(&v, p, 8);
  return v;
}

inline void tva_put_f64(std::uint8_t* p, double v) noexcept { std::memcpy(p, &v, 8); }

}  // namespace qarvo::store
