// engine/working.h: an analysis pass's private aggregation for one (domain, aspect): every key
// the pass has seen, and per key the traffic of each (unit, period) the aspect collects in that
// domain, per direction. A flow costs one key look-up per side, whatever the number of units and
// periods: where it falls in each period's window is worked out once per flow (FlowSpread) and
// added to each unit with the same arithmetic tva_insert uses on a working item framed by the
// window, so that the items built from a group at the merge equal those of one tva_insert per
// flow and (unit, period).
//
// Bins are kept per (key, period, direction) only over the bins the key's flows reached (grown
// as later flows reach further), so a key seen in one 10-second bin of the hour costs one bin,
// not the hour's 360.
//
// Not thread-safe: a group belongs to one pass.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "platform/huge_array.h"
#include "store/ldb.h"
#include "store/period.h"
#include "store/tva.h"

namespace qarvo::engine {

// The frame of a period's working items: its current window and its resolution.
struct PlanWindow {
  std::uint64_t start = 0;
  std::uint64_t end = 0;  // 0: the period is not collected
  std::uint32_t resolution = 0;
  std::uint32_t numentries = 0;  // bins over [start, end)
};

inline constexpr unsigned kUnitSlots = store::kUnitTypeMax;  // unit types 0..4

// Where one flow falls in the windows of the periods a pass collects, and what each unit's
// value adds where. Made once per flow (prepare), read by every group.
struct FlowSpread {
  struct Period {
    bool in = false;  // the flow overlaps the window
    bool one_bin = false;
    bool last_part = false;  // bin b2 gets a part of its own (the flow ends inside it)
    std::uint64_t s1 = 0, e1 = 0;  // the flow clipped to the window
    std::uint32_t b1 = 0, b2 = 0;  // bins of s1 and e1
    std::uint32_t lo = 0, hi = 0;  // the bins touched, [lo, hi]
  };
  struct Share {
    bool any = false;  // the unit's value is not zero
    long double part = 0;  // the amount inside the window
    long double first = 0, last = 0, whole = 0;  // what bins b1, b2 and those between get
  };
  std::array<Period, store::kPeriodCount> periods{};
  std::array<std::array<Share, kUnitSlots>, store::kPeriodCount> shares{};

  // `values` per unit type; only the periods in `period_mask` and the units in `unit_mask` are
  // worked out. Times as the flow record has them (last not before first).
  void prepare(const std::array<PlanWindow, store::kPeriodCount>& windows,
               std::uint16_t period_mask, std::uint8_t unit_mask, std::uint64_t first,
               std::uint64_t last, const std::array<std::uint64_t, kUnitSlots>& values) noexcept;
};

class WorkingGroup {
 public:
  // One (unit, period) the aspect collects in the domain; `entry` is the plan entry it feeds.
  struct Member {
    std::uint8_t unit = 0;
    std::uint8_t period = 0;
    std::size_t entry = 0;
  };
  static constexpr std::uint32_t kNoSlot = 0xFFFFFFFFu;

  WorkingGroup(std::uint32_t key_len, std::vector<Member> members,
               const std::array<PlanWindow, store::kPeriodCount>& windows);

  std::uint32_t key_len() const noexcept { return key_len_; }
  const std::vector<Member>& members() const noexcept { return members_; }
  std::uint16_t period_mask() const noexcept { return period_mask_; }
  // Whether the flow adds anything here: some member's period overlaps and its unit has a value.
  bool touched_by(const FlowSpread& f) const noexcept;

  // The slot of a key (looked up by its ldb_key_hash), added when new. Throws std::bad_alloc.
  std::uint32_t slot(const std::uint8_t* key, std::uint32_t hash);
  // Starts loading the table line a look-up of that hash reads first.
  void prefetch(std::uint32_t hash) const noexcept {
    if (!table_.empty()) __builtin_prefetch(&table_[hash & mask_]);
  }
  // Starts loading what add() reads of a slot's record for the periods the flow falls in.
  void prefetch_record(std::uint32_t slot, const FlowSpread& f, unsigned direction) const noexcept;
  // Then (the record read) the bins add() will add to.
  void prefetch_bins(std::uint32_t slot, const FlowSpread& f, unsigned direction) const noexcept;
  // Adds the flow to every member, in the given direction (0 or 1). Throws std::bad_alloc.
  void add(std::uint32_t slot, const FlowSpread& f, unsigned direction);

  // The slot of a key, or kNoSlot when the group has not seen it.
  std::uint32_t find(const std::uint8_t* key, std::uint32_t hash) const noexcept;

  std::uint32_t keys() const noexcept { return static_cast<std::uint32_t>(hashes_.size()); }
  std::uint32_t hash(std::uint32_t slot) const noexcept { return hashes_[slot]; }
  const std::uint8_t* key(std::uint32_t slot) const noexcept {
    return keys_.data() + std::size_t{slot} * key_len_;
  }
  // One key's share in a group of like groups (the same members and windows: those of the
  // passes of one run).
  struct Part {
    const WorkingGroup* group;
    std::size_t member;
    std::uint32_t slot;
  };
  // The working item of a member for one key, summed over the parts: a kind-1 TVA of both
  // directions framed by the bins the key reached in the member's period, with the resolution
  // and bin boundaries of the window. Empty when the member got nothing for that key.
  static std::vector<std::uint8_t> item(std::span<const Part> parts);
  std::vector<std::uint8_t> item(std::size_t m, std::uint32_t slot) const {
    const Part part{this, m, slot};
    return item(std::span<const Part>(&part, 1));
  }
  // Adds what member m holds for every key into `data`, a TVA framed by the whole window of the
  // member's period (the built-in "total" of the aspect). False when the member holds nothing.
  bool add_all(std::size_t m, store::TvaBytes data) const;
  // Forgets every key and gives the memory back.
  void clear();

 private:
  // Per (slot, period, direction) a block of the slot's record: the bins reached, [lo, lo + nb)
  // at bins_[off] (nb rows of one f64 per member of the period, so that the units of a bin lie
  // side by side), then one cell per member of the period.
  struct alignas(16) Head {
    std::uint32_t lo = 0, nb = 0;
    std::uint64_t off = 0;
  };
  struct alignas(16) Cell {
    long double total = 0;
    std::uint64_t inserts = 0;
    std::uint32_t xf = 0, xl = 0;  // seconds from the window's start
  };
  static_assert(sizeof(Head) == 16 && sizeof(Cell) == 32);
  struct alignas(16) Unit {
    unsigned char bytes[16];
  };
  Head* head(std::uint32_t slot, std::size_t pi, unsigned d) noexcept {
    return reinterpret_cast<Head*>(records_.data() + std::size_t{slot} * stride_ + block_[pi * 2 + d]);
  }
  const Head* head(std::uint32_t slot, std::size_t pi, unsigned d) const noexcept {
    return reinterpret_cast<const Head*>(records_.data() + std::size_t{slot} * stride_ +
                                         block_[pi * 2 + d]);
  }
  static Cell* cells(Head* h) noexcept { return reinterpret_cast<Cell*>(h + 1); }
  static const Cell* cells(const Head* h) noexcept { return reinterpret_cast<const Cell*>(h + 1); }
  // Makes the block's bins cover [lo, hi] (a block of a power-of-two size; bins past the
  // window's row may be in it, never touched).
  void cover(Head& h, std::size_t pi, std::uint32_t lo, std::uint32_t hi);
  void grow_table();

  std::uint32_t key_len_;
  std::vector<Member> members_;
  std::array<PlanWindow, store::kPeriodCount> windows_;
  std::uint16_t period_mask_ = 0;
  // The periods of the members, and per period index the members of that period, in order; a
  // member's place in that list (row_[m]) is its cell and its column in the bins.
  std::vector<std::uint8_t> periods_;
  std::vector<std::vector<std::size_t>> period_members_;
  std::vector<std::size_t> period_index_;  // per member
  std::vector<std::size_t> row_;           // per member
  std::vector<std::size_t> block_;         // per period index and direction: offset in Units
  std::size_t stride_ = 0;                 // Units per slot

  // Open addressing, linear probing: entry = hash << 32 | (slot + 1), 0 empty.
  std::vector<std::uint64_t> table_;
  std::uint64_t mask_ = 0;
  std::vector<std::uint32_t> hashes_;  // per slot
  std::vector<std::uint8_t> keys_;     // per slot, key_len_ bytes each
  platform::HugeArray<Unit> records_;  // per slot, stride_ Units
  platform::HugeArray<double> bins_;
  // Per period index and block size (a power of two, by its exponent) the first free block
  // (offset + 1, 0: none); a free block's first word links the next.
  static constexpr unsigned kClasses = 32;
  std::vector<std::uint64_t> free_;
};

}  // namespace qarvo::engine
