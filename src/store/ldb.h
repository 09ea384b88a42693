// store/ldb.h: the keyed item store ("lampus"). An Ldb holds Ldr items (a binary key of 1 to 256
// bytes and a block of data) ordered by key, can present them in a value-sorted view, trims itself
// to `maxitems`, and is written to and read from one database file.
//
// Ownership: every Ldb with a non-zero Identity is registered in the global list and shared by all
// openers of that Identity through its usage count; the last ldb_close() syncs and frees it.
// Identity-0 databases are private to their creator (never listed, locked, loaded or written).
//
// Locks, outermost first: the LDB list lock, then one Ldb's lock (ldb_mutex()). Callers of the item
// operations (find, put, delete, iteration, sort) hold the Ldb's lock themselves (shared to read,
// exclusive to change) when the Identity is non-zero; open, close and sync lock for themselves.
#pragma once

#include <cstddef>
#include <cstdint>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <span>
#include <string>
#include <string_view>

#include "common/status.h"

namespace qarvo::cli {
class Context;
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

struct Ldr;
struct TreeLinks {
  Ldr* left = nullptr;
  Ldr* right = nullptr;
  Ldr* parent = nullptr;
  std::uint32_t prefix = 0;  // bytes the key shares with the parent's key (key index only)
};

// One item. Allocated with its data area behind it; never copied. The key bytes and sizes are
// owned by the database; the data bytes may be changed in place under the write lock.
// The fields a lookup reads (key-index links, key length, the key's first bytes) share the first
// cache line.
struct Ldr {
  TreeLinks kidx;  // key index
  std::uint32_t keylen = 0;
  std::uint32_t datalen = 0;  // bytes in use
  std::uint32_t datacap = 0;  // bytes allocated
  std::uint8_t key[kMaxKeyLen];
  TreeLinks sidx;  // sorted view
  Ldr* free_next = nullptr;

  std::uint8_t* data() noexcept { return reinterpret_cast<std::uint8_t*>(this + 1); }
  const std::uint8_t* data() const noexcept {
    return reinterpret_cast<const std::uint8_t*>(this + 1);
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

// Opens the database of `identity` (shared when registered: usage + 1) or creates it and loads its
// backing file. Returns nullptr during shutdown, in fail mode when the database is neither
// registered nor has an existing backing file, or when memory runs out. A missing tag or an item
// type/unit type out of range terminates the daemon (programming error).
Ldb* ldb_newA(const char* tag, const char* backing, Identity identity, std::uint32_t itemtype,
              std::uint32_t unittype, std::uint32_t maxitems, std::uint32_t limititems,
              bool failmode = false);
// In-memory copy (tag "cloned", no backing) of every item of `source`, in key order; takes the
// source's read lock and the clone's write lock.
Ldb* ldb_clone(Ldb* source, Identity identity);
// Releases one use; the last user unregisters, syncs and frees the database (and deletes its file
// when remove_at_close is set). nullptr is ignored.
void ldb_close(Ldb* db);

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
// the item, empties the sorted view and trims when past `limititems`. Returns the item, or nullptr
// when the key is refused (0 or more than 256 bytes) or the trim removed the item just stored.
// Out of memory terminates the daemon.
Ldr* ldb_put(Ldb* db, const void* key, std::uint32_t keylen, const void* data,
             std::uint32_t datalen);
// Removes the item from both orders and keeps it on the free list until the next sync.
void ldb_delete(Ldb* db, Ldr* item);
// Ascending key order; an item may be deleted after its successor was taken.
Ldr* ldb_first(Ldb* db);
Ldr* ldb_next(Ldb* db, Ldr* item);

// Sorted view. Direction selector: 1 either, 2 sent, 3 received. Axis selector 0-2 or 3 (the item
// type's default). ldb_sort positions the cursor on the first (highest ranked) item; each
// ldb_sorted_next returns the item under the cursor and advances; nullptr at the end.
void ldb_sort(Ldb* db, std::uint32_t axis, std::uint32_t direction);
Ldr* ldb_sorted_next(Ldb* db);
// Back to the item type's default order (empties the view).
void ldb_reset_sort(Ldb* db);
// Trims to `maxitems` when the database holds more than `limititems` items.
void ldb_apply_limits(Ldb* db);

// ---- Files and the global list -----------------------------------------------------------------
// Creates the empty global list (500 "Couldn't allocate memory for LDB list\n" on failure).
Status ldb_list_init();
// Writes one database to its backing file (takes the write lock). Reports go to ctx, or the log.
Status ldb_sync(cli::Context* ctx, Ldb* db);
// Writes every registered database; 200 unless one reported otherwise.
Status ldb_sync_all(cli::Context* ctx);
// Shutdown: waits for users to close, then force-closes what remains.
void ldb_close_all();

// Replaces the database's contents by reading database file bytes (the loader behind ldb_newA;
// `path` names the file in messages). Never reads outside `bytes`.
void ldb_load_bytes(Ldb* db, std::span<const std::uint8_t> bytes, const char* path);

// Database file path of a period database (creates its directory); 500 with a logged reason.
struct DbName {
  Status status;
  std::string path;
};
DbName ldb_getdbname(Identity identity, std::size_t size = 4096);

}  // namespace qarvo::store
