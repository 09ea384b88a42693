// store/ldb.h: the keyed item store ("lampus"). An Ldb holds Ldr items (a binary key of 1 to 256
// bytes and a block of data), finds them by key through a hash index, hands out key order and
// value-sorted views on demand, trims itself to `maxitems`, and is written to and read from one
// database file.
//
// The parts, each in its own file:
//   ldb_registry.cc  the global list: open, shared use (LdbRef), last close, sync-all, close-all
//   ldb_index.*      the key index (open addressing over the items' stored hashes)
//   ldb_items.*      the item memory (arenas and free lists)
//   ldb_table.cc     item operations: find, put, upsert, merge, delete, key order
//   ldb_view.cc      value-sorted views (query-local) and trimming
//   ldb_file.cc      persistence through the file codec (ldb_format.*) and database paths
//   ldb_env.*        what the store asks the modules above it (installed by the daemon)
//
// Ownership: every Ldb with a non-zero Identity is registered in the global list and shared by all
// holders of that Identity; each holder owns one use, an LdbRef (nobody counts uses by hand). The
// last release unregisters the database, writes it to its file outside every lock, and frees it.
// Identity-0 databases are private to their creator (never listed, locked, loaded or written).
//
// Locks, outermost first: the LDB list lock (or an Ldb's file lock, which serialises the writes of
// its file and is never held with the list lock), then one Ldb's lock (ldb_mutex()), then the
// Ldb's cache lock (internal: key order and sorted view built under a shared Ldb lock). Callers
// of the item operations hold the Ldb's lock themselves (shared to read, exclusive to change)
// when the Identity is non-zero; open, close, merge and sync lock for themselves. No file is read
// or written while the list lock or an Ldb's exclusive lock is held, except the load at creation,
// which runs under the new database's own exclusive lock before anyone else can use it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "common/status.h"

namespace qarvo {
class MessageSink;
}

namespace qarvo::store {

inline constexpr char kLogTag[] = "lampus";

// ---- Identities --------------------------------------------------------------------------------
// site id bits 48-63, domain id 32-47, period id 24-31, zero 16-23, aspect id 8-15, unit 0-7.
using Identity = std::uint64_t;

constexpr Identity make_identity(std::uint16_t site, std::uint16_t domain, std::uint8_t period,
                                 std::uint8_t aspect, std::uint8_t unit) noexcept {
  return (Identity{site} << 48) | (Identity{domain} << 32) | (Identity{period} << 24) |
         (Identity{aspect} << 8) | Identity{unit};
}
constexpr std::uint16_t identity_site(Identity id) noexcept {
  return static_cast<std::uint16_t>(id >> 48);
}
constexpr std::uint16_t identity_domain(Identity id) noexcept {
  return static_cast<std::uint16_t>(id >> 32);
}
constexpr std::uint8_t identity_period(Identity id) noexcept {
  return static_cast<std::uint8_t>(id >> 24);
}
constexpr std::uint8_t identity_aspect(Identity id) noexcept {
  return static_cast<std::uint8_t>(id >> 8);
}
constexpr std::uint8_t identity_unit(Identity id) noexcept { return static_cast<std::uint8_t>(id); }

// Daemon-wide databases with fixed low words (the high word is the site id where noted).
inline constexpr Identity kIdNetflowTemplates = 101;
inline constexpr Identity kIdAcls = 103;
inline constexpr Identity kIdSessions = 201;
inline constexpr Identity kIdLabels = 202;

// ---- Item and unit types -----------------------------------------------------------------------
enum ItemType : std::uint16_t {
  kItemUnknown = 0,
  kItemTvaSingle = 1,
  kItemTva = 2,
  kItemTvaCounter = 3,
  kItemString = 4,
  kItemUint8 = 5,
  kItemUint16 = 6,
  kItemUint32 = 7,
  kItemUint64 = 8,
  kItemUnused = 9,
  kItemSystem = 10,
  kItemSession = 11,
  kItemSite = 12,
  kItemTemporary = 13,
  kItemNetflowTemplate = 14,
  kItemVevovuzuOther = 15,
  kItemFlowfileinfo = 16,
  kItemAcl = 17,
  kItemIp = 18,
  kItemAsn = 19,
  kItemPort = 20,
  kItemDomain = 21,
  kItemInterface = 22,
  kItemMask = 23,
  kItemRaw = 24,
};
inline constexpr std::uint32_t kItemTypeMax = 24;

enum UnitType : std::uint16_t {
  kUnitThings = 0,
  kUnitPackets = 1,
  kUnitOctets = 2,
  kUnitOctPerPkt = 3,
  kUnitFlows = 4,
  kUnitItems = 5,
};
inline constexpr std::uint32_t kUnitTypeMax = 5;

// Names by code; nullptr for a code above the table.
const char* item_type_name(std::uint32_t code) noexcept;
const char* unit_type_name(std::uint32_t code) noexcept;
const char* unit_rate_name(std::uint32_t code) noexcept;  // "things/s", "bits/s", ...
// Code by name (case-insensitive).
std::optional<std::uint16_t> item_type_by_name(std::string_view name) noexcept;
std::optional<std::uint16_t> unit_type_by_name(std::string_view name) noexcept;
constexpr bool is_tva_type(std::uint32_t t) noexcept {
  return t == kItemTvaSingle || t == kItemTva || t == kItemTvaCounter;
}

struct FixedDb {
  Identity low;  // low word of the Identity
  const char* tag;
  std::uint16_t itemtype;
  std::uint16_t unittype;
  std::uint32_t maxitems;
  std::uint32_t limititems;
  bool site_in_high_word;
};
inline constexpr FixedDb kFixedDbs[] = {
    {kIdNetflowTemplates, "NetFlow Templates", kItemNetflowTemplate, kUnitItems, 1000, 2000, true},
    {kIdAcls, "db_acls", kItemAcl, kUnitItems, 0, 0, true},
    {kIdSessions, "db_sessions", kItemSession, kUnitItems, 1000, 2000, false},
    {kIdLabels, "db_labels", kItemString, kUnitItems, 0, 0, false},
};
// The fixed database of that low word, or nullptr.
const FixedDb* fixed_db(Identity low) noexcept;
// The full Identity of a fixed database for a site (site ignored where the high word is 0).
constexpr Identity fixed_identity(const FixedDb& f, std::uint16_t site) noexcept {
  return f.site_in_high_word ? ((Identity{site} << 48) | f.low) : f.low;
}

// ---- Items -------------------------------------------------------------------------------------
inline constexpr std::uint32_t kMaxKeyLen = 256;
inline constexpr std::uint32_t kLdrAccounting = 320;  // memusage per item, plus its datacap

// One item: this header, the key bytes, then the data (8-byte aligned). Allocated by its
// database's item memory; never copied. The key bytes and sizes are owned by the database; the data
// bytes may be changed in place under the write lock. A pointer stays valid until the item is
// deleted, resized to a larger capacity, or its database cleared or closed.
struct Ldr {
  std::uint32_t hash;     // of the key; owned by the key index
  std::uint32_t order;    // position in the key-order list while that is valid
  std::uint32_t keylen;   // 1 to 256
  std::uint32_t datalen;  // bytes in use
  std::uint32_t datacap;  // bytes that the data may grow to in place
  std::uint32_t room;     // bytes of the whole allocation (item memory)
  std::uint8_t key[];     // keylen bytes

  static constexpr std::uint32_t data_offset(std::uint32_t keylen) noexcept {
    return (static_cast<std::uint32_t>(sizeof(Ldr)) + keylen + 7u) & ~7u;
  }
  std::uint8_t* data() noexcept {
    return reinterpret_cast<std::uint8_t*>(this) + data_offset(keylen);
  }
  const std::uint8_t* data() const noexcept {
    return reinterpret_cast<const std::uint8_t*>(this) + data_offset(keylen);
  }
  std::span<const std::uint8_t> key_span() const noexcept { return {key, keylen}; }
  std::span<std::uint8_t> data_span() noexcept { return {data(), datalen}; }
  std::span<const std::uint8_t> data_span() const noexcept { return {data(), datalen}; }
};

// Key order: shorter keys first, then bytes as unsigned values. 0 for equal keys; otherwise the
// sign gives the order and the magnitude is one more than the index of the first differing byte
// (keys of different lengths give -1 or +1). Bytes before `start` are taken as equal.
int ldb_key_compare(const std::uint8_t* a, std::uint32_t alen, const std::uint8_t* b,
                    std::uint32_t blen, std::uint32_t start = 0) noexcept;

// ---- Databases ---------------------------------------------------------------------------------
class Ldb;

// One use of a database. Moving transfers the use; destruction (or reset) releases it, and the
// last release of a registered database writes it to its file and frees it.
class LdbRef {
 public:
  LdbRef() noexcept = default;
  // Adopts one use handed out by the store's own parts (see ldb_impl.h).
  explicit LdbRef(Ldb* db) noexcept : db_(db) {}
  LdbRef(LdbRef&& o) noexcept : db_(std::exchange(o.db_, nullptr)) {}
  LdbRef& operator=(LdbRef&& o) noexcept {
    if (this != &o) reset(std::exchange(o.db_, nullptr));
    return *this;
  }
  LdbRef(const LdbRef&) = delete;
  LdbRef& operator=(const LdbRef&) = delete;
  ~LdbRef() { reset(); }

  Ldb* get() const noexcept { return db_; }
  Ldb* operator->() const noexcept { return db_; }
  explicit operator bool() const noexcept { return db_ != nullptr; }
  // Gives the use up to the store's own parts (which release it with ldb_close, ldb_impl.h).
  Ldb* release() noexcept { return std::exchange(db_, nullptr); }
  void reset(Ldb* db = nullptr) noexcept;

 private:
  Ldb* db_ = nullptr;
};

// Opens the database of `identity` (shared when registered: usage + 1) or creates it and loads its
// backing file. Empty during shutdown, in fail mode when the database is neither registered nor
// has an existing backing file, or when memory runs out. A missing tag or an item type/unit type
// out of range terminates the daemon (programming error). While the last close of the same
// Identity is still writing its file, the open waits for it.
LdbRef ldb_open(const char* tag, const char* backing, Identity identity, std::uint32_t itemtype,
                std::uint32_t unittype, std::uint32_t maxitems, std::uint32_t limititems,
                bool failmode = false);
// In-memory copy (tag "cloned", no backing) of every item of `source`, in key order; takes the
// source's read lock and the clone's write lock. Empty when `source` is null or the open fails.
LdbRef ldb_clone(Ldb* source, Identity identity);

// Lock of a registered database (list lock before it). Identity-0 databases take no locks.
std::shared_mutex& ldb_mutex(Ldb* db) noexcept;
// Lock guards that do nothing for Identity-0 databases.
class LdbReadLock {
 public:
  explicit LdbReadLock(Ldb* db);
  ~LdbReadLock();
  LdbReadLock(const LdbReadLock&) = delete;
  LdbReadLock& operator=(const LdbReadLock&) = delete;

 private:
  std::shared_mutex* mu_;
};
class LdbWriteLock {
 public:
  explicit LdbWriteLock(Ldb* db);
  ~LdbWriteLock();
  LdbWriteLock(const LdbWriteLock&) = delete;
  LdbWriteLock& operator=(const LdbWriteLock&) = delete;

 private:
  std::shared_mutex* mu_;
};

// Settings and getters (a null handle yields 0 / "nothing").
void ldb_set_remove_at_close(Ldb* db, bool flag);
void ldb_set_limits(Ldb* db, std::uint32_t maxitems, std::uint32_t limititems);
struct LdbPeriod {
  std::uint64_t start = 0;
  std::uint64_t end = 0;
  std::uint32_t resolution = 0;
  std::uint32_t numentries = 0;
};
void ldb_set_period(Ldb* db, const LdbPeriod& period);
LdbPeriod ldb_get_period(const Ldb* db);
std::uint32_t ldb_itemtype(const Ldb* db);
std::uint32_t ldb_unittype(const Ldb* db);
std::uint32_t ldb_maxitems(const Ldb* db);
std::uint32_t ldb_limititems(const Ldb* db);
std::uint32_t ldb_items(const Ldb* db);
std::uint32_t ldb_memusage(const Ldb* db);
std::uint32_t ldb_freed(const Ldb* db);
std::uint32_t ldb_usage(const Ldb* db);
long double ldb_avginsert(const Ldb* db);
Identity ldb_identity(const Ldb* db);
const std::string& ldb_tag(const Ldb* db);
const std::string& ldb_backing(const Ldb* db);  // empty: in-memory

// ---- Item operations (caller holds the lock) ---------------------------------------------------
Ldr* ldb_find(Ldb* db, const void* key, std::uint32_t keylen);
// Stores a copy of `data` (zeros when data is nullptr) under the key: overwrites, resizes or adds
// the item and trims when past `limititems`. Returns the item, or nullptr when the key is refused
// (0 or more than 256 bytes) or the trim removed the item just stored. Out of memory terminates
// the daemon.
Ldr* ldb_put(Ldb* db, const void* key, std::uint32_t keylen, const void* data,
             std::uint32_t datalen);
// Find-or-create in one probe: the item under the key, created with `datalen` zero bytes when
// missing (`created` set). An existing item of another length is resized to `datalen` (its leading
// bytes kept, new bytes zero). Never trims (see ldb_apply_limits). {nullptr, false} for a refused
// key. The caller updates the data in place.
struct Upserted {
  Ldr* item = nullptr;
  bool created = false;
};
Upserted ldb_upsert(Ldb* db, const void* key, std::uint32_t keylen, std::uint32_t datalen);
// Removes the item and keeps its memory for reuse.
void ldb_delete(Ldb* db, Ldr* item);
// Drops every item at once (as many deletes), keeping the memory for reuse: for working sets that
// are filled, merged and filled again.
void ldb_clear(Ldb* db);
// Makes room in the key index for `items` items without growing again.
void ldb_reserve(Ldb* db, std::uint32_t items);
// Ascending key order (built on demand after a change); an item may be deleted after its successor
// was taken.
Ldr* ldb_first(Ldb* db);
Ldr* ldb_next(Ldb* db, Ldr* item);

// Merges every item of `src` into `dst` under one acquisition of dst's write lock (taken here when
// dst is registered): a key missing from dst is copied, an existing one is handed to
// `combine(dst_item, src_item)`, which updates dst_item's data in place. Then dst's limits are
// applied once. `src` is read without locking: a private working set (Identity 0), or one whose
// lock the caller holds. Returns the number of keys that were new to dst.
using CombineFn = void (*)(void* closure, Ldr& dst, const Ldr& src);
std::uint32_t ldb_merge_with(Ldb* dst, Ldb* src, CombineFn combine, void* closure);
template <typename Combine>
std::uint32_t ldb_merge(Ldb* dst, Ldb* src, Combine&& combine) {
  using C = std::remove_reference_t<Combine>;
  return ldb_merge_with(
      dst, src, [](void* c, Ldr& d, const Ldr& s) { (*static_cast<C*>(c))(d, s); },
      const_cast<void*>(static_cast<const void*>(&combine)));
}

// A value-sorted view, owned by the query that asked for it: the highest ranked item first. Two
// queries never share a cursor. It is valid while the caller keeps holding the database's lock
// (any change to the database ends it). Direction selector: 1 either, 2 sent, 3 received. Axis
// selector 0-2 or 3 (the item type's default). The order of the last view is kept by the database
// and reused while fresh (see ldb_view.cc).
class SortedView {
 public:
  SortedView() noexcept = default;
  explicit SortedView(std::shared_ptr<const std::vector<Ldr*>> items) noexcept
      : items_(std::move(items)) {}
  // The item under the cursor, then advances; nullptr at the end.
  Ldr* next() noexcept {
    if (items_ == nullptr || pos_ >= items_->size()) return nullptr;
    return (*items_)[pos_++];
  }
  std::size_t size() const noexcept { return items_ != nullptr ? items_->size() : 0; }

 private:
  std::shared_ptr<const std::vector<Ldr*>> items_;
  std::size_t pos_ = 0;
};
SortedView ldb_sorted(Ldb* db, std::uint32_t axis, std::uint32_t direction);
// Trims to `maxitems` when the database holds more than `limititems` items (the highest ranked by
// the item type's default order stay).
void ldb_apply_limits(Ldb* db);

// ---- Files and the global list -----------------------------------------------------------------
// Creates the empty global list (500 "Couldn't allocate memory for LDB list\n" on failure).
Status ldb_list_init();
// Writes one database to its backing file from a snapshot taken under its read lock; the file is
// written with no lock held. Reports go to `sink`, or the log when it is null.
Status ldb_sync(MessageSink* sink, Ldb* db);
// Writes every registered database; 200 unless one reported otherwise.
Status ldb_sync_all(MessageSink* sink);
// Shutdown: waits for users to close, then force-closes what remains.
void ldb_close_all();

// Adds the records of database file bytes to the database (the loader behind ldb_open; `path`
// names the file in messages). Never reads outside `bytes`. Before each record `keep_going` is
// asked (nullptr: the daemon's running flag); a load it stops is incomplete, and a database whose
// load was incomplete is never written back to its file. Returns whether the load ran to the end.
using LoadGate = bool (*)();
bool ldb_load_bytes(Ldb* db, std::span<const std::uint8_t> bytes, const char* path,
                    LoadGate keep_going = nullptr);

// Database file path of a period database (creates its directory); 500 with a logged reason.
struct DbName {
  Status status;
  std::string path;
};
DbName ldb_getdbname(Identity identity, std::size_t size = 4096);

}  // namespace qarvo::store
