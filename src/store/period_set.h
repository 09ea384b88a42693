// store/period_set.h: period database sets (BDB, log tag "riredu"). A set bundles the databases of
// one aspect in one domain of one site for one unit type: one LDB per period in which the aspect is
// collected, named through ldb_getdbname and framed by the period's current window. The analysis
// engine folds its per-run working sets into them (riredu_add_db_item); RireduThread rotates
// them when a period window ends (cycle_all every minute, or, when the daemon takes its clock from
// the flows, the analysis runs drive them forward with cycle_site_forward and the fold itself).
//
// Ownership: every set is on the global BDB list, which owns the record; the domain that collects
// the aspect holds one use through its BdbSlot (per aspect id and unit type, with the mask of the
// periods collected). bdb_close releases a use; the last one closes the period databases. Sets
// still open at shutdown are force-closed by bdb_close_all.
//
// Locks, outermost first: the BDB list lock (creation, closing, walking the list), a set's lock
// (write to add or drop period databases, read to cycle or fold), then the LDB list lock (open and
// close), a period LDB's lock, the working set's lock. No lock is held while waiting on anything
// but these.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <optional>
#include <shared_mutex>
#include <span>
#include <string>
#include <vector>

#include "common/status.h"
#include "store/ldb.h"
#include "store/period.h"

namespace qarvo {
class MessageSink;
}

namespace qarvo::store {

inline constexpr char kBdbLogTag[] = "riredu";
// Unit slots per aspect id in a domain.
inline constexpr unsigned kBdbUnitSlots = 6;

// What a set needs of its aspect (the aspect record hands it over; the set keeps a copy of the
// identifying part and reads the limits only when it opens a period database).
struct BdbAspect {
  std::uint8_t id = 0;
  std::string name;
  std::uint16_t itemtype = 0;
  std::uint32_t itemsmax = 0;
  std::uint32_t itemslim = 0;
};

class Bdb;

// A domain's slot for one aspect id and unit type: the set, and the periods (bit n = period id n)
// in which the aspect is collected. The domain owns the slot; the set pointer is one use.
struct BdbSlot {
  Bdb* set = nullptr;
  std::uint16_t periods = 0;
};
// All slots of a domain: per aspect id, per unit type.
using BdbSlots = std::array<std::array<BdbSlot, kBdbUnitSlots>, 256>;

// Which set: site (none: not given), domain, aspect (null: not given) and unit type.
struct BdbTarget {
  std::optional<std::uint16_t> site;
  std::uint16_t domain = 0;
  const BdbAspect* aspect = nullptr;
  std::uint8_t unit = 0;
};

class Bdb {
 public:
  Bdb* list_next = nullptr;  // guarded by the list lock
  Bdb* list_prev = nullptr;  // guarded by the list lock
  std::uint64_t usage = 1;   // guarded by the list lock: holders of a use
  std::shared_mutex mu;      // the set's lock
  Identity identity = 0;     // base Identity: period bits 24-31 zero
  std::uint8_t aspect_id = 0;
  std::string aspect_name;
  std::uint16_t itemtype = 0;
  std::uint64_t unit = 0;
  // One database per period id; guarded by mu (changed under the write lock).
  std::array<LdbRef, kPeriodCount> dbs;
  // Either flag set: the last close deletes every database file of the set.
  std::uint32_t remove[2] = {0, 0};
  // The window each period database was last cycled to (start, end, resolution), so that a cycle
  // with nothing to rotate takes no database lock. 0 when unknown; changed under a database's
  // write lock, read without.
  struct Cycled {
    std::atomic<std::uint64_t> start{0};
    std::atomic<std::uint64_t> end{0};
    std::atomic<std::uint32_t> resolution{0};
  };
  std::array<Cycled, kPeriodCount> cycled;
};

// Creates the empty list at start-up (500 "Couldn't allocate memory for BDB list\n").
Status bdb_list_init(MessageSink* sink);

// Creates the set of the target in the slot (see the messages in period_set.cc); 200 also when
// the slot already holds one ("Found existing BDB\n"). `now` (0: the system clock) is the time
// whose windows the new databases are cycled to.
Status bdb_new(MessageSink& sink, const BdbTarget& target, BdbSlot& slot, std::uint64_t now = 0);
// Re-opens the period databases of the slot's set, or creates it when the slot has none. Used when
// an aspect's periods or a period's resolution change.
Status bdb_ensure(MessageSink& sink, const BdbTarget& target, BdbSlot& slot,
                  std::uint64_t now = 0);
// Opens the databases of the periods in `periods` the set lacks, re-frames those whose resolution
// changed, closes (and deletes) those no longer collected, then cycles the set to the windows of
// `now` (0: the system clock).
Status bdb_open_periods(MessageSink& sink, const BdbTarget& target, std::uint16_t periods,
                        Bdb& set, std::uint64_t now = 0);

// Releases one use of the set (null is ignored); the last closes its databases.
void bdb_close(Bdb* set);
// Shutdown: waits 5, 10 and 15 seconds for the sets to be closed, then force-closes the rest.
void bdb_close_all();
void bdb_close_all_with_delays(std::span<const unsigned> delays);

// Folds a working set (item type of the set, any Identity) into the period databases of the set
// whose ids are in `periods` (bit n = period id n); new keys with no traffic in a period's window
// create no item. A working set with data past a
// database's window first moves that database forward to the window of its newest data (never back,
// and never past the system clock unless the daemon cycles on the time in the flows).
// `scratch` (may be null), kept by a caller that folds many working sets in a row, lends its
// memory to each fold, so that the large buffers are not faulted in again for every one.
struct FoldScratch {
  std::vector<double> bins;
};
Status riredu_add_db_item(std::uint16_t site, Ldb* working, Bdb* set,
                          std::uint16_t periods = 0xffff, FoldScratch* scratch = nullptr);

// Cycles every set to the windows of `t` (0: now). Returns the number of period databases rotated.
unsigned cycle_all(std::uint64_t t);
// Cycles every set of one site to the windows of `t` (0: now).
unsigned cycle_site(std::uint16_t site, std::uint64_t t = 0);
// The driver when the daemon cycles on the time in the flows: moves every set of the site forward
// to the windows of `t`, the newest flow time of an analysis run; a database already at or past
// that window is left as it is.
unsigned cycle_site_forward(std::uint16_t site, std::uint64_t t);
// Cycles one set (its read lock taken here) to the given windows (from bounds()).
unsigned bdb_cycle(Bdb& set, const std::uint64_t starts[kPeriodCount],
                   const std::uint64_t ends[kPeriodCount], bool forward_only = false);

// Rotates one period database to `window` with the period's resolution and length (caller holds
// its write lock): TVA items move to the new window and those left empty are deleted. False when
// nothing changed: same window and resolution, a period without a resolution, or an item type
// that can't be rotated.
bool bdb_rotate_db(Ldb* db, const Period& period, Window window);

// Limits of every period database of the set, or of one period.
Status riredu_setlimits(MessageSink& sink, Bdb* set, std::uint32_t maxitems,
                        std::uint32_t limititems);
Status riredu_setlimit(MessageSink& sink, Bdb* set, std::uint32_t maxitems,
                       std::uint32_t limititems, std::optional<unsigned> period);

// `db listb`: one line per set; returns how many.
unsigned bdb_list(MessageSink& out);
// Number of sets on the list.
std::size_t bdb_count();

// Starts RireduThread (200, or 500 when the thread can't be made).
Status riredu_thread_start(MessageSink* sink);

}  // namespace qarvo::store
