/*
 * Exercises the period set store: a BdbSlot is opened through bdb_new against the fake SetEnv,
 * working databases built by `working` are folded in through riredu_add_db_item, and cycle_all,
 * cycle_site_forward, bdb_ensure and bdb_close then move, reframe, trim or delete the per-period
 * databases. The fixture pins TZ to UTC and points the base directory at a temporary folder, so
 * window bounds match utc() and file paths are predictable, and it puts both back afterwards. Each
 * test must close every set it opens, because TearDown checks that bdb_count is zero before force
 * closing the rest. The helpers total, items and frame read one period database under its read
 * lock.
 */
#include "store/period_set.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "cli/context.h"
#include "platform/state.h"
#include "store/ldb_cmd.h"
#include "store/ldb_env.h"
#include "store/ldb_impl.h"
#include "store/period.h"
#include "store/tva.h"
#include "store/ldb_test_util.h"

namespace qarvo::store {
namespace {

using ldbtest::TempDir;

constexpr std::uint16_t kSite = 3;
constexpr std::uint16_t kSnapSite = 4;
constexpr std::uint8_t kAspect = 9;
// One bit per period id; a slot's `periods` mask selects which period databases its set keeps,
// here the hour and the day.
constexpr std::uint16_t kHourDay = (1u << kPeriodHour) | (1u << kPeriodDay);

// timegm reads the fields as UTC whatever TZ says; months are 1-based here and shifted to tm's
// 0-based count, years offset by 1900, so utc(2026, 3, 14, 15, 10) fills tm_year 126 and tm_mon 2.
std::uint64_t utc(int y, int mon, int d, int h, int mi, int s = 0) {
  std::tm tm{};
  tm.tm_year = y - 1900;
  tm.tm_mon = mon - 1;
  tm.tm_mday = d;
  tm.tm_hour = h;
  tm.tm_min = mi;
  tm.tm_sec = s;
  return static_cast<std::uint64_t>(::timegm(&tm));
}

// Sites and aspects as the modules above answer them: a live site "acme" (3) with aspect "ports"
// (9), and its snapshot (4) over a chosen range.
class SetEnv : public LdbEnv {
 public:
  // Only the two ids the tests use get an answer; every other id gets nullopt.
  std::optional<LdbSiteInfo> site(std::uint16_t id) const override {
    if (id == kSite) return LdbSiteInfo{"acme", "ACME", false, ""};
    if (id == kSnapSite) return LdbSiteInfo{"acme-snap", "ACME snap", true, "acme"};
    return std::nullopt;
  }
  // Aspect 0 is answered so that the totals set in RemovalFlagDeletesTheFilesAndTheTotalEntry has
  // a name.
  std::optional<std::string> aspect_name(std::uint16_t, std::uint8_t aspect) const override {
    if (aspect == kAspect) return "ports";
    if (aspect == 0) return "total";
    return std::nullopt;
  }
  std::optional<std::pair<std::uint64_t, std::uint64_t>> snapshot_span(
      std::uint16_t id) const override {
    // The span comes from the public fields a test sets before opening; both stay 0 unless a test
    // sets them.
    if (id == kSnapSite) return std::make_pair(snap_start, snap_end);
    return std::nullopt;
  }
  std::uint64_t snap_start = 0, snap_end = 0;
};

// Collects the log lines written while it lives.
class LogCapture {
 public:
  LogCapture() : file_(std::tmpfile()) { platform::state().log_file = file_; }
  // The shared log_file is cleared before the stream is closed, so the state never holds a closed
  // FILE*.
  ~LogCapture() {
    platform::state().log_file = nullptr;
    std::fclose(file_);
  }
  // Flushes, rewinds and reads to the end, so each call returns every line written since the
  // capture began, not just the new ones.
  std::string text() {
    std::fflush(file_);
    std::string out;
    std::rewind(file_);
    char buf[4096];
    while (std::size_t n = std::fread(buf, 1, sizeof buf, file_)) out.append(buf, n);
    return out;
  }

 private:
  std::FILE* file_;
};

// A private working set as one analysis run leaves it: per key, `value` octets sent over the
// minute starting at `at`.
LdbRef working(const std::vector<std::pair<std::string, long double>>& items, std::uint64_t at) {
  // Each key gets one item of a single minute in 10-second bins, 60 / 10 giving the 6 entries
  // passed to tva_size and tva_init.
  LdbRef w = ldb_open("work", "", 0, kItemTva, kUnitOctets, 0, 0);
  const std::uint64_t size = tva_size(1, 2, 6);
  std::vector<std::uint8_t> buf(size);
  for (const auto& [key, value] : items) {
    // The shared buffer is initialised again for each key, so an item holds only its own key's
    // value.
    tva_init(buf, at, at + 60, 10, 1, 2, 6);
    // The value is spread over the whole minute, from `at` to `at + 59`.
    tva_insert(buf, at, at + 59, value, 0);
    ldb_put(w.get(), key.data(), static_cast<std::uint32_t>(key.size()), buf.data(),
            static_cast<std::uint32_t>(size));
  }
  return w;
}

class PeriodSetTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // TZ is saved and forced to UTC so that the store's local-time windows fall on the same
    // boundaries utc() computes.
    if (const char* tz = std::getenv("TZ")) old_tz_ = tz;
    ::setenv("TZ", "UTC", 1);
    ::tzset();
    // reset_defaults undoes any resolution a previous test changed with set_resolution.
    reset_defaults();
    saved_base_ = platform::state().base_dir;
    platform::state().base_dir = dir_.file("base");
    // Installs env_ as the environment the store asks about sites, aspects and snapshot spans for
    // the rest of the test.
    scope_.emplace(env_);
    ASSERT_TRUE(bdb_list_init(nullptr).ok());
  }
  void TearDown() override {
    // A set left open here is reported before bdb_close_all_with_delays force closes it, so a
    // leaking test still fails.
    EXPECT_EQ(bdb_count(), 0u) << "a test left a set open";
    bdb_close_all_with_delays({});
    // The environment scope is dropped only after every set is closed, and the bounds cache is
    // cleared last because its entries were computed under UTC.
    scope_.reset();
    platform::state().base_dir = saved_base_;
    reset_defaults();
    if (old_tz_) {
      ::setenv("TZ", old_tz_->c_str(), 1);
    } else {
      ::unsetenv("TZ");
    }
    ::tzset();
    bounds_cache_clear();
  }

  // Domain 0 and a pointer to aspect_, so item limits a test writes into aspect_ before open reach
  // the new set.
  BdbTarget target(std::uint16_t site = kSite) { return {site, 0, &aspect_, kUnitOctets}; }
  std::string path(const char* period) const {
    // Path of one period's database for live site "acme", aspect "ports" and unit octets in domain
    // 0; another domain's file gets a suffix, as "_2" in
    // AFailedResolutionWalkLeavesLaterSetsIntact shows.
    return dir_.file("base") + "/var/sites/acme/db/" + period + "/ports@octets";
  }
  // Creates the set in `slot` cycled to `now`.
  void open(BdbSlot& slot, std::uint64_t now, std::uint16_t site = kSite) {
    auto ctx = cli::Context::create_system();
    Status st = bdb_new(*ctx, target(site), slot, now);
    // On failure the context's output is printed, where bdb_new writes its refusal.
    ASSERT_EQ(st.code(), 200) << ctx->output();
    ASSERT_NE(slot.set, nullptr);
  }
  void close(BdbSlot& slot) {
    bdb_close(slot.set);
    // Clearing the pointer lets the same slot be opened again, as the resolution test does.
    slot.set = nullptr;
  }
  // Axis total of a key in one period database (logical axis 0 current, 1 previous); -1 when
  // the key is missing.
  static double total(Bdb* set, unsigned period, std::string_view key, unsigned axis) {
    Ldb* db = set->dbs[period].get();
    // -2 marks a period database that is not open, apart from the -1 of a missing key.
    if (db == nullptr) return -2;
    LdbReadLock lock(db);
    Ldr* it = ldb_find(db, key.data(), static_cast<std::uint32_t>(key.size()));
    if (it == nullptr) return -1;
    return static_cast<double>(tva_total(it->data_span(), axis, kTvaAll));
  }
  static std::uint32_t items(Bdb* set, unsigned period) {
    Ldb* db = set->dbs[period].get();
    LdbReadLock lock(db);
    return ldb_items(db);
  }
  static LdbPeriod frame(Bdb* set, unsigned period) {
    Ldb* db = set->dbs[period].get();
    LdbReadLock lock(db);
    return ldb_get_period(db);
  }
  void fold(Bdb* set, const std::vector<std::pair<std::string, long double>>& data,
            std::uint64_t at, std::uint16_t site = kSite) {
    LdbRef w = working(data, at);
    // The working database is released when `w` goes out of scope at the end of the fold.
    ASSERT_EQ(riredu_add_db_item(site, w.get(), set).code(), 200);
  }

  TempDir dir_;
  SetEnv env_;
  std::optional<LdbEnvScope> scope_;
  std::string saved_base_;
  std::optional<std::string> old_tz_;
  // Tests set this aspect's item limits before opening a set.
  BdbAspect aspect_{kAspect, "ports", kItemTva, 0, 0};
};

TEST_F(PeriodSetTest, FoldOfManyKeysGivesEachItemItsOwnMerge) {
  // Enough keys for the fold's look-ahead to run far ahead, old and new ones mixed, both
  // directions, spans of every length and some working items that add nothing: every database
  // item must end byte for byte as merging its working item alone into it leaves it.
  const std::uint64_t t = utc(2026, 3, 14, 15, 10);
  BdbSlot slot{nullptr, kHourDay};
  open(slot, t);
  constexpr unsigned kKeys = 400;
  auto key = [](unsigned k) { return "key" + std::to_string(k); };
  {
    std::vector<std::pair<std::string, long double>> first;
    // Every third key, 134 of the 400, is stored first with value 10 + k, so the later run mixes
    // known and new keys.
    for (unsigned k = 0; k < kKeys; k += 3) first.emplace_back(key(k), 10 + k);
    fold(slot.set, first, t - 600);
  }
  // One minute after the opening time, inside both the 15:00 hour and the day.
  const std::uint64_t at = t + 60;
  const std::uint64_t size = tva_size(1, 2, 6);
  std::vector<std::vector<std::uint8_t>> sources(kKeys, std::vector<std::uint8_t>(size));
  LdbRef w = ldb_open("work", "", 0, kItemTva, kUnitOctets, 0, 0);
  for (unsigned k = 0; k < kKeys; ++k) {
    std::vector<std::uint8_t>& buf = sources[k];
    tva_init(buf, at, at + 60, 10, 1, 2, 6);
    // Keys with k % 7 == 5 keep an empty item: the working items that add nothing.
    if (k % 7 != 5) {
      // Offset k % 37 and length k % 23 capped at the minute's last second; for k = 1 the value
      // 101 goes from at + 1 to at + 2 with last argument 1, and since 1 % 4 == 1 a 3 is added at
      // at + 30 with last argument 0.
      const std::uint64_t s = at + k % 37;
      tva_insert(buf, s, std::min<std::uint64_t>(s + k % 23, at + 59), 100 + k, k % 2);
      if (k % 4 == 1) tva_insert(buf, at + 30, at + 30, 3, 1 - k % 2);
    }
    ldb_put(w.get(), key(k).data(), static_cast<std::uint32_t>(key(k).size()), buf.data(),
            static_cast<std::uint32_t>(size));
  }
  const unsigned periods[] = {kPeriodHour, kPeriodDay};
  std::vector<std::vector<std::uint8_t>> want[2];
  // The expected bytes are built before the fold by merging each source alone: a stored item is
  // copied and merged, a new key gets a fresh item framed like its database.
  for (unsigned pi = 0; pi < 2; ++pi) {
    Ldb* db = slot.set->dbs[periods[pi]].get();
    LdbReadLock lock(db);
    const LdbPeriod f = ldb_get_period(db);
    for (unsigned k = 0; k < kKeys; ++k) {
      std::vector<std::uint8_t> item;
      if (Ldr* it = ldb_find(db, key(k).data(), static_cast<std::uint32_t>(key(k).size()))) {
        item.assign(it->data(), it->data() + it->datalen);
        (void)tva_merge(item, sources[k], 1);
      } else {
        item.resize(tva_size(3, 2, f.numentries));
        tva_init(item, f.start, f.end, f.resolution, 3, 2, f.numentries);
        if (tva_merge(item, sources[k], 1) == 0) item.clear();  // never stored
      }
      want[pi].push_back(std::move(item));
    }
  }
  // The fold itself, then every item is compared byte for byte with its expectation.
  ASSERT_EQ(riredu_add_db_item(kSite, w.get(), slot.set).code(), 200);
  for (unsigned pi = 0; pi < 2; ++pi) {
    Ldb* db = slot.set->dbs[periods[pi]].get();
    LdbReadLock lock(db);
    for (unsigned k = 0; k < kKeys; ++k) {
      SCOPED_TRACE(key(k) + " in period " + std::to_string(periods[pi]));
      Ldr* it = ldb_find(db, key(k).data(), static_cast<std::uint32_t>(key(k).size()));
      // An empty expectation means the key must not exist at all.
      if (want[pi][k].empty()) {
        EXPECT_EQ(it, nullptr);
        continue;
      }
      ASSERT_NE(it, nullptr);
      EXPECT_TRUE(std::equal(want[pi][k].begin(), want[pi][k].end(), it->data(),
                             it->data() + it->datalen));
    }
  }
  close(slot);
}

TEST_F(PeriodSetTest, DroppingAPeriodDeletesItsFileAndKeepsTheOthers) {
  const std::uint64_t t = utc(2026, 3, 14, 15, 37);
  BdbSlot slot{nullptr, kHourDay};
  open(slot, t);
  fold(slot.set, {{"a", 600}}, t);
  EXPECT_NEAR(total(slot.set, kPeriodHour, "a", 0), 600, 1e-6);
  EXPECT_NEAR(total(slot.set, kPeriodDay, "a", 0), 600, 1e-6);
  // Syncing writes both databases to disk, so the file checks below see real files.
  ASSERT_EQ(ldb_sync_all(nullptr).code(), 200);
  ASSERT_TRUE(std::filesystem::exists(path("hour")));
  ASSERT_TRUE(std::filesystem::exists(path("day")));

  // Only the day bit remains; bdb_ensure must close the hour database and delete its file while
  // the day keeps its data.
  slot.periods = 1u << kPeriodDay;
  auto ctx = cli::Context::create_system();
  ASSERT_EQ(bdb_ensure(*ctx, target(), slot, t).code(), 200) << ctx->output();
  EXPECT_FALSE(std::filesystem::exists(path("hour")));
  EXPECT_EQ(slot.set->dbs[kPeriodHour].get(), nullptr);
  EXPECT_NEAR(total(slot.set, kPeriodDay, "a", 0), 600, 1e-6);
  close(slot);
  EXPECT_TRUE(std::filesystem::exists(path("day")));
  EXPECT_FALSE(std::filesystem::exists(path("hour")));
}

TEST_F(PeriodSetTest, ResolutionChangeReframesOnTheNextOpenAndDeletesNothing) {
  const std::uint64_t t = utc(2026, 3, 14, 15, 37);
  BdbSlot slot{nullptr, 1u << kPeriodDay};
  open(slot, t);
  fold(slot.set, {{"a", 600}}, t);
  // Changes the day's resolution while the set is still open with the old framing.
  ASSERT_TRUE(set_resolution(kPeriodDay, 600));
  // Closed while its resolution no longer matches the period's: the data stays.
  close(slot);
  ASSERT_TRUE(std::filesystem::exists(path("day")));

  // The reopen reframes the day at the new resolution and keeps the item's total.
  open(slot, t);
  const LdbPeriod f = frame(slot.set, kPeriodDay);
  EXPECT_EQ(f.resolution, 600u);
  // 150 is 90000 / 600: at the default 300 seconds the day has 300 bins, a span of 90000 seconds
  // that leaves room for a 25-hour day.
  EXPECT_EQ(f.numentries, 150u);
  EXPECT_EQ(f.start, utc(2026, 3, 14, 0, 0));
  EXPECT_EQ(f.end, utc(2026, 3, 15, 0, 0));
  EXPECT_NEAR(total(slot.set, kPeriodDay, "a", 0), 600, 1e-6);
  close(slot);
  EXPECT_TRUE(std::filesystem::exists(path("day")));
}

TEST_F(PeriodSetTest, AFailedResolutionWalkLeavesLaterSetsIntact) {
  // A second domain's set misses the realignment; its next close must not delete it either.
  const std::uint64_t t = utc(2026, 3, 14, 15, 37);
  BdbSlot first{nullptr, 1u << kPeriodDay}, second{nullptr, 1u << kPeriodDay};
  open(first, t);
  BdbTarget other = target();
  // A second set for the same site and aspect in domain 2, stored in a file with the "_2" suffix.
  other.domain = 2;
  auto ctx = cli::Context::create_system();
  ASSERT_EQ(bdb_new(*ctx, other, second, t).code(), 200);
  fold(second.set, {{"b", 300}}, t);
  ASSERT_TRUE(set_resolution(kPeriodDay, 900));
  // Only the first set is brought to the new resolution; the second is closed afterwards with its
  // old framing.
  ASSERT_EQ(bdb_ensure(*ctx, target(), first, t).code(), 200);
  EXPECT_EQ(frame(first.set, kPeriodDay).resolution, 900u);
  close(second);
  close(first);
  EXPECT_TRUE(std::filesystem::exists(path("day") + "_2"));
}

TEST_F(PeriodSetTest, FirstCycleAfterMidnightShiftsAndTwoDaysDownResets) {
  const std::uint64_t evening = utc(2026, 3, 14, 23, 50);
  BdbSlot slot{nullptr, kHourDay};
  open(slot, evening);
  fold(slot.set, {{"a", 600}, {"b", 60}}, evening);

  // Both the hour and the day are rotated, hence 2; the day's previous axis now holds the 14th and
  // its current axis starts at 0.
  EXPECT_EQ(cycle_all(utc(2026, 3, 15, 0, 0, 30)), 2u);
  EXPECT_EQ(frame(slot.set, kPeriodDay).start, utc(2026, 3, 15, 0, 0));
  EXPECT_NEAR(total(slot.set, kPeriodDay, "a", 0), 0, 1e-6);
  EXPECT_NEAR(total(slot.set, kPeriodDay, "a", 1), 600, 1e-6);
  // The hour window 23:00 to 00:00 followed on directly, so its total moved to the previous axis
  // too.
  EXPECT_NEAR(total(slot.set, kPeriodHour, "a", 1), 600, 1e-6);
  EXPECT_NEAR(total(slot.set, kPeriodDay, "b", 1), 60, 1e-6);

  // Down for two days: neither window follows on; both axes reset and the empty items go.
  EXPECT_EQ(cycle_all(utc(2026, 3, 17, 0, 10)), 2u);
  // No item survives because both axes were reset and the zero items removed.
  EXPECT_EQ(items(slot.set, kPeriodDay), 0u);
  EXPECT_EQ(items(slot.set, kPeriodHour), 0u);
  EXPECT_EQ(frame(slot.set, kPeriodDay).start, utc(2026, 3, 17, 0, 0));
  close(slot);
}

TEST_F(PeriodSetTest, CycleAllTwiceAtTheSameTimeChangesNothingTheSecondTime) {
  const std::uint64_t t = utc(2026, 3, 14, 15, 37);
  BdbSlot slot{nullptr, kHourDay};
  open(slot, t);
  fold(slot.set, {{"a", 600}}, t);
  const std::uint64_t later = utc(2026, 3, 14, 16, 5);
  // cycle_all counts the databases it rotated.
  EXPECT_EQ(cycle_all(later), 1u);  // the hour moved on, the day did not
  const double prev = total(slot.set, kPeriodHour, "a", 1);
  EXPECT_EQ(prev, 600);
  // The second call at the same time finds every window current and rotates none.
  EXPECT_EQ(cycle_all(later), 0u);
  EXPECT_EQ(total(slot.set, kPeriodHour, "a", 1), prev);
  EXPECT_NEAR(total(slot.set, kPeriodDay, "a", 0), 600, 1e-6);
  close(slot);
}

TEST_F(PeriodSetTest, AFullDatabaseAdmitsANewHeavyKey) {
  // A limit of two items in the day database.
  aspect_.itemsmax = 2;
  aspect_.itemslim = 2;
  const std::uint64_t t = utc(2026, 3, 14, 15, 37);
  BdbSlot slot{nullptr, 1u << kPeriodDay};
  open(slot, t);
  fold(slot.set, {{"a", 10}, {"b", 20}}, t);
  ASSERT_EQ(items(slot.set, kPeriodDay), 2u);
  // The heavy new key takes the place of the lightest stored one, so the count stays 2 and "a"
  // with 10 is gone.
  fold(slot.set, {{"c", 1000}}, t + 60);
  EXPECT_EQ(items(slot.set, kPeriodDay), 2u);
  EXPECT_NEAR(total(slot.set, kPeriodDay, "c", 0), 1000, 1e-6);
  EXPECT_NEAR(total(slot.set, kPeriodDay, "b", 0), 20, 1e-6);
  EXPECT_NEAR(total(slot.set, kPeriodDay, "a", 0), -1, 1e-6);
  close(slot);
}

TEST_F(PeriodSetTest, ANewKeyIsStoredOnlyWhenTheTrimWouldKeepIt) {
  // The database after a fold past its limit holds the `maxitems` items of the highest totals,
  // whether a new key below them is stored and trimmed or never stored; one within the limit
  // keeps everything.
  using Items = std::map<std::string, double>;
  struct Case {
    const char* name;
    std::uint32_t max, lim;
    std::vector<std::pair<std::string, long double>> before, run;
    Items after;
  };
  const Case cases[] = {
      {"new heavy keys evict every old one", 3, 4, {{"a", 1}, {"b", 2}, {"c", 3}},
       {{"d", 10}, {"e", 20}, {"f", 30}}, {{"d", 10}, {"e", 20}, {"f", 30}}},
      {"light new keys are left out", 3, 4, {{"a", 100}, {"b", 90}},
       {{"c", 1}, {"d", 2}, {"e", 3}, {"f", 95}}, {{"a", 100}, {"f", 95}, {"b", 90}}},
      {"a known key the run raises stays", 3, 4, {{"a", 5}, {"b", 6}, {"c", 7}},
       {{"a", 100}, {"d", 1}, {"e", 2}}, {{"a", 105}, {"c", 7}, {"b", 6}}},
      {"the trim runs even when the new keys stored fit", 3, 6, {{"a", 1}, {"b", 2}, {"c", 3}},
       {{"d", 10}, {"e", 20}, {"f", 30}, {"g", 0.5}}, {{"d", 10}, {"e", 20}, {"f", 30}}},
      {"within the limit nothing is trimmed", 2, 4, {{"a", 1}, {"b", 2}, {"c", 3}},
       {{"d", 4}}, {{"a", 1}, {"b", 2}, {"c", 3}, {"d", 4}}},
  };
  const std::uint64_t t = utc(2026, 3, 14, 15, 37);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Limits must be set before open, since the set reads aspect_ when it is created.
    aspect_.itemsmax = c.max;
    aspect_.itemslim = c.lim;
    BdbSlot slot{nullptr, 1u << kPeriodDay};
    open(slot, t);
    fold(slot.set, c.before, t);
    fold(slot.set, c.run, t + 60);
    Items got;
    {
      Ldb* db = slot.set->dbs[kPeriodDay].get();
      LdbReadLock lock(db);
      // Collects every stored key with its current-axis total.
      for (Ldr* it = ldb_first(db); it; it = ldb_next(db, it)) {
        got[std::string(reinterpret_cast<const char*>(it->key), it->keylen)] =
            static_cast<double>(tva_total(it->data_span(), 0, kTvaAll));
      }
    }
    EXPECT_EQ(got, c.after);
    // The removal flag makes close delete the files, so the next case starts from an empty
    // database at the same path.
    slot.set->remove[0] = 1;
    close(slot);
  }
}

TEST_F(PeriodSetTest, WorkingItemsOutsideEveryWindowCreateNoItem) {
  const std::uint64_t t = utc(2026, 3, 14, 15, 37);
  BdbSlot slot{nullptr, 1u << kPeriodDay};
  // The day window is the 14th and its previous axis holds the 13th.
  open(slot, t);
  // Two days before: behind both axes (the previous one holds the day before), and the system
  // clock does not move a database back.
  fold(slot.set, {{"old", 500}}, utc(2026, 3, 12, 12, 0));
  EXPECT_EQ(items(slot.set, kPeriodDay), 0u);
  close(slot);
}

TEST_F(PeriodSetTest, ARunPastTheWindowMovesTheDatabaseForwardFirst) {
  const std::uint64_t evening = utc(2026, 3, 14, 23, 58);
  BdbSlot slot{nullptr, kHourDay};
  open(slot, evening);
  fold(slot.set, {{"a", 600}}, evening);
  // The next run's flows are past midnight; no cycle ran in between.
  fold(slot.set, {{"a", 120}}, utc(2026, 3, 15, 0, 1));
  EXPECT_EQ(frame(slot.set, kPeriodDay).start, utc(2026, 3, 15, 0, 0));
  EXPECT_NEAR(total(slot.set, kPeriodDay, "a", 0), 120, 1e-6);
  // The earlier 600 now sits on the previous axis, the 120 on the new current one.
  EXPECT_NEAR(total(slot.set, kPeriodDay, "a", 1), 600, 1e-6);
  EXPECT_NEAR(total(slot.set, kPeriodHour, "a", 0), 120, 1e-6);
  close(slot);
}

TEST_F(PeriodSetTest, FlowTimeDriverOnlyMovesForward) {
  const std::uint64_t t = utc(2026, 3, 14, 15, 37);
  BdbSlot slot{nullptr, 1u << kPeriodDay};
  open(slot, t);
  fold(slot.set, {{"a", 600}}, t);
  // Flows of the next morning move the day forward by one window.
  EXPECT_EQ(cycle_site_forward(kSite, utc(2026, 3, 15, 8, 0)), 1u);
  EXPECT_NEAR(total(slot.set, kPeriodDay, "a", 1), 600, 1e-6);
  // An older run's time never takes a database back (which would reset both axes).
  EXPECT_EQ(cycle_site_forward(kSite, utc(2026, 3, 14, 9, 0)), 0u);
  EXPECT_EQ(frame(slot.set, kPeriodDay).start, utc(2026, 3, 15, 0, 0));
  EXPECT_NEAR(total(slot.set, kPeriodDay, "a", 1), 600, 1e-6);
  // Another site's sets are not touched.
  EXPECT_EQ(cycle_site_forward(kSnapSite, utc(2026, 3, 20, 0, 0)), 0u);
  EXPECT_EQ(frame(slot.set, kPeriodDay).start, utc(2026, 3, 15, 0, 0));
  close(slot);
}

TEST_F(PeriodSetTest, FoldsAndCyclesFromTwoThreadsMeetOnlyThroughTheLocks) {
  const std::uint64_t t = utc(2026, 3, 14, 15, 37);
  BdbSlot slot{nullptr, kHourDay};
  open(slot, t);
  constexpr int kRounds = 40;
  // Rotation at t finds nothing to do, while a set for domain 7 is opened and closed each round
  // alongside the folds.
  std::thread cycler([&] {
    for (int i = 0; i < kRounds; ++i) {
      // Nothing to rotate at t, and a second set comes and goes meanwhile.
      EXPECT_EQ(cycle_all(t), 0u);
      BdbSlot other{nullptr, 1u << kPeriodDay};
      BdbTarget tg = target();
      tg.domain = 7;
      auto ctx = cli::Context::create_system();
      EXPECT_EQ(bdb_new(*ctx, tg, other, t).code(), 200);
      bdb_close(other.set);
    }
  });
  for (int i = 0; i < kRounds; ++i) fold(slot.set, {{"a", 10}, {"b", 1}}, t);
  cycler.join();
  // 40 rounds of 10 give 400 for "a", and 40 of 1 give 40 for "b" in the hour database.
  EXPECT_NEAR(total(slot.set, kPeriodDay, "a", 0), 10 * kRounds, 1e-6);
  EXPECT_NEAR(total(slot.set, kPeriodHour, "b", 0), kRounds, 1e-6);
  close(slot);
}

TEST_F(PeriodSetTest, RotationWithoutAResolutionLeavesTheDatabaseAlone) {
  LdbRef db = ldb_open("noresolution", "", 0, kItemTva, kUnitOctets, 0, 0);
  // Frame start 100, end 200, resolution 10, 10 entries; it must stay as set.
  ldb_set_period(db.get(), {100, 200, 10, 10});
  Period p = *period_by_id(kPeriodHour);
  // A copy of the hour period with its resolution cleared.
  p.resolution = 0;
  // Rotation is refused and reports false.
  EXPECT_FALSE(bdb_rotate_db(db.get(), p, {3600, 7200}));
  const LdbPeriod f = ldb_get_period(db.get());
  EXPECT_EQ(f.start, 100u);
  EXPECT_EQ(f.numentries, 10u);
}

TEST_F(PeriodSetTest, SnapshotCyclesItsFixedWindow) {
  env_.snap_start = utc(2026, 3, 1, 0, 0);
  env_.snap_end = utc(2026, 3, 2, 0, 0);
  BdbSlot slot{nullptr, 1u << kPeriodFixed};
  // The snapshot site has only the fixed period, framed by the span set above rather than by the
  // opening time.
  open(slot, utc(2026, 3, 14, 15, 37), kSnapSite);
  const LdbPeriod f = frame(slot.set, kPeriodFixed);
  EXPECT_EQ(f.start, env_.snap_start);
  EXPECT_EQ(f.end, env_.snap_end);
  EXPECT_EQ(f.resolution, 300u);  // a day: the day period's bins
  fold(slot.set, {{"a", 50}}, utc(2026, 3, 1, 10, 0), kSnapSite);
  EXPECT_NEAR(total(slot.set, kPeriodFixed, "a", 0), 50, 1e-6);
  {
    Ldb* db = slot.set->dbs[kPeriodFixed].get();
    LdbReadLock lock(db);
    // The stored item's kind is checked on the fixed database.
    EXPECT_EQ(tva_kind(ldb_find(db, "a", 1)->data_span()), 1u);
  }
  close(slot);
}

TEST_F(PeriodSetTest, RefusalsAndLimits) {
  auto ctx = cli::Context::create_system();
  BdbSlot slot{nullptr, 1u << kPeriodDay};
  // Messages from the three refusals collect in one context output, checked together below.
  BdbTarget no_site{std::nullopt, 5, &aspect_, kUnitOctets};
  EXPECT_EQ(bdb_new(*ctx, no_site, slot).code(), 500);
  BdbTarget no_aspect{kSite, 5, nullptr, kUnitOctets};
  EXPECT_EQ(bdb_new(*ctx, no_aspect, slot).code(), 500);
  // A string aspect cannot be rotated, so bdb_new refuses it.
  BdbAspect raw{kAspect, "ports", kItemString, 0, 0};
  BdbTarget not_rotatable{kSite, 5, &raw, kUnitOctets};
  EXPECT_EQ(bdb_new(*ctx, not_rotatable, slot).code(), 500);
  EXPECT_EQ(ctx->output(),
            "bdb_new() called, but no site given (dom: 5, aspect: ports, type: 2, unit: 2)\n"
            "bdb_new() called, but no aspect given (dom: 5)\n"
            "bdb_new() requested rotation for type 4 which can't be rotated (site: 3, dom: 5, "
            "aspect: ports)\n");
  // None of the refusals filled the slot.
  EXPECT_EQ(slot.set, nullptr);

  ctx->clear_output();
  // Limits on a null set are refused with 400.
  EXPECT_EQ(riredu_setlimits(*ctx, nullptr, 1, 1).code(), 400);
  EXPECT_EQ(riredu_setlimit(*ctx, nullptr, 1, 1, 2).code(), 400);
  open(slot, utc(2026, 3, 14, 15, 37));
  EXPECT_EQ(riredu_setlimit(*ctx, slot.set, 1, 1, std::nullopt).code(), 400);
  // The hour is not in this slot's periods, which answers 304.
  EXPECT_EQ(riredu_setlimit(*ctx, slot.set, 1, 1, kPeriodHour).code(), 304);
  EXPECT_EQ(ctx->output(),
            "No BDB passed in to riredu_setlimits()\n"
            "No BDB passed in to riredu_setlimit()\n"
            "No period passed in to riredu_setlimit()\n"
            "Period not configured thus can't set limits\n");
  fold(slot.set, {{"a", 10}, {"b", 20}, {"c", 30}}, utc(2026, 3, 14, 15, 37));
  // Limits of 1 trim the day database to the single item with the highest total, "c" with 30.
  EXPECT_EQ(riredu_setlimits(*ctx, slot.set, 1, 1).code(), 200);
  EXPECT_EQ(items(slot.set, kPeriodDay), 1u);
  EXPECT_NEAR(total(slot.set, kPeriodDay, "c", 0), 30, 1e-6);

  ctx->clear_output();
  // Asking again for the same target finds the set already in the slot and reports it; a single
  // close follows and TearDown expects no set left open.
  EXPECT_EQ(bdb_new(*ctx, target(), slot).code(), 200);
  EXPECT_EQ(ctx->output(), "Found existing BDB\n");
  close(slot);
}

TEST_F(PeriodSetTest, ListbShowsEverySetAndAnswers304WithoutOne) {
  auto ctx = cli::Context::create_system();
  // With no set open the listing is a bare newline and code 304.
  Status st = ldb_cmd_listb(*ctx, cli::Args());
  EXPECT_EQ(st.code(), 304);
  EXPECT_EQ(ctx->output(), "\n");

  BdbSlot slot{nullptr, kHourDay | (1u << kPeriodMonth)};
  open(slot, utc(2026, 3, 14, 15, 37));
  ctx->clear_output();
  st = ldb_cmd_listb(*ctx, cli::Args());
  EXPECT_EQ(st.code(), 200);
  // One line per open set, ending with the names of its periods.
  EXPECT_EQ(ctx->output(),
            "0003000000000902     1 ports                          octets     hour day month\n");
  close(slot);
}

TEST_F(PeriodSetTest, ALeakedSetIsForceClosedAtShutdown) {
  BdbSlot slot{nullptr, 1u << kPeriodDay};
  open(slot, utc(2026, 3, 14, 15, 37));
  fold(slot.set, {{"a", 10}}, utc(2026, 3, 14, 15, 37));
  {
    LogCapture log;
    // The set was never closed, so shutdown force closes it and logs its usage count.
    bdb_close_all_with_delays({});
    EXPECT_NE(log.text().find("Force closing 0x3000000000902 which was not closed at exit time "
                              "(usage: 1)\n"),
              std::string::npos)
        << log.text();
  }
  EXPECT_EQ(bdb_count(), 0u);
  // Its databases were closed, which wrote them.
  EXPECT_TRUE(std::filesystem::exists(path("day")));
  // The set is gone after the forced close, so the slot no longer points to it.
  slot.set = nullptr;
}

TEST_F(PeriodSetTest, RemovalFlagDeletesTheFilesAndTheTotalEntry) {
  const std::uint64_t t = utc(2026, 3, 14, 15, 37);
  // The built-in aspect "total" keys its items by aspect id.
  BdbAspect total_aspect{0, "total", kItemTva, 0, 0};
  BdbSlot totals{nullptr, 1u << kPeriodDay};
  auto ctx = cli::Context::create_system();
  ASSERT_EQ(bdb_new(*ctx, {kSite, 0, &total_aspect, kUnitOctets}, totals, t).code(), 200);
  // One entry for the ports aspect (id 9) and one for another aspect id, 5.
  fold(totals.set, {{std::string(1, static_cast<char>(kAspect)), 70}, {"\x05", 5}}, t);
  BdbSlot slot{nullptr, 1u << kPeriodDay};
  open(slot, t);
  fold(slot.set, {{"a", 10}}, t);
  ASSERT_EQ(ldb_sync_all(nullptr).code(), 200);
  // Closing with the removal flag deletes the ports files and its entry in the totals set.
  slot.set->remove[0] = 1;
  close(slot);
  EXPECT_FALSE(std::filesystem::exists(path("day")));
  EXPECT_NEAR(total(totals.set, kPeriodDay, std::string(1, static_cast<char>(kAspect)), 0), -1, 1e-6);
  // The entry for the other aspect remains.
  EXPECT_NEAR(total(totals.set, kPeriodDay, "\x05", 0), 5, 1e-6);
  close(totals);
}

}  // namespace
}  // namespace qarvo::store
