// engine/working.cc: a pass's working groups and the per-flow spread they are filled from.
#include "engine/working.h"

#include <algorithm>
#include <cstring>
#include <limits>

#include "store/ldb_index.h"
#include "store/tva.h"
#include "store/tva_build.h"

namespace qarvo::engine {
namespace {

// Working items: one rotating axis (kind 1), both directions.
constexpr unsigned kWorkingKind = 1;
constexpr unsigned kDirections = 2;

[[gnu::always_inline]] inline void add_bin(double& bin, long double v) noexcept {
  bin = static_cast<double>(bin + v);
}

}  // namespace

void FlowSpread::prepare(const std::array<PlanWindow, store::kPeriodCount>& windows,
                         std::uint16_t period_mask, std::uint8_t unit_mask, std::uint64_t first,
                         std::uint64_t last,
                         const std::array<std::uint64_t, kUnitSlots>& values) noexcept {
  const std::uint64_t s = first, e = std::max(first, last);
  for (unsigned p = 0; p < store::kPeriodCount; ++p) {
    Period& ps = periods[p];
    ps.in = false;
    if ((period_mask & (1u << p)) == 0) continue;
    const PlanWindow& w = windows[p];
    const std::uint64_t x0 = w.start, xn = w.end;
    if (x0 >= xn || s >= xn || e < x0 || w.resolution == 0 || w.numentries == 0) continue;
    ps.in = true;
    ps.s1 = std::max(s, x0);
    ps.e1 = std::min(e, xn);
    const std::uint64_t dx = w.resolution;
    const std::uint64_t o1 = ps.s1 - x0, o2 = ps.e1 - x0;
    const std::uint64_t b1 = o1 / dx, b2 = o2 / dx;
    const std::uint64_t r1 = o1 - b1 * dx, r2 = o2 - b2 * dx;
    const std::uint64_t n = w.numentries;
    ps.b1 = static_cast<std::uint32_t>(std::min(b1, n - 1));
    ps.b2 = static_cast<std::uint32_t>(b2);
    ps.one_bin = ps.s1 == ps.e1 || b1 == b2;
    ps.last_part = !ps.one_bin && r2 != 0;
    ps.lo = ps.b1;
    ps.hi = ps.one_bin ? ps.b1
                       : static_cast<std::uint32_t>(std::min(ps.last_part ? b2 : b2 - 1, n - 1));
    for (unsigned u = 0; u < kUnitSlots; ++u) {
      Share& sh = shares[p][u];
      sh.any = (unit_mask & (1u << u)) != 0 && values[u] != 0;
      if (!sh.any) continue;
      // As tva_insert: the part inside the window, then spread evenly over [s1, e1].
      const long double v = static_cast<long double>(values[u]);
      long double part = v;
      if (s < x0) part = v - static_cast<long double>(x0 - s) * v / static_cast<long double>(e - s);
      if (e > xn) {
        part -= static_cast<long double>(e - xn) * part / static_cast<long double>(e - ps.s1);
      }
      sh.part = part;
      if (ps.one_bin) continue;
      const long double rate = part / static_cast<long double>(ps.e1 - ps.s1);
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
}

bool WorkingGroup::touched_by(const FlowSpread& f) const noexcept {
  for (const Member& m : members_) {
    if (f.periods[m.period].in && f.shares[m.period][m.unit].any) return true;
  }
  return false;
}

void WorkingGroup::grow_table() {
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
  if ((hashes_.size() + 1) * 2 > table_.size()) grow_table();
  for (std::uint64_t i = hash & mask_;; i = (i + 1) & mask_) {
    const std::uint64_t e = table_[i];
    if (e == 0) {
      const std::uint32_t s = static_cast<std::uint32_t>(hashes_.size());
      keys_.insert(keys_.end(), key, key + key_len_);
      hashes_.push_back(hash);
      cells_.resize(cells_.size() + members_.size() * kDirections);
      for (std::size_t m = 0; m < members_.size(); ++m) {
        for (unsigned d = 0; d < kDirections; ++d) {
          Cell& c = cell(s, m, d);
          c.xf = std::numeric_limits<std::uint64_t>::max();
          c.xl = 0;
        }
      }
      ranges_.resize(ranges_.size() + periods_.size() * kDirections);
      table_[i] = (std::uint64_t{hash} << 32) | (std::uint64_t{s} + 1);
      return s;
    }
    if ((e >> 32) == hash) {
      const std::uint32_t s = static_cast<std::uint32_t>(e & 0xFFFFFFFFu) - 1;
      if (store::ldb_keys_equal(keys_.data() + std::size_t{s} * key_len_, key, key_len_)) return s;
    }
  }
}

void WorkingGroup::cover(Range& r, std::size_t pi, std::uint32_t lo, std::uint32_t hi) {
  const std::size_t rows = period_members_[pi].size();
  if (r.nb != 0 && lo >= r.lo && hi < r.lo + r.nb) return;
  const std::uint32_t n = windows_[periods_[pi]].numentries;
  std::uint32_t nlo = lo, nhi = hi;
  if (r.nb != 0) {
    nlo = std::min(lo, r.lo);
    nhi = std::max(hi, r.lo + r.nb - 1);
    // Room for as much again in the direction it grew, so that a key whose flows keep reaching
    // further is copied a few times only.
    const std::uint32_t extra = r.nb;
    if (hi >= r.lo + r.nb) {
      nhi = std::min<std::uint64_t>(std::uint64_t{nhi} + extra, n - 1);
    } else {
      nlo = nlo > extra ? nlo - extra : 0;
    }
  }
  const std::uint32_t nb = nhi - nlo + 1;
  const std::uint64_t off = bins_.size();
  bins_.resize(bins_.size() + rows * nb, 0.0);
  if (r.nb != 0) {
    for (std::size_t k = 0; k < rows; ++k) {
      std::memcpy(&bins_[off + k * nb + (r.lo - nlo)], &bins_[r.off + k * r.nb],
                  sizeof(double) * r.nb);
    }
  }
  r.lo = nlo;
  r.nb = nb;
  r.off = off;
}

void WorkingGroup::add(std::uint32_t slot, const FlowSpread& f, unsigned direction) {
  const unsigned d = direction < kDirections ? direction : 0;
  for (std::size_t pi = 0; pi < periods_.size(); ++pi) {
    const FlowSpread::Period& ps = f.periods[periods_[pi]];
    if (!ps.in) continue;
    Range& r = range(slot, pi, d);
    cover(r, pi, ps.lo, ps.hi);
    const std::uint32_t n = windows_[periods_[pi]].numentries;
    const std::uint32_t stop = std::min(ps.b2, n);
    for (std::size_t m : period_members_[pi]) {
      const FlowSpread::Share& sh = f.shares[periods_[pi]][members_[m].unit];
      if (!sh.any) continue;
      Cell& c = cell(slot, m, d);
      c.total += sh.part;
      ++c.inserts;
      c.xf = std::min(c.xf, ps.s1);
      c.xl = std::max(c.xl, ps.e1);
      double* const row = bins_.data() + r.off + row_[m] * r.nb - r.lo;  // by bin index
      if (ps.one_bin) {
        add_bin(row[ps.b1], sh.part);
        continue;
      }
      add_bin(row[ps.b1], sh.first);
      if (ps.last_part) add_bin(row[std::min(ps.b2, n - 1)], sh.last);
      for (std::uint32_t b = ps.b1 + 1; b < stop; ++b) add_bin(row[b], sh.whole);
    }
  }
}

std::vector<std::uint8_t> WorkingGroup::item(std::size_t m, std::uint32_t slot) const {
  const std::size_t pi = period_index_[m];
  const Cell& c0 = cell(slot, m, 0);
  const Cell& c1 = cell(slot, m, 1);
  if (c0.inserts == 0 && c1.inserts == 0) return {};
  const Range& r0 = range(slot, pi, 0);
  const Range& r1 = range(slot, pi, 1);
  std::uint32_t lo = std::numeric_limits<std::uint32_t>::max(), hi = 0;
  for (const auto& [c, r] : {std::pair{&c0, &r0}, std::pair{&c1, &r1}}) {
    if (c->inserts == 0 || r->nb == 0) continue;
    lo = std::min(lo, r->lo);
    hi = std::max(hi, r->lo + r->nb - 1);
  }
  const PlanWindow& w = windows_[members_[m].period];
  if (lo > hi) lo = hi = 0;
  const std::uint32_t nb = hi - lo + 1;
  const std::uint64_t x0 = w.start + std::uint64_t{lo} * w.resolution;
  const std::uint64_t xn = std::min(x0 + std::uint64_t{nb} * w.resolution, w.end);
  std::vector<std::uint8_t> data(store::tva_size(kWorkingKind, kDirections, nb));
  store::tva_init(data, x0, xn, w.resolution, kWorkingKind, kDirections, nb);
  for (unsigned d = 0; d < kDirections; ++d) {
    const Cell& c = d == 0 ? c0 : c1;
    const Range& r = d == 0 ? r0 : r1;
    store::TvaCellSum sum{c.total, c.inserts, c.xf, c.xl, nullptr, 0, 0};
    if (r.nb != 0) {
      sum.bins = bins_.data() + r.off + row_[m] * r.nb;
      sum.at = r.lo - lo;
      sum.nb = r.nb;
    }
    store::tva_add_cell_sum(data, d, sum);
  }
  return data;
}

bool WorkingGroup::add_all(std::size_t m, store::TvaBytes data) const noexcept {
  const std::size_t pi = period_index_[m];
  bool any = false;
  for (std::uint32_t s = 0; s < keys(); ++s) {
    for (unsigned d = 0; d < kDirections; ++d) {
      const Cell& c = cell(s, m, d);
      if (c.inserts == 0) continue;
      const Range& r = range(s, pi, d);
      store::TvaCellSum sum{c.total, c.inserts, c.xf, c.xl, nullptr, r.lo, r.nb};
      if (r.nb != 0) sum.bins = bins_.data() + r.off + row_[m] * r.nb;
      store::tva_add_cell_sum(data, d, sum);
      any = true;
    }
  }
  return any;
}

void WorkingGroup::clear() {
  table_ = {};
  mask_ = 0;
  hashes_ = {};
  keys_ = {};
  cells_ = {};
  ranges_ = {};
  bins_ = {};
}

}  // namespace qarvo::engine
