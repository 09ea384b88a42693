// Period database sets in motion: cycling their databases to the current windows, the fold of
// the analysis engine's working sets into them, and RireduThread.
//
// The list lock is held only to take and give back uses: a cycle of all sets pins every set, lets
// the list go, asks the environment about each site (the site table's lock comes before ours) and
// only then takes the set's read lock and, for a database that must move, its write lock. A
// database already cycled to the wanted window is recognised from the set's record without its
// lock.
#include <algorithm>
#include <array>
#include <atomic>
#include <cstring>
#include <ctime>
#include <functional>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <vector>

#include "platform/log.h"
#include "platform/state.h"
#include "platform/threads.h"
#include "store/ldb_env.h"
#include "store/ldb_impl.h"
#include "store/ldb_index.h"
#include "store/period_set.h"
#include "store/period_set_impl.h"
#include "store/tva.h"

namespace qarvo::store {

using platform::kLogError;
using platform::log_msg;

namespace {
namespace msg {
constexpr char kNoSite[] = "No site %llx during bdb_cycle_tva(%llu)\n";
constexpr char kNotRotatable[] = "riredu_docycle() got itemtype %u which can't be rotated!?\n";
constexpr char kThreadName[] = "RireduThread";
}  // namespace msg

constexpr unsigned kCycleSeconds = 60;

std::uint64_t now_seconds() { return static_cast<std::uint64_t>(std::time(nullptr)); }

bool cycles_on_flow_time() {
  const platform::DaemonState* st = platform::state_if_alive();
  return st != nullptr && st->cycle_source.load(std::memory_order_relaxed) == 1;
}

// What a cycle needs to know of a site, asked before any of our locks is taken.
struct SiteClock {
  bool exists = false;
  bool snapshot = false;
  std::uint64_t snap_start = 0;
  std::uint64_t snap_end = 0;
};

SiteClock site_clock(std::uint16_t site_id) {
  SiteClock c;
  const LdbEnv& env = ldb_env();
  std::optional<LdbSiteInfo> info = env.site(site_id);
  if (!info) return c;
  c.exists = true;
  c.snapshot = info->snapshot;
  if (c.snapshot) {
    if (auto span = env.snapshot_span(site_id)) {
      c.snap_start = span->first;
      c.snap_end = span->second;
    }
  }
  return c;
}

// The period table as one cycle sees it (one look at the table lock for all sets).
struct Periods {
  std::array<std::optional<Period>, kPeriodCount> rec;
  Periods() {
    for (unsigned p = 0; p < kPeriodCount; ++p) rec[p] = period_by_id(p);
  }
};

// The window and the period record (resolution, length) one database of a set cycles to; false
// when that period has nothing to cycle to.
bool target_window(unsigned p, const Periods& periods, const SiteClock& site,
                   const std::uint64_t starts[], const std::uint64_t ends[], Period& period,
                   Window& window) {
  if (!periods.rec[p]) return false;
  period = *periods.rec[p];
  if (p == kPeriodFixed) {
    // Only a snapshot has a fixed window: its own time range.
    if (!site.snapshot || site.snap_start == 0 || site.snap_start >= site.snap_end) return false;
    window = {site.snap_start, site.snap_end};
    period.resolution = choose(site.snap_start, site.snap_end).resolution;
    period.length = static_cast<std::uint32_t>(
        std::min<std::uint64_t>(site.snap_end - site.snap_start, UINT32_MAX));
  } else {
    window = {starts[p], ends[p]};
  }
  // A period without a resolution has no bins to cycle to.
  return period.resolution != 0 && window.end > window.start;
}

bool already_cycled(const Bdb::Cycled& c, const Window& w, std::uint32_t resolution) {
  return c.start.load(std::memory_order_acquire) == w.start &&
         c.end.load(std::memory_order_relaxed) == w.end &&
         c.resolution.load(std::memory_order_relaxed) == resolution;
}

void note_cycled(Bdb::Cycled& c, const Window& w, std::uint32_t resolution) {
  c.end.store(w.end, std::memory_order_relaxed);
  c.resolution.store(resolution, std::memory_order_relaxed);
  c.start.store(w.start, std::memory_order_release);
}

// One period database of a set; caller holds the set's read lock and the database's write lock.
bool cycle_db(Bdb& set, unsigned p, Ldb* db, const Period& period, const Window& w,
              bool forward_only) {
  if (forward_only && db->period_start != 0 && w.start <= db->period_start) return false;
  if (!is_tva_type(set.itemtype)) {
    // Reported once per window; the set is left as it is.
    log_msg(kLogError, kBdbLogTag, msg::kNotRotatable, unsigned{set.itemtype});
    note_cycled(set.cycled[p], w, period.resolution);
    return false;
  }
  const bool rotated = bdb_rotate_db(db, period, w);
  note_cycled(set.cycled[p], w, period.resolution);
  return rotated;
}

unsigned cycle_set(Bdb& set, const Periods& periods, const SiteClock& site,
                   const std::uint64_t starts[], const std::uint64_t ends[], bool forward_only) {
  if (!site.exists) {
    log_msg(kLogError, kBdbLogTag, msg::kNoSite, ull(identity_site(set.identity)),
            ull(set.identity));
    return 0;
  }
  unsigned rotated = 0;
  std::shared_lock lock(set.mu);
  for (unsigned p = 0; p < kPeriodCount; ++p) {
    Ldb* db = set.dbs[p].get();
    if (db == nullptr) continue;
    Period period{};
    Window w;
    if (!target_window(p, periods, site, starts, ends, period, w)) continue;
    if (already_cycled(set.cycled[p], w, period.resolution)) continue;
    LdbWriteLock dl(db);
    if (cycle_db(set, p, db, period, w, forward_only)) ++rotated;
  }
  return rotated;
}

// Pins the sets (of one site, or all), cycles them with no list lock held, and lets them go.
unsigned cycle_sets(std::optional<std::uint16_t> only_site, std::uint64_t t, bool forward_only) {
  if (t == 0) t = now_seconds();
  std::uint64_t starts[kPeriodCount] = {}, ends[kPeriodCount] = {};
  bounds(t, starts, ends);
  const Periods periods;
  std::vector<Bdb*> pinned;
  {
    std::unique_lock lock(bdb_list_mutex());
    for (Bdb* set = bdb_list_head(); set != nullptr; set = set->list_next) {
      if (only_site && identity_site(set->identity) != *only_site) continue;
      ++set->usage;
      pinned.push_back(set);
    }
  }
  unsigned rotated = 0;
  std::optional<std::uint16_t> known_id;
  SiteClock known;
  for (Bdb* set : pinned) {
    const std::uint16_t site_id = identity_site(set->identity);
    if (known_id != site_id) {
      known = site_clock(site_id);
      known_id = site_id;
    }
    rotated += cycle_set(*set, periods, known, starts, ends, forward_only);
  }
  bdb_close_many(pinned);
  return rotated;
}

// Adds an integer item's value into another of the same width; other types take the new value.
void fold_plain(std::uint32_t itemtype, Ldr& dst, const Ldr& src) {
  const std::uint32_t n = dst.datalen;
  auto add = [&](auto zero) {
    decltype(zero) a, b;
    std::memcpy(&a, dst.data(), sizeof a);
    std::memcpy(&b, src.data(), sizeof b);
    a = static_cast<decltype(zero)>(a + b);
    std::memcpy(dst.data(), &a, sizeof a);
  };
  if (itemtype == kItemUint8 && n == 1) return add(std::uint8_t{0});
  if (itemtype == kItemUint16 && n == 2) return add(std::uint16_t{0});
  if (itemtype == kItemUint32 && n == 4) return add(std::uint32_t{0});
  if (itemtype == kItemUint64 && n == 8) return add(std::uint64_t{0});
  std::memcpy(dst.data(), src.data(), std::min(dst.datalen, src.datalen));
}

}  // namespace

bool bdb_rotate_db(Ldb* db, const Period& period, Window w) {
  // Without a resolution a period has no bins: nothing to frame or rotate to.
  if (db == nullptr || period.resolution == 0 || !is_tva_type(db->itemtype)) return false;
  const bool counter = db->itemtype == kItemTvaCounter;
  const std::uint32_t resolution = counter ? 0 : period.resolution;
  const std::uint32_t numentries = counter ? 0 : period.numentries();
  if (!counter && db->numentries == 0) db->numentries = numentries;
  if (db->period_start == w.start && db->period_end == w.end && db->resolution == resolution &&
      (!counter || db->numentries == 0)) {
    return false;
  }
  db->period_start = w.start;
  db->period_end = w.end;
  db->resolution = resolution;
  db->numentries = numentries;
  std::vector<Ldr*> emptied;
  db->keys.for_each([&](const Ldr* item) {
    Ldr* it = const_cast<Ldr*>(item);
    if (!tva_valid(it->data_span())) return;
    if (tva_rotate(it->data_span(), w.start, w.end, period.length) == 0) emptied.push_back(it);
  });
  for (Ldr* it : emptied) ldb_delete(db, it);
  db->changed_items();
  return true;
}

unsigned bdb_cycle(Bdb& set, const std::uint64_t starts[kPeriodCount],
                   const std::uint64_t ends[kPeriodCount], bool forward_only) {
  const Periods periods;
  return cycle_set(set, periods, site_clock(identity_site(set.identity)), starts, ends,
                   forward_only);
}

unsigned cycle_all(std::uint64_t t) { return cycle_sets(std::nullopt, t, false); }

unsigned cycle_site(std::uint16_t site, std::uint64_t t) { return cycle_sets(site, t, false); }

unsigned cycle_site_forward(std::uint16_t site, std::uint64_t t) {
  if (t == 0) return 0;
  return cycle_sets(site, t, true);
}

Status riredu_add_db_item(std::uint16_t site_id, Ldb* working, Bdb* set, std::uint16_t periods,
                          FoldScratch* fold_scratch) {
  if (working == nullptr || set == nullptr) return kRefused;
  const LdbEnv& env = ldb_env();
  const SiteClock site = site_clock(site_id);
  const bool tva = is_tva_type(set->itemtype);
  const bool counter_set = set->itemtype == kItemTvaCounter;

  // Before any database lock: the newest data of the run, and for the built-in aspect "total"
  // (keyed by aspect id) the item type of every aspect its keys name.
  // The working set belongs to the caller's run and does not change during the fold: its items
  // are gathered once (the well-formed ones, for the TVA types) and walked per period.
  std::uint64_t newest = 0;
  std::array<std::uint16_t, 256> key_types{};
  std::vector<const Ldr*> batch;
  std::vector<std::uint32_t> hashes;  // of batch's keys, kept apart for the look-ahead
  // batch's keys side by side (key j is key_bytes[key_at[j], key_at[j + 1])), so that the
  // walks per period read no working item.
  std::vector<std::uint8_t> key_bytes;
  std::vector<std::uint32_t> key_at;
  TvaMergeSources sources;            // batch's TVAs, decoded once for all periods
  struct Lend {
    TvaMergeSources& sources;
    FoldScratch* scratch;
    ~Lend() {
      if (scratch != nullptr) scratch->bins = sources.return_bins();
    }
  } lend{sources, fold_scratch};
  if (fold_scratch != nullptr) sources.lend_bins(std::move(fold_scratch->bins));
  {
    LdbReadLock wl(working);
    std::vector<const Ldr*> all;
    all.reserve(working->items);
    working->keys.for_each([&](const Ldr* item) { all.push_back(item); });
    batch.reserve(all.size());
    hashes.reserve(all.size());
    key_at.reserve(all.size() + 1);
    key_at.push_back(0);
    if (tva) {
      std::size_t bins = 0;  // at most a TVA's bytes over 8 each
      for (const Ldr* item : all) bins += item->datalen / 8;
      sources.reserve(all.size(), bins);
    }
    std::array<bool, 256> seen{};
    // The items lie wherever the working set put them: each is brought in a few steps ahead,
    // its record first, then the data that record locates.
    constexpr std::size_t kRecordAhead = 16, kDataAhead = 8;
    for (std::size_t i = 0; i < std::min(kRecordAhead, all.size()); ++i) __builtin_prefetch(all[i]);
    for (std::size_t i = 0; i < all.size(); ++i) {
      if (i + kRecordAhead < all.size()) __builtin_prefetch(all[i + kRecordAhead]);
      if (i + kDataAhead < all.size()) {
        const Ldr* next = all[i + kDataAhead];
        const std::uint8_t* data = next->data();
        const std::uint32_t len = std::min<std::uint32_t>(next->datalen, 1024);
        for (std::uint32_t off = 0; off < len; off += 64) __builtin_prefetch(data + off);
      }
      const Ldr* item = all[i];
      if (tva) {
        if (!tva_valid(item->data_span())) continue;
        newest = std::max(newest, tva_newest_xl(item->data_span(), 0));
        (void)sources.add(item->data_span());
      }
      batch.push_back(item);
      hashes.push_back(item->hash);
      key_bytes.insert(key_bytes.end(), item->key, item->key + item->keylen);
      key_at.push_back(static_cast<std::uint32_t>(key_bytes.size()));
      if (set->aspect_id == 0) seen[item->key[0]] = true;
    }
    for (unsigned k = 0; k < 256 && set->aspect_id == 0; ++k) {
      if (!seen[k]) continue;
      key_types[k] = env.aspect_itemtype(site_id, static_cast<std::uint8_t>(k))
                         .value_or(set->itemtype);
    }
  }
  // On the system clock, data from the future does not move the windows.
  if (!cycles_on_flow_time()) newest = std::min(newest, now_seconds());
  std::uint64_t starts[kPeriodCount] = {}, ends[kPeriodCount] = {};
  if (tva && newest != 0) bounds(newest, starts, ends);
  const Periods records;

  std::vector<std::uint8_t> scratch;
  std::shared_lock lock(set->mu);
  for (unsigned p = 0; p < kPeriodCount; ++p) {
    if ((periods & (1u << p)) == 0) continue;
    Ldb* db = set->dbs[p].get();
    if (db == nullptr) continue;
    LdbWriteLock dl(db);
    LdbWriteLock wl(working);
    // A run that reaches past the database's window moves it forward first, or the new data
    // would fall outside both of its axes.
    if (tva && newest != 0 && p != kPeriodFixed && newest >= db->period_end) {
      Period period{};
      Window w;
      if (target_window(p, records, site, starts, ends, period, w)) {
        (void)cycle_db(*set, p, db, period, w, true);
      }
    }
    const LdbPeriod frame = ldb_get_period(db);
    const TvaShape shape = tva_shape(site.snapshot ? 1u : (counter_set ? 2u : 3u),
                                     set->itemtype == kItemTvaSingle ? 1u : 2u,
                                     counter_set ? 0 : frame.numentries,
                                     counter_set ? 0 : frame.resolution, frame.start);
    std::vector<std::size_t> fresh;  // new keys, in batch order
    // A new key's item, built and filled in scratch: its size, 0 when the run added nothing to
    // its window (it is not stored, so the database's limit never removes an item that has a
    // value for one that has none).
    auto build_fresh = [&](std::size_t j) -> std::uint64_t {
      const std::uint8_t* const key = key_bytes.data() + key_at[j];
      const std::uint32_t type = set->aspect_id == 0 ? key_types[key[0]] : set->itemtype;
      const bool counter = type == kItemTvaCounter || (!is_tva_type(type) && counter_set);
      const unsigned kind = site.snapshot ? 1 : (counter ? 2 : 3);
      const unsigned dirs = type == kItemTvaSingle ? 1 : 2;
      const std::uint32_t res = counter ? 0 : frame.resolution;
      const std::uint32_t n = counter ? 0 : frame.numentries;
      const std::uint64_t size = tva_size(kind, dirs, n);
      if (size == 0 || size > UINT32_MAX) return 0;
      scratch.assign(size, 0);
      tva_init(scratch, frame.start, frame.end, res, kind, dirs, n);
      if (sources.merge_into(scratch, j, 1) == 0) return 0;
      return size;
    };
    auto fold_one = [&](std::size_t j, Ldr* d) {
      const Ldr* w = batch[j];
      const std::uint8_t* const key = key_bytes.data() + key_at[j];
      const std::uint32_t keylen = key_at[j + 1] - key_at[j];
      if (!tva) {
        if (d != nullptr && d->datalen == w->datalen) {
          fold_plain(set->itemtype, *d, *w);
        } else {
          Upserted up = ldb_upsert(db, key, keylen, w->datalen);
          if (up.item != nullptr) std::memcpy(up.item->data(), w->data(), w->datalen);
        }
        return;
      }
      if (d != nullptr) {
        if (tva_has_shape(d->data_span(), shape)) {
          (void)sources.merge_shaped(d->data_span(), j, shape);
        } else if (tva_valid(d->data_span())) {
          (void)sources.merge_into(d->data_span(), j, 1);
        }
        return;
      }
      // A new key: stored after every known key has been merged (below).
      fresh.push_back(j);
    };
    // Look-ups run ahead of the merges: the index slot of an item kFar places ahead, the first
    // item that slot names kMid places ahead, and the matching database item's data kNear places
    // ahead are brought in while the current one merges.
    // Items found ahead stay valid: the fold adds items but deletes none.
    constexpr std::size_t kFar = 48, kMid = 32, kNear = 16;
    std::array<Ldr*, kNear> ahead{};
    unsigned current = 0;  // physical current axis of the item merged last
    auto look_up = [&](std::size_t j) {
      Ldr* d = db->keys.find(key_bytes.data() + key_at[j], key_at[j + 1] - key_at[j], hashes[j]);
      ahead[j % kNear] = d;
      if (d == nullptr) return;
      if (tva) {
        // Only the lines the merge touches, placed by the shape the database's items have.
        sources.prefetch_into(d->data(), d->datalen, static_cast<std::uint32_t>(j), shape,
                              current);
      } else {
        __builtin_prefetch(d->data(), 1);
      }
    };
    const std::size_t count = batch.size();
    for (std::size_t j = 0; j < std::min(kNear, count); ++j) look_up(j);
    for (std::size_t i = 0; i < count; ++i) {
      if (i + kFar < count) __builtin_prefetch(db->keys.bucket_address(hashes[i + kFar]));
      if (i + kMid < count) {
        // The first candidate's record and key (which may reach into the next line).
        if (const auto* c = reinterpret_cast<const std::uint8_t*>(
                db->keys.first_candidate(hashes[i + kMid]))) {
          __builtin_prefetch(c);
          __builtin_prefetch(c + 63);
        }
        if (!tva) __builtin_prefetch(batch[i + kMid]);  // only plain items read theirs
      }
      Ldr* d = ahead[i % kNear];
      fold_one(i, d);
      if (tva && d != nullptr && d->datalen > 0) current = d->data()[0] & 1u;
      if (i + kNear < count) look_up(i + kNear);
    }
    // The new keys. When they take the database past its limit, the trim that follows keeps
    // the `maxitems` items of the highest grand totals: a new key ranked below every one of
    // those is not stored at all (storing it would only fault in memory the trim frees again).
    // Items the trim cannot rank (no total) leave it to the trim alone.
    const bool trims = tva && db->maxitems != 0 &&
                       std::uint64_t{db->items} + fresh.size() > db->limititems;
    std::optional<long double> threshold;
    std::vector<long double> fresh_rank;
    if (trims) {
      std::vector<long double> ranks;
      ranks.reserve(db->items + fresh.size());
      bool ranked = true;
      db->keys.for_each([&](const Ldr* item) {
        const std::optional<long double> t = env.tva_total(item->data_span(), 42, 42);
        if (t) {
          ranks.push_back(*t);
        } else {
          ranked = false;
        }
      });
      fresh_rank.resize(fresh.size(), -1);
      for (std::size_t f = 0; f < fresh.size(); ++f) {
        if (build_fresh(fresh[f]) == 0) continue;
        const std::optional<long double> t = env.tva_total(scratch, 42, 42);
        if (!t) {
          ranked = false;
          continue;
        }
        fresh_rank[f] = *t;
        ranks.push_back(*t);
      }
      if (ranked && ranks.size() > db->maxitems && db->maxitems > 0) {
        auto nth = ranks.begin() + (db->maxitems - 1);
        std::nth_element(ranks.begin(), nth, ranks.end(), std::greater<long double>());
        threshold = *nth;
      }
    }
    for (std::size_t f = 0; f < fresh.size(); ++f) {
      if (threshold && fresh_rank[f] < *threshold) continue;
      const std::size_t j = fresh[f];
      const std::uint64_t size = build_fresh(j);
      if (size == 0) continue;
      Upserted up = ldb_upsert(db, key_bytes.data() + key_at[j], key_at[j + 1] - key_at[j],
                               static_cast<std::uint32_t>(size));
      if (up.item != nullptr) std::memcpy(up.item->data(), scratch.data(), size);
    }
    db->changed_items();
    if (trims) {
      ldb_trim_always(db);
    } else {
      ldb_apply_limits(db);
    }
  }
  return kOk;
}

TotalNames total_names(const Bdb& set) {
  TotalNames names;
  names.fill(DbName{kFailed, {}});
  if (set.aspect_id == 0) return names;
  for (unsigned p = 0; p < kPeriodCount; ++p) {
    names[p] = ldb_getdbname(make_identity(identity_site(set.identity),
                                           identity_domain(set.identity),
                                           static_cast<std::uint8_t>(p), 0,
                                           identity_unit(set.identity)));
  }
  return names;
}

void forget_total_entry(const Bdb& set, std::uint8_t period, const DbName& name) {
  if (set.aspect_id == 0 || !name.status.ok()) return;
  const Identity id = make_identity(identity_site(set.identity), identity_domain(set.identity),
                                    period, 0, identity_unit(set.identity));
  LdbRef total = ldb_open(name.path.c_str(), name.path.c_str(), id, kItemUnknown,
                          identity_unit(set.identity), 0, 0, true);
  if (!total) return;
  LdbWriteLock dl(total.get());
  const std::uint8_t key = set.aspect_id;
  if (Ldr* it = ldb_find(total.get(), &key, 1)) ldb_delete(total.get(), it);
}

Status riredu_thread_start(MessageSink* sink) {
  platform::ThreadRef t = platform::thread_register(
      sink, msg::kThreadName,
      [] {
        while (platform::is_running()) {
          // When the daemon takes its clock from the flows, the analysis runs drive the cycles.
          if (!cycles_on_flow_time()) (void)cycle_all(0);
          if (platform::thread_sleep(kCycleSeconds) == 0 && !platform::is_running()) break;
        }
      },
      false);
  return t != nullptr ? kOk : kFailed;
}

}  // namespace qarvo::store
