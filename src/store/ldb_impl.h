// store/ldb_impl.h: the database record and the global list, shared by the store's own files (the
// `db` menu) and its tests. Other modules use store/ldb.h.
//
// Locks: the list lock guards the list links, `usage` and registration; Ldb::mu guards everything
// else in a registered Ldb. Order: list lock, then Ldb::mu.
#pragma once

#include <cstdint>
#include <shared_mutex>
#include <span>
#include <string>

#include "store/ldb.h"
#include "store/ldb_tree.h"

namespace qarvo::store {

enum class SortKind : std::uint8_t { kStorage, kString, kUint64, kTva };

class Ldb {
 public:
  Ldb* list_next = nullptr;  // guarded by the list lock
  Ldb* list_prev = nullptr;  // guarded by the list lock
  Identity identity = 0;
  std::string tag;
  std::string backing;
  LdrTree keys{&Ldr::kidx, true};
  LdrTree view{&Ldr::sidx, false};  // empty, or holds every item
  Ldr* free_list = nullptr;
  std::uint64_t remove_at_close = 0;
  std::shared_mutex mu;
  std::uint32_t memusage = 0;
  std::uint32_t items = 0;
  std::uint32_t freed = 0;
  std::uint32_t maxitems = 0;
  std::uint32_t limititems = 0;
  std::uint32_t sort_axis = 3;
  std::uint32_t sort_direction = 1;
  long double avginsert = 0;
  SortKind comparator = SortKind::kStorage;
  std::uint32_t resolution = 0;
  std::uint32_t numentries = 0;
  std::uint64_t period_start = 0;
  std::uint64_t period_end = 0;
  std::uint16_t itemtype = 0;
  std::uint16_t unittype = 0;
  std::uint32_t usage = 1;  // guarded by the list lock
  Ldr* cursor = nullptr;    // sorted_next position
};

// The default comparator of an item type.
SortKind default_sort_kind(std::uint32_t itemtype) noexcept;

// The global list. Walk it holding ldb_list_mutex() (shared is enough to read).
std::shared_mutex& ldb_list_mutex() noexcept;
Ldb* ldb_list_head() noexcept;
Ldb* ldb_list_find(Identity identity) noexcept;  // caller holds the list lock

// ldb_close_all with chosen waits (seconds) instead of 5, 10, 15.
void ldb_close_all_with_delays(std::span<const unsigned> delays);

}  // namespace qarvo::store
