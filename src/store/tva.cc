#include "store/tva.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <vector>

#include "common/bytes.h"

namespace qarvo::store {
namespace {

using namespace tvafmt;

// Read access to the fields of a (valid) TVA.
struct View {
  const std::uint8_t* p;
  unsigned kind, dirs, rotating, current;
  std::uint32_t dx, n;

  explicit View(TvaConstBytes d) noexcept
      : p(d.data()),
        kind(d[kKind]),
        dirs(d[kDirections]),
        rotating(d[kRotating]),
        current(d[kCurrent]),
        dx(get_le32(d.data() + kResolution)),
        n(get_le32(d.data() + kNumentries)) {}

  bool detail() const noexcept { return dx > 0 && n > 0; }
  std::size_t cell_off(unsigned phys, unsigned d) const noexcept {
    return kTvaHeaderSize + kTvaCellSize * (phys * dirs + d);
  }
  const std::uint8_t* cell(unsigned phys, unsigned d) const noexcept {
    return p + cell_off(phys, d);
  }
  std::uint64_t x0(unsigned a, unsigned d) const noexcept { return get_le64(cell(a, d) + kX0); }
  std::uint64_t xn(unsigned a, unsigned d) const noexcept { return get_le64(cell(a, d) + kXn); }
  std::uint64_t xf(unsigned a, unsigned d) const noexcept { return get_le64(cell(a, d) + kXf); }
  std::uint64_t xl(unsigned a, unsigned d) const noexcept { return get_le64(cell(a, d) + kXl); }
  long double tot(unsigned a, unsigned d) const noexcept { return tva_get_ld(cell(a, d) + kTot); }
  // Row of a rotating axis's cell.
  std::size_t row_off(unsigned phys, unsigned d) const noexcept {
    return kTvaHeaderSize + kTvaCellSize * kind * dirs +
           8 * std::size_t{n} * (std::size_t{phys} * dirs + d);
  }
  double bin(unsigned a, unsigned d, std::uint64_t i) const noexcept {
    return tva_get_f64(p + row_off(a, d) + 8 * i);
  }
  std::optional<unsigned> phys(unsigned logical) const noexcept {
    if (logical < 2) {
      if (logical >= rotating) return std::nullopt;
      const unsigned a = logical + current;
      return a >= rotating ? a - rotating : a;
    }
    if (logical == kTvaLastAxis && kind == 3) return kTvaLastAxis;
    return std::nullopt;
  }
  // Bins a cell's axis covers, never more than the row holds.
  std::uint64_t used_bins(unsigned a, unsigned d) const noexcept {
    if (!detail() || xn(a, d) <= x0(a, d)) return 0;
    return std::min<std::uint64_t>((xn(a, d) - x0(a, d)) / dx, n);
  }
};

// Write access on top of the view.
struct Edit : View {
  std::uint8_t* w;
  explicit Edit(TvaBytes d) noexcept : View(TvaConstBytes(d)), w(d.data()) {}
  std::uint8_t* cellw(unsigned a, unsigned d) const noexcept { return w + cell_off(a, d); }
  void set_u64(unsigned a, unsigned d, std::size_t f, std::uint64_t v) const noexcept {
    put_le64(cellw(a, d) + f, v);
  }
  void add_bin(unsigned a, unsigned d, std::uint64_t i, long double v) const noexcept {
    if (i >= n) i = n - 1;  // a bin past the row (resolution and axis disagree) goes to the last
    std::uint8_t* b = w + row_off(a, d) + 8 * i;
    tva_put_f64(b, static_cast<double>(tva_get_f64(b) + v));
  }
  void reset_caches(unsigned a, unsigned d) const noexcept {
    tva_put_f64(cellw(a, d) + kMin, -1.0);
    tva_put_f64(cellw(a, d) + kMax, 0.0);
  }
  void add_ld(std::size_t off, long double v) const noexcept {
    tva_put_ld(w + off, tva_get_ld(w + off) + v);
  }
  void add_u64(std::size_t off, std::uint64_t v) const noexcept {
    put_le64(w + off, get_le64(w + off) + v);
  }
  // Adds an amount to a cell, its axis and the grand total, and counts one insert.
  void account(unsigned a, unsigned d, long double amount) const noexcept {
    add_ld(cell_off(a, d) + kTot, amount);
    add_ld(kAxisTotal + 12 * a, amount);
    add_ld(kGrandTotal, amount);
    add_u64(kAxisInserts + 8 * a, 1);
    add_u64(kTotalInserts, 1);
    reset_caches(a, d);
  }
  void widen(unsigned a, unsigned d, std::uint64_t first, std::uint64_t last) const noexcept {
    if (first < xf(a, d)) set_u64(a, d, kXf, first);
    if (last > xl(a, d)) set_u64(a, d, kXl, last);
  }
  // Every cell of a physical axis: [start, end), empty, nothing counted, bins zero.
  void reset_axis(unsigned a, std::uint64_t start, std::uint64_t end) const noexcept {
    for (unsigned d = 0; d < dirs; ++d) {
      set_u64(a, d, kX0, start);
      set_u64(a, d, kXn, end);
      set_u64(a, d, kXf, end);
      set_u64(a, d, kXl, start);
      reset_caches(a, d);
      tva_put_ld(cellw(a, d) + kTot, 0);
      if (a < rotating && n > 0) std::memset(w + row_off(a, d), 0, 8 * std::size_t{n});
    }
    tva_put_ld(w + kAxisTotal + 12 * a, 0);
    put_le64(w + kAxisInserts + 8 * a, 0);
  }
};

unsigned clamp_dir(const View& v, unsigned d) noexcept { return d < v.dirs ? d : 0; }

// Spreads `part` evenly over [s1, e1] (inside the axis) onto the bins of a cell.
[[gnu::always_inline]] inline void spread(const Edit& t, unsigned a, unsigned d, std::uint64_t x0,
                                          std::uint64_t s1, std::uint64_t e1,
                                          long double part) noexcept {
  // Offsets from the axis start: axes begin at local midnights, not at multiples of dx.
  const std::uint64_t o1 = s1 - x0, o2 = e1 - x0;
  const std::uint64_t b1 = o1 / t.dx, b2 = o2 / t.dx;
  if (s1 == e1 || b1 == b2) {
    t.add_bin(a, d, b1, part);
    return;
  }
  const long double rate = part / static_cast<long double>(e1 - s1);
  const std::uint64_t r1 = o1 - b1 * t.dx, r2 = o2 - b2 * t.dx;
  t.add_bin(a, d, b1, rate * static_cast<long double>(t.dx - r1));
  if (r2 != 0) t.add_bin(a, d, b2, rate * static_cast<long double>(r2));
  const long double whole = rate * t.dx;
  const std::uint64_t stop = std::min<std::uint64_t>(b2, t.n);
  for (std::uint64_t b = b1 + 1; b < stop; ++b) t.add_bin(a, d, b, whole);
  // Bins between the row's end and b2 (a corrupt or mismatched axis) fold into the last bin.
  if (b2 > t.n && b1 + 1 < b2) {
    const std::uint64_t beyond = b2 - std::max<std::uint64_t>(b1 + 1, t.n);
    t.add_bin(a, d, t.n - 1, whole * static_cast<long double>(beyond));
  }
}

}  // namespace

void tva_init(TvaBytes data, std::uint64_t start, std::uint64_t end, std::uint32_t dx,
              unsigned kind, unsigned directions, std::uint32_t numentries) noexcept {
  std::memset(data.data(), 0, data.size());
  data[kCurrent] = 0;
  data[kSynced] = 0;
  data[kCells] = static_cast<std::uint8_t>(kind * directions);
  data[kKind] = static_cast<std::uint8_t>(kind);
  data[kDirections] = static_cast<std::uint8_t>(directions);
  data[kRotating] = static_cast<std::uint8_t>(std::min(kind, 2u));
  put_le32(data.data() + kResolution, dx);
  put_le32(data.data() + kNumentries, numentries);
  const Edit e(data);
  e.reset_axis(0, start, end);
  if (kind >= 2) {
    const std::uint64_t len = end > start ? end - start : 0;
    e.reset_axis(1, len < start ? start - len : 0, start);
  }
  // The "last" block stays all zero until the first synchronisation.
}

void tva_insert(TvaBytes data, std::uint64_t s, std::uint64_t e, long double v,
                unsigned direction) noexcept {
  const Edit t(data);
  const unsigned d = clamp_dir(t, direction);
  data[kSynced] = 0;
  if (e < s) e = s;
  for (unsigned l = 0; l < t.rotating; ++l) {
    const unsigned a = *t.phys(l);
    const std::uint64_t x0 = t.x0(a, d), xn = t.xn(a, d);
    if (x0 >= xn || s >= xn || e < x0) continue;
    long double part = v;
    std::uint64_t s1 = s, e1 = e;
    if (s < x0) {
      part = v - static_cast<long double>(x0 - s) * v / static_cast<long double>(e - s);
      s1 = x0;
    }
    if (e > xn) {
      part -= static_cast<long double>(e - xn) * part / static_cast<long double>(e - s1);
      e1 = xn;
    }
    t.account(a, d, part);
    t.widen(a, d, s1, e1);
    if (t.detail()) spread(t, a, d, x0, s1, e1, part);
  }
}

namespace {

// Moves a position (an offset from an axis start, with its quotient q and remainder r by dx) on
// to `at`, never back: the remainder is carried forward instead of dividing per bin.
[[gnu::always_inline]] inline void carry_to(std::uint64_t at, std::uint64_t dx, std::uint64_t& pos,
                                            std::uint64_t& q, std::uint64_t& r) noexcept {
  r += at - pos;
  pos = at;
  if (r >= dx) {
    if (r - dx < dx) {
      r -= dx;
      ++q;
    } else {
      q += r / dx;
      r %= dx;
    }
  }
}

// What a merge reads of one source cell: its fields, and its bins as bytes (the cell's row, or a
// copy of the bins a merge can reach).
struct SourcePart {
  long double total;
  std::uint64_t x0, xf, xl;
  std::uint64_t last;         // bins the cell covers, never more than the row holds
  const std::uint8_t* bins;   // f64 values
  unsigned direction;
};

// Merges one source cell into every rotating axis of the destination, adding each axis's amount
// to `added` in axis order.
[[gnu::always_inline]] inline void merge_part(const Edit& t, std::uint32_t sdx, std::uint32_t sn, bool bins, const SourcePart& p,
                long double multiplier, long double& added) noexcept {
  const unsigned d = p.direction;
  const std::uint64_t sxf = p.xf, sxl = p.xl;
  for (unsigned ta = 0; ta < t.rotating; ++ta) {
    const std::uint64_t tx0 = t.x0(ta, d), txn = t.xn(ta, d);
    const std::uint64_t os = std::max(sxf, tx0), oe = std::min(sxl, txn);
    long double amount = 0;
    if (sxf == sxl) {
      // All of the source lies in one instant: it belongs to the axis holding it.
      if (sxf < tx0 || sxf >= txn) continue;
    } else if (os >= oe) {
      continue;
    }
    if (bins) {
      const std::uint64_t sx0 = p.x0;
      if (os < sx0) continue;
      // The destination bin of a source bin is that of max(bin start, os): its offset from tx0
      // only grows along the loop, so its quotient and remainder by dx are carried forward
      // rather than divided out per bin.
      std::uint8_t* const row = t.w + t.row_off(ta, d);
      const std::uint64_t tdx = t.dx;
      std::uint64_t pos = os - tx0, q = pos / tdx, r = pos % tdx;
      for (std::uint64_t i = (os - sx0) / sdx; i < sn && i <= p.last; ++i) {
        const std::uint64_t bs = sx0 + i * sdx, be = bs + sdx;
        // A bin starting at the overlap's end holds data past it, unless that end is the
        // source's last data, an instant, inside this axis.
        if (bs > oe || (bs == oe && os != oe && !(oe == sxl && sxl < txn))) break;
        carry_to(std::max(bs, os) - tx0, tdx, pos, q, r);
        const double val = tva_get_f64(p.bins + 8 * i);
        if (val == 0) continue;
        // A bin's value lies within its part of the data span; count the share of that
        // part inside the overlap.
        const std::uint64_t ds = std::max(bs, sxf), de = std::min(be, sxl);
        long double share = 1;
        if (de > ds) {
          const std::uint64_t is = std::max(ds, os), ie = std::min(de, oe);
          // A bin whose part lies wholly inside the overlap counts whole (x / x is 1
          // exactly; the division is skipped).
          if (ie <= is) {
            share = 0;
          } else if (ie - is != de - ds) {
            share = static_cast<long double>(ie - is) / static_cast<long double>(de - ds);
          }
        } else if (ds < os || ds > oe) {
          share = 0;
        }
        if (share == 0) continue;
        const long double c = val * share * multiplier;
        // A bin past the row (resolution and axis disagree) goes to the last (as add_bin).
        std::uint8_t* const b = row + 8 * (q < t.n ? q : t.n - 1);
        tva_put_f64(b, static_cast<double>(tva_get_f64(b) + c));
        amount += c;
      }
    } else {
      amount = sxf == sxl ? multiplier * p.total
                          : multiplier * p.total * static_cast<long double>(oe - os) /
                                static_cast<long double>(sxl - sxf);
      // A source without bins fills a detailed destination evenly over the overlap.
      if (t.detail()) spread(t, ta, d, tx0, os, std::max(os, oe), amount);
    }
    t.account(ta, d, amount);
    t.widen(ta, d, os, std::max(os, oe));
    added += amount;
  }
}

// The common shape of a fold: a source cell with bins whose data span [xf, xl] (xf < xl, from
// the cell's own start on) lies inside one rotating axis of the destination and overlaps no other.
// Every source bin then counts whole (the share merge_part works out is exactly 1), and this does
// what merge_part does, byte for byte, with the share and the other axes left out. `first` is the
// source bin holding xf. Returns false, having changed nothing, for any other shape.
[[gnu::always_inline]] inline bool merge_part_inside(const Edit& t, std::uint32_t sdx,
                                                     std::uint32_t sn, const SourcePart& p,
                                                     std::uint64_t first, long double multiplier,
                                                     long double& added) noexcept {
  const unsigned d = p.direction;
  const std::uint64_t sxf = p.xf, sxl = p.xl, sx0 = p.x0;
  if (sxf >= sxl || sxf < sx0) return false;
  constexpr unsigned kNone = 3;
  unsigned ta = kNone;
  for (unsigned a = 0; a < t.rotating; ++a) {
    const std::uint64_t x0 = t.x0(a, d), xn = t.xn(a, d);
    if (sxf >= x0 && sxl <= xn) {
      if (ta != kNone) return false;
      ta = a;
    } else if (std::max(sxf, x0) < std::min(sxl, xn)) {
      return false;
    }
  }
  if (ta == kNone) return false;
  const std::uint64_t tx0 = t.x0(ta, d);
  std::uint8_t* const row = t.w + t.row_off(ta, d);
  const std::uint64_t tdx = t.dx;
  const std::uint64_t last_bin = t.n - 1;
  std::uint64_t pos = sxf - tx0, q = pos / tdx, r = pos % tdx;
  long double amount = 0;
  const std::uint64_t stop = std::min<std::uint64_t>(sn, p.last + 1);
  for (std::uint64_t i = first; i < stop; ++i) {
    const std::uint64_t bs = sx0 + i * sdx;
    if (bs >= sxl) break;
    carry_to(std::max(bs, sxf) - tx0, tdx, pos, q, r);
    const double val = tva_get_f64(p.bins + 8 * i);
    if (val == 0) continue;
    const long double c = static_cast<long double>(val) * multiplier;
    std::uint8_t* const b = row + 8 * (q < last_bin ? q : last_bin);
    tva_put_f64(b, static_cast<double>(tva_get_f64(b) + c));
    amount += c;
  }
  t.account(ta, d, amount);
  t.widen(ta, d, sxf, sxl);
  added += amount;
  return true;
}

// The cells of a source that a merge takes, in merge order (direction, then physical axis); false
// for a cell that adds nothing.
template <typename F>
void for_each_source_part(const View& s, F&& f) {
  for (unsigned d = 0; d < s.dirs; ++d) {
    for (unsigned sa = 0; sa < s.rotating; ++sa) {
      const long double stot = s.tot(sa, d);
      if (stot == 0) continue;
      const std::uint64_t sxf = s.xf(sa, d), sxl = s.xl(sa, d);
      if (sxf > sxl) continue;
      const std::uint64_t last = s.detail() ? std::min<std::uint64_t>(s.used_bins(sa, d), s.n) : 0;
      f(SourcePart{stot, s.x0(sa, d), sxf, sxl, last, s.p + s.row_off(sa, d), d});
    }
  }
}

}  // namespace

long double tva_merge(TvaBytes dst, TvaConstBytes src, long double multiplier) noexcept {
  const View s(src);
  if (tva_get_ld(src.data() + kGrandTotal) == 0) return 0;
  const Edit t(dst);
  long double added = 0;
  const bool bins = s.detail() && t.detail();
  const unsigned dirs = std::min(s.dirs, t.dirs);
  for_each_source_part(s, [&](const SourcePart& p) {
    if (p.direction < dirs) merge_part(t, s.dx, s.n, bins, p, multiplier, added);
  });
  dst[kSynced] = 0;
  return added;
}

namespace {

[[gnu::always_inline]] inline void add_ld_at(std::uint8_t* p, long double v) noexcept {
  tva_put_ld(p, tva_get_ld(p) + v);
}
[[gnu::always_inline]] inline void add_u64_at(std::uint8_t* p, std::uint64_t v) noexcept {
  put_le64(p, get_le64(p) + v);
}

}  // namespace

// merge_part_inside for a multiplier of 1 into a destination of the shape (two rotating axes,
// detail rows, the shape's resolution), with the fields the shape fixes taken from it: the same
// checks, bins, totals, counts and span, in the same arithmetic. False, having changed nothing,
// when the source's span is not inside exactly one axis.
[[gnu::always_inline]] inline bool TvaMergeSources::merge_one_inside(
    std::uint8_t* w, const TvaShape& s, std::uint32_t sdx, const Part& p, const double* bins,
    long double& out) noexcept {
  const std::uint64_t sxf = p.xf, sxl = p.xl, sx0 = p.x0;
  if (!p.inside) return false;
  const std::size_t c0 = kTvaHeaderSize + kTvaCellSize * p.direction;
  const std::size_t c1 = c0 + kTvaCellSize * s.dirs;
  const std::uint64_t x00 = get_le64(w + c0 + kX0), xn0 = get_le64(w + c0 + kXn);
  const std::uint64_t x01 = get_le64(w + c1 + kX0), xn1 = get_le64(w + c1 + kXn);
  // Inside one axis and overlapping the other not at all (being inside an axis overlaps it).
  const bool in0 = sxf >= x00 && sxl <= xn0, in1 = sxf >= x01 && sxl <= xn1;
  unsigned ta;
  if (in0 && !(std::max(sxf, x01) < std::min(sxl, xn1))) {
    ta = 0;
  } else if (in1 && !(std::max(sxf, x00) < std::min(sxl, xn0))) {
    ta = 1;
  } else {
    return false;
  }
  const std::size_t cell = ta == 0 ? c0 : c1;
  const std::uint64_t tx0 = ta == 0 ? x00 : x01;
  std::uint8_t* const row =
      w + s.rows + 8 * std::size_t{s.n} * (std::size_t{ta} * s.dirs + p.direction);
  const std::uint64_t tdx = s.dx;
  const std::uint64_t last_bin = s.n - 1;
  std::uint64_t pos = sxf - tx0, q = pos / tdx, r = pos % tdx;
  long double amount = 0;
  const std::uint64_t txn = ta == 0 ? xn0 : xn1;
  for (std::uint64_t i = p.first_bin; i < p.stop; ++i) {
    const std::uint64_t bs = sx0 + i * sdx;
    // The bin starting at the last data holds that instant only: it belongs here when inside.
    if (bs > sxl || (bs == sxl && sxl >= txn)) break;
    carry_to(std::max(bs, sxf) - tx0, tdx, pos, q, r);
    const double val = bins[i];
    if (val == 0) continue;
    const long double c = val;
    std::uint8_t* const b = row + 8 * (q < last_bin ? q : last_bin);
    tva_put_f64(b, static_cast<double>(tva_get_f64(b) + c));
    amount += c;
  }
  add_ld_at(w + cell + kTot, amount);
  add_ld_at(w + kAxisTotal + 12 * ta, amount);
  add_ld_at(w + kGrandTotal, amount);
  add_u64_at(w + kAxisInserts + 8 * ta, 1);
  add_u64_at(w + kTotalInserts, 1);
  tva_put_f64(w + cell + kMin, -1.0);
  tva_put_f64(w + cell + kMax, 0.0);
  if (sxf < get_le64(w + cell + kXf)) put_le64(w + cell + kXf, sxf);
  if (sxl > get_le64(w + cell + kXl)) put_le64(w + cell + kXl, sxl);
  out = amount;
  return true;
}

std::uint32_t TvaMergeSources::add(TvaConstBytes src) {
  const View s(src);
  Source e{static_cast<std::uint32_t>(parts_.size()), 0, s.dx, s.n,
           static_cast<std::uint8_t>(s.dirs), s.detail(),
           tva_get_ld(src.data() + kGrandTotal) != 0};
  if (e.adds) {
    for_each_source_part(s, [&](const SourcePart& p) {
      // The bins a merge can reach: i < n and i <= last.
      const std::uint64_t reach = s.detail() ? std::min<std::uint64_t>(s.n, p.last + 1) : 0;
      const std::uint64_t first = s.detail() && p.xf >= p.x0 ? (p.xf - p.x0) / s.dx : 0;
      parts_.push_back(Part{p.total, p.x0, p.xf, p.xl, p.last,
                            static_cast<std::uint64_t>(bins_.size()), first, reach, p.direction,
                            s.detail() && p.xf < p.xl && p.xf >= p.x0});
      const std::size_t at = bins_.size();
      bins_.resize(at + reach);
      if (reach > 0) std::memcpy(bins_.data() + at, p.bins, 8 * reach);
      ++e.parts;
    });
  }
  sources_.push_back(e);
  return static_cast<std::uint32_t>(sources_.size() - 1);
}

namespace {
struct Fetch {
  const std::uint8_t* base;
  std::size_t len;
  [[gnu::always_inline]] void operator()(std::size_t off) const noexcept {
    if (off < len) __builtin_prefetch(base + off, 1);
  }
};
}  // namespace

TvaShape tva_shape(unsigned kind, unsigned dirs, std::uint32_t n, std::uint32_t dx,
                   std::uint64_t x0) noexcept {
  TvaShape s{kind, dirs, n, dx, x0, tva_size(kind, dirs, n), 0, std::min(kind, 2u), 0};
  if (s.size == 0) return s;
  s.rows = kTvaHeaderSize + kTvaCellSize * kind * dirs;
  s.tag = (kind * dirs) | (kind << 8) | (dirs << 16) | (s.rotating << 24);
  s.inside_path = s.rotating == 2 && dx > 0 && n > 0;
  return s;
}

void TvaMergeSources::prefetch_general(const std::uint8_t* dst, std::size_t len,
                                       std::uint32_t index, const TvaShape& shape,
                                       unsigned current) const noexcept {
  const Source& e = sources_[index];
  if (!e.adds || shape.dirs == 0) return;
  if (shape.size != 0 && len == shape.size) {
    // The usual case: the item has the shape, so every line named lies inside it.
    __builtin_prefetch(dst, 1);
    __builtin_prefetch(dst + 64, 1);
    __builtin_prefetch(dst + kTvaHeaderSize - 1, 1);
    for (std::uint32_t k = e.first; k < e.first + e.parts; ++k) {
      const Part& q = parts_[k];
      const unsigned d = q.direction < shape.dirs ? q.direction : 0;
      const std::uint64_t bin =
          shape.dx > 0 && shape.n > 0 && q.xf > shape.x0
              ? std::min<std::uint64_t>((q.xf - shape.x0) / shape.dx, shape.n - 1)
              : 0;
      // The merge reads the cells of every rotating axis, but adds to the bins of the axis
      // holding the data only: the current one unless the data starts before it.
      for (unsigned a = 0; a < shape.rotating; ++a) {
        const std::uint8_t* cell = dst + kTvaHeaderSize + kTvaCellSize * (a * shape.dirs + d);
        __builtin_prefetch(cell, 1);
        __builtin_prefetch(cell + kTvaCellSize - 1, 1);
      }
      if (shape.n > 0) {
        const unsigned a =
            shape.rotating < 2 ? 0 : ((q.xf >= shape.x0 ? 0u : 1u) + current) & 1u;
        const std::uint8_t* at =
            dst + shape.rows + 8 * (std::size_t{shape.n} * (a * shape.dirs + d) + bin);
        __builtin_prefetch(at, 1);
        // A span of two bins may reach into the next line; the row's last bin has none.
        __builtin_prefetch(at + (bin + 1 < shape.n ? 15 : 7), 1);
      }
    }
    return;
  }
  // (A helper, not a lambda: g++ 12 drops a prefetch made inside a lambda.)
  const Fetch fetch{dst, len};
  // The header (96 bytes: three lines at most, whatever their alignment).
  fetch(0);
  fetch(64);
  fetch(kTvaHeaderSize - 1);
  const unsigned rotating = std::min(shape.kind, 2u);
  const std::size_t rows = kTvaHeaderSize + kTvaCellSize * shape.kind * shape.dirs;
  for (std::uint32_t k = e.first; k < e.first + e.parts; ++k) {
    const Part& q = parts_[k];
    const unsigned d = q.direction < shape.dirs ? q.direction : 0;
    // The first bin the source reaches, in the row of either rotating axis.
    const std::uint64_t bin =
        shape.dx > 0 && shape.n > 0 && q.xf > shape.x0
            ? std::min<std::uint64_t>((q.xf - shape.x0) / shape.dx, shape.n - 1)
            : 0;
    for (unsigned a = 0; a < rotating; ++a) {
      const std::size_t cell = kTvaHeaderSize + kTvaCellSize * (a * shape.dirs + d);
      fetch(cell);
      fetch(cell + kTvaCellSize - 1);
      if (shape.n > 0) {
        const std::size_t at = rows + 8 * (std::size_t{shape.n} * (a * shape.dirs + d) + bin);
        fetch(at);
        fetch(at + 15);  // a span of two bins may reach into the next line
      }
    }
  }
}

long double TvaMergeSources::merge_into(TvaBytes dst, std::uint32_t index,
                                        long double multiplier) const noexcept {
  const Source& e = sources_[index];
  if (!e.adds) return 0;
  const Edit t(dst);
  long double added = 0;
  const bool bins = e.detail && t.detail();
  const unsigned dirs = std::min<unsigned>(e.dirs, t.dirs);
  const auto* raw = reinterpret_cast<const std::uint8_t*>(bins_.data());
  for (std::uint32_t k = e.first; k < e.first + e.parts; ++k) {
    const Part& q = parts_[k];
    if (q.direction >= dirs) continue;
    const SourcePart p{q.total, q.x0, q.xf, q.xl, q.last, raw + 8 * q.bins, q.direction};
    if (bins && merge_part_inside(t, e.dx, e.n, p, q.first_bin, multiplier, added)) continue;
    merge_part(t, e.dx, e.n, bins, p, multiplier, added);
  }
  dst[kSynced] = 0;
  return added;
}

long double TvaMergeSources::merge_shaped(TvaBytes dst, std::uint32_t index,
                                         const TvaShape& shape) const noexcept {
  const Source& e = sources_[index];
  if (!e.adds) return 0;
  std::uint8_t* const w = dst.data();
  if (e.parts == 1 && shape.inside_path && e.detail &&
      get_le32(w + kResolution) == shape.dx) {
    const Part& q = parts_[e.first];
    long double amount;
    if (q.direction < std::min<unsigned>(e.dirs, shape.dirs) &&
        merge_one_inside(w, shape, e.dx, q, bins_.data() + q.bins, amount)) {
      w[kSynced] = 0;
      return amount;
    }
  }
  return merge_into(dst, index, 1);
}

long double tva_rotate(TvaBytes data, std::uint64_t start, std::uint64_t end,
                       std::uint64_t length) noexcept {
  const Edit t(data);
  data[kSynced] = 0;
  if (t.rotating < 2) {
    t.reset_axis(0, start, end);
    tva_put_ld(data.data() + kGrandTotal, 0);
    put_le64(data.data() + kTotalInserts, 0);
    return 0;
  }
  const unsigned cur = t.current;
  if (start == t.xn(cur, 0)) {
    const unsigned next = cur ^ 1u;
    data[kCurrent] = static_cast<std::uint8_t>(next);
    t.reset_axis(next, start, end);
    const long double prev_total = tva_get_ld(data.data() + kAxisTotal + 12 * cur);
    tva_put_ld(data.data() + kGrandTotal, prev_total);
    put_le64(data.data() + kTotalInserts, get_le64(data.data() + kAxisInserts + 8 * cur));
    return prev_total;
  }
  t.reset_axis(cur, start, end);
  t.reset_axis(cur ^ 1u, length < start ? start - length : 0, length < end ? end - length : 0);
  tva_put_ld(data.data() + kGrandTotal, 0);
  put_le64(data.data() + kTotalInserts, 0);
  return 0;
}

TvaWindow tva_last_window(TvaConstBytes data, std::uint64_t now) noexcept {
  const View v(data);
  const unsigned cur = v.current;
  const std::uint64_t x0 = v.x0(cur, 0);
  if (v.dx > 0 && now >= x0) now = now + v.dx - (now - x0) % v.dx;
  std::uint64_t len = UINT64_MAX;
  for (unsigned a = 0; a < v.rotating; ++a) {
    const std::uint64_t l = v.xn(a, 0) > v.x0(a, 0) ? v.xn(a, 0) - v.x0(a, 0) : 0;
    len = std::min(len, l);
  }
  return {len < now ? now - len : 0, now};
}

void tva_sync_last(TvaBytes data, std::uint64_t ws, std::uint64_t we) noexcept {
  const Edit t(data);
  if (t.kind != 3) return;
  const unsigned L = kTvaLastAxis;
  for (unsigned d = 0; d < t.dirs; ++d) {
    t.set_u64(L, d, kX0, ws);
    t.set_u64(L, d, kXl, ws);
    t.set_u64(L, d, kXn, we);
    t.set_u64(L, d, kXf, we);
    t.reset_caches(L, d);
    tva_put_ld(t.cellw(L, d) + kTot, 0);
  }
  tva_put_ld(data.data() + kAxisTotal + 12 * L, 0);
  put_le64(data.data() + kAxisInserts + 8 * L, 0);
  if (t.detail()) {
    for (unsigned a = 0; a < t.rotating; ++a) {
      for (unsigned d = 0; d < t.dirs; ++d) {
        if (t.tot(a, d) == 0) continue;
        const std::uint64_t x0 = t.x0(a, d);
        const std::uint64_t os = std::max(t.xf(a, d), ws), oe = std::min(t.xl(a, d), we);
        if (os > oe || os < x0) continue;
        long double sum = 0;
        std::uint64_t count = 0;
        // The bin holding the overlap's start, then every bin starting before its end.
        for (std::uint64_t i = (os - x0) / t.dx; i < t.n; ++i) {
          if (count > 0 && x0 + i * t.dx >= oe) break;
          sum += t.bin(a, d, i);
          ++count;
        }
        t.add_ld(t.cell_off(L, d) + kTot, sum);
        t.add_ld(kAxisTotal + 12 * L, sum);
        t.add_u64(kAxisInserts + 8 * L, count);
        if (os < t.xf(L, d)) t.set_u64(L, d, kXf, os);
        if (oe > t.xl(L, d)) t.set_u64(L, d, kXl, oe);
      }
    }
  }
  data[kSynced] = 1;
}

unsigned tva_current_axis(TvaConstBytes data) noexcept { return data[kCurrent]; }
unsigned tva_kind(TvaConstBytes data) noexcept { return data[kKind]; }
unsigned tva_directions(TvaConstBytes data) noexcept { return data[kDirections]; }
unsigned tva_rotating(TvaConstBytes data) noexcept { return data[kRotating]; }
std::uint32_t tva_resolution(TvaConstBytes data) noexcept {
  return get_le32(data.data() + kResolution);
}
std::uint32_t tva_numentries(TvaConstBytes data) noexcept {
  return get_le32(data.data() + kNumentries);
}
bool tva_synced(TvaConstBytes data) noexcept { return data[kSynced] != 0; }

std::optional<unsigned> tva_phys_axis(TvaConstBytes data, unsigned logical) noexcept {
  return View(data).phys(logical);
}

const char* tva_axis_name(TvaConstBytes data, unsigned phys) noexcept {
  if (phys == 3) return "both";
  if (phys == kTvaLastAxis) return "last";
  return phys == data[kCurrent] ? "current" : "previous";
}

namespace {
template <std::size_t F>
std::uint64_t cell_u64(TvaConstBytes data, unsigned axis, unsigned d) noexcept {
  const View v(data);
  const auto a = v.phys(axis);
  if (!a || d >= v.dirs) return 0;
  return get_le64(v.cell(*a, d) + F);
}
}  // namespace

std::uint64_t tva_x0(TvaConstBytes data, unsigned axis, unsigned d) noexcept {
  return cell_u64<kX0>(data, axis, d);
}
std::uint64_t tva_xn(TvaConstBytes data, unsigned axis, unsigned d) noexcept {
  return cell_u64<kXn>(data, axis, d);
}
std::uint64_t tva_xf(TvaConstBytes data, unsigned axis, unsigned d) noexcept {
  return cell_u64<kXf>(data, axis, d);
}
std::uint64_t tva_xl(TvaConstBytes data, unsigned axis, unsigned d) noexcept {
  return cell_u64<kXl>(data, axis, d);
}

std::uint64_t tva_newest_xl(TvaConstBytes data, unsigned axis) noexcept {
  std::uint64_t r = 0;
  for (unsigned d = 0; d < View(data).dirs; ++d) r = std::max(r, tva_xl(data, axis, d));
  return r;
}

std::uint64_t tva_earliest_xf(TvaConstBytes data, unsigned axis) noexcept {
  const View v(data);
  if (!v.phys(axis)) return 0;
  std::uint64_t r = UINT64_MAX;
  for (unsigned d = 0; d < v.dirs; ++d) r = std::min(r, tva_xf(data, axis, d));
  return r;
}

long double tva_total(TvaConstBytes data, unsigned axis, unsigned d) noexcept {
  const View v(data);
  if (axis == kTvaAll && d == kTvaAll) return tva_get_ld(v.p + kGrandTotal);
  if (axis == kTvaAll) {
    if (d >= v.dirs) return 0;
    long double sum = 0;
    for (unsigned a = 0; a < v.rotating; ++a) sum += v.tot(a, d);
    return sum;
  }
  const auto a = v.phys(axis);
  if (!a) return 0;
  if (d == kTvaAll) return tva_get_ld(v.p + kAxisTotal + 12 * *a);
  return d < v.dirs ? v.tot(*a, d) : 0;
}

std::uint64_t tva_inserts(TvaConstBytes data, unsigned axis) noexcept {
  const View v(data);
  if (axis == kTvaAll) return get_le64(v.p + kTotalInserts);
  const auto a = v.phys(axis);
  return a ? get_le64(v.p + kAxisInserts + 8 * *a) : 0;
}

long double tva_average(TvaConstBytes data, unsigned axis, unsigned d) noexcept {
  const View v(data);
  const auto a = v.phys(axis);
  if (!a || d >= v.dirs) return 0;
  const long double tot = v.tot(*a, d);
  if (tot == 0 || v.xf(*a, d) > v.xl(*a, d)) return 0;
  const std::uint64_t span = v.xl(*a, d) - v.xf(*a, d);
  return tot / static_cast<long double>(span == 0 ? 1 : span);
}

long double tva_range(TvaConstBytes data, TvaRange mode, unsigned mask, std::uint64_t start,
                      std::uint64_t end) noexcept {
  const View v(data);
  if (start > end || !v.detail()) return 0;
  bool have = false;
  long double extreme = 0, sum = 0;
  std::uint64_t counted = 0, best_span = 0;
  for (unsigned a = 0; a < v.rotating; ++a) {
    for (unsigned d = 0; d < v.dirs; ++d) {
      if ((mask & (1u << d)) == 0) continue;
      const std::uint64_t x0 = v.x0(a, d), xn = v.xn(a, d);
      if (xn <= start || x0 >= end || x0 >= xn) {
        if (!(start == end && start >= x0 && start < xn)) continue;
      }
      const std::uint64_t lo = std::max(start, x0) - x0;
      const std::uint64_t hi = std::min(end, xn) - x0;  // exclusive
      const std::uint64_t first = lo / v.dx;
      // An empty range (one instant) still looks at the bin holding it.
      std::uint64_t last = hi > lo ? (hi - 1) / v.dx : first;
      last = std::min<std::uint64_t>(last, v.n - 1);
      const std::uint64_t xf = v.xf(a, d), xl = v.xl(a, d);
      const std::uint64_t span = xf <= xl ? std::max<std::uint64_t>(xl - xf, 1) : 0;
      for (std::uint64_t i = first; i <= last; ++i) {
        const long double b = v.bin(a, d, i);
        if (mode == TvaRange::kAverage || mode == TvaRange::kSum) {
          sum += b;
          ++counted;
          continue;
        }
        const bool better = !have || (mode == TvaRange::kMax ? b > extreme : b < extreme);
        if (better) {
          extreme = b;
          have = true;
          best_span = 0;
        }
        if (better || b == extreme) best_span = std::max(best_span, span);
      }
    }
  }
  switch (mode) {
    case TvaRange::kSum:
      return sum;
    case TvaRange::kAverage:
      return counted == 0 ? 0 : sum / static_cast<long double>(counted * v.dx);
    default:
      if (extreme <= 0) return extreme;
      if (best_span != 0 && best_span < v.dx) return extreme / static_cast<long double>(best_span);
      return extreme / v.dx;
  }
}

double tva_maximum(TvaConstBytes data, unsigned axis, unsigned d) noexcept {
  const View v(data);
  const auto a = v.phys(axis);
  if (!a || d >= v.dirs) return 0;
  const double cached = tva_get_f64(v.cell(*a, d) + kMax);
  if (cached != 0) return cached;
  if (v.xf(*a, d) > v.xl(*a, d)) return 0;
  return static_cast<double>(tva_range(data, TvaRange::kMax, 1u << d, v.xf(*a, d), v.xl(*a, d)));
}

double tva_minimum(TvaConstBytes data, unsigned axis, unsigned d) noexcept {
  const View v(data);
  const auto a = v.phys(axis);
  if (!a || d >= v.dirs) return 0;
  const double cached = tva_get_f64(v.cell(*a, d) + kMin);
  if (cached != -1.0) return cached;
  if (v.xf(*a, d) > v.xl(*a, d)) return 0;
  return static_cast<double>(tva_range(data, TvaRange::kMin, 1u << d, v.x0(*a, d), v.xn(*a, d)));
}

namespace {

// The smallest of the k largest values (all of them when fewer), over a scratch copy.
double top_k_floor(std::vector<double>& values, long double k_ld) {
  if (values.empty()) return 0;
  const std::uint64_t k = static_cast<std::uint64_t>(k_ld);
  if (k >= values.size()) return *std::min_element(values.begin(), values.end());
  auto nth = values.begin() + static_cast<std::ptrdiff_t>(k - 1);
  std::nth_element(values.begin(), nth, values.end(), std::greater<double>());
  return *nth;
}

thread_local std::vector<double> g_scratch;

double percentile(TvaConstBytes data, unsigned axis, unsigned p, int direction) {
  const View v(data);
  if (p < 1 || p > 99 || axis > 1 || !v.detail()) return 0;
  const auto a = v.phys(axis);
  if (!a || tva_get_ld(v.p + kAxisTotal + 12 * *a) == 0) return 0;
  const std::uint64_t x0 = v.x0(*a, 0), xn = v.xn(*a, 0);
  const std::uint64_t nbins = xn > x0 ? std::min<std::uint64_t>((xn - x0) / v.dx, v.n) : 0;
  if (nbins == 0) return 0;
  const long double k = std::floor(
      static_cast<long double>(nbins) * 1000 * 0.00001L * static_cast<long double>(100 - p) + 1);
  std::vector<double>& buf = g_scratch;
  try {
    buf.resize(nbins);
  } catch (...) {
    return 0;
  }
  if (direction >= 0) {
    // The row is little-endian doubles, the host's own layout (see tva_format.cc).
    std::memcpy(buf.data(), v.p + v.row_off(*a, static_cast<unsigned>(direction)), 8 * nbins);
  }
  for (std::uint64_t i = 0; direction < 0 && i < nbins; ++i) {
    {
      double m = v.bin(*a, 0, i);
      for (unsigned d = 1; d < v.dirs; ++d) m = std::max(m, v.bin(*a, d, i));
      buf[i] = m;
    }
  }
  return top_k_floor(buf, k) / v.dx;
}

}  // namespace

double tva_percentile_direction(TvaConstBytes data, unsigned axis, unsigned d,
                                unsigned p) noexcept {
  if (d >= View(data).dirs) return 0;
  return percentile(data, axis, p, static_cast<int>(d));
}

double tva_percentile_standard(TvaConstBytes data, unsigned axis, unsigned p) noexcept {
  double r = 0;
  for (unsigned d = 0; d < View(data).dirs; ++d) {
    const double x = percentile(data, axis, p, static_cast<int>(d));
    r = d == 0 ? x : std::max(r, x);
  }
  return r;
}

double tva_percentile_oku(TvaConstBytes data, unsigned axis, unsigned p) noexcept {
  return percentile(data, axis, p, -1);
}

std::optional<double> tva_bin(TvaConstBytes data, unsigned axis, unsigned d,
                              std::uint64_t index) noexcept {
  const View v(data);
  const auto a = v.phys(axis);
  if (!a || *a >= v.rotating || d >= v.dirs || index >= v.n || v.dx == 0) return std::nullopt;
  return v.bin(*a, d, index);
}

}  // namespace qarvo::store
