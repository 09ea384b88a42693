// Period database sets: the global list, creation, opening the period databases, limits, closing
// and `db listb`. Rotation and the fold of working sets are in period_rotate.cc.
#include "store/period_set.h"

#include <array>
#include <chrono>
#include <ctime>
#include <mutex>
#include <new>
#include <shared_mutex>
#include <thread>
#include <vector>

#include "common/message_sink.h"
#include "platform/log.h"
#include "platform/util.h"
#include "store/ldb_env.h"
#include "store/ldb_impl.h"
#include "store/period_set_impl.h"

namespace qarvo::store {

using platform::kLogError;
using platform::kLogInfo;
using platform::kLogWarn;
using platform::log_msg;

namespace {
namespace msg {
constexpr char kNoListMemory[] = "Couldn't allocate memory for BDB list\n";
constexpr char kNoSite[] =
    "bdb_new() called, but no site given (dom: %u, aspect: %s, type: %u, unit: %llu)\n";
constexpr char kNoAspect[] = "bdb_new() called, but no aspect given (dom: %u)\n";
constexpr char kNotRotatable[] =
    "bdb_new() requested rotation for type %u which can't be rotated (site: %u, dom: %u, aspect: "
    "%s)\n";
constexpr char kExisting[] = "Found existing BDB\n";
constexpr char kNoMemory[] = "bdb_new() - Oh no, no more memory\n";
constexpr char kNoName[] = "Couldn't get LDB database name\n";
constexpr char kNoOpen[] = "Couldn't create BDB LDB database\n";
constexpr char kLengthMismatch[] =
    "Length Mismatch: database %llu/\"%s\", period \"%s\", length: %u, start: %llu, end: %llu, "
    "len: %llu, diff: %llu\n";
constexpr char kNoSetLimits[] = "No BDB passed in to riredu_setlimits()\n";
constexpr char kNoSetLimit[] = "No BDB passed in to riredu_setlimit()\n";
constexpr char kNoPeriodLimit[] = "No period passed in to riredu_setlimit()\n";
constexpr char kPeriodNotConfigured[] = "Period not configured thus can't set limits\n";
constexpr char kDelaying[] = "Delaying for %u seconds to allow routines to stop using BDB's\n";
constexpr char kForceClose[] =
    "Force closing 0x%llx which was not closed at exit time (usage: %llu)\n";
}  // namespace msg

// The daemon-wide doubly linked list of period database sets. `mu` is taken shared by walks
// (`bdb_list`, `bdb_count`, the shutdown polls) and exclusively by anything that links, unlinks or
// changes a set's `usage`.
struct BdbList {
  std::shared_mutex mu;
  Bdb* head = nullptr;  // guarded by mu
  Bdb* tail = nullptr;  // guarded by mu
};
BdbList* g_list = nullptr;

BdbList& list() {
  // Tests and tools that never ran the start-up get the list on first use.
  static BdbList* const fallback = [] {
    if (g_list == nullptr) g_list = new (std::nothrow) BdbList;
    return g_list;
  }();
  return g_list != nullptr ? *g_list : *fallback;
}

// Appends at the tail, so walks see sets in the order they were created. The caller holds `mu`
// exclusively.
void list_append(BdbList& l, Bdb* set) {
  set->list_prev = l.tail;
  set->list_next = nullptr;
  if (l.tail != nullptr) {
    l.tail->list_next = set;
  } else {
    l.head = set;
  }
  l.tail = set;
}

// The head and tail are only touched when the matching neighbour is null and the set really is the
// head or tail. A set that is not in the list (both links null, not the head) leaves the list
// unchanged. Clearing the links at the end makes a second unlink of the same set do nothing.
void list_unlink(BdbList& l, Bdb* set) {
  if (set->list_prev != nullptr) {
    set->list_prev->list_next = set->list_next;
  } else if (l.head == set) {
    l.head = set->list_next;
  }
  if (set->list_next != nullptr) {
    set->list_next->list_prev = set->list_prev;
  } else if (l.tail == set) {
    l.tail = set->list_prev;
  }
  set->list_next = set->list_prev = nullptr;
}

// These are the item types `bdb_new` accepts for a set. Any other type is refused before anything
// is opened.
bool rotatable(std::uint32_t itemtype) {
  switch (itemtype) {
    case kItemTvaSingle:
    case kItemTva:
    case kItemTvaCounter:
    case kItemUint8:
    case kItemUint16:
    case kItemUint32:
    case kItemUint64:
    case kItemAsn:
    case kItemMask:
      return true;
    default:
      return false;
  }
}

// The file names of a set's period databases, found before any of our locks is taken (naming
// asks the environment about the site, whose table lock comes first).
using PeriodNames = std::array<DbName, kPeriodCount>;
// Bit p of `periods` selects period p, whose identity carries p from bit 24 up. For example,
// `periods` 0b101 names periods 0 and 2. Unselected entries stay `kFailed`; `open_periods_locked`
// reads only the entries of wanted periods.
PeriodNames period_names(Identity base, std::uint16_t periods) {
  PeriodNames names;
  names.fill(DbName{kFailed, {}});
  for (unsigned p = 0; p < kPeriodCount; ++p) {
    if ((periods >> p) & 1u) names[p] = ldb_getdbname(base | (Identity{p} << 24));
  }
  return names;
}

// The closing half of a set's last use: the list lock is no longer held. Deletes the files when
// the set is flagged for removal; a resolution that no longer matches is left for the next open
// to re-frame (data is only deleted on an explicit removal).
void close_record(Bdb* set) {
  // The set is removed if either `remove` entry is non-zero.
  const bool remove = set->remove[0] != 0 || set->remove[1] != 0;
  TotalNames total;
  // The names of the "total" databases are looked up before the set's lock, because naming asks
  // the environment, whose lock comes first.
  if (remove) total = total_names(*set);
  std::unique_lock lock(set->mu);
  for (unsigned p = 0; p < kPeriodCount; ++p) {
    LdbRef& db = set->dbs[p];
    if (!db) continue;
    // On removal, each file is marked for deletion under the database's write lock. This aspect's
    // key is also taken out of the "total" database of the same period.
    if (remove) {
      {
        LdbWriteLock dl(db.get());
        ldb_set_remove_at_close(db.get(), true);
      }
      forget_total_entry(*set, static_cast<std::uint8_t>(p), total[p]);
    }
    // Drops the set's reference to the period database.
    db.reset();
  }
  // The lock is released before `delete`, because the mutex lives inside the set being freed.
  lock.unlock();
  delete set;
}

// Opens, re-frames and drops the period databases (see bdb_open_periods); caller holds the set's
// write lock. The dropped databases are handed back to be closed after the lock is let go.
Status open_periods_locked(MessageSink& sink, const BdbTarget& target, std::uint16_t periods,
                           Bdb& set, const PeriodNames& names, std::vector<LdbRef>& dropped) {
  for (unsigned p = 0; p < kPeriodCount; ++p) {
    const std::optional<Period> period = period_by_id(p);
    const bool wanted = (periods >> p) & 1u;
    LdbRef& db = set.dbs[p];
    if (!wanted) {
      if (db) {
        // No longer collected in this period: its data and file go.
        {
          LdbWriteLock dl(db.get());
          ldb_set_remove_at_close(db.get(), true);
        }
        // Zeroing the cycled start clears the record that lets a cycle skip this database without
        // its lock.
        set.cycled[p].start.store(0, std::memory_order_relaxed);
        // The database is handed to the caller, which closes it after releasing the set's lock.
        dropped.push_back(std::move(db));
      }
      continue;
    }
    if (!db) {
      const Identity id = set.identity | (Identity{p} << 24);
      // An error here returns at once. Databases already opened or re-framed for lower periods
      // stay as they are in the set.
      if (!names[p].status.ok()) {
        sink.msg(msg::kNoName);
        return names[p].status;
      }
      // Without an aspect, both limits are 0.
      const std::uint32_t maxitems = target.aspect != nullptr ? target.aspect->itemsmax : 0;
      const std::uint32_t limititems = target.aspect != nullptr ? target.aspect->itemslim : 0;
      const char* path = names[p].path.c_str();
      db = ldb_open(path, path, id, set.itemtype, static_cast<std::uint32_t>(set.unit), maxitems,
                    limititems);
      if (!db) {
        sink.msg(msg::kNoOpen);
        return kFailed;
      }
      set.cycled[p].start.store(0, std::memory_order_relaxed);
    }
    // Periods that are not in the table, or that have no resolution, are opened but never
    // re-framed.
    if (!period || period->resolution == 0) continue;
    LdbWriteLock dl(db.get());
    const LdbPeriod frame = ldb_get_period(db.get());
    const bool counter = set.itemtype == kItemTvaCounter;
    // A database already at the period's resolution is left alone. So is a counter database at
    // resolution 0, since counters keep no resolution.
    if (frame.resolution == period->resolution || (counter && frame.resolution == 0)) continue;
    const std::uint64_t len = frame.end > frame.start ? frame.end - frame.start : 0;
    // Data spanning more than the period can hold refuses the whole open. For example, a frame
    // from 1000 to 8200 (len 7200) against a length of 3600 reports diff 3600 and returns
    // `kFailed`.
    if (len > period->length) {
      sink.msg(msg::kLengthMismatch, ull(set.identity | (Identity{p} << 24)),
               ldb_tag(db.get()).c_str(), std::string(period->name).c_str(), period->length,
               ull(frame.start), ull(frame.end), ull(len), ull(len - period->length));
      return kFailed;
    }
    // Start and end are kept; only the bin layout changes. Counters get resolution and entry count
    // 0. The cleared cycled record makes the next cycle look at the database again.
    LdbPeriod reframed = frame;
    reframed.resolution = counter ? 0 : period->resolution;
    reframed.numentries = counter ? 0 : period->numentries();
    ldb_set_period(db.get(), reframed);
    set.cycled[p].start.store(0, std::memory_order_relaxed);
  }
  return kOk;
}

// The last step of an open: the set moves to the windows of `now`.
void cycle_to(Bdb& set, std::uint64_t now) {
  // A `now` of 0 means the current system time.
  std::uint64_t starts[kPeriodCount] = {}, ends[kPeriodCount] = {};
  bounds(now != 0 ? now : static_cast<std::uint64_t>(std::time(nullptr)), starts, ends);
  (void)bdb_cycle(set, starts, ends);
}

}  // namespace

// Callers must hold `bdb_list_mutex()` while reading the head and walking `list_next`.
std::shared_mutex& bdb_list_mutex() noexcept { return list().mu; }
Bdb* bdb_list_head() noexcept { return list().head; }

// Calling it again keeps the existing list.
Status bdb_list_init(MessageSink* sink) {
  if (g_list == nullptr) g_list = new (std::nothrow) BdbList;
  if (g_list == nullptr) {
    if (sink != nullptr) sink->msg(msg::kNoListMemory);
    log_msg(kLogError, kBdbLogTag, msg::kNoListMemory);
    return kFailed;
  }
  return kOk;
}

// Inputs are checked and file names are looked up before any lock, which keeps the environment's
// lock first. The slot is checked again under the list lock, so callers racing on one slot create
// a single set; the others get `kOk` and the existing set unchanged. A set that fails to open its
// periods is never linked. The list lock is dropped before `close_record` frees it.
Status bdb_new(MessageSink& sink, const BdbTarget& target, BdbSlot& slot, std::uint64_t now) {
  const BdbAspect* aspect = target.aspect;
  if (!target.site) {
    sink.msg(msg::kNoSite, unsigned{target.domain},
             aspect != nullptr ? aspect->name.c_str() : "<none given>",
             aspect != nullptr ? unsigned{aspect->itemtype} : 0u, ull(target.unit));
    return kFailed;
  }
  if (aspect == nullptr) {
    sink.msg(msg::kNoAspect, unsigned{target.domain});
    return kFailed;
  }
  if (!rotatable(aspect->itemtype)) {
    sink.msg(msg::kNotRotatable, unsigned{aspect->itemtype}, unsigned{*target.site},
             unsigned{target.domain}, aspect->name.c_str());
    return kFailed;
  }
  const Identity base = make_identity(*target.site, target.domain, 0, aspect->id, target.unit);
  const PeriodNames names = period_names(base, slot.periods);
  BdbList& l = list();
  Bdb* set = nullptr;
  {
    std::unique_lock lock(l.mu);
    if (slot.set != nullptr) {
      sink.msg(msg::kExisting);
      return kOk;
    }
    set = new (std::nothrow) Bdb;
    if (set == nullptr) {
      sink.msg(msg::kNoMemory);
      return kFailed;
    }
    set->identity = base;
    set->aspect_id = aspect->id;
    set->aspect_name = aspect->name;
    set->itemtype = aspect->itemtype;
    set->unit = target.unit;
    std::vector<LdbRef> dropped;  // stays empty: a new set has nothing to drop
    Status st;
    {
      std::unique_lock sl(set->mu);
      st = open_periods_locked(sink, target, slot.periods, *set, names, dropped);
    }
    if (!st.ok()) {
      lock.unlock();
      close_record(set);
      return st;
    }
    list_append(l, set);
    slot.set = set;
  }
  // Cycling runs after the list lock is released. `cycle_set` takes the set's own lock and asks
  // the environment about the site.
  cycle_to(*set, now);
  return kOk;
}

Status bdb_ensure(MessageSink& sink, const BdbTarget& target, BdbSlot& slot,
                  std::uint64_t now) {
  // Either creates the set or brings an existing one to the wanted periods.
  if (slot.set == nullptr) return bdb_new(sink, target, slot, now);
  return bdb_open_periods(sink, target, slot.periods, *slot.set, now);
}

// `periods` is the full wanted mask. Open databases whose bit is clear are marked for deletion and
// dropped.
Status bdb_open_periods(MessageSink& sink, const BdbTarget& target, std::uint16_t periods,
                        Bdb& set, std::uint64_t now) {
  const PeriodNames names = period_names(set.identity, periods);
  std::vector<LdbRef> dropped;
  Status st;
  {
    std::unique_lock lock(set.mu);
    st = open_periods_locked(sink, target, periods, set, names, dropped);
  }
  // The dropped databases are written and deleted outside the set's lock.
  dropped.clear();
  // On failure the set is not cycled.
  if (!st.ok()) return st;
  cycle_to(set, now);
  return kOk;
}

// Each call gives back one use. Only the last use unlinks and closes the set: usage 2 becomes 1
// and returns, while usage 1 or 0 closes. The closing happens outside the list lock.
void bdb_close(Bdb* set) {
  if (set == nullptr) return;
  BdbList& l = list();
  {
    std::unique_lock lock(l.mu);
    if (set->usage > 0) --set->usage;
    if (set->usage > 0) return;
    list_unlink(l, set);
  }
  close_record(set);
}

// Works like `bdb_close` for each set, but takes the list lock only once. Every set whose use
// count reaches 0 is closed after the lock is released.
void bdb_close_many(std::span<Bdb* const> sets) {
  BdbList& l = list();
  std::vector<Bdb*> last;
  {
    std::unique_lock lock(l.mu);
    for (Bdb* set : sets) {
      if (set == nullptr) continue;
      if (set->usage > 0) --set->usage;
      if (set->usage > 0) continue;
      list_unlink(l, set);
      last.push_back(set);
    }
  }
  for (Bdb* set : last) close_record(set);
}

// Before forcing anything, waits through each delay in turn while any set remains, polling the
// list every 100 ms. With {5, 10, 15}, that is at most 30 seconds. The sets still listed are then
// closed whatever their usage, one per lock hold.
void bdb_close_all_with_delays(std::span<const unsigned> delays) {
  BdbList& l = list();
  for (unsigned delay : delays) {
    {
      std::shared_lock lock(l.mu);
      if (l.head == nullptr) break;
    }
    log_msg(kLogInfo, kBdbLogTag, msg::kDelaying, delay);
    // That is `delay` × 10 ticks of 100 ms each.
    for (unsigned i = 0; i < delay * 10; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
      std::shared_lock lock(l.mu);
      if (l.head == nullptr) break;
    }
  }
  while (true) {
    Bdb* set = nullptr;
    {
      std::unique_lock lock(l.mu);
      set = l.head;
      if (set == nullptr) break;
      log_msg(kLogWarn, kBdbLogTag, msg::kForceClose, ull(set->identity), ull(set->usage));
      set->usage = 0;
      list_unlink(l, set);
    }
    close_record(set);
  }
}

void bdb_close_all() {
  static constexpr unsigned kDelays[] = {5, 10, 15};
  bdb_close_all_with_delays(kDelays);
}

// Applies the new limits to every open period database of the set. The set's read lock keeps `dbs`
// from changing meanwhile.
Status riredu_setlimits(MessageSink& sink, Bdb* set, std::uint32_t maxitems,
                        std::uint32_t limititems) {
  if (set == nullptr) {
    sink.msg(msg::kNoSetLimits);
    return kRefused;
  }
  std::shared_lock lock(set->mu);
  for (LdbRef& db : set->dbs) {
    if (!db) continue;
    LdbWriteLock dl(db.get());
    ldb_set_limits(db.get(), maxitems, limititems);
    ldb_apply_limits(db.get());
  }
  return kOk;
}

Status riredu_setlimit(MessageSink& sink, Bdb* set, std::uint32_t maxitems,
                       std::uint32_t limititems, std::optional<unsigned> period) {
  if (set == nullptr) {
    sink.msg(msg::kNoSetLimit);
    return kRefused;
  }
  // A period must be given and must be below `kPeriodCount`. A period whose database is not open
  // answers status 304.
  if (!period || *period >= kPeriodCount) {
    sink.msg(msg::kNoPeriodLimit);
    return kRefused;
  }
  std::shared_lock lock(set->mu);
  LdbRef& db = set->dbs[*period];
  if (!db) {
    sink.msg(msg::kPeriodNotConfigured);
    return Status{304};
  }
  LdbWriteLock dl(db.get());
  ldb_set_limits(db.get(), maxitems, limititems);
  ldb_apply_limits(db.get());
  return kOk;
}

// Writes one line per set: identity in hex, usage, aspect name, unit name, then each open period's
// name (or its number when the table has no record for it). The list lock is held shared
// throughout, and each set's lock is taken inside it. Returns the number of lines.
unsigned bdb_list(MessageSink& out) {
  BdbList& l = list();
  std::shared_lock lock(l.mu);
  unsigned n = 0;
  for (Bdb* set = l.head; set != nullptr; set = set->list_next) {
    const char* unit = unit_type_name(static_cast<std::uint32_t>(set->unit));
    std::string line = platform::string_printf("%016llx %5llu %-30s %-10s", ull(set->identity),
                                     ull(set->usage), set->aspect_name.c_str(),
                                     unit != nullptr ? unit : "");
    {
      std::shared_lock sl(set->mu);
      for (unsigned p = 0; p < kPeriodCount; ++p) {
        if (!set->dbs[p]) continue;
        const std::optional<Period> period = period_by_id(p);
        line += ' ';
        line += period ? std::string(period->name) : std::to_string(p);
      }
    }
    out.data("%s\n", line.c_str());
    ++n;
  }
  return n;
}

std::size_t bdb_count() {
  BdbList& l = list();
  std::shared_lock lock(l.mu);
  std::size_t n = 0;
  for (Bdb* set = l.head; set != nullptr; set = set->list_next) ++n;
  return n;
}

}  // namespace qarvo::store
