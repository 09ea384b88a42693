// store/tva.h: time value arrays: the traffic of one key over time, per time axis and direction,
// as a total, the span covered and an optional row of fixed-width bins. The bytes (tva_format.h)
// are LDB item data; these functions work in place on them.
//
// Axes: logical 0 is "current", 1 "previous" (kinds 2 and 3), 2 the derived "last" block
// (kind 3). Logical a < 2 is physical (a + current-axis byte) mod rotating axes. Functions taking
// an axis take a logical one unless named "phys". Data from a file must pass tva_valid() first;
// every bin index is checked against numentries, so a resolution that does not match the axis
// length never reaches outside the item.
// Locks: none (the caller holds the LDB's lock).
#pragma once

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <optional>
#include <span>
#include <vector>

#include "store/tva_format.h"

namespace qarvo::store {

using TvaBytes = std::span<std::uint8_t>;
using TvaConstBytes = std::span<const std::uint8_t>;

// Fills the header (current axis 0, flag clear) and the cells: the current axis [start, end),
// empty; for kinds 2 and 3 the previous axis [start - (end - start), start) (from 0 when that
// would be negative), empty; the "last" block all zero. `data` must be tva_size() bytes.
void tva_init(TvaBytes data, std::uint64_t start, std::uint64_t end, std::uint32_t dx,
              unsigned kind, unsigned directions, std::uint32_t numentries) noexcept;

// Adds `value` spread evenly over [start, end] to every rotating axis it overlaps. A direction
// not below the direction count counts as direction 0.
void tva_insert(TvaBytes data, std::uint64_t start, std::uint64_t end, long double value,
                unsigned direction) noexcept;

// destination += source x multiplier; returns the amount added.
long double tva_merge(TvaBytes dst, TvaConstBytes src, long double multiplier) noexcept;

// The shape the items of one database are expected to have (for prefetching and a quick
// validity check), with what follows from it; made by tva_shape().
struct TvaShape {
  unsigned kind, dirs;
  std::uint32_t n, dx;
  std::uint64_t x0;    // start of the current axis
  std::uint64_t size;  // tva_size() of the shape; 0 when the shape is not a valid one
  std::size_t rows;    // offset of the first bin row
  unsigned rotating;
  std::uint32_t tag;   // header bytes 2-5 (cells, kind, directions, rotating), little-endian
  bool inside_path = false;  // two rotating axes with detail rows
};
TvaShape tva_shape(unsigned kind, unsigned dirs, std::uint32_t n, std::uint32_t dx,
                   std::uint64_t x0) noexcept;

// True when `data` has exactly the (valid) shape: then tva_valid(data) holds too. False says
// nothing: the item may still be valid with another shape.
inline bool tva_has_shape(TvaConstBytes data, const TvaShape& shape) noexcept {
  if (shape.size == 0 || data.size() != shape.size) return false;
  std::uint32_t tag, n;
  std::memcpy(&tag, data.data() + tvafmt::kCells, 4);
  std::memcpy(&n, data.data() + tvafmt::kNumentries, 4);
  return tag == shape.tag && n == shape.n && data[tvafmt::kCurrent] < shape.rotating;
}

// Sources decoded once for merging each into many destinations (one per period database): the
// cells and bins a merge reads are kept together, in the order added. merge_into(dst, i, m) does
// exactly what tva_merge(dst, source i, m) does. The sources must be well-formed (tva_valid).
class TvaMergeSources {
 public:
  void reserve(std::size_t sources, std::size_t bins = 0) {
    sources_.reserve(sources);
    parts_.reserve(sources);
    bins_.reserve(bins);
  }
  // The bins' buffer is lent in (emptied, its capacity kept) and handed back, so that a caller
  // preparing many batches reuses one.
  void lend_bins(std::vector<double>&& storage) noexcept {
    bins_ = std::move(storage);
    bins_.clear();
  }
  std::vector<double> return_bins() noexcept { return std::move(bins_); }
  // Decodes a source; returns its index.
  std::uint32_t add(TvaConstBytes src);
  long double merge_into(TvaBytes dst, std::uint32_t index, long double multiplier) const noexcept;
  // merge_into(dst, index, 1) for a destination of exactly the shape (tva_has_shape): the header
  // fields the shape fixes are taken from it rather than decoded.
  long double merge_shaped(TvaBytes dst, std::uint32_t index, const TvaShape& shape) const noexcept;
  // Starts loading the lines of a destination of the expected shape that merging source `index`
  // into it touches (the header, the cells of the source's directions, the first bins it
  // reaches), without reading the destination: one of another shape only loses the head start.
  // Addresses stay below dst + len. For a destination of exactly the shape, only the row of the
  // axis expected to hold the source's data is fetched, `current` being the expected physical
  // index of its current axis (the items of a database rotate together, so that of the item
  // merged last is a good guess).
  [[gnu::always_inline]] void prefetch_into(const std::uint8_t* dst, std::size_t len,
                                            std::uint32_t index, const TvaShape& shape,
                                            unsigned current = 0) const noexcept {
    const Source& e = sources_[index];
    if (e.parts == 1 && e.adds && shape.inside_path && len == shape.size) {
      prefetch_one(dst, parts_[e.first], shape, current);
    } else {
      prefetch_general(dst, len, index, shape, current);
    }
  }
  // Whether merging source i can add anything (its grand total is not zero).
  bool adds(std::uint32_t index) const noexcept { return sources_[index].adds; }

 private:
  struct Source {
    std::uint32_t first, parts;
    std::uint32_t dx, n;
    std::uint8_t dirs;
    bool detail, adds;
  };
  struct Part {
    long double total;
    std::uint64_t x0, xf, xl, last;
    std::uint64_t bins;       // index of its first bin in bins_
    std::uint64_t first_bin;  // the bin holding xf (when xf is not before x0)
    std::uint64_t stop;       // bins a merge can reach: i < n and i <= last
    unsigned direction;
    bool inside;  // detail, xf < xl and xf not before x0: may lie inside one destination axis
  };
  // The fold's usual case, one source cell into an item of the shape: the header, the cell of
  // the axis expected to take the data, the start of the other axis's cell (its bounds are
  // checked) and the first bins.
  // (Always inlined: a function doing nothing but prefetches counts as free of side effects, and
  // a call to it is dropped.)
  [[gnu::always_inline]] static void prefetch_one(const std::uint8_t* dst, const Part& q,
                                                  const TvaShape& shape,
                                                  unsigned current) noexcept {
    const unsigned d = q.direction < shape.dirs ? q.direction : 0;
    const unsigned a = ((q.xf >= shape.x0 ? 0u : 1u) + current) & 1u;
    const std::uint8_t* cell = dst + kTvaHeaderSize + kTvaCellSize * (a * shape.dirs + d);
    const std::uint8_t* other = dst + kTvaHeaderSize + kTvaCellSize * ((a ^ 1u) * shape.dirs + d);
    const std::uint64_t bin =
        q.xf > shape.x0 ? std::min<std::uint64_t>((q.xf - shape.x0) / shape.dx, shape.n - 1) : 0;
    const std::uint8_t* at =
        dst + shape.rows + 8 * (std::size_t{shape.n} * (a * shape.dirs + d) + bin);
    __builtin_prefetch(dst, 1);
    __builtin_prefetch(dst + 64, 1);
    __builtin_prefetch(dst + kTvaHeaderSize - 1, 1);
    __builtin_prefetch(cell, 1);
    __builtin_prefetch(cell + kTvaCellSize - 1, 1);
    __builtin_prefetch(other, 1);
    __builtin_prefetch(other + 15, 1);
    __builtin_prefetch(at, 1);
    __builtin_prefetch(at + (bin + 1 < shape.n ? 15 : 7), 1);
  }
  void prefetch_general(const std::uint8_t* dst, std::size_t len, std::uint32_t index,
                        const TvaShape& shape, unsigned current) const noexcept;
  static bool merge_one_inside(std::uint8_t* w, const TvaShape& s, std::uint32_t sdx,
                               const Part& p, const double* bins, long double& out) noexcept;
  std::vector<Source> sources_;
  std::vector<Part> parts_;
  std::vector<double> bins_;
};

// Starts a new current axis [start, end); `length` places the previous axis after a gap.
// Returns the new grand total.
long double tva_rotate(TvaBytes data, std::uint64_t start, std::uint64_t end,
                       std::uint64_t length) noexcept;

// The "last" window ending at `now` (rounded up to the next bin boundary of the current axis),
// as long as the shorter rotating axis.
struct TvaWindow {
  std::uint64_t start, end;
};
TvaWindow tva_last_window(TvaConstBytes data, std::uint64_t now) noexcept;
// Rebuilds the "last" block of a kind-3 TVA from the bins inside the window; sets the flag.
// Nothing happens for other kinds.
void tva_sync_last(TvaBytes data, std::uint64_t window_start, std::uint64_t window_end) noexcept;

// Header getters.
unsigned tva_current_axis(TvaConstBytes data) noexcept;
unsigned tva_kind(TvaConstBytes data) noexcept;
unsigned tva_directions(TvaConstBytes data) noexcept;
unsigned tva_rotating(TvaConstBytes data) noexcept;
std::uint32_t tva_resolution(TvaConstBytes data) noexcept;
std::uint32_t tva_numentries(TvaConstBytes data) noexcept;
bool tva_synced(TvaConstBytes data) noexcept;
// The physical axis of a logical one; nullopt when the kind has no such axis.
std::optional<unsigned> tva_phys_axis(TvaConstBytes data, unsigned logical) noexcept;
// "current", "previous", "last" or "both" (3) for a physical axis index.
const char* tva_axis_name(TvaConstBytes data, unsigned phys) noexcept;

// Cell fields of a logical axis and direction; 0 when there is no such cell.
std::uint64_t tva_x0(TvaConstBytes data, unsigned axis, unsigned direction) noexcept;
std::uint64_t tva_xn(TvaConstBytes data, unsigned axis, unsigned direction) noexcept;
std::uint64_t tva_xf(TvaConstBytes data, unsigned axis, unsigned direction) noexcept;
std::uint64_t tva_xl(TvaConstBytes data, unsigned axis, unsigned direction) noexcept;
// Latest xl and earliest xf over the directions of a logical axis.
std::uint64_t tva_newest_xl(TvaConstBytes data, unsigned axis) noexcept;
std::uint64_t tva_earliest_xf(TvaConstBytes data, unsigned axis) noexcept;

// total(42, 42) is the grand total, total(a, 42) the axis total, total(42, d) the sum of that
// direction over the rotating axes.
long double tva_total(TvaConstBytes data, unsigned axis, unsigned direction) noexcept;
std::uint64_t tva_inserts(TvaConstBytes data, unsigned axis) noexcept;
// Amount per second over the data span of a cell; minimum and maximum bin rates.
long double tva_average(TvaConstBytes data, unsigned axis, unsigned direction) noexcept;
double tva_minimum(TvaConstBytes data, unsigned axis, unsigned direction) noexcept;
double tva_maximum(TvaConstBytes data, unsigned axis, unsigned direction) noexcept;

// Bin statistic over [start, end) of the selected directions (bit d set: direction d).
enum class TvaRange : unsigned { kMax = 0, kMin = 1, kAverage = 2, kSum = 3 };
long double tva_range(TvaConstBytes data, TvaRange mode, unsigned direction_mask,
                      std::uint64_t start, std::uint64_t end) noexcept;

// Percentile rates of logical axis 0 or 1 (p 1-99): `standard` takes the larger of the
// per-direction results, `oku` works on the bin-wise maximum of the directions.
double tva_percentile_standard(TvaConstBytes data, unsigned axis, unsigned p) noexcept;
double tva_percentile_oku(TvaConstBytes data, unsigned axis, unsigned p) noexcept;
// One direction's percentile (the standard method before combining).
double tva_percentile_direction(TvaConstBytes data, unsigned axis, unsigned direction,
                                unsigned p) noexcept;

// A bin of a logical axis and direction; nullopt outside the row.
std::optional<double> tva_bin(TvaConstBytes data, unsigned axis, unsigned direction,
                              std::uint64_t index) noexcept;

}  // namespace qarvo::store
