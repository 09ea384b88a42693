// Item operations of one database: find, put, upsert, merge, delete, key order; creation and
// destruction of the record, settings and getters.
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <new>
#include <string>

#include "platform/log.h"
#include "platform/state.h"
#include "store/ldb.h"
#include "store/ldb_impl.h"

namespace qarvo::store {

using platform::kLogError;
using platform::kLogWarn;
using platform::log_msg;

namespace {
namespace msg {
constexpr char kNoMemLdb[] = "Couldn't allocate memory for new LDB!\n";
constexpr char kNoMemBacking[] = "Couldn't allocate memory for backingfilename\n";
constexpr char kNoMemLdr[] = "Couldn't allocate a new LDR? (%u/%u)\n";
constexpr char kNoMemRealloc[] = "Couldn't reallocate memory!? (new length %u)\n";
constexpr char kBadKey[] = "Refusing key of %u bytes for database %016llx (%s)\n";
constexpr char kItemsLeft[] =
    "Not all allocated items were cleaned (%u left, mem: %u, tag: %s, file: %s)\n";
constexpr char kMemLeft[] =
    "Not all memory of the items were cleaned (%u left, mem: %u, tag: %s, file: %s)\n";
constexpr char kRemoveFailed[] = "Could not remove_at_close %s\n";
}  // namespace msg

// Returns true, after logging the length and the database, for a null key, an empty key or one
// longer than kMaxKeyLen; ldb_find() applies the same bounds without logging.
bool key_refused(Ldb* db, const void* key, std::uint32_t keylen) {
  if (key != nullptr && keylen != 0 && keylen <= kMaxKeyLen) return false;
  log_msg(kLogError, kLogTag, msg::kBadKey, keylen, ull(db->identity), db->tag.c_str());
  return true;
}

// Never returns: logs the requested key and data lengths and terminates the process, so callers
// need no failure path after it.
[[noreturn]] void out_of_memory(std::uint32_t keylen, std::uint32_t datalen) {
  log_msg(kLogError, kLogTag, msg::kNoMemLdr, keylen, datalen);
  platform::Terminate("ldb_put");
}

// Each item is charged kLdrAccounting plus its data capacity, not its length; ldb_delete(),
// ldb_destroy() and ldb_verify() subtract or recount the same amount, so all must agree.
void account_add(Ldb* db, const Ldr* item) {
  db->items += 1;
  db->memusage += kLdrAccounting + item->datacap;
}

// A new data length for an existing item (ldb_realloc). Kept in place when the capacity suffices,
// else moved to an item of exactly that capacity. `keep`: the leading bytes survive and new bytes
// are zero (upsert); otherwise the caller overwrites the data.
Ldr* resize(Ldb* db, Ldr* item, std::uint32_t datalen, bool keep) {
  // Example with keep: capacity 32, length 16 grown to 24 stays in place and bytes 16..23 are
  // zeroed; a shrink zeroes nothing.
  const std::uint32_t old_len = item->datalen;
  if (item->datacap >= datalen) {
    if (keep && datalen > old_len) std::memset(item->data() + old_len, 0, datalen - old_len);
    item->datalen = datalen;
    return item;
  }
  // Reached only when datalen exceeds the old capacity, hence old_len, so the copy and zero-fill
  // below stay within datalen.
  Ldr* fresh = db->heap.allocate(item->key, item->keylen, datalen, false);
  if (fresh == nullptr) {
    log_msg(kLogError, kLogTag, msg::kNoMemRealloc, datalen);
    platform::Terminate("ldb_realloc");
  }
  // The copy keeps hash and key-order index, so the index and the key-order list can point at it
  // without rehashing or resorting.
  fresh->hash = item->hash;
  fresh->order = item->order;
  if (keep) {
    std::memcpy(fresh->data(), item->data(), old_len);
    std::memset(fresh->data() + old_len, 0, datalen - old_len);
  }
  db->keys.replace(item, fresh);
  // The order slot is rewritten only while the list is current and that slot still names the old
  // item.
  if (db->order_valid.load(std::memory_order_relaxed) && item->order < db->order.size() &&
      db->order[item->order] == item) {
    db->order[item->order] = fresh;
  }
  // Charges only the change in capacity, keeping memusage equal to the per-item sum.
  db->memusage += fresh->datacap - item->datacap;
  // Released last, after the index and the order slot point at fresh.
  db->heap.release(item);
  return fresh;
}

// Find-or-create under an exclusive hold. A new item's data is left to the caller.
Upserted store_item(Ldb* db, const std::uint8_t* key, std::uint32_t keylen, std::uint32_t datalen,
                    bool keep) {
  // probe() yields either the existing item or an empty slot to fill; a null slot means the index
  // could not make room.
  const std::uint32_t hash = ldb_key_hash(key, keylen);
  KeyIndex::Probe p = db->keys.probe(key, keylen, hash);
  if (p.slot == nullptr) out_of_memory(keylen, datalen);
  // Any store drops the kept sorted view, even one that leaves the length alone, since the caller
  // is about to change data.
  if (db->view != nullptr) db->view.reset();
  if (p.found != nullptr) {
    // An equal length leaves the item and its bytes untouched; the key set is unchanged, so the
    // key-order list stays valid.
    Ldr* item = p.found->datalen == datalen ? p.found : resize(db, p.found, datalen, keep);
    return {item, false};
  }
  Ldr* item = db->heap.allocate(key, keylen, datalen, true);
  if (item == nullptr) out_of_memory(keylen, datalen);
  item->hash = hash;
  db->keys.fill(p.slot, item);
  account_add(db, item);
  // A new key invalidates the key-order list; ldb_first(), ldb_next() and ldb_key_order() rebuild
  // it on demand.
  db->order_valid.store(false, std::memory_order_relaxed);
  return {item, true};
}

// Builds the key-order list when a change emptied it; caller holds cache_mu (or the exclusive
// lock of an unshared database).
void ensure_order(Ldb* db) {
  if (db->order_valid.load(std::memory_order_relaxed)) return;
  db->order.clear();
  db->order.reserve(db->items);
  db->keys.for_each([&](Ldr* item) { db->order.push_back(item); });
  std::sort(db->order.begin(), db->order.end(), [](const Ldr* a, const Ldr* b) {
    return ldb_key_compare(a->key, a->keylen, b->key, b->keylen) < 0;
  });
  // Each item records its index so ldb_next() can resume from it, and resize() and ldb_delete()
  // can find its slot.
  for (std::size_t i = 0; i < db->order.size(); ++i) {
    db->order[i]->order = static_cast<std::uint32_t>(i);
  }
  db->order_first = 0;
  // This release store pairs with the acquire load in ldb_next().
  db->order_valid.store(true, std::memory_order_release);
}

}  // namespace

// ---- record ----
Ldb* ldb_create(const char* tag, const char* backing, Identity identity, std::uint32_t itemtype,
                std::uint32_t unittype, std::uint32_t maxitems, std::uint32_t limititems) {
  // Each failing step logs, frees the half-built record and returns null; string assignment
  // reports failure as std::bad_alloc.
  Ldb* db = new (std::nothrow) Ldb;
  if (db == nullptr) {
    log_msg(kLogError, kLogTag, msg::kNoMemLdb);
    return nullptr;
  }
  try {
    db->tag = tag;
  } catch (const std::bad_alloc&) {
    log_msg(kLogError, kLogTag, msg::kNoMemLdb);
    delete db;
    return nullptr;
  }
  try {
    // A null backing leaves the name empty, which ldb_destroy() treats as no file.
    if (backing != nullptr) db->backing = backing;
  } catch (const std::bad_alloc&) {
    log_msg(kLogError, kLogTag, msg::kNoMemBacking);
    delete db;
    return nullptr;
  }
  db->identity = identity;
  db->itemtype = static_cast<std::uint16_t>(itemtype);
  db->unittype = static_cast<std::uint16_t>(unittype);
  db->maxitems = maxitems;
  db->limititems = limititems;
  db->usage = 1;
  return db;
}

void ldb_destroy(Ldb* db) {
  // Subtracts every indexed item from copies of the counters; anything left means counters and
  // index disagree, and is reported with tag and backing file, "?" standing in for an empty one.
  std::uint32_t items = db->items;
  std::uint32_t mem = db->memusage;
  db->keys.for_each([&](const Ldr* item) {
    items -= 1;
    mem -= kLdrAccounting + item->datacap;
  });
  const char* tag = db->tag.empty() ? "?" : db->tag.c_str();
  const char* file = db->backing.empty() ? "?" : db->backing.c_str();
  if (items != 0) {
    log_msg(kLogWarn, kLogTag, msg::kItemsLeft, items, mem, tag, file);
  } else if (mem != 0) {
    log_msg(kLogWarn, kLogTag, msg::kMemLeft, items, mem, tag, file);
  }
  if (db->remove_at_close != 0 && !db->backing.empty()) {
    // A backing file that is already gone (ENOENT) is not reported.
    if (::unlink(db->backing.c_str()) != 0 && errno != ENOENT) {
      log_msg(kLogError, kLogTag, msg::kRemoveFailed, db->backing.c_str());
    }
  }
  delete db;
}

std::shared_mutex& ldb_mutex(Ldb* db) noexcept { return db->mu; }

// A null database or one with identity 0 takes no lock; LdbWriteLock follows the same rule.
LdbReadLock::LdbReadLock(Ldb* db) : mu_(db != nullptr && db->identity != 0 ? &db->mu : nullptr) {
  if (mu_ != nullptr) mu_->lock_shared();
}
LdbReadLock::~LdbReadLock() {
  if (mu_ != nullptr) mu_->unlock_shared();
}
LdbWriteLock::LdbWriteLock(Ldb* db) : mu_(db != nullptr && db->identity != 0 ? &db->mu : nullptr) {
  if (mu_ != nullptr) mu_->lock();
}
LdbWriteLock::~LdbWriteLock() {
  if (mu_ != nullptr) mu_->unlock();
}

// ---- settings and getters ----
void ldb_set_remove_at_close(Ldb* db, bool flag) {
  if (db != nullptr) db->remove_at_close = flag ? 1 : 0;
}
void ldb_set_limits(Ldb* db, std::uint32_t maxitems, std::uint32_t limititems) {
  if (db == nullptr) return;
  db->maxitems = maxitems;
  db->limititems = limititems;
}
void ldb_set_period(Ldb* db, const LdbPeriod& p) {
  if (db == nullptr) return;
  db->period_start = p.start;
  db->period_end = p.end;
  db->resolution = p.resolution;
  db->numentries = p.numentries;
}
LdbPeriod ldb_get_period(const Ldb* db) {
  if (db == nullptr) return {};
  return {db->period_start, db->period_end, db->resolution, db->numentries};
}
std::uint32_t ldb_itemtype(const Ldb* db) { return db != nullptr ? db->itemtype : 0; }
std::uint32_t ldb_unittype(const Ldb* db) { return db != nullptr ? db->unittype : 0; }
std::uint32_t ldb_maxitems(const Ldb* db) { return db != nullptr ? db->maxitems : 0; }
std::uint32_t ldb_limititems(const Ldb* db) { return db != nullptr ? db->limititems : 0; }
std::uint32_t ldb_items(const Ldb* db) { return db != nullptr ? db->items : 0; }
std::uint32_t ldb_memusage(const Ldb* db) { return db != nullptr ? db->memusage : 0; }
std::uint32_t ldb_freed(const Ldb* db) { return db != nullptr ? db->freed : 0; }
std::uint32_t ldb_usage(const Ldb* db) { return db != nullptr ? db->usage : 0; }
long double ldb_avginsert(const Ldb* db) { return db != nullptr ? db->avginsert : 0; }
Identity ldb_identity(const Ldb* db) { return db != nullptr ? db->identity : 0; }
const std::string& ldb_tag(const Ldb* db) {
  static const std::string kNone;
  return db != nullptr ? db->tag : kNone;
}
const std::string& ldb_backing(const Ldb* db) {
  static const std::string kNone;
  return db != nullptr ? db->backing : kNone;
}

// ---- items ----
Ldr* ldb_find(Ldb* db, const void* key, std::uint32_t keylen) {
  if (db == nullptr || key == nullptr || keylen == 0 || keylen > kMaxKeyLen) return nullptr;
  const auto* k = static_cast<const std::uint8_t*>(key);
  return db->keys.find(k, keylen, ldb_key_hash(k, keylen));
}

Ldr* ldb_put(Ldb* db, const void* key, std::uint32_t keylen, const void* data,
             std::uint32_t datalen) {
  // Replaces the data of an existing key or creates the item; null data with a nonzero length
  // zero-fills instead of copying.
  if (db == nullptr || key_refused(db, key, keylen)) return nullptr;
  const auto* k = static_cast<const std::uint8_t*>(key);
  Ldr* item = store_item(db, k, keylen, datalen, false).item;
  if (datalen > 0) {
    if (data != nullptr) {
      std::memcpy(item->data(), data, datalen);
    } else {
      std::memset(item->data(), 0, datalen);
    }
  }
  // Trimming can delete the item just stored, even a replaced one, so it is looked up again; a
  // null return then means it did not survive.
  if (db->maxitems != 0 && db->items > db->limititems) {
    ldb_trim(db);
    if (ldb_find(db, k, keylen) != item) return nullptr;
  }
  return item;
}

Upserted ldb_upsert(Ldb* db, const void* key, std::uint32_t keylen, std::uint32_t datalen) {
  if (db == nullptr || key_refused(db, key, keylen)) return {};
  // keep=true preserves an existing item's leading bytes and zeroes any growth; only a new item
  // needs zeroing here, since store_item() leaves its data unset.
  Upserted u = store_item(db, static_cast<const std::uint8_t*>(key), keylen, datalen, true);
  if (u.created && datalen > 0) std::memset(u.item->data(), 0, datalen);
  return u;
}

void ldb_delete(Ldb* db, Ldr* item) {
  if (db == nullptr || item == nullptr) return;
  db->keys.erase(item);
  // The order slot is nulled instead of invalidating the list, so a walk in progress through
  // ldb_next() keeps its place and skips the hole.
  if (db->order_valid.load(std::memory_order_relaxed) && item->order < db->order.size() &&
      db->order[item->order] == item) {
    db->order[item->order] = nullptr;
  }
  if (db->view != nullptr) db->view.reset();
  db->items -= 1;
  db->memusage -= kLdrAccounting + item->datacap;
  // freed counts deletions over the database's life; ldb_clear() adds all items at once.
  db->freed += 1;
  db->heap.release(item);
}

void ldb_clear(Ldb* db) {
  if (db == nullptr) return;
  db->keys.clear();
  // Resetting the heap frees every item together, so no per-item release follows.
  db->heap.reset();
  db->freed += db->items;
  db->items = 0;
  db->memusage = 0;
  db->changed_items();
  db->order.clear();
}

void ldb_reserve(Ldb* db, std::uint32_t items) {
  // A failed reserve is fatal, as in the store paths.
  if (db != nullptr && !db->keys.reserve(items)) out_of_memory(0, 0);
}

Ldr* ldb_first(Ldb* db) {
  if (db == nullptr) return nullptr;
  std::lock_guard lock(db->cache_mu);
  ensure_order(db);
  // order_first is stored, so deleted slots skipped here stay skipped on later calls.
  while (db->order_first < db->order.size() && db->order[db->order_first] == nullptr) {
    ++db->order_first;
  }
  return db->order_first < db->order.size() ? db->order[db->order_first] : nullptr;
}

Ldr* ldb_next(Ldb* db, Ldr* item) {
  if (db == nullptr || item == nullptr) return nullptr;
  if (!db->order_valid.load(std::memory_order_acquire)) {
    // The database changed since the walk began: continue in the new order.
    std::lock_guard lock(db->cache_mu);
    ensure_order(db);
  }
  // Resumes after the item's recorded index; after a rebuild that is its new position. Example:
  // order [a, b, c], new key x sorting between a and b, then ldb_next(b) rebuilds to [a, x, b, c]
  // and returns c.
  for (std::size_t i = std::size_t{item->order} + 1; i < db->order.size(); ++i) {
    if (db->order[i] != nullptr) return db->order[i];
  }
  return nullptr;
}

std::vector<Ldr*> ldb_key_order(Ldb* db) {
  std::vector<Ldr*> out;
  std::lock_guard lock(db->cache_mu);
  ensure_order(db);
  out.reserve(db->items);
  // Copies the list without the null holes left by deletions.
  for (Ldr* item : db->order) {
    if (item != nullptr) out.push_back(item);
  }
  return out;
}

std::string ldb_verify(Ldb* db) {
  // Checks the index itself first, then that the item counter and the memory total match what it
  // holds.
  std::string problem = db->keys.verify();
  if (!problem.empty()) return problem;
  if (db->keys.size() != db->items) return "item count differs from the index";
  std::uint32_t mem = 0;
  db->keys.for_each([&](const Ldr* item) { mem += kLdrAccounting + item->datacap; });
  if (mem != db->memusage) return "memusage differs from the items";
  return {};
}

std::uint32_t ldb_merge_with(Ldb* dst, Ldb* src, CombineFn combine, void* closure) {
  if (dst == nullptr || src == nullptr || dst == src) return 0;
  // No lock on src is taken here; its items are gathered into a batch before dst is locked, so the
  // loop below walks only an array.
  std::vector<Ldr*> batch;
  batch.reserve(src->items);
  src->keys.for_each([&](Ldr* item) { batch.push_back(item); });

  LdbWriteLock lock(dst);
  // Room for the case where every src key is new.
  if (!dst->keys.reserve(std::uint64_t{dst->items} + batch.size())) out_of_memory(0, 0);
  constexpr std::size_t kAhead = 8;
  std::uint32_t added = 0;
  for (std::size_t i = 0; i < batch.size(); ++i) {
    // Prefetches the src item 16 ahead and the dst bucket for the item 8 ahead, so both are likely
    // cached when the loop reaches them.
    if (i + 2 * kAhead < batch.size()) __builtin_prefetch(batch[i + 2 * kAhead]);
    if (i + kAhead < batch.size())
      __builtin_prefetch(dst->keys.bucket_address(batch[i + kAhead]->hash));
    const Ldr* s = batch[i];
    KeyIndex::Probe p = dst->keys.probe(s->key, s->keylen, s->hash);
    if (p.slot == nullptr) out_of_memory(s->keylen, s->datalen);
    // A key already in dst goes to combine(closure, dst item, src item) and is not counted in the
    // return value.
    if (p.found != nullptr) {
      combine(closure, *p.found, *s);
      continue;
    }
    Ldr* item = dst->heap.allocate(s->key, s->keylen, s->datalen, true);
    if (item == nullptr) out_of_memory(s->keylen, s->datalen);
    // The hash is copied rather than recomputed; both databases hash keys with ldb_key_hash().
    item->hash = s->hash;
    std::memcpy(item->data(), s->data(), s->datalen);
    dst->keys.fill(p.slot, item);
    account_add(dst, item);
    ++added;
  }
  // Only new keys change the key set; the view is dropped either way since combine may have
  // changed data.
  if (added != 0) dst->order_valid.store(false, std::memory_order_relaxed);
  if (dst->view != nullptr) dst->view.reset();
  // The returned count includes items this trim may delete.
  if (dst->maxitems != 0 && dst->items > dst->limititems) ldb_trim(dst);
  return added;
}

LdbRef ldb_clone(Ldb* source, Identity identity) {
  if (source == nullptr) return {};
  // Opened with tag "cloned" and the source's types and limits; items are then copied in key
  // order.
  LdbRef clone = ldb_open("cloned", nullptr, identity, source->itemtype, source->unittype,
                          source->maxitems, source->limititems);
  // If the open hands back the source itself, copying would take a read and a write hold on the
  // same mutex, so it is returned as is.
  if (!clone || clone.get() == source) return clone;
  LdbReadLock read(source);
  LdbWriteLock write(clone.get());
  ldb_reserve(clone.get(), source->items);
  for (Ldr* item = ldb_first(source); item != nullptr; item = ldb_next(source, item)) {
    // Each put applies the clone's limits, so with maxitems set the clone can end up with fewer
    // items than the source.
    ldb_put(clone.get(), item->key, item->keylen, item->data(), item->datalen);
  }
  return clone;
}

}  // namespace qarvo::store
