// engine/working.cc: a pass's working groups and the per-flow spread they are filled from.
#include "engine/working.h"

#include <algorithm>
#include <bit>
#include <cstring>
#include <limits>
#include <new>

#include "store/ldb_index.h"
#include "store/tva.h"
#include "store/tva_build.h"

namespace qarvo::engine {
namespace {

// Working items: one rotating axis (kind 1), both directions.
constexpr unsigned kWorkingKind = 1;
// head() indexes block_ as pi * 2 + d, so this count and that factor must stay equal.
constexpr unsigned kDirections = 2;

// Key bytes equal: up to 32 bytes in four overlapping word loads, longer ones by memcmp.
[[gnu::always_inline]] inline bool same_key(const std::uint8_t* a, const std::uint8_t* b,
                                            std::uint32_t n) noexcept {
  // For 17 to 32 bytes, the four 8-byte loads at 0, 8, n-16 and n-8 overlap and together cover
  // every byte. For n = 20 they start at 0, 8, 4 and 12, covering bytes 0 to 19.
  if (n > 16 && n <= 32) {
    auto load = [](const std::uint8_t* p) {
      std::uint64_t v;
      std::memcpy(&v, p, 8);
      return v;
    };
    return ((load(a) ^ load(b)) | (load(a + 8) ^ load(b + 8)) | (load(a + n - 16) ^ load(b + n - 16)) |
            (load(a + n - 8) ^ load(b + n - 8))) == 0;
  }
  return store::ldb_keys_equal(a, b, n);
}

[[gnu::always_inline]] inline void add_bin(double& bin, long double v) noexcept {
  // The sum is taken in long double and rounded to double once per add.
  bin = static_cast<double>(bin + v);
}

}  // namespace

void FlowSpread::prepare(const std::array<PlanWindow, store::kPeriodCount>& windows,
                         std::uint16_t period_mask, std::uint8_t unit_mask, std::uint64_t first,
                         std::uint64_t last,
                         const std::array<std::uint64_t, kUnitSlots>& values) noexcept {
  // A record whose last is before first is treated as a zero-length flow at first.
  const std::uint64_t s = first, e = std::max(first, last);
  for (unsigned p = 0; p < store::kPeriodCount; ++p) {
    Period& ps = periods[p];
    ps.in = false;
    if ((period_mask & (1u << p)) == 0) continue;
    const PlanWindow& w = windows[p];
    const std::uint64_t x0 = w.start, xn = w.end;
    // A flow ending before the window or starting at or after its end adds nothing. A window with
    // zero resolution or zero bins adds nothing either, which also keeps the divisions below from
    // dividing by zero.
    if (x0 >= xn || s >= xn || e < x0 || w.resolution == 0 || w.numentries == 0) continue;
    ps.in = true;
    ps.s1 = std::max(s, x0);
    ps.e1 = std::min(e, xn);
    const std::uint64_t dx = w.resolution;
    // Worked example with window start 1000, resolution 10 and 360 bins, and a flow from 1025 to
    // 1047: o1 = 25 gives b1 = 2 and r1 = 5; o2 = 47 gives b2 = 4 and r2 = 7; so lo = 2, hi = 4,
    // and last_part is true.
    const std::uint64_t o1 = ps.s1 - x0, o2 = ps.e1 - x0;
    const std::uint64_t b1 = o1 / dx, b2 = o2 / dx;
    const std::uint64_t r1 = o1 - b1 * dx, r2 = o2 - b2 * dx;
    const std::uint64_t n = w.numentries;
    // b1 is clamped into the row in case the window runs past numentries * resolution.
    ps.b1 = static_cast<std::uint32_t>(std::min(b1, n - 1));
    ps.b2 = static_cast<std::uint32_t>(b2);
    ps.one_bin = ps.s1 == ps.e1 || b1 == b2;
    ps.last_part = !ps.one_bin && r2 != 0;
    ps.lo = ps.b1;
    // When r2 is 0, e1 lies exactly on the boundary of bin b2, which then gets nothing; the last
    // bin touched is b2 - 1, which also covers e1 equal to the window end, where b2 can equal n.
    ps.hi = ps.one_bin ? ps.b1
                       : static_cast<std::uint32_t>(std::min(ps.last_part ? b2 : b2 - 1, n - 1));
    for (unsigned u = 0; u < kUnitSlots; ++u) {
      Share& sh = shares[p][u];
      sh.any = (unit_mask & (1u << u)) != 0 && values[u] != 0;
      if (!sh.any) continue;
      // As tva_insert: the part inside the window, then spread evenly over [s1, e1].
      const long double v = static_cast<long double>(values[u]);
      long double part = v;
      // Removes the share of the flow lying before the window, in proportion to time. Here s < x0
      // <= e, so e - s is never zero; likewise e > xn > s1 below.
      if (s < x0) part = v - static_cast<long double>(x0 - s) * v / static_cast<long double>(e - s);
      if (e > xn) {
        part -= static_cast<long double>(e - xn) * part / static_cast<long double>(e - ps.s1);
      }
      sh.part = part;
      // A one-bin flow puts the whole part into b1. Skipping the rate here also avoids dividing by
      // zero when s1 == e1.
      if (ps.one_bin) continue;
      const long double rate = part / static_cast<long double>(ps.e1 - ps.s1);
      // In the example above, with rate = part / 22, bin 2 gets 5 * rate, bin 4 gets 7 * rate and
      // bin 3 gets 10 * rate, which sum to part.
      sh.first = rate * static_cast<long double>(dx - r1);
      sh.last = rate * static_cast<long double>(r2);
      sh.whole = rate * static_cast<long double>(dx);
    }
  }
}

WorkingGroup::WorkingGroup(std::uint32_t key_len, std::vector<Member> members,
                           const std::array<PlanWindow, store::kPeriodCount>& windows)
    : key_len_(key_len), members_(std::move(members)), windows_(windows) {
  period_index_.resize(members_.size());
  row_.resize(members_.size());
  // Members are grouped by period in first-seen order. row_[m] is the member's place in its
  // period's list, which serves as both its cell index and its bin column.
  for (std::size_t m = 0; m < members_.size(); ++m) {
    const std::uint8_t p = members_[m].period;
    period_mask_ = static_cast<std::uint16_t>(period_mask_ | (1u << p));
    auto at = std::find(periods_.begin(), periods_.end(), p);
    if (at == periods_.end()) {
      periods_.push_back(p);
      period_members_.emplace_back();
      at = periods_.end() - 1;
    }
    const std::size_t pi = static_cast<std::size_t>(at - periods_.begin());
    period_index_[m] = pi;
    row_[m] = period_members_[pi].size();
    period_members_[pi].push_back(m);
  }
  // Holds one free-list head per (period index, size class), all starting empty.
  free_.assign(periods_.size() * kClasses, 0);
  for (std::size_t pi = 0; pi < periods_.size(); ++pi) {
    for (unsigned d = 0; d < kDirections; ++d) {
      block_.push_back(stride_);
      // Each block is one Unit for the head plus two Units per 32-byte cell. With two periods of 3
      // and 1 members, the blocks start at 0, 7, 14 and 17, and stride_ is 20.
      stride_ += 1 + 2 * period_members_[pi].size();  // the head, then 32-byte cells
    }
  }
}

bool WorkingGroup::touched_by(const FlowSpread& f) const noexcept {
  for (const Member& m : members_) {
    if (f.periods[m.period].in && f.shares[m.period][m.unit].any) return true;
  }
  return false;
}

void WorkingGroup::grow_table() {
  // Sizes are powers of two from 1024, so `& mask` replaces a modulo. Entries are re-placed by the
  // hash kept in their top 32 bits, with no key comparison needed.
  const std::size_t size = table_.empty() ? 1024 : table_.size() * 2;
  std::vector<std::uint64_t> table(size, 0);
  const std::uint64_t mask = size - 1;
  for (std::uint64_t e : table_) {
    if (e == 0) continue;
    std::uint64_t i = (e >> 32) & mask;
    while (table[i] != 0) i = (i + 1) & mask;
    table[i] = e;
  }
  table_ = std::move(table);
  mask_ = mask;
}

std::uint32_t WorkingGroup::slot(const std::uint8_t* key, std::uint32_t hash) {
  // Growing before the table passes half full guarantees empty entries, so the probe loops below
  // always end.
  if ((hashes_.size() + 1) * 2 > table_.size()) grow_table();
  for (std::uint64_t i = hash & mask_;; i = (i + 1) & mask_) {
    const std::uint64_t e = table_[i];
    if (e == 0) {
      const std::uint32_t s = static_cast<std::uint32_t>(hashes_.size());
      keys_.insert(keys_.end(), key, key + key_len_);
      hashes_.push_back(hash);
      records_.grow_to(records_.size() + stride_);
      for (std::size_t pi = 0; pi < periods_.size(); ++pi) {
        for (unsigned d = 0; d < kDirections; ++d) {
          // nb = 0 marks a block with no bins yet. Each cell starts with xf at the maximum and xl
          // at 0, so the first add's min and max set both.
          Head* h = new (head(s, pi, d)) Head{};
          Cell* c = cells(h);
          for (std::size_t k = 0; k < period_members_[pi].size(); ++k) {
            new (&c[k]) Cell{0, 0, std::numeric_limits<std::uint32_t>::max(), 0};
          }
        }
      }
      // Storing slot + 1 keeps slot 0 distinct from the empty value 0.
      table_[i] = (std::uint64_t{hash} << 32) | (std::uint64_t{s} + 1);
      return s;
    }
    // The stored hash is compared first; only on a match are the key bytes compared.
    if ((e >> 32) == hash) {
      const std::uint32_t s = static_cast<std::uint32_t>(e & 0xFFFFFFFFu) - 1;
      if (same_key(keys_.data() + std::size_t{s} * key_len_, key, key_len_)) return s;
    }
  }
}

std::uint32_t WorkingGroup::find(const std::uint8_t* key, std::uint32_t hash) const noexcept {
  // With no table yet, mask_ is 0 and indexing would read an empty vector.
  if (table_.empty()) return kNoSlot;
  for (std::uint64_t i = hash & mask_;; i = (i + 1) & mask_) {
    const std::uint64_t e = table_[i];
    // Slots are never removed, so an empty entry ends every probe chain.
    if (e == 0) return kNoSlot;
    if ((e >> 32) == hash) {
      const std::uint32_t s = static_cast<std::uint32_t>(e & 0xFFFFFFFFu) - 1;
      if (same_key(keys_.data() + std::size_t{s} * key_len_, key, key_len_)) return s;
    }
  }
}

void WorkingGroup::prefetch_record(std::uint32_t slot, const FlowSpread& f,
                                   unsigned direction) const noexcept {
  // A direction other than 0 or 1 is taken as 0, as in add().
  const unsigned d = direction < kDirections ? direction : 0;
  for (std::size_t pi = 0; pi < periods_.size(); ++pi) {
    if (!f.periods[periods_[pi]].in) continue;
    const Head* h = head(slot, pi, d);
    __builtin_prefetch(h, 1);
    __builtin_prefetch(reinterpret_cast<const unsigned char*>(h) + 64, 1);
  }
}

void WorkingGroup::prefetch_bins(std::uint32_t slot, const FlowSpread& f,
                                 unsigned direction) const noexcept {
  const unsigned d = direction < kDirections ? direction : 0;
  for (std::size_t pi = 0; pi < periods_.size(); ++pi) {
    const FlowSpread::Period& ps = f.periods[periods_[pi]];
    if (!ps.in) continue;
    const Head* h = head(slot, pi, d);
    // Bins are prefetched only when the block already covers [lo, hi]; otherwise cover() will move
    // them.
    if (h->nb == 0 || ps.lo < h->lo || ps.hi >= h->lo + h->nb) continue;
    const std::size_t kp = period_members_[pi].size();
    const double* first = bins_.data() + h->off + (ps.lo - h->lo) * kp;
    const double* last = bins_.data() + h->off + (ps.hi - h->lo) * kp + kp - 1;
    for (const char* a = reinterpret_cast<const char*>(first);
         a <= reinterpret_cast<const char*>(last); a += 64) {
      __builtin_prefetch(a, 1);
    }
    // Stepping by 64 from `first` can skip the line holding `last`, so it is prefetched as well.
    __builtin_prefetch(last, 1);
  }
}

void WorkingGroup::cover(Head& h, std::size_t pi, std::uint32_t lo, std::uint32_t hi) {
  // An existing block that already covers [lo, hi] is kept.
  if (h.nb != 0 && lo >= h.lo && hi < h.lo + h.nb) return;
  const std::size_t kp = period_members_[pi].size();
  const std::uint32_t n = windows_[periods_[pi]].numentries;
  std::uint32_t nlo = lo, nhi = hi;
  if (h.nb != 0) {
    nlo = std::min(lo, h.lo);
    nhi = std::max(hi, h.lo + h.nb - 1);
  }
  // Blocks come in powers of two (at least twice the old one), so that a key whose flows keep
  // reaching further is copied a few times only, and a block given up serves the next key that
  // needs one of its size.
  const std::uint32_t cap = std::bit_ceil(std::max(nhi - nlo + 1, 2 * h.nb));
  if (cap >= n) {
    nlo = 0;
  } else if (hi >= h.lo + h.nb || h.nb == 0) {
    // Clipping to n - cap keeps the block inside the row where it fits; nlo never rises above the
    // old lo, so the old rows still fit.
    nlo = std::min(nlo, n - cap);  // grown upwards: the room goes above
  } else {
    nlo = nhi + 1 >= cap ? nhi + 1 - cap : 0;  // grown downwards: the room goes below
  }
  const unsigned cls = static_cast<unsigned>(std::countr_zero(cap));
  std::uint64_t& head = free_[pi * kClasses + cls];
  const std::size_t size = kp * cap;
  std::uint64_t off;
  // Free-list heads hold offset + 1. The next link is read from the block's first word, and the
  // block is then zeroed because it still holds an earlier key's bins.
  if (head != 0) {
    off = head - 1;
    std::memcpy(&head, &bins_[off], sizeof head);
    std::memset(&bins_[off], 0, sizeof(double) * size);
  } else {
    off = bins_.size();
    bins_.grow_to(bins_.size() + size);
  }
  if (h.nb != 0) {
    // The old rows are copied to their bin positions in the new block; h.lo - nlo is never
    // negative.
    std::memcpy(&bins_[off + (h.lo - nlo) * kp], &bins_[h.off], sizeof(double) * kp * h.nb);
    // The old block goes to its size's free list, the link in its first word.
    std::uint64_t& old = free_[pi * kClasses + static_cast<unsigned>(std::countr_zero(h.nb))];
    // nb is always a power of two, so countr_zero gives its size class exactly. A block holds at
    // least one double, enough for the link.
    std::memcpy(&bins_[h.off], &old, sizeof old);
    old = h.off + 1;
  }
  h.lo = nlo;
  h.nb = cap;
  h.off = off;
}

void WorkingGroup::add(std::uint32_t slot, const FlowSpread& f, unsigned direction) {
  const unsigned d = direction < kDirections ? direction : 0;
  for (std::size_t pi = 0; pi < periods_.size(); ++pi) {
    const std::uint8_t p = periods_[pi];
    const FlowSpread::Period& ps = f.periods[p];
    if (!ps.in) continue;
    Head& h = *head(slot, pi, d);
    cover(h, pi, ps.lo, ps.hi);
    const std::uint32_t n = windows_[p].numentries;
    const std::uint64_t start = windows_[p].start;
    const std::uint32_t xf = static_cast<std::uint32_t>(ps.s1 - start);
    const std::uint32_t xl = static_cast<std::uint32_t>(ps.e1 - start);
    const std::vector<std::size_t>& list = period_members_[pi];
    const std::size_t kp = list.size();
    Cell* const c = cells(&h);
    // The bins of the flow, by bin index; member k is column k.
    double* const row = bins_.data() + h.off - std::size_t{h.lo} * kp;
    for (std::size_t k = 0; k < kp; ++k) {
      const FlowSpread::Share& sh = f.shares[p][members_[list[k]].unit];
      if (!sh.any) continue;
      Cell& cell = c[k];
      cell.total += sh.part;
      ++cell.inserts;
      cell.xf = std::min(cell.xf, xf);
      cell.xl = std::max(cell.xl, xl);
      if (ps.one_bin) {
        add_bin(row[std::size_t{ps.b1} * kp + k], sh.part);
        continue;
      }
      add_bin(row[std::size_t{ps.b1} * kp + k], sh.first);
      // b2 is clamped into the row for the case where the window reaches past numentries bins.
      if (ps.last_part) add_bin(row[std::size_t{std::min(ps.b2, n - 1)} * kp + k], sh.last);
      // The bins strictly between b1 and b2 each get `whole`; in the example that is only bin 3.
      const std::uint32_t stop = std::min(ps.b2, n);
      for (std::uint32_t b = ps.b1 + 1; b < stop; ++b) add_bin(row[std::size_t{b} * kp + k], sh.whole);
    }
  }
}

namespace {

// Sums one column of a block's bins (rows of kp) into a contiguous row.
void column(const double* block, std::size_t kp, std::size_t k, std::uint32_t nb,
            std::vector<double>& out) {
  out.resize(nb);
  for (std::uint32_t i = 0; i < nb; ++i) out[i] = block[std::size_t{i} * kp + k];
}

}  // namespace

std::vector<std::uint8_t> WorkingGroup::item(std::span<const Part> parts) {
  if (parts.empty()) return {};
  // The first pass takes the union of the blocks of every part and direction whose cell got any
  // insert; lo stays above hi when none did.
  std::uint32_t lo = std::numeric_limits<std::uint32_t>::max(), hi = 0;
  for (const Part& p : parts) {
    const std::size_t pi = p.group->period_index_[p.member];
    for (unsigned d = 0; d < kDirections; ++d) {
      const Head* h = p.group->head(p.slot, pi, d);
      if (cells(h)[p.group->row_[p.member]].inserts == 0 || h->nb == 0) continue;
      lo = std::min(lo, h->lo);
      hi = std::max(hi, h->lo + h->nb - 1);
    }
  }
  if (lo > hi) return {};
  const WorkingGroup& g0 = *parts[0].group;
  // The frame comes from the first part; the other parts are taken to share its members and
  // windows.
  const PlanWindow& w = g0.windows_[g0.members_[parts[0].member].period];
  hi = std::min(hi, w.numentries - 1);  // a block may reach past the row: those bins stay zero
  if (lo > hi) return {};
  const std::uint32_t nb = hi - lo + 1;
  // Example with start 1000, resolution 10, lo = 2 and hi = 4: nb = 3 and the item frames 1020 to
  // 1050, its end clipped to the window's end.
  const std::uint64_t x0 = w.start + std::uint64_t{lo} * w.resolution;
  const std::uint64_t xn = std::min(x0 + std::uint64_t{nb} * w.resolution, w.end);
  std::vector<std::uint8_t> data(store::tva_size(kWorkingKind, kDirections, nb));
  store::tva_init(data, x0, xn, w.resolution, kWorkingKind, kDirections, nb);
  std::vector<double> bins;
  for (const Part& p : parts) {
    const WorkingGroup& g = *p.group;
    const std::size_t pi = g.period_index_[p.member];
    const std::size_t k = g.row_[p.member];
    const std::size_t kp = g.period_members_[pi].size();
    for (unsigned d = 0; d < kDirections; ++d) {
      const Head* h = g.head(p.slot, pi, d);
      const Cell& c = cells(h)[k];
      if (c.inserts == 0) continue;
      column(g.bins_.data() + h->off, kp, k, h->nb, bins);
      // xf and xl are turned back into absolute times, and the block's bins are placed h->lo - lo
      // bins into the frame, never negative since lo is the union's minimum.
      store::TvaCellSum sum{c.total, c.inserts, w.start + c.xf, w.start + c.xl,
                            bins.data(), h->lo - lo, h->nb};
      store::tva_add_cell_sum(data, d, sum);
    }
  }
  return data;
}

bool WorkingGroup::add_all(std::size_t m, store::TvaBytes data) const {
  const std::size_t pi = period_index_[m];
  const std::size_t k = row_[m];
  const std::size_t kp = period_members_[pi].size();
  const PlanWindow& w = windows_[members_[m].period];
  bool any = false;
  std::vector<double> bins;
  for (std::uint32_t s = 0; s < keys(); ++s) {
    for (unsigned d = 0; d < kDirections; ++d) {
      const Head* h = head(s, pi, d);
      const Cell& c = cells(h)[k];
      if (c.inserts == 0) continue;
      column(bins_.data() + h->off, kp, k, h->nb, bins);
      // Here the frame is the whole window, so the block's bins start at h->lo.
      store::TvaCellSum sum{c.total, c.inserts, w.start + c.xf, w.start + c.xl, bins.data(),
                            h->lo, h->nb};
      store::tva_add_cell_sum(data, d, sum);
      any = true;
    }
  }
  return any;
}

void WorkingGroup::clear() {
  // Assigning {} releases the vectors' memory, where clear() would keep their capacity.
  table_ = {};
  mask_ = 0;
  hashes_ = {};
  keys_ = {};
  records_.clear();
  bins_.clear();
  // Free lists point into bins_, so they must be emptied along with it. The period layout, block_
  // and stride_ are kept, so the group can take new keys.
  std::fill(free_.begin(), free_.end(), 0);
}

}  // namespace qarvo::engine
