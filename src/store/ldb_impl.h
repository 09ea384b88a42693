// store/ldb_impl.h: the database record and the global list, shared by the store's own files (the
// `db` menu) and its tests. Other modules use store/ldb.h.
//
// Locks: the list lock guards the list links, `usage`, `pins` and registration; Ldb::mu guards the
// items, the index, the counters and the settings of a registered Ldb; Ldb::cache_mu guards the
// key-order list and the kept sorted view while they are built under a shared Ldb::mu (an
// exclusive Ldb::mu holder changes them without it). Ldb::file_mu serialises the writes of the
// backing file (snapshot, write, rename) and is never held with the list lock.
// Order: list lock or Ldb::file_mu, then Ldb::mu, then Ldb::cache_mu.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <span>
#include <string>
#include <vector>

#include "store/ldb.h"
#include "store/ldb_index.h"
#include "store/ldb_items.h"

namespace qarvo::store {

// An Identity or a count as the "%llu"/"%llx" conversions of the messages take it.
inline unsigned long long ull(std::uint64_t v) { return static_cast<unsigned long long>(v); }

enum class SortKind : std::uint8_t { kStorage, kString, kUint64, kTva };

class Ldb {
 public:
  Ldb* list_next = nullptr;  // guarded by the list lock
  Ldb* list_prev = nullptr;  // guarded by the list lock
  std::uint32_t usage = 1;   // guarded by the list lock: holders of a use
  std::uint32_t pins = 0;    // guarded by the list lock: sync-all passes in progress

  Identity identity = 0;
  std::string tag;
  std::string backing;
  std::shared_mutex mu;
  std::mutex file_mu;

  // Guarded by mu.
  ItemHeap heap;
  KeyIndex keys;
  std::uint64_t remove_at_close = 0;
  std::uint32_t memusage = 0;
  std::uint32_t items = 0;
  std::uint32_t freed = 0;
  std::uint32_t maxitems = 0;
  std::uint32_t limititems = 0;
  long double avginsert = 0;
  std::uint32_t resolution = 0;
  std::uint32_t numentries = 0;
  std::uint64_t period_start = 0;
  std::uint64_t period_end = 0;
  std::uint16_t itemtype = 0;
  std::uint16_t unittype = 0;
  bool load_complete = true;  // false: a load stopped early; the file is never written back

  // Derived orders (see the lock comment above).
  std::mutex cache_mu;
  std::atomic<bool> order_valid{false};
  std::vector<Ldr*> order;      // key order; a deleted item leaves nullptr
  std::size_t order_first = 0;  // no live item before this position
  struct KeptView {
    SortKind kind;
    std::uint32_t axis;
    std::uint32_t direction;
    std::shared_ptr<const std::vector<Ldr*>> items;
  };
  std::unique_ptr<KeptView> view;

  // Forgets the derived orders after a change (exclusive holder only).
  void changed_items() noexcept {
    order_valid.store(false, std::memory_order_relaxed);
    if (view != nullptr) view.reset();
  }
};

// The default comparator of an item type.
SortKind default_sort_kind(std::uint32_t itemtype) noexcept;

// The global list. Walk it holding ldb_list_mutex() (shared is enough to read).
std::shared_mutex& ldb_list_mutex() noexcept;
Ldb* ldb_list_head() noexcept;
Ldb* ldb_list_find(Identity identity) noexcept;  // caller holds the list lock

// ldb_close_all with chosen waits (seconds) instead of 5, 10, 15.
void ldb_close_all_with_delays(std::span<const unsigned> delays);

// Every live item in key order (a copy, for the `db tree` drawing and tests). Caller holds mu.
std::vector<Ldr*> ldb_key_order(Ldb* db);
// Checks the key index and the counters; empty when sound, else what is wrong. Caller holds mu.
std::string ldb_verify(Ldb* db);

// Between the parts of the store.
// ldb_open for the store's own parts (and its tests and benchmarks) that hold a raw handle: the
// use is released with ldb_close. Everyone else holds an LdbRef.
Ldb* ldb_newA(const char* tag, const char* backing, Identity identity, std::uint32_t itemtype,
              std::uint32_t unittype, std::uint32_t maxitems, std::uint32_t limititems,
              bool failmode = false);
// Releases one use; the last user unregisters, syncs and frees the database (and deletes its file
// when remove_at_close is set). nullptr is ignored.
void ldb_close(Ldb* db);
Ldb* ldb_create(const char* tag, const char* backing, Identity identity, std::uint32_t itemtype,
                std::uint32_t unittype, std::uint32_t maxitems, std::uint32_t limititems);
// Frees every item and the record; the database must be unreachable by others.
void ldb_destroy(Ldb* db);
// Reads the backing file (ldb_file.cc); caller holds the exclusive lock of a new database.
void ldb_load_file(Ldb* db);
// Ranks every item (default selectors) and deletes the lowest ones down to maxitems (ldb_view.cc).
void ldb_trim(Ldb* db);
// The trim's work whatever the count: down to maxitems when above it, and the average per insert
// of a TVA database computed again.
void ldb_trim_always(Ldb* db);

}  // namespace qarvo::store
