/*
 * Tests the period table and its window arithmetic (period_window, bounds, window_name and
 * window_directory, choose and the resolution checks) in zones with daylight saving, then the
 * `period` menu run through the interpreter with a fake site, and period_epoch over a period
 * database answered by a fake LdbEnv. ZoneScope sets TZ and clears the bounds cache on entry and
 * exit, so cached bounds never carry over from another zone. PeriodTest resets the period defaults
 * before and after each test, because set_resolution changes state shared by every test.
 */
#include "store/period.h"
#include "store/period_cmd.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "cli/command.h"
#include "cli/context.h"
#include "cli/run_util.h"
#include "platform/state.h"
#include "store/ldb.h"
#include "store/ldb_env.h"

namespace qarvo::store {
namespace {

// Runs a test in one time zone and puts the previous one back afterwards.
class ZoneScope {
 public:
  explicit ZoneScope(const char* zone) {
    if (const char* old = std::getenv("TZ")) old_ = old;
    ::setenv("TZ", zone, 1);
    ::tzset();
    // Bounds cached under the old zone would answer wrongly in the new one, so the cache is
    // cleared on both sides.
    bounds_cache_clear();
  }
  ~ZoneScope() {
    if (old_) {
      ::setenv("TZ", old_->c_str(), 1);
    } else {
      ::unsetenv("TZ");
    }
    ::tzset();
    bounds_cache_clear();
  }

 private:
  std::optional<std::string> old_;
};

class PeriodTest : public ::testing::Test {
 protected:
  void SetUp() override { reset_defaults(); }
  void TearDown() override { reset_defaults(); }
};

// Times below are epoch seconds of local times in Europe/Amsterdam (CET +0100, CEST +0200; the
// clocks went forward on 2024-03-31 02:00 and back on 2024-10-27 03:00).
struct WindowCase {
  const char* what;
  unsigned period;
  std::uint64_t t;
  std::uint64_t start;
  std::uint64_t end;
};

// Window lengths follow from the rows: the week of the spring change ends 601200 seconds after it
// starts, 167 hours, and March ends 2674800 seconds after it starts, 31 days less an hour.
constexpr WindowCase kAmsterdamWindows[] = {
    // The spring change: a 23-hour day.
    {"day 2024-03-31 12:00 CEST", kPeriodDay, 1711879200, 1711839600, 1711922400},
    {"day 2024-03-31 00:30 CET", kPeriodDay, 1711841400, 1711839600, 1711922400},
    // The autumn change: a 25-hour day.
    {"day 2024-10-27 12:00 CET", kPeriodDay, 1730026800, 1729980000, 1730070000},
    {"day 2024-10-27 00:30 CEST", kPeriodDay, 1729981800, 1729980000, 1730070000},
    // Hours around the skipped 02:xx: 01:00 CET runs to 03:00 CEST, one real hour.
    {"hour 2024-03-31 01:30 CET", kPeriodHour, 1711845000, 1711843200, 1711846800},
    {"hour 2024-03-31 03:30 CEST", kPeriodHour, 1711848600, 1711846800, 1711850400},
    // The repeated 02:xx: each instance is its own hour of 3600 seconds.
    {"hour 2024-10-27 01:30 CEST", kPeriodHour, 1729985400, 1729983600, 1729987200},
    {"hour 2024-10-27 02:30 CEST", kPeriodHour, 1729989000, 1729987200, 1729990800},
    {"hour 2024-10-27 02:30 CET", kPeriodHour, 1729992600, 1729990800, 1729994400},
    {"hour 2024-10-27 03:30 CET", kPeriodHour, 1729996200, 1729994400, 1729998000},
    // A Sunday belongs to the week of the Monday before it.
    {"week Sunday 2024-03-17 15:00", kPeriodWeek, 1710684000, 1710111600, 1710716400},
    {"week Sunday 2024-03-17 23:59", kPeriodWeek, 1710716340, 1710111600, 1710716400},
    {"week Monday 2024-03-18 00:00", kPeriodWeek, 1710716400, 1710716400, 1711321200},
    {"week 2024-03-25 with the spring change", kPeriodWeek, 1711879200, 1711321200, 1711922400},
    {"week Monday 2024-12-30 10:00", kPeriodWeek, 1735549200, 1735513200, 1736118000},
    // Leap year: February has 29 days, the year 366.
    {"month 2024-02-29 12:00", kPeriodMonth, 1709204400, 1706742000, 1709247600},
    {"monthhires 2024-02-29 12:00", kPeriodMonthHires, 1709204400, 1706742000, 1709247600},
    {"month 2024-03 with the spring change", kPeriodMonth, 1711879200, 1709247600, 1711922400},
    {"quarter 2024-02-29 12:00", kPeriodQuarter, 1709204400, 1704063600, 1711922400},
    {"year 2024-02-29 12:00", kPeriodYear, 1709204400, 1704063600, 1735686000},
    {"year 2024-12-31 23:59", kPeriodYear, 1735685940, 1704063600, 1735686000},
};

TEST_F(PeriodTest, WindowsInAmsterdam) {
  ZoneScope zone("Europe/Amsterdam");
  for (const WindowCase& c : kAmsterdamWindows) {
    SCOPED_TRACE(c.what);
    // Every computed period has a window, so the optional must hold one here.
    std::optional<Window> w = period_window(*period_by_id(c.period), c.t);
    ASSERT_TRUE(w.has_value());
    EXPECT_EQ(w->start, c.start);
    EXPECT_EQ(w->end, c.end);
  }
}

TEST_F(PeriodTest, BoundsFillEveryComputedPeriodAndLeaveFixed) {
  ZoneScope zone("Europe/Amsterdam");
  std::uint64_t starts[kPeriodCount];
  std::uint64_t ends[kPeriodCount];
  // 7 and 9 mark slots bounds must leave alone; only the fixed period keeps them.
  std::fill(std::begin(starts), std::end(starts), 7);
  std::fill(std::begin(ends), std::end(ends), 9);
  bounds(1709204400, starts, ends);  // 2024-02-29 12:00 CET
  EXPECT_EQ(starts[kPeriodFixed], 7u);
  EXPECT_EQ(ends[kPeriodFixed], 9u);
  // Indexed by period id: fixed, hour, day, week, month, quarter, year, monthhires; monthhires
  // shares the month's bounds.
  const std::uint64_t expect_start[kPeriodCount] = {7,          1709204400, 1709161200, 1708902000,
                                                    1706742000, 1704063600, 1704063600, 1706742000};
  const std::uint64_t expect_end[kPeriodCount] = {9,          1709208000, 1709247600, 1709506800,
                                                  1709247600, 1711922400, 1735686000, 1709247600};
  for (unsigned i = 0; i < kPeriodCount; ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(starts[i], expect_start[i]);
    EXPECT_EQ(ends[i], expect_end[i]);
  }
}

// Every window holds its time and fits its period's length, every 3 hours 7 minutes (drifting
// through the hours of the day) through a leap year in zones with daylight saving (Santiago
// skips midnight, Lord Howe moves by half an hour), and the cached look-up answers as the
// computation does.
TEST_F(PeriodTest, WindowsHoldTheirTimeAndFitTheLengthAllYear) {
  for (const char* tz : {"Europe/Amsterdam", "America/Santiago", "Australia/Lord_Howe"}) {
    SCOPED_TRACE(tz);
    ZoneScope zone(tz);
    // Steps of 11220 seconds, 3 hours 7 minutes, from the start of 2024 to the start of 2025 in
    // Amsterdam time.
    for (std::uint64_t t = 1704063600; t < 1735686000; t += 11220) {
      std::uint64_t s1[kPeriodCount] = {}, e1[kPeriodCount] = {}, s2[kPeriodCount] = {},
                    e2[kPeriodCount] = {};
      bounds(t, s1, e1);
      bounds_uncached(t, s2, e2);
      // Index 0, the fixed period, has no computed window and is skipped.
      for (unsigned i = 1; i < kPeriodCount; ++i) {
        const Period p = *period_by_id(i);
        ASSERT_LE(s1[i], t) << p.name << " at " << t;
        ASSERT_LT(t, e1[i]) << p.name << " at " << t;
        // A window may be shorter than its period's length, as a 23-hour day is, but never longer.
        ASSERT_LE(e1[i] - s1[i], p.length) << p.name << " at " << t;
        ASSERT_EQ(s1[i], s2[i]) << p.name << " at " << t;
        ASSERT_EQ(e1[i], e2[i]) << p.name << " at " << t;
      }
    }
  }
}

TEST_F(PeriodTest, WindowNamesUseTheIsoWeekYear) {
  ZoneScope zone("Europe/Amsterdam");
  struct Case {
    unsigned period;
    std::uint64_t t;
    const char* name;
    const char* directory;
  };
  const Case cases[] = {
      {kPeriodWeek, 1735549200, "2025w01", "year_2025/week_01/"},  // Monday 2024-12-30
      {kPeriodWeek, 1710684000, "2024w11", "year_2024/week_11/"},  // Sunday 2024-03-17
      {kPeriodWeek, 1704063600, "2024w01", "year_2024/week_01/"},  // Monday 2024-01-01
      {kPeriodDay, 1711879200, "2024-03-31", "year_2024/month_03/day_31/"},
      {kPeriodQuarter, 1709204400, "2024q1", "year_2024/quarter_1/"},
      {kPeriodMonthHires, 1709204400, "2024-02_hires", "year_2024/month_02/"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Period p = *period_by_id(c.period);
    EXPECT_EQ(window_name(p, c.t), c.name);
    EXPECT_EQ(window_directory(p, c.t), c.directory);
  }
}

TEST_F(PeriodTest, TableAndNames) {
  const struct {
    const char* name;
    unsigned bins;
  } expect[kPeriodCount] = {{"fixed", 0},   {"hour", 360},    {"day", 300},  {"week", 338},
                            {"month", 373}, {"quarter", 280}, {"year", 366}, {"monthhires", 8940}};
  for (unsigned i = 0; i < kPeriodCount; ++i) {
    const Period p = *period_by_id(i);
    EXPECT_EQ(p.name, expect[i].name);
    EXPECT_EQ(p.id, i);
    // numentries gives the bins a period holds at its default resolution.
    EXPECT_EQ(p.numentries(), expect[i].bins) << p.name;
    EXPECT_EQ(period_by_name(std::string(p.name))->id, i);
  }
  // Names match regardless of case.
  EXPECT_EQ(period_by_name("MonthHires")->id, kPeriodMonthHires);
  EXPECT_FALSE(period_by_name("decade").has_value());
  EXPECT_FALSE(period_by_id(8).has_value());
  EXPECT_FALSE(period_window(*period_by_id(kPeriodFixed), 1000).has_value());
  EXPECT_EQ(*ldb_env().period_name(kPeriodWeek), "week");
  EXPECT_FALSE(ldb_env().period_name(9).has_value());

  const char* whens[] = {"current", "previous", "last", "both", "none"};
  for (unsigned i = 0; i < 5; ++i) {
    EXPECT_STREQ(when_name(i), whens[i]);
    EXPECT_EQ(when_by_name(whens[i]), i);
  }
  // when_name has no entry past the five names.
  EXPECT_EQ(when_name(5), nullptr);
  EXPECT_EQ(when_by_name("PREVIOUS"), 1u);
  // An unknown name answers 4, the index of "none".
  EXPECT_EQ(when_by_name("later"), 4u);
}

TEST_F(PeriodTest, Choose) {
  struct Case {
    std::uint64_t start, end;
    const char* name;
  };
  // The rows put the cut at 800 whole bins: 8000 / 10 = 800 keeps the hour, 8010 / 10 = 801 moves
  // to the day.
  const Case cases[] = {
      {1000, 9000, "hour"},         // 800 bins of 10 seconds
      {1000, 9005, "hour"},         // still 800 whole bins
      {1000, 9010, "day"},          // 801
      {5000, 100, "hour"},          // a span that ends before it starts counts as 0
      {0, 86400ull * 800, "year"},  // 800 days
      {0, 86400ull * 801, "hour"},  // nothing fits: the first with a resolution
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(choose(c.start, c.end).name, c.name);
  }
  // At 20 seconds the same cut falls at 16000 / 20 = 800 and 16020 / 20 = 801.
  ASSERT_TRUE(set_resolution(kPeriodHour, 20));
  EXPECT_EQ(choose(1000, 17000).name, "hour");
  EXPECT_EQ(choose(1000, 17020).name, "day");
}

TEST_F(PeriodTest, ResolutionChecks) {
  EXPECT_EQ(check_resolution(kPeriodHour, 0), ResolutionFault::kZero);
  EXPECT_EQ(check_resolution(kPeriodFixed, 10), ResolutionFault::kFixed);
  EXPECT_EQ(check_resolution(kPeriodMonthHires, 1), ResolutionFault::kTooManyBins);
  EXPECT_EQ(check_resolution(kPeriodMonthHires, 40), ResolutionFault::kTooManyBins);  // 67050
  EXPECT_EQ(check_resolution(kPeriodMonthHires, 41), std::nullopt);                   // 65415
  EXPECT_EQ(check_resolution(kPeriodHour, 1), std::nullopt);                          // 3600 bins
  EXPECT_EQ(check_resolution(kPeriodYear, 4294967295u), std::nullopt);                // one bin
  EXPECT_FALSE(set_resolution(kPeriodHour, 0));
  // The refused 0 leaves the hour at its default of 10.
  EXPECT_EQ(period_by_id(kPeriodHour)->resolution, 10u);
}

// ---- The `period` menu through the interpreter
// ---------------------------------------------------

class FakeSite : public cli::SiteView {
 public:
  FakeSite(std::string name, bool snapshot) : name_(std::move(name)), snapshot_(snapshot) {}
  std::string_view name() const override { return name_; }
  bool is_global() const override { return false; }
  bool is_snapshot() const override { return snapshot_; }
  bool loading_snapshot() const override { return false; }
  bool config_locked() const override { return false; }
  bool config_loading() const override { return loading; }
  bool data_locked() const override { return false; }
  // Set by tests to model a site whose configuration is being loaded at start-up.
  bool loading = false;

 private:
  std::string name_;
  bool snapshot_;
};

class PeriodMenuTest : public PeriodTest {
 protected:
  void SetUp() override {
    PeriodTest::SetUp();
    ctx_ = cli::Context::create_plain();
    // Logged in with root rights, and inside the period menu, so each line runs as a menu command.
    ctx_->rights = cli::kRightLoggedIn | cli::kRightRoot;
    site_ = std::make_shared<FakeSite>("alpha", false);
    ctx_->site = site_;
    ASSERT_TRUE(ctx_->push_menu(&kPeriodMenu));
  }
  struct Case {
    const char* line;
    int code;
    const char* text;
  };
  // Runs each line through the interpreter and checks its code and text.
  template <std::size_t N>
  void expect(const Case (&cases)[N]) {
    cli::testutil::expect_replies(*ctx_, cases);
  }
  std::unique_ptr<cli::Context> ctx_;
  std::shared_ptr<FakeSite> site_;
};

TEST_F(PeriodMenuTest, BeforeAnySelect) {
  const Case cases[] = {
      {"get name", 400, "No period selected\n"},
      {"get resolution", 400, "No period selected\n"},
      {"set resolution 20", 400, "No period selected\n"},
      {"get when", 200, "current\n"},
      {"get config", 200, ""},
  };
  expect(cases);
}

TEST_F(PeriodMenuTest, ListSelectAndGet) {
  const Case cases[] = {
      {"list", 200,
       "fixed fixed\nhour hour\nday day\nweek week\nmonth month\nquarter quarter\nyear year\n"
       "monthhires monthhires\n"},
      {"select decade", 404, "No such period 'decade'\n"},
      {"select hour later", 404, "No such when 'later'\n"},
      {"select hour none", 404, "No such when 'none'\n"},
      {"select DAY previous", 200, "The selected period is now day previous\n"},
      {"get name", 200, "day\n"},
      {"get when", 200, "previous\n"},
      {"get resolution", 200, "300\n"},
      {"select week", 200, "The selected period is now week previous\n"},
      {"select hour both", 200, "The selected period is now hour both\n"},
      {"get when", 200, "both\n"},
  };
  expect(cases);
}

TEST_F(PeriodMenuTest, SnapshotsOnlyHaveFixed) {
  ctx_->site = std::make_shared<FakeSite>("alpha:snap", true);
  const Case cases[] = {
      {"select hour", 400, "Snapshots only have a 'fixed' period\n"},
      {"select fixed previous", 200,
       "Automatically using 'current' for 'fixed' as there is nothing else\n"
       "The selected period is now fixed current\n"},
  };
  expect(cases);
}

TEST_F(PeriodMenuTest, SetResolutionAndConfig) {
  const Case cases[] = {
      {"select hour", 200, "The selected period is now hour current\n"},
      {"set resolution ten", 463, "'ten' is not a valid resolution\n"},
      {"set resolution 0", 463, "A resolution of 0 would stop hour from being computed\n"},
      {"set resolution 10", 200, "Resolution of hour was already 10\n"},
      {"set resolution 20", 200, "Resolution of hour is now 20\n"},
      {"get resolution", 200, "20\n"},
      {"select monthhires", 200, "The selected period is now monthhires current\n"},
      {"set resolution 30", 463,
       "A resolution of 30 gives monthhires 89400 bins (at most 65536)\n"},
      {"set resolution 600", 200, "Resolution of monthhires is now 600\n"},
      {"select fixed", 200, "The selected period is now fixed current\n"},
      {"set resolution 60", 463, "The resolution of 'fixed' follows the span of each snapshot\n"},
      {"get config", 200,
       "period\n\tselect hour\n\tset resolution 20\n\tselect monthhires\n\tset resolution "
       "600\nend\n"},
      {"get config \"\t\"", 200,
       "\tperiod\n\t\tselect hour\n\t\tset resolution 20\n\t\tselect monthhires\n\t\tset "
       "resolution 600\n\tend\n"},
  };
  expect(cases);
  // Without root the change is refused and the hour keeps 20.
  ctx_->rights = cli::kRightLoggedIn;
  cli::testutil::Result r = cli::testutil::run(*ctx_, "set resolution 40");
  EXPECT_NE(r.code, 200);
  EXPECT_EQ(period_by_id(kPeriodHour)->resolution, 20u);
}

TEST_F(PeriodMenuTest, ConfigBlockOnlyForLiveSites) {
  ASSERT_TRUE(set_resolution(kPeriodDay, 600));
  cli::Context out;
  // The last argument asks for a live site's block; for anything else nothing is written.
  period_config(out, "", false);
  EXPECT_EQ(out.output(), "");
  period_config(out, "", true);
  EXPECT_EQ(out.output(), "period\n\tselect day\n\tset resolution 600\nend\n");
}

// While sites load, the first live site's block sets the table; a later one that differs is
// ignored; a snapshot's file with a block loads without error and changes nothing.
TEST_F(PeriodMenuTest, FirstLiveSiteDecidesAtStartUp) {
  site_->loading = true;
  const Case first[] = {
      {"select hour", 200, "The selected period is now hour current\n"},
      {"set resolution 20", 200, "Resolution of hour is now 20\n"},
  };
  expect(first);
  auto beta = std::make_shared<FakeSite>("beta", false);
  beta->loading = true;
  ctx_->site = beta;
  const Case second[] = {
      {"select hour", 200, "The selected period is now hour current\n"},
      {"set resolution 30", 200, ""},
      {"set resolution 20", 200, "Resolution of hour was already 20\n"},
  };
  expect(second);
  EXPECT_EQ(period_by_id(kPeriodHour)->resolution, 20u);
  auto snap = std::make_shared<FakeSite>("alpha:snap", true);
  snap->loading = true;
  ctx_->site = snap;
  // Clears the selection before the snapshot's block runs.
  ctx_->period = -1;
  const Case snapshot[] = {
      {"select day", 200, ""},
      {"set resolution 900", 200, ""},
  };
  expect(snapshot);
  EXPECT_EQ(period_by_id(kPeriodDay)->resolution, 300u);
  // After start-up a client changes it as before.
  beta->loading = false;
  ctx_->site = beta;
  const Case later[] = {
      {"select hour", 200, "The selected period is now hour current\n"},
      {"set resolution 30", 200, "Resolution of hour is now 30\n"},
  };
  expect(later);
}

TEST_F(PeriodMenuTest, SelectionTravelsWithSavedState) {
  const Case cases[] = {{"select week last", 200, "The selected period is now week last\n"}};
  expect(cases);
  // The unit travels with the saved state as well as the period and when.
  ctx_->unit = 2;
  cli::Context saved;
  ctx_->save_state(saved);
  ctx_->period = -1;
  ctx_->when = 0;
  ctx_->unit = 0;
  ctx_->restore_state(saved);
  EXPECT_EQ(ctx_->period, kPeriodWeek);
  EXPECT_EQ(ctx_->when, kWhenLast);
  EXPECT_EQ(ctx_->unit, 2u);
}

// ---- `period get epoch` over a period database
// ----------------------------------------------------

namespace epochtest {

// The identity of the one day database the fake environment reports.
constexpr Identity kDb = make_identity(0, 0, kPeriodDay, 9, kUnitOctets);

// Answers for a TVA item whose data is "<total> <x0> <xn>" as text.
class EpochEnv : public LdbEnv {
 public:
  std::optional<PeriodDb> period_db(const cli::Context&, std::uint8_t period) const override {
    if (period != kPeriodDay) return std::nullopt;
    return PeriodDb{kDb, kItemTva, kUnitOctets};
  }
  std::optional<long double> tva_total(std::span<const std::uint8_t> data, std::uint32_t axis,
                                       std::uint32_t) const override {
    // Records the axis asked for; std::stold reads only the leading total, so "5 1000 4600" gives
    // 5.
    last_axis = axis;
    return std::stold(std::string(data.begin(), data.end()));
  }
  std::optional<std::pair<std::uint64_t, std::uint64_t>> tva_axis_span(
      std::span<const std::uint8_t> data, std::uint32_t) const override {
    unsigned long long total, x0, xn;
    const std::string text(data.begin(), data.end());
    // Needs all three numbers; x0 and xn become the span's first and last times.
    if (std::sscanf(text.c_str(), "%llu %llu %llu", &total, &x0, &xn) != 3) return std::nullopt;
    return std::pair<std::uint64_t, std::uint64_t>{x0, xn};
  }
  mutable std::uint32_t last_axis = 99;
};

}  // namespace epochtest

class PeriodEpochTest : public PeriodMenuTest {
 protected:
  void SetUp() override {
    PeriodMenuTest::SetUp();
    char tmpl[] = "/tmp/period_test_XXXXXX";
    // mkdtemp fills in the trailing Xs, so each run gets its own base directory.
    base_ = ::mkdtemp(tmpl);
    saved_base_ = platform::state().base_dir;
    platform::state().base_dir = base_;
  }
  void TearDown() override {
    // The database is released before the base directory is restored and removed.
    db_.reset();
    platform::state().base_dir = saved_base_;
    std::filesystem::remove_all(base_);
    PeriodMenuTest::TearDown();
  }
  void open_db(std::string_view data) {
    db_ = ldb_open("epoch test", nullptr, epochtest::kDb, kItemTva, kUnitOctets, 0, 0);
    ASSERT_TRUE(db_);
    // Empty data opens the database with no item, for the empty-database case.
    if (data.empty()) return;
    LdbWriteLock lock(db_.get());
    ASSERT_NE(ldb_put(db_.get(), "k", 1, data.data(), static_cast<std::uint32_t>(data.size())),
              nullptr);
  }
  epochtest::EpochEnv env_;
  std::string base_;
  std::string saved_base_;
  LdbRef db_;
};

TEST_F(PeriodEpochTest, Parts) {
  LdbEnvScope scope(env_);
  open_db("5 1000 4600");
  // The menu asks for a domain and an aspect first (they belong to the modules above the store).
  cli::testutil::Result r = cli::testutil::run(*ctx_, "get epoch half");
  // Run through the menu, the command stops before reaching the database because no domain and
  // aspect are set.
  EXPECT_EQ(r.code, 414);
  struct EpochCase {
    std::int16_t period;
    const char* part;
    int code;
    const char* text;    // the epoch text
    const char* output;  // messages
  };
  const EpochCase cases[] = {
      {-1, "half", 462, "", "Database didn't open, can't figure out what the period is\n"},
      {kPeriodDay, "half", 200, "2800", ""},
      {kPeriodDay, "FIRST", 200, "1000", ""},
      {kPeriodDay, "last", 200, "4600", ""},
      {kPeriodDay, "both", 200, "1000 4600", ""},
      {kPeriodDay, "middle", 404, "",
       "Unknown period part 'middle' (possible: first, half, last, both)\n"},
      {kPeriodWeek, "half", 462, "", "Database didn't open, can't figure out what the period is\n"},
  };
  ctx_->when = kWhenPrevious;
  for (const EpochCase& c : cases) {
    SCOPED_TRACE(c.part);
    ctx_->clear_output();
    ctx_->period = c.period;
    EpochText e = period_epoch(*ctx_, c.part);
    EXPECT_EQ(e.status.code(), c.code);
    EXPECT_EQ(e.text, c.text);
    EXPECT_EQ(ctx_->output(), c.output);
  }
  // The total was read on axis 1, the "previous" axis selected above.
  EXPECT_EQ(env_.last_axis, 1u);  // the total of the "when" axis
}

TEST_F(PeriodEpochTest, FormatsAndErrors) {
  LdbEnvScope scope(env_);
  ZoneScope zone("UTC");
  ctx_->period = kPeriodDay;
  open_db("");
  EpochText e = period_epoch(*ctx_, "half");
  // An open database without items answers 461.
  EXPECT_EQ(e.status.code(), 461);
  EXPECT_EQ(ctx_->output(), "Database is empty (dbid = 2000902, period start = 0)\n");
  ctx_->clear_output();
  {
    LdbWriteLock lock(db_.get());
    ASSERT_NE(ldb_put(db_.get(), "k", 1, "0 1000 4600", 11), nullptr);
  }
  e = period_epoch(*ctx_, "half");
  // A zero total answers 466.
  EXPECT_EQ(e.status.code(), 466);
  EXPECT_EQ(ctx_->output(), "Volume is 0 (dbid = 2000902)\n");
  {
    LdbWriteLock lock(db_.get());
    ASSERT_NE(ldb_put(db_.get(), "k", 1, "7 1000 4600", 11), nullptr);
  }
  e = period_epoch(*ctx_, "both", "%Y-%m-%d %H:%M %z");
  EXPECT_EQ(e.status.code(), 200);
  // 1000 seconds is 00:16:40 UTC and 4600 is 01:16:40, shown to the minute.
  EXPECT_EQ(e.text, "1970-01-01 00:16 +0000 - 1970-01-01 01:16 +0000");
  e = period_epoch(*ctx_, "both", "%H:%M");
  EXPECT_EQ(e.text, "00:1601:16");
  e = period_epoch(*ctx_, "half", "%H:%M");
  // Half is 2800 seconds, 00:46:40 UTC.
  EXPECT_EQ(e.text, "00:46");
  ctx_->clear_output();
  // A buffer of 9 refuses "1000 4600", whose nine characters need more room.
  e = period_epoch(*ctx_, "both", nullptr, 9);
  EXPECT_EQ(e.status.code(), 463);
  EXPECT_EQ(ctx_->output(), "Buffer size too small for period information '1000 4600'\n");
}

}  // namespace
}  // namespace qarvo::store
