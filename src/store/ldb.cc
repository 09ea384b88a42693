/*
 * Implements LDB, an in-memory store of keyed records (Ldr items) held in a key-ordered index,
 * with optional backing files. Databases with a nonzero identity are registered in one global list
 * and shared: ldb_newA returns an existing one with its usage raised, or creates one and loads its
 * file under the database's own lock, and ldb_close frees it after a final sync at the last close.
 * ldb_put and ldb_delete clear the sorted view, recycle items through a free list, and trim the
 * lowest-ranked items once limititems is exceeded; ldb_sort rebuilds the view on demand. Files are
 * written to a '.new' copy that is renamed over the backing file, and read back through mmap and a
 * record reader.
 */
#include "store/ldb.h"

#include <fcntl.h>
#include <strings.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdarg>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <new>
#include <thread>
#include <utility>
#include <vector>

#include "cli/context.h"
#include "common/bytes.h"
#include "common/unique_fd.h"
#include "platform/log.h"
#include "platform/state.h"
#include "store/ldb_env.h"
#include "store/ldb_format.h"
#include "store/ldb_impl.h"

namespace qarvo::store {

using platform::kLogError;
using platform::kLogInfo;
using platform::kLogWarn;
using platform::log_errno;
using platform::log_msg;

namespace {
namespace msg {
// Printf formats for the log and context messages below; each call must pass arguments that match
// these conversions.
constexpr char kNoTag[] = "No Tag passed to ldb_newA(%s,%s,%016llx,%u,%u,%s)\n";
constexpr char kBadItemtype[] = "Invalid Itemtype %u passed to ldb_newA(%s,%s,%016llx,%u,%u,%s)\n";
constexpr char kBadUnittype[] = "Invalid Unittype %u passed to ldb_newA(%s,%s,%016llx,%u,%u,%s)\n";
constexpr char kTypesDiffer[] = "LDB ItemTypes do not match; have: %u, requested: %u\n";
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
constexpr char kSyncAll[] = "Synchronizing all the LDB's\n";
constexpr char kSyncAllDone[] = "Synchronizing all the LDB's - done\n";
constexpr char kNoItemsId[] = "Database with Identity %016llx, backing %s still only has 0 items\n";
constexpr char kNoItems[] = "Database with backing %s still only has 0 items\n";
constexpr char kStoreFailed[] = "Database storage to %s failed\n";
constexpr char kSyncingId[] = "Syncing database with Identity %016llx into file %s\n";
constexpr char kSyncing[] = "Syncing database into file %s\n";
constexpr char kReplacing[] = "Replacing %s with newly stored %s\n";
constexpr char kMoveFailed[] =
    "Could not move temporary database storage (%s) to final database storage (%s)\n";
constexpr char kStoredId[] = "Identity %016llx Stored %u items in %s\n";
constexpr char kStored[] = "Stored %u items in %s\n";
constexpr char kWriteFailed[] = "Couldn't write %s of Identity %016llx to %s\n";
constexpr char kLoadFailed[] = "Database loading of %016llx/%s from %s failed\n";
constexpr char kBadTag[] =
    "Corrupted database detected (no 'LIDB' or 'LiDB' tag) at position %llu of file %s, size %llu\n";
constexpr char kBadLengths[] =
    "Corrupted >= v4.0 database detected (lengths incorrect) at position %llu of file %s, size "
    "%llu, key_length %u, data_length %u, calced length %u, should-be-length %u\n";
constexpr char kInfoShort[] =
    "Corrupted >= v4.0 database detected, Database Information has incorrect length of %u while "
    "%u expected, at position %llu of file %s, size %llu, key_length %u, data_length %u\n";
constexpr char kInfoLong[] =
    "Database Information contains more data (%u) than the expected %u bytes, processing it in "
    "truncated mode\n";
constexpr char kInfoTypes[] =
    "Database Information of %s holds item type %u and unit type %u, keeping %u and %u\n";
constexpr char kLongKey[] =
    "Skipping record with a key of %u bytes (more than %u) at position %llu of file %s\n";
constexpr char kTrailing[] =
    "Ignoring %llu trailing bytes at position %llu of file %s, size %llu\n";
constexpr char kClosingAll[] = "Closing all the LDB's\n";
constexpr char kDelaying[] = "Delaying for %u seconds to allow routines to stop using LDB's\n";
constexpr char kForceClose[] =
    "Force closing %016llx (%s) [%s] which was not closed at exit time (usage=%u)\n";
constexpr char kClosedAll[] = "Closed all the LDB's, please no LDB access after this ;)\n";
constexpr char kNoSite[] = "Site ID %u in Identity %016llx given to ldb_getdbname() doesn't exist\n";
constexpr char kNoPeriod[] =
    "Period ID %u in Identity %016llx given to ldb_getdbname() doesn't exist\n";
constexpr char kPathTooLong[] =
    "Could not create pathname for LDB with identity %016llx given to ldb_getdbname()\n";
constexpr char kNoDir[] =
    "Could not create directory %s for LDB with identity %016llx given to ldb_getdbname()\n";
}  // namespace msg
}  // namespace

namespace {

// Names indexed by item type code. The static_assert ties the length to kItemTypeMax, so every
// code that passes the range checks below has a name.
constexpr const char* kItemTypeNames[] = {
    "unknown", "tva_single", "tva",       "tva_counter",      "string",          "uint8",
    "uint16",  "uint32",     "uint64",    "unused",           "system",          "session",
    "site",    "temporary",  "netflow_template", "vevovuzu_other", "flowfileinfo", "acl",
    "ip",      "asn",        "port",      "domain",           "interface",       "mask",
    "raw"};
static_assert(std::size(kItemTypeNames) == kItemTypeMax + 1);

struct UnitName {
  const char* name;
  const char* rate;
};
// Each unit code has a plain name and a rate name, looked up by unit_type_name and unit_rate_name.
constexpr UnitName kUnitNames[] = {{"things", "things/s"}, {"packets", "packets/s"},
                                   {"octets", "bits/s"},   {"octperpkt", "opr/s"},
                                   {"flows", "flows/s"},   {"items", "items/s"}};
static_assert(std::size(kUnitNames) == kUnitTypeMax + 1);

// Widens values for %llu conversions, which need unsigned long long whatever width std::uint64_t
// has.
unsigned long long ull(std::uint64_t v) { return static_cast<unsigned long long>(v); }

// ---- the global list ----
struct LdbList {
  // Guards the links of every registered database and their usage counts. It is taken before a
  // database's own lock whenever both are needed.
  std::shared_mutex mu;
  Ldb* head = nullptr;  // guarded by mu
  Ldb* tail = nullptr;  // guarded by mu
};
// A function-local static, built on first use, so the list exists before any database is opened.
LdbList& list() {
  static LdbList l;
  return l;
}

// Appends at the tail; the caller holds the list lock exclusively, as ldb_newA does.
void list_append(Ldb* db) {
  LdbList& l = list();
  db->list_prev = l.tail;
  db->list_next = nullptr;
  if (l.tail != nullptr) {
    l.tail->list_next = db;
  } else {
    l.head = db;
  }
  l.tail = db;
}

// With no previous link, the head moves only if this database is the head, so a database with both
// links null that is neither head nor tail changes nothing. Its own links are cleared afterwards.
void list_unlink(Ldb* db) {
  LdbList& l = list();
  if (db->list_prev != nullptr) {
    db->list_prev->list_next = db->list_next;
  } else if (l.head == db) {
    l.head = db->list_next;
  }
  if (db->list_next != nullptr) {
    db->list_next->list_prev = db->list_prev;
  } else if (l.tail == db) {
    l.tail = db->list_prev;
  }
  db->list_next = nullptr;
  db->list_prev = nullptr;
}

// ---- item memory ----
Ldr* allocate_ldr(std::uint32_t datacap) noexcept {
  // One malloc holds the item header followed by datacap data bytes, so an item may be freed only
  // through free_ldr. The header is placement-constructed; the data bytes are left uninitialised.
  void* mem = std::malloc(sizeof(Ldr) + datacap);
  if (mem == nullptr) return nullptr;
  Ldr* item = new (mem) Ldr;
  item->datacap = datacap;
  return item;
}

// Runs the destructor explicitly and frees the malloc block, the reverse of allocate_ldr; delete
// must never be used on an item.
void free_ldr(Ldr* item) noexcept {
  item->~Ldr();
  std::free(item);
}

// Gives the memory of recycled items back to the allocator; sync_locked and destroy call it.
void release_free_list(Ldb* db) noexcept {
  while (db->free_list != nullptr) {
    Ldr* next = db->free_list->free_next;
    free_ldr(db->free_list);
    db->free_list = next;
  }
}

// First item on the free list whose capacity holds `datalen`, unlinked and cleared.
Ldr* take_free(Ldb* db, std::uint32_t datalen) noexcept {
  // This is first fit, not best fit: a freed item of capacity 64 serves a 10-byte put and keeps
  // capacity 64, which memusage then counts. The header is re-constructed to drop old fields, and
  // the whole capacity is zeroed.
  Ldr** link = &db->free_list;
  for (Ldr* item = db->free_list; item != nullptr; link = &item->free_next, item = item->free_next) {
    if (item->datacap < datalen) continue;
    *link = item->free_next;
    std::uint32_t cap = item->datacap;
    item->~Ldr();
    Ldr* fresh = new (item) Ldr;
    fresh->datacap = cap;
    std::memset(fresh->data(), 0, cap);
    return fresh;
  }
  return nullptr;
}

// memusage counts capacity, not the current data length, plus a fixed per-item amount.
// account_remove must mirror this exactly for destroy's leftover check to end at zero.
void account_add(Ldb* db, const Ldr* item) {
  db->items += 1;
  db->memusage += kLdrAccounting + item->datacap;
}

void account_remove(Ldb* db, const Ldr* item) {
  db->items -= 1;
  db->memusage -= kLdrAccounting + item->datacap;
}

// ---- sorted view ----
void clear_view(Ldb* db) noexcept {
  // An empty view is what marks the order for rebuilding in ensure_view. The cursor is dropped
  // with it, so ldb_sorted_next returns null until ldb_sort runs again.
  db->view.clear();
  db->cursor = nullptr;
}

// The TVA total a sort selector pair ranks by.
std::optional<long double> tva_rank(const Ldb* db, const Ldr* item) {
  // Axes 0 to 2 pass through, and directions 2 and 3 map to 0 and 1; any other axis or direction
  // is passed on as 42.
  std::uint32_t axis = 42;
  std::uint32_t direction = 42;
  if (db->sort_axis <= 2) {
    axis = db->sort_axis;
    if (db->sort_direction == 2) direction = 0;
    if (db->sort_direction == 3) direction = 1;
  }
  return ldb_env().tva_total(item->data_span(), axis, direction);
}

// Ranks by the first eight data bytes, read big-endian. Shorter data ranks as 0 and so sorts last
// in the descending order.
std::uint64_t uint64_rank(const Ldr* item) {
  if (item->datalen < 8) return 0;
  return get_be64(item->data());
}

// Only TVA views age. The newest last value of the first item in key order is compared with the
// clock, and once the current time reaches that value plus 300, the next ensure_view rebuilds.
// Other kinds, an empty database or a missing value keep the view.
bool view_is_stale(Ldb* db) {
  if (db->comparator != SortKind::kTva) return false;
  Ldr* first = db->keys.first();
  if (first == nullptr) return false;
  std::optional<std::uint64_t> last = ldb_env().tva_newest_last(first->data_span());
  if (!last) return false;
  auto now = static_cast<std::uint64_t>(std::time(nullptr));
  return now >= *last + 300;
}

// Collects every item and orders it by the comparator. Each kind breaks ties on item address, so
// the order is total within a run.
void build_view(Ldb* db) {
  std::vector<Ldr*> all;
  all.reserve(db->items);
  db->keys.collect(all);
  auto by_address = [](const Ldr* a, const Ldr* b) { return std::less<const Ldr*>()(a, b); };
  switch (db->comparator) {
    case SortKind::kStorage:
      std::sort(all.begin(), all.end(), by_address);
      break;
    case SortKind::kString:
      // Compares only the shorter length, case-insensitively, so 'ab' and 'ABC' tie on two bytes
      // and their addresses decide.
      std::sort(all.begin(), all.end(), [&](const Ldr* a, const Ldr* b) {
        std::uint32_t n = std::min(a->datalen, b->datalen);
        int c = ::strncasecmp(reinterpret_cast<const char*>(a->data()),
                              reinterpret_cast<const char*>(b->data()), n);
        return c != 0 ? c < 0 : by_address(a, b);
      });
      break;
    case SortKind::kUint64: {
      // Ranks are computed once per item before sorting, then sorted largest first.
      std::vector<std::pair<std::uint64_t, Ldr*>> ranked;
      ranked.reserve(all.size());
      for (Ldr* item : all) ranked.emplace_back(uint64_rank(item), item);
      std::sort(ranked.begin(), ranked.end(), [&](const auto& a, const auto& b) {
        return a.first != b.first ? a.first > b.first : by_address(a.second, b.second);
      });
      for (std::size_t i = 0; i < ranked.size(); ++i) all[i] = ranked[i].second;
      break;
    }
    case SortKind::kTva: {
      // Axis 2 first runs tva_sync_last on every item, before any total is read.
      if (db->sort_axis == 2) {
        for (Ldr* item : all) ldb_env().tva_sync_last(item->data_span());
      }
      std::vector<std::pair<long double, Ldr*>> ranked;
      ranked.reserve(all.size());
      bool have_totals = true;
      for (Ldr* item : all) {
        std::optional<long double> t = tva_rank(db, item);
        if (!t) {
          have_totals = false;
          break;
        }
        ranked.emplace_back(*t, item);
      }
      // If any item lacks a total, the whole view falls back to address order rather than mixing
      // ranked and unranked items.
      if (!have_totals) {
        std::sort(all.begin(), all.end(), by_address);
        break;
      }
      std::sort(ranked.begin(), ranked.end(), [&](const auto& a, const auto& b) {
        return a.first != b.first ? a.first > b.first : by_address(a.second, b.second);
      });
      for (std::size_t i = 0; i < ranked.size(); ++i) all[i] = ranked[i].second;
      break;
    }
  }
  db->view.build(all);
  db->cursor = nullptr;
}

// Reuses a built view unless it is empty or stale.
void ensure_view(Ldb* db) {
  if (!db->view.empty() && !view_is_stale(db)) return;
  build_view(db);
}

void trim(Ldb* db) {
  // A limit below maxitems must not make the excess wrap around and empty the database.
  if (db->items <= db->maxitems) return;
  // Trimming deletes from the end of the descending view until maxitems remain: with maxitems 1000
  // and limititems 1100, the put that makes 1101 items removes the 101 lowest-ranked.
  ensure_view(db);
  std::uint32_t excess = db->items - db->maxitems;
  Ldr* item = db->view.last();
  while (excess > 0 && item != nullptr) {
    // The previous item is fetched before each deletion, because ldb_delete erases the item from
    // the view.
    Ldr* prev = db->view.prev(item);
    ldb_delete(db, item);
    item = prev;
    --excess;
  }
  // For TVA types, the average per insert is recomputed over the survivors as the sum of totals
  // divided by the sum of insert counts, with 0 inserts treated as 1. If any item lacks either
  // value, avginsert keeps its old value.
  if (!is_tva_type(db->itemtype)) return;
  long double total = 0;
  long double inserts = 0;
  for (Ldr* it = db->keys.first(); it != nullptr; it = db->keys.next(it)) {
    std::optional<long double> t = ldb_env().tva_total(it->data_span(), 42, 42);
    std::optional<std::uint64_t> n = ldb_env().tva_total_inserts(it->data_span());
    if (!t || !n) return;
    total += *t;
    inserts += static_cast<long double>(*n);
  }
  db->avginsert = total / (inserts == 0 ? 1 : inserts);
}

// ldb_realloc: a new data length for an existing item (the view is already empty).
Ldr* resize(Ldb* db, Ldr* item, std::uint32_t datalen) {
  // Capacity that already fits is reused in place, with datalen growing or shrinking within it.
  if (item->datacap >= datalen) {
    item->datalen = datalen;
    return item;
  }
  // A larger item copies only the key, not the old data, since ldb_put writes or zeroes the data
  // right after. memusage grows by the capacity difference, because the new capacity equals
  // datalen.
  Ldr* fresh = allocate_ldr(datalen);
  if (fresh == nullptr) {
    log_msg(kLogError, kLogTag, msg::kNoMemRealloc, datalen);
    platform::Terminate("ldb_realloc");
  }
  fresh->kidx = item->kidx;
  fresh->keylen = item->keylen;
  std::memcpy(fresh->key, item->key, item->keylen);
  fresh->datalen = datalen;
  db->keys.replace(item, fresh);
  db->memusage += datalen - item->datacap;
  free_ldr(item);
  return fresh;
}

// ---- files ----
class FileWriter {
 public:
  // Buffers writes into one 1 MiB block. append flushes first when a chunk would overflow, then
  // writes a chunk of a full buffer or more directly: with 900 KiB buffered, a 200 KiB append
  // writes the 900 KiB and then buffers the 200 KiB.
  explicit FileWriter(int fd) : fd_(fd) { buf_.reserve(kBufSize); }
  // False with errno saved in error() when the bytes could not be written.
  bool append(const void* p, std::size_t n) {
    if (buf_.size() + n > kBufSize) {
      if (!flush()) return false;
      if (n >= kBufSize) return write_all(p, n);
    }
    const auto* b = static_cast<const std::uint8_t*>(p);
    buf_.insert(buf_.end(), b, b + n);
    return true;
  }
  bool flush() {
    if (buf_.empty()) return true;
    bool ok = write_all(buf_.data(), buf_.size());
    buf_.clear();
    return ok;
  }
  int error() const { return error_; }

  // Unbuffered (the buffer must be empty).
  bool write_all(const void* p, std::size_t n) {
    const auto* b = static_cast<const std::uint8_t*>(p);
    // Loops over partial writes and retries on EINTR; a zero-byte write is turned into EIO, so the
    // loop cannot spin.
    while (n > 0) {
      ssize_t w = ::write(fd_, b, n);
      if (w < 0) {
        if (errno == EINTR) continue;
        error_ = errno;
        return false;
      }
      if (w == 0) {
        error_ = EIO;
        return false;
      }
      b += w;
      n -= static_cast<std::size_t>(w);
    }
    return true;
  }

 private:
  static constexpr std::size_t kBufSize = std::size_t{1} << 20;
  int fd_;
  int error_ = 0;
  std::vector<std::uint8_t> buf_;
};

// A failure report: to the context with the system error, else to the log.
void report_errno(cli::Context* ctx, int err, const char* fmt, ...)
    __attribute__((format(printf, 3, 4)));
void report_errno(cli::Context* ctx, int err, const char* fmt, ...) {
  // Messages longer than the 4096-byte buffer are truncated by vsnprintf.
  char text[4096];
  va_list ap;
  va_start(ap, fmt);
  std::vsnprintf(text, sizeof text, fmt, ap);
  va_end(ap);
  if (ctx != nullptr) {
    ctx->msg_errno(err, "%s", text);
  } else {
    log_errno(kLogError, kLogTag, err, "%s", text);
  }
}

// Frees the free list first, so every sync also returns recycled memory. A database with no
// backing file or no items writes nothing, so an emptied database leaves its old file in place.
// Only a failure to open the temporary file changes the status; every later failure is reported
// and returns before the rename, leaving the backing file as it was.
Status sync_locked(cli::Context* ctx, Ldb* db) {
  release_free_list(db);
  if (db->backing.empty()) return kOk;
  if (db->items == 0) {
    if (ctx != nullptr) {
      if (db->identity != 0) {
        ctx->msg(msg::kNoItemsId, ull(db->identity), db->backing.c_str());
      } else {
        ctx->msg(msg::kNoItems, db->backing.c_str());
      }
    }
    return kOk;
  }
  const std::string tmp = db->backing + ".new";
  UniqueFd fd(::open(tmp.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0666));
  if (!fd) {
    report_errno(ctx, errno, msg::kStoreFailed, tmp.c_str());
    return kRefused;
  }
  if (ctx != nullptr) {
    if (db->identity != 0) {
      ctx->msg(msg::kSyncingId, ull(db->identity), tmp.c_str());
    } else {
      ctx->msg(msg::kSyncing, tmp.c_str());
    }
  }
  FileWriter out(fd.get());
  bool info_ok = true;
  // The information record is written only for a known item type, ahead of all items.
  if (db->itemtype != kItemUnknown) {
    std::uint8_t rec[kInfoRecordSize];
    encode_info_record(rec, DbInfo{db->itemtype, db->unittype, db->period_start, db->period_end,
                                   db->resolution, db->numentries});
    // Written on its own so that a failure names this part.
    if (!out.write_all(rec, sizeof rec)) {
      report_errno(ctx, out.error(), msg::kWriteFailed, "Database Information", ull(db->identity),
                   tmp.c_str());
      info_ok = false;
    }
  }
  // Items are written in key order, which lets InOrderLoader batch them when the file is read
  // back.
  for (Ldr* item = db->keys.first(); item != nullptr; item = db->keys.next(item)) {
    std::uint8_t header[kRecordHeaderSize];
    encode_record_header(header, item->keylen, item->datalen);
    const char* part = nullptr;
    if (!out.append(header, sizeof header)) {
      part = "item header";
    } else if (!out.append(item->key, item->keylen)) {
      part = "Key";
    } else if (!out.append(item->data(), item->datalen)) {
      part = "Data";
    }
    if (part != nullptr) {
      report_errno(ctx, out.error(), msg::kWriteFailed, part, ull(db->identity), tmp.c_str());
      return kOk;
    }
  }
  if (!out.flush()) {
    report_errno(ctx, out.error(), msg::kWriteFailed, "Data", ull(db->identity), tmp.c_str());
    return kOk;
  }
  // A failed information record still lets the items be written, then stops before fsync and
  // rename.
  if (!info_ok) return kOk;
  // Only a file that reached the disk replaces the old one.
  if (::fsync(fd.get()) != 0) {
    report_errno(ctx, errno, msg::kStoreFailed, tmp.c_str());
    return kOk;
  }
  fd.reset();
  if (ctx != nullptr) ctx->msg(msg::kReplacing, db->backing.c_str(), tmp.c_str());
  if (::rename(tmp.c_str(), db->backing.c_str()) != 0) {
    report_errno(ctx, errno, msg::kMoveFailed, tmp.c_str(), db->backing.c_str());
    return kOk;
  }
  if (ctx != nullptr) {
    if (db->identity != 0) {
      ctx->msg(msg::kStoredId, ull(db->identity), db->items, db->backing.c_str());
    } else {
      ctx->msg(msg::kStored, db->items, db->backing.c_str());
    }
  }
  return kOk;
}

// A missing file means a new database and is silent. Other open, stat or map failures, a
// non-regular file and an empty file are logged and leave the database empty.
void load_file(Ldb* db) {
  const char* path = db->backing.c_str();
  UniqueFd fd(::open(path, O_RDONLY | O_CLOEXEC));
  if (!fd) {
    if (errno == ENOENT) return;
    log_msg(kLogWarn, kLogTag, msg::kLoadFailed, ull(db->identity), db->tag.c_str(), path);
    return;
  }
  struct stat st{};
  if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_size <= 0) {
    log_msg(kLogWarn, kLogTag, msg::kLoadFailed, ull(db->identity), db->tag.c_str(), path);
    return;
  }
  auto size = static_cast<std::size_t>(st.st_size);
  // The file is mapped private and read-only. The parser copies keys and data into items, so the
  // mapping is released right after.
  void* map = ::mmap(nullptr, size, PROT_READ, MAP_PRIVATE, fd.get(), 0);
  if (map == MAP_FAILED) {
    log_msg(kLogWarn, kLogTag, msg::kLoadFailed, ull(db->identity), db->tag.c_str(), path);
    return;
  }
  // Read ahead of the parser over the whole file, in order.
  ::madvise(map, size, MADV_SEQUENTIAL);
  ::madvise(map, size, MADV_WILLNEED);
  ldb_load_bytes(db, {static_cast<const std::uint8_t*>(map), size}, path);
  ::munmap(map, size);
}

// Frees every item; `db` must be unreachable by others.
void destroy(Ldb* db) {
  // Items are collected before the tree is cleared, since after clear they can no longer be
  // reached through it.
  std::vector<Ldr*> all;
  db->keys.collect(all);
  db->keys.clear();
  clear_view(db);
  for (Ldr* item : all) {
    account_remove(db, item);
    free_ldr(item);
  }
  release_free_list(db);
  const char* tag = db->tag.empty() ? "?" : db->tag.c_str();
  const char* file = db->backing.empty() ? "?" : db->backing.c_str();
  // Once every item has been accounted out, both counters should be zero; anything left is only
  // logged.
  if (db->items != 0) {
    log_msg(kLogWarn, kLogTag, msg::kItemsLeft, db->items, db->memusage, tag, file);
  } else if (db->memusage != 0) {
    log_msg(kLogWarn, kLogTag, msg::kMemLeft, db->items, db->memusage, tag, file);
  }
  // remove_at_close deletes the backing file after the final sync; a file that is already gone is
  // not an error.
  if (db->remove_at_close != 0 && !db->backing.empty()) {
    if (::unlink(db->backing.c_str()) != 0 && errno != ENOENT) {
      log_msg(kLogError, kLogTag, msg::kRemoveFailed, db->backing.c_str());
    }
  }
  delete db;
}

// Last close of a registered database: the caller holds the list lock for writing.
void close_registered_locked(Ldb* db) {
  {
    // Taking the database's own lock waits for any holder of it to finish before the database is
    // unlinked and synced. destroy runs after the lock is released, because it deletes the mutex
    // together with the database.
    std::unique_lock lock(db->mu);
    list_unlink(db);
    (void)sync_locked(nullptr, db);
  }
  destroy(db);
}

Ldb* create(const char* tag, const char* backing, Identity identity, std::uint32_t itemtype,
            std::uint32_t unittype, std::uint32_t maxitems, std::uint32_t limititems) {
  // Allocation failures return null instead of throwing; both string copies are guarded, since
  // either may throw bad_alloc.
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
  db->comparator = default_sort_kind(itemtype);
  // Starts with usage 1 for the opener and with the default comparator of the item type; axis 3 is
  // the same value ldb_reset_sort sets.
  db->sort_axis = 3;
  db->usage = 1;
  return db;
}

// Loading a file written in key order: the items go into a list and the key index is built once
// at the end, instead of one rebuild-prone insert each. The first key out of order, or a limit that
// would trim, ends this and the rest goes through ldb_put; the contents are the same either way.
class InOrderLoader {
 public:
  // Batching is on only when the database starts empty; otherwise every record goes through
  // ldb_put.
  explicit InOrderLoader(Ldb* db) : db_(db), active_(db->items == 0) {}
  ~InOrderLoader() { finish(); }
  InOrderLoader(const InOrderLoader&) = delete;
  InOrderLoader& operator=(const InOrderLoader&) = delete;

  void add(const std::uint8_t* key, std::uint32_t keylen, const std::uint8_t* data,
           std::uint32_t datalen) {
    if (active_) {
      const Ldr* last = batch_.empty() ? nullptr : batch_.back();
      // Keys must be strictly increasing, so a duplicate key also ends batching, and ldb_put then
      // overwrites the earlier item.
      bool in_order =
          last == nullptr || ldb_key_compare(last->key, last->keylen, key, keylen) < 0;
      // With limits in force, only limititems items go into the batch; the next one falls through
      // to ldb_put, which trims as usual.
      bool room = db_->maxitems == 0 || batch_.size() < db_->limititems;
      if (in_order && room) {
        Ldr* item = take_free(db_, datalen);
        if (item == nullptr) item = allocate_ldr(datalen);
        if (item == nullptr) {
          log_msg(kLogError, kLogTag, msg::kNoMemLdr, keylen, datalen);
          platform::Terminate("ldb_put");
        }
        item->keylen = keylen;
        std::memcpy(item->key, key, keylen);
        item->datalen = datalen;
        if (datalen > 0) std::memcpy(item->data(), data, datalen);
        batch_.push_back(item);
        return;
      }
      finish();
    }
    ldb_put(db_, key, keylen, data, datalen);
  }

  // Until finish runs, the batched items are neither in the key index nor counted, so nothing may
  // read the database before then. The destructor calls it, so an early return still keeps what
  // was read.
  void finish() {
    if (!active_) return;
    active_ = false;
    if (batch_.empty()) return;
    clear_view(db_);
    db_->keys.build(batch_);
    for (const Ldr* item : batch_) account_add(db_, item);
    batch_.clear();
  }

 private:
  Ldb* db_;
  bool active_;
  std::vector<Ldr*> batch_;
};

bool backing_exists(const char* backing) {
  struct stat st{};
  // A null name counts as absent, so failmode with no backing file returns null.
  return backing != nullptr && ::stat(backing, &st) == 0;
}

}  // namespace

// Codes beyond the table answer null rather than index past it.
const char* item_type_name(std::uint32_t code) noexcept {
  return code <= kItemTypeMax ? kItemTypeNames[code] : nullptr;
}
const char* unit_type_name(std::uint32_t code) noexcept {
  return code <= kUnitTypeMax ? kUnitNames[code].name : nullptr;
}
const char* unit_rate_name(std::uint32_t code) noexcept {
  return code <= kUnitTypeMax ? kUnitNames[code].rate : nullptr;
}

// Matches on exact length, case-insensitively, so 'UINT32' finds 'uint32' but 'uint3' finds
// nothing.
std::optional<std::uint16_t> item_type_by_name(std::string_view name) noexcept {
  for (std::uint16_t i = 0; i <= kItemTypeMax; ++i) {
    std::string_view n = kItemTypeNames[i];
    if (n.size() == name.size() && ::strncasecmp(n.data(), name.data(), n.size()) == 0) return i;
  }
  return std::nullopt;
}

std::optional<std::uint16_t> unit_type_by_name(std::string_view name) noexcept {
  for (std::uint16_t i = 0; i <= kUnitTypeMax; ++i) {
    std::string_view n = kUnitNames[i].name;
    if (n.size() == name.size() && ::strncasecmp(n.data(), name.data(), n.size()) == 0) return i;
  }
  return std::nullopt;
}

// Linear search of kFixedDbs by the low part of an identity; null when none matches.
const FixedDb* fixed_db(Identity low) noexcept {
  for (const FixedDb& f : kFixedDbs) {
    if (f.low == low) return &f;
  }
  return nullptr;
}

// TVA types rank by totals, strings by text, uint64 by value, and everything else by item address.
SortKind default_sort_kind(std::uint32_t itemtype) noexcept {
  if (is_tva_type(itemtype)) return SortKind::kTva;
  if (itemtype == kItemString) return SortKind::kString;
  if (itemtype == kItemUint64) return SortKind::kUint64;
  return SortKind::kStorage;
}

// These list accessors take no lock: callers hold ldb_list_mutex, shared for walking and exclusive
// for changes.
std::shared_mutex& ldb_list_mutex() noexcept { return list().mu; }
Ldb* ldb_list_head() noexcept { return list().head; }
Ldb* ldb_list_find(Identity identity) noexcept {
  for (Ldb* db = list().head; db != nullptr; db = db->list_next) {
    if (db->identity == identity) return db;
  }
  return nullptr;
}

// ---- open and close ----
Ldb* ldb_newA(const char* tag, const char* backing, Identity identity, std::uint32_t itemtype,
              std::uint32_t unittype, std::uint32_t maxitems, std::uint32_t limititems,
              bool failmode) {
  // Returns null once the platform stops running. A null tag or an out-of-table type ends the
  // process.
  if (!platform::is_running()) return nullptr;
  const char* mode = failmode ? "fail" : "nofail";
  const char* tag_text = tag != nullptr ? tag : "(null)";
  const char* backing_text = backing != nullptr ? backing : "(null)";
  if (tag == nullptr) {
    log_msg(kLogError, kLogTag, msg::kNoTag, tag_text, backing_text, ull(identity), itemtype,
            unittype, mode);
    platform::Terminate("ldb_newA(1)");
  }
  if (itemtype > kItemTypeMax) {
    log_msg(kLogError, kLogTag, msg::kBadItemtype, itemtype, tag_text, backing_text, ull(identity),
            itemtype, unittype, mode);
    platform::Terminate("ldb_newA(2)");
  }
  if (unittype > kUnitTypeMax) {
    log_msg(kLogError, kLogTag, msg::kBadUnittype, unittype, tag_text, backing_text, ull(identity),
            itemtype, unittype, mode);
    platform::Terminate("ldb_newA(3)");
  }
  // Identity 0 gives a private database: never listed, never shared, with no file loaded and no
  // locking through LdbReadLock or LdbWriteLock.
  if (identity == 0) {
    if (failmode && !backing_exists(backing)) return nullptr;
    return create(tag, backing, identity, itemtype, unittype, maxitems, limititems);
  }

  std::unique_lock list_lock(list().mu);
  // A registered identity is opened only once. Later openers get the same database with usage
  // raised, and a differing item type is only warned about.
  if (Ldb* found = ldb_list_find(identity)) {
    found->usage += 1;
    if (itemtype != 0 && itemtype != found->itemtype) {
      log_msg(kLogWarn, kLogTag, msg::kTypesDiffer, found->itemtype, itemtype);
    }
    return found;
  }
  // failmode returns null when the backing file is absent, before anything is created.
  if (failmode && !backing_exists(backing)) return nullptr;
  Ldb* db = create(tag, backing, identity, itemtype, unittype, maxitems, limititems);
  if (db == nullptr) return nullptr;
  list_append(db);
  // Other openers find it at once but wait on its lock until the file is loaded.
  std::unique_lock db_lock(db->mu);
  // The lock order is list then database, as in close_registered_locked, and the list lock is
  // freed before the load so unrelated opens are not held up.
  list_lock.unlock();
  if (!db->backing.empty()) load_file(db);
  return db;
}

Ldb* ldb_clone(Ldb* source, Identity identity) {
  if (source == nullptr) return nullptr;
  // The clone has no backing file. If its nonzero identity is already registered, that database
  // comes back with usage raised, and when it is the source itself nothing is copied.
  Ldb* clone = ldb_newA("cloned", nullptr, identity, source->itemtype, source->unittype,
                        source->maxitems, source->limititems);
  if (clone == nullptr || clone == source) return clone;
  LdbReadLock read(source);
  LdbWriteLock write(clone);
  // Declared after both locks, so it is destroyed first and its final build runs while the clone
  // is still write-locked. Source items arrive in key order, so they are batched whenever the
  // clone starts empty.
  InOrderLoader loader(clone);
  for (Ldr* item = source->keys.first(); item != nullptr; item = source->keys.next(item)) {
    loader.add(item->key, item->keylen, item->data(), item->datalen);
  }
  return clone;
}

// Private databases are freed at once. A registered one only loses a usage until the last close,
// which syncs and frees it under the list lock.
void ldb_close(Ldb* db) {
  if (db == nullptr) return;
  if (db->identity == 0) {
    destroy(db);
    return;
  }
  std::unique_lock list_lock(list().mu);
  if (db->usage > 1) {
    db->usage -= 1;
    return;
  }
  db->usage = 0;
  close_registered_locked(db);
}

std::shared_mutex& ldb_mutex(Ldb* db) noexcept { return db->mu; }

// Databases of identity 0 are not shared, so neither guard locks anything for them or for null.
LdbReadLock::LdbReadLock(Ldb* db)
    : mu_(db != nullptr && db->identity != 0 ? &db->mu : nullptr) {
  if (mu_ != nullptr) mu_->lock_shared();
}
LdbReadLock::~LdbReadLock() {
  if (mu_ != nullptr) mu_->unlock_shared();
}
LdbWriteLock::LdbWriteLock(Ldb* db)
    : mu_(db != nullptr && db->identity != 0 ? &db->mu : nullptr) {
  if (mu_ != nullptr) mu_->lock();
}
LdbWriteLock::~LdbWriteLock() {
  if (mu_ != nullptr) mu_->unlock();
}

// ---- settings and getters ----
void ldb_set_remove_at_close(Ldb* db, bool flag) {
  if (db != nullptr) db->remove_at_close = flag ? 1 : 0;
}
// Only stores the limits; existing items are trimmed by the next put or by ldb_apply_limits.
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
  // Searches only the key index; the sorted view and cursor are untouched.
  if (db == nullptr || key == nullptr) return nullptr;
  return db->keys.find(static_cast<const std::uint8_t*>(key), keylen);
}

Ldr* ldb_put(Ldb* db, const void* key, std::uint32_t keylen, const void* data,
             std::uint32_t datalen) {
  if (db == nullptr) return nullptr;
  // Keys must be 1 to kMaxKeyLen bytes long; a refused key is logged and returns null without
  // changing the database.
  if (key == nullptr || keylen == 0 || keylen > kMaxKeyLen) {
    log_msg(kLogError, kLogTag, msg::kBadKey, keylen, ull(db->identity), db->tag.c_str());
    return nullptr;
  }
  const auto* k = static_cast<const std::uint8_t*>(key);
  // Any put may change membership or ranks, so the sorted view is dropped before the tree changes.
  clear_view(db);
  // locate finds either the key or the place to link it, so a new key is inserted without a second
  // search.
  LdrTree::Slot slot = db->keys.locate(k, keylen);
  Ldr* item = slot.found;
  if (item != nullptr) {
    if (item->datalen != datalen) item = resize(db, item, datalen);
  } else {
    item = take_free(db, datalen);
    if (item == nullptr) item = allocate_ldr(datalen);
    if (item == nullptr) {
      log_msg(kLogError, kLogTag, msg::kNoMemLdr, keylen, datalen);
      platform::Terminate("ldb_put");
    }
    item->keylen = keylen;
    std::memcpy(item->key, k, keylen);
    item->datalen = datalen;
    db->keys.link(item, slot);
    account_add(db, item);
  }
  // Null data zeroes the item's data bytes instead of copying.
  if (datalen > 0) {
    if (data != nullptr) {
      std::memcpy(item->data(), data, datalen);
    } else {
      std::memset(item->data(), 0, datalen);
    }
  }
  // Trimming starts only above limititems and then cuts down to maxitems; if the item just put was
  // itself removed, null is returned.
  if (db->maxitems != 0 && db->items > db->limititems) {
    trim(db);
    if (db->keys.find(k, keylen) != item) return nullptr;
  }
  return item;
}

void ldb_delete(Ldb* db, Ldr* item) {
  if (db == nullptr || item == nullptr) return;
  // When a view exists, the cursor moves past the item before it leaves the view, so a walk with
  // ldb_sorted_next survives deleting the current item.
  if (!db->view.empty()) {
    if (db->cursor == item) db->cursor = db->view.next(item);
    db->view.erase(item);
  }
  db->keys.erase(item);
  account_remove(db, item);
  // The item goes onto the free list for take_free to reuse, not back to the allocator; freed
  // counts these deletions.
  db->freed += 1;
  item->free_next = db->free_list;
  db->free_list = item;
}

Ldr* ldb_first(Ldb* db) { return db != nullptr ? db->keys.first() : nullptr; }
Ldr* ldb_next(Ldb* db, Ldr* item) {
  return db != nullptr && item != nullptr ? db->keys.next(item) : nullptr;
}

void ldb_sort(Ldb* db, std::uint32_t axis, std::uint32_t direction) {
  if (db == nullptr) return;
  // The comparator always follows the item type. A change of kind or axis, or of direction for
  // TVA, drops the old view, while an unchanged request reuses it unless it is stale; the cursor
  // then starts at the highest-ranked item.
  SortKind kind = default_sort_kind(db->itemtype);
  bool tva = kind == SortKind::kTva;
  if (kind != db->comparator || axis != db->sort_axis || (tva && direction != db->sort_direction)) {
    clear_view(db);
  }
  db->comparator = kind;
  db->sort_axis = axis;
  db->sort_direction = direction;
  ensure_view(db);
  db->cursor = db->view.first();
}

// Returns the cursor's item and advances; returns null at the end or when no view has been built.
Ldr* ldb_sorted_next(Ldb* db) {
  if (db == nullptr) return nullptr;
  Ldr* item = db->cursor;
  if (item != nullptr) db->cursor = db->view.next(item);
  return item;
}

// Returns to the sort state create sets, with direction 1.
void ldb_reset_sort(Ldb* db) {
  if (db == nullptr) return;
  clear_view(db);
  db->comparator = default_sort_kind(db->itemtype);
  db->sort_axis = 3;
  db->sort_direction = 1;
}

// Applies limits lowered by ldb_set_limits without waiting for the next put.
void ldb_apply_limits(Ldb* db) {
  if (db != nullptr && db->maxitems != 0 && db->items > db->limititems) trim(db);
}

// ---- files and the list ----
Status ldb_list_init() {
  // The list is a static object: nothing can fail here.
  std::unique_lock lock(list().mu);
  return kOk;
}

Status ldb_sync(cli::Context* ctx, Ldb* db) {
  if (db == nullptr) return kOk;
  // Private databases sync without a lock; registered ones sync under their exclusive lock.
  if (db->identity == 0) return sync_locked(ctx, db);
  std::unique_lock lock(db->mu);
  return sync_locked(ctx, db);
}

Status ldb_sync_all(cli::Context* ctx) {
  if (ctx != nullptr) ctx->msg(msg::kSyncAll);
  Status result = kOk;
  {
    // The shared list lock keeps every listed database from being closed during the walk, since
    // closing needs the exclusive lock. The first non-200 status is the one kept.
    std::shared_lock list_lock(list().mu);
    for (Ldb* db = list().head; db != nullptr; db = db->list_next) {
      Status s = ldb_sync(ctx, db);
      if (s.code() != 200 && result.code() == 200) result = s;
    }
  }
  if (ctx != nullptr) ctx->msg(msg::kSyncAllDone);
  return result;
}

// Each delay gives users up to that many seconds, polled every 100 ms, to close their databases,
// moving on as soon as the list is empty; with 5, 10 and 15 the wait is at most 30 seconds.
// Whatever remains is then force-closed from the head, each database synced and freed whatever its
// usage.
void ldb_close_all_with_delays(std::span<const unsigned> delays) {
  log_msg(kLogInfo, kLogTag, msg::kClosingAll);
  for (unsigned delay : delays) {
    {
      std::shared_lock lock(list().mu);
      if (list().head == nullptr) break;
    }
    log_msg(kLogInfo, kLogTag, msg::kDelaying, delay);
    for (unsigned i = 0; i < delay * 10; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
      std::shared_lock lock(list().mu);
      if (list().head == nullptr) break;
    }
  }
  std::unique_lock lock(list().mu);
  while (Ldb* db = list().head) {
    log_msg(kLogWarn, kLogTag, msg::kForceClose, ull(db->identity),
            db->backing.empty() ? "No backingfile" : db->backing.c_str(),
            db->tag.empty() ? "No tag" : db->tag.c_str(), db->usage);
    db->usage = 1;
    close_registered_locked(db);
  }
  log_msg(kLogInfo, kLogTag, msg::kClosedAll);
}

void ldb_close_all() {
  static constexpr unsigned kDelays[] = {5, 10, 15};
  ldb_close_all_with_delays(kDelays);
}

// Stops when the platform stops running or at the first framing error. Items read so far are kept,
// since the loader's destructor still builds them in.
void ldb_load_bytes(Ldb* db, std::span<const std::uint8_t> bytes, const char* path) {
  if (db == nullptr) return;
  RecordReader reader(bytes);
  FileRecord rec;
  InOrderLoader loader(db);
  while (platform::is_running()) {
    RecordReader::Result r = reader.next(rec);
    if (r == RecordReader::Result::kEnd) {
      if (reader.trailing() != 0) {
        log_msg(kLogWarn, kLogTag, msg::kTrailing, ull(reader.trailing()), ull(reader.position()),
                path, ull(reader.size()));
      }
      return;
    }
    if (r == RecordReader::Result::kBadTag) {
      log_msg(kLogError, kLogTag, msg::kBadTag, ull(rec.position), path, ull(reader.size()));
      return;
    }
    if (r == RecordReader::Result::kBadLengths) {
      auto calc = static_cast<unsigned>(kRecordHeaderSize + rec.keylen + rec.datalen);
      log_msg(kLogError, kLogTag, msg::kBadLengths, ull(rec.position), path, ull(reader.size()),
              rec.keylen, rec.datalen, calc, rec.record_length);
      return;
    }
    // A zero-length key marks the information record. It must hold at least kInfoDataSize bytes;
    // extra bytes are ignored with a warning.
    if (rec.keylen == 0) {
      if (rec.datalen < kInfoDataSize) {
        log_msg(kLogError, kLogTag, msg::kInfoShort, rec.datalen, kInfoDataSize,
                ull(rec.position), path, ull(reader.size()), rec.keylen, rec.datalen);
        return;
      }
      if (rec.datalen > kInfoDataSize) {
        log_msg(kLogWarn, kLogTag, msg::kInfoLong, rec.datalen, kInfoDataSize);
      }
      DbInfo info = decode_info(rec.data);
      if (info.itemtype > kItemTypeMax || info.unittype > kUnitTypeMax) {
        // Out-of-table codes would index past the type tables: keep the creator's types.
        log_msg(kLogWarn, kLogTag, msg::kInfoTypes, path, info.itemtype, info.unittype,
                db->itemtype, db->unittype);
      } else {
        // A new item type changes the default comparator, so any view built for the old type is
        // dropped.
        db->itemtype = static_cast<std::uint16_t>(info.itemtype);
        db->unittype = static_cast<std::uint16_t>(info.unittype);
        db->comparator = default_sort_kind(db->itemtype);
        clear_view(db);
      }
      db->period_start = info.period_start;
      db->period_end = info.period_end;
      db->resolution = info.resolution;
      db->numentries = info.numentries;
      continue;
    }
    // An over-long key skips just that record, and loading goes on.
    if (rec.keylen > kMaxKeyLen) {
      log_msg(kLogWarn, kLogTag, msg::kLongKey, rec.keylen, kMaxKeyLen, ull(rec.position), path);
      continue;
    }
    loader.add(rec.key, rec.keylen, rec.data, rec.datalen);
  }
}

DbName ldb_getdbname(Identity identity, std::size_t size) {
  DbName out{kFailed, {}};
  const LdbEnv& env = ldb_env();
  std::uint16_t site_id = identity_site(identity);
  std::optional<LdbSiteInfo> site = env.site(site_id);
  if (!site) {
    log_msg(kLogError, kLogTag, msg::kNoSite, site_id, ull(identity));
    return out;
  }
  std::uint8_t period_id = identity_period(identity);
  std::optional<std::string> period = env.period_name(period_id);
  if (!period) {
    log_msg(kLogError, kLogTag, msg::kNoPeriod, period_id, ull(identity));
    return out;
  }
  std::string dir = platform::state().base_dir + "/var/sites/";
  if (site->snapshot) {
    std::string snap = site->name;
    // A snapshot name that starts with its parent's name loses that prefix and the separator after
    // it, so 'web.jan' under 'web' gives 'jan'; otherwise the whole name is used.
    if (snap.compare(0, site->parent_name.size(), site->parent_name) == 0) {
      snap.erase(0, std::min(snap.size(), site->parent_name.size() + 1));
    }
    dir += site->parent_name + "/snapshots/" + snap;
  } else {
    dir += site->name;
  }
  dir += "/db/" + *period + "/";
  // size counts the NUL too, so the path must be strictly shorter; the check is repeated below
  // once the file name is known.
  if (dir.size() >= size) {
    log_msg(kLogError, kLogTag, msg::kPathTooLong, ull(identity));
    return out;
  }
  // Create every missing directory, mode 0700.
  for (std::size_t pos = 1; pos != std::string::npos && pos < dir.size();
       pos = dir.find('/', pos + 1)) {
    // Each '/' after the first character ends a prefix to create, so '/a/b/' makes '/a' and
    // '/a/b'. Existing directories are accepted, and the stat below confirms the result is a
    // directory.
    if (dir[pos] != '/') continue;
    std::string part = dir.substr(0, pos);
    if (::mkdir(part.c_str(), 0700) != 0 && errno != EEXIST) {
      log_msg(kLogError, kLogTag, msg::kNoDir, dir.c_str(), ull(identity));
      return out;
    }
  }
  struct stat st{};
  if (::stat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
    log_msg(kLogError, kLogTag, msg::kNoDir, dir.c_str(), ull(identity));
    return out;
  }
  char file[64];
  std::uint8_t aspect_id = identity_aspect(identity);
  std::uint8_t unit = identity_unit(identity);
  std::optional<std::string> aspect = env.aspect_name(site_id, aspect_id);
  std::string name;
  // With a known aspect and unit, the file is '<aspect>@<unit>'; otherwise both numbers are padded
  // to eight digits, e.g. aspect 3 and unit 2 give '00000003_00000002'. A nonzero domain appends
  // '_<domain>', such as '_7'.
  if (aspect && unit_type_name(unit) != nullptr) {
    name = *aspect + "@" + unit_type_name(unit);
  } else {
    std::snprintf(file, sizeof file, "%08u_%08u", unsigned{aspect_id}, unsigned{unit});
    name = file;
  }
  if (identity_domain(identity) != 0) {
    std::snprintf(file, sizeof file, "_%u", unsigned{identity_domain(identity)});
    name += file;
  }
  if (dir.size() + name.size() >= size) {
    log_msg(kLogError, kLogTag, msg::kPathTooLong, ull(identity));
    return out;
  }
  out.status = kOk;
  out.path = dir + name;
  return out;
}

}  // namespace qarvo::store
