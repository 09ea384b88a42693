/*
 * Computes, for each calendar period in a process-wide table, the local-time window [start, end)
 * that holds a given time, and formats names and directories for those windows. Each window comes
 * from the local broken-down time: set_fields aligns the fields, local_instant turns them into an
 * instant despite daylight-saving changes, then add_fields adds the period's step and
 * local_instant converts again for the end. The table sits under one mutex and is copied out
 * before any computation, so no work runs under it. bounds keeps the windows of the last computed
 * time in a cache under a second mutex, and every table change clears that cache. A claim string
 * records the site whose configuration set the resolutions.
 */
#include "store/period.h"

#include <algorithm>
#include <mutex>
#include <string>

#include "common/text.h"
#include "platform/timefmt.h"

namespace qarvo::store {
namespace {

// N marks a field that set_fields leaves alone and add_fields does not add, matching the -1 tests
// there.
constexpr std::int32_t N = -1;

// clang-format off
constexpr Period kDefaults[kPeriodCount] = {
    {"fixed", 0, 0, 0, {0, 0, 0, 0, 0, 0, 0}, {0, 0, 0, 0, 0, 0, 0},
     "fixed/", "", "", "Fixed (Snapshots/Zoom)"},
    {"hour", 1, 3600, 10, {0, N, N, N, N, N, N}, {N, 1, N, N, N, N, N},
     "year_%Y/month_%m/day_%d/hour_%H/", "%Y-%m-%d_%H_%z", "", "Hourly"},
    {"day", 2, 90000, 300, {0, 0, N, N, N, N, N}, {N, N, 1, N, N, N, N},
     "year_%Y/month_%m/day_%d/", "%Y-%m-%d", "", "Daily"},
    // Weeks are ISO weeks, so they are named by the ISO week-year: Monday 30 December 2024 opens
    // the first week of 2025.
    {"week", 3, 608400, 1800, {0, 0, N, 1, N, N, N}, {N, N, N, 7, N, N, N},
     "year_%G/week_%v/", "%Gw%v", "Week %V", "Weekly"},
    {"month", 4, 2682000, 7200, {0, 0, 1, N, N, N, N}, {N, N, N, N, 1, N, N},
     "year_%Y/month_%m/", "%Y-%m", "", "Monthly"},
    {"quarter", 5, 8038800, 28800, {0, 0, 1, N, N, 0, N}, {N, N, N, N, N, 1, N},
     "year_%Y/quarter_%q/", "%Yq%q", "Quarter %q", "Quarterly"},
    {"year", 6, 31622400, 86400, {0, 0, 1, N, 0, N, N}, {N, N, N, N, N, N, 1},
     "year_%Y/", "%Y", "", "Yearly"},
    {"monthhires", 7, 2682000, 300, {0, 0, 1, N, N, N, N}, {N, N, N, N, 1, N, N},
     "year_%Y/month_%m/", "%Y-%m_hires", "", "Monthly Hi-Resolution"},
};
// clang-format on

constexpr const char* kWhenNames[] = {"current", "previous", "last", "both", "none"};

std::mutex g_table_mu;  // leaf
// Starts as a copy of each built-in record; after that only resolution fields change, through
// set_resolution, and reset_defaults copies the built-ins back.
Period g_table[kPeriodCount] = {kDefaults[0], kDefaults[1], kDefaults[2],
                                kDefaults[3], kDefaults[4], kDefaults[5],
                                kDefaults[6], kDefaults[7]};  // guarded by g_table_mu
// Empty means unclaimed, and claim_table then accepts any site.
std::string g_claim_site;  // guarded by g_table_mu: the site whose configuration set the table

// The windows of the last computed time. Any t in [lo, hi) has the same windows.
struct BoundsCache {
  bool valid = false;
  // lo is the latest start and hi the earliest end among the computed windows, so [lo, hi) is
  // their intersection.
  std::uint64_t lo = 0;
  std::uint64_t hi = 0;
  // Bit i set means starts[i] and ends[i] hold a window; bounds leaves the caller's entries
  // untouched for clear bits.
  std::uint8_t mask = 0;  // periods computed
  std::uint64_t starts[kPeriodCount] = {};
  std::uint64_t ends[kPeriodCount] = {};
};
std::mutex g_cache_mu;  // leaf
BoundsCache g_cache;    // guarded by g_cache_mu

// Copying under the lock lets callers compute windows without holding it, so the lock stays a
// leaf.
void copy_table(Period out[kPeriodCount]) {
  std::lock_guard lock(g_table_mu);
  std::copy(std::begin(g_table), std::end(g_table), out);
}

// Wall-clock seconds of broken-down fields (normalised as if they were UTC).
std::int64_t wall_seconds(const std::tm& tm) {
  // timegm may normalise its argument, so it gets a copy; reading the fields as UTC gives plain
  // wall-clock arithmetic, used to test whether an instant reads back as the requested wall time.
  std::tm copy = tm;
  return static_cast<std::int64_t>(timegm(&copy));
}

// The instant of the local wall time in `fields`. A wall time that exists twice (the repeated
// hour) gives the later instance not after `t` for a start, and the earlier one after `t` for
// an end; a wall time that does not exist (skipped hour) gives the instant of the jump.
std::optional<std::int64_t> local_instant(const std::tm& fields, std::int64_t t, bool is_start) {
  const std::int64_t wall = wall_seconds(fields);
  std::int64_t valid[2];
  unsigned nvalid = 0;
  std::optional<std::int64_t> latest;
  // mktime is tried once as standard and once as daylight time; a result that reads back through
  // localtime_r as the same wall time is a real instance of it. In the repeated hour both flags
  // round-trip, an hour apart; in an ordinary hour both give one instant, which the check below
  // stores only once.
  for (int flag = 0; flag <= 1; ++flag) {
    std::tm copy = fields;
    copy.tm_isdst = flag;
    std::time_t r = std::mktime(&copy);
    if (r == static_cast<std::time_t>(-1)) continue;
    std::tm back{};
    if (localtime_r(&r, &back) == nullptr) continue;
    const std::int64_t instant = static_cast<std::int64_t>(r);
    // latest keeps the later normalised result for the case where neither flag round-trips, as for
    // a wall time inside the skipped hour.
    if (!latest || instant > *latest) latest = instant;
    if (wall_seconds(back) == wall) {
      if (nvalid == 0 || valid[0] != instant) valid[nvalid++] = instant;
    }
  }
  if (nvalid == 0) return latest;
  if (nvalid == 1) return valid[0];
  const std::int64_t early = std::min(valid[0], valid[1]);
  const std::int64_t late = std::max(valid[0], valid[1]);
  // With instances E and E + 3600, a start takes E + 3600 only if t has already reached it, so a
  // start never lies after t when an instance does not; an end takes E only if E is after t,
  // keeping t inside the window.
  if (is_start) return late <= t ? late : early;
  return early > t ? early : late;
}

// Steps 1 and 2 of the window computation: t in local time with the set fields applied.
bool set_fields(const Period& p, std::int64_t t, std::tm& tm) {
  std::time_t tt = static_cast<std::time_t>(t);
  // A time localtime_r cannot convert yields no window at all.
  if (localtime_r(&tt, &tm) == nullptr) return false;
  // Seconds are always cleared; no period aligns them through set.
  tm.tm_sec = 0;
  const auto& s = p.set;
  if (s[kFieldMinute] != -1) tm.tm_min = s[kFieldMinute];
  if (s[kFieldHour] != -1) tm.tm_hour = s[kFieldHour];
  if (s[kFieldDay] != -1) tm.tm_mday = s[kFieldDay];
  if (s[kFieldWeekday] != -1) {
    // Back to the most recent aligned week day (a Sunday belongs to the week of the Monday
    // before it, not after it).
    const int back = (tm.tm_wday - s[kFieldWeekday] + 7) % 7;
    tm.tm_mday -= back;
  }
  if (s[kFieldMonth] != -1) tm.tm_mon = s[kFieldMonth];
  // Rounds the month down to its quarter's first month: August (tm_mon 7) with alignment 0 gives 3
  // * (0 + 2) = 6, July.
  if (s[kFieldQuarter] != -1) tm.tm_mon = 3 * (s[kFieldQuarter] + tm.tm_mon / 3);
  if (s[kFieldYear] != -1) tm.tm_year = s[kFieldYear];
  return true;
}

// Fields may leave their ranges here (hour 24, month 12); mktime in local_instant carries them
// over, so December plus one month becomes January of the next year.
void add_fields(const Period& p, std::tm& tm) {
  const auto& a = p.add;
  if (a[kFieldMinute] != -1) tm.tm_min += a[kFieldMinute];
  if (a[kFieldHour] != -1) tm.tm_hour += a[kFieldHour];
  if (a[kFieldDay] != -1) tm.tm_mday += a[kFieldDay];
  if (a[kFieldWeekday] != -1) tm.tm_mday += a[kFieldWeekday];
  if (a[kFieldMonth] != -1) tm.tm_mon += a[kFieldMonth];
  if (a[kFieldQuarter] != -1) tm.tm_mon += 3 * a[kFieldQuarter];
  if (a[kFieldYear] != -1) tm.tm_year += a[kFieldYear];
}

void compute(const Period table[kPeriodCount], std::uint64_t t, std::uint64_t starts[kPeriodCount],
             std::uint64_t ends[kPeriodCount], BoundsCache* fill) {
  std::uint64_t lo = 0;
  std::uint64_t hi = UINT64_MAX;
  std::uint8_t mask = 0;
  bool cacheable = true;
  for (unsigned i = 0; i < kPeriodCount; ++i) {
    if (table[i].resolution == 0) continue;
    std::optional<Window> w = period_window(table[i], t);
    if (!w) continue;
    starts[i] = w->start;
    ends[i] = w->end;
    mask = static_cast<std::uint8_t>(mask | (1u << i));
    // If clamping or a daylight-saving edge leaves t outside its own window, the intersection
    // would not contain t, so nothing is cached.
    if (t < w->start || t >= w->end) cacheable = false;
    lo = std::max(lo, w->start);
    hi = std::min(hi, w->end);
  }
  // With no window computed, mask stays 0 and [lo, hi) stays [0, UINT64_MAX), so that cache entry
  // answers every time with no windows until it is cleared.
  if (fill == nullptr || !cacheable) return;
  fill->valid = true;
  fill->lo = lo;
  fill->hi = hi;
  fill->mask = mask;
  std::copy(starts, starts + kPeriodCount, fill->starts);
  std::copy(ends, ends + kPeriodCount, fill->ends);
}

std::string format_at(std::string_view fmt, std::uint64_t t) {
  std::time_t tt = static_cast<std::time_t>(t);
  std::tm tm{};
  if (localtime_r(&tt, &tm) == nullptr) return {};
  return platform::format_time(std::string(fmt).c_str(), tm);
}

}  // namespace

// An out-of-range id falls back to the fixed record instead of reading past the array.
const Period& period_default(unsigned id) noexcept { return kDefaults[id < kPeriodCount ? id : 0]; }

std::optional<Period> period_by_id(unsigned id) noexcept {
  if (id >= kPeriodCount) return std::nullopt;
  std::lock_guard lock(g_table_mu);
  return g_table[id];
}

std::optional<Period> period_by_name(std::string_view name) noexcept {
  // Names are matched against the built-in records, which never change, then the live record is
  // read by id so the current resolution comes back.
  for (const Period& p : kDefaults)
    if (iequals(p.name, name)) return period_by_id(p.id);
  return std::nullopt;
}

void reset_defaults() noexcept {
  {
    std::lock_guard lock(g_table_mu);
    std::copy(std::begin(kDefaults), std::end(kDefaults), g_table);
    // Resetting the table also releases the claim, so the next loading site may claim again.
    g_claim_site.clear();
  }
  // Called after the table lock is released, keeping each lock a leaf; the cache would otherwise
  // keep windows from the old table.
  bounds_cache_clear();
}

const char* when_name(unsigned when) noexcept {
  // kWhenNone itself yields "none"; only larger values yield null.
  return when <= kWhenNone ? kWhenNames[when] : nullptr;
}

unsigned when_by_name(std::string_view name) noexcept {
  // The loop stops before "none", so the name "none" gives kWhenNone, the same as an unknown name.
  for (unsigned i = 0; i < kWhenNone; ++i)
    if (iequals(kWhenNames[i], name)) return i;
  return kWhenNone;
}

std::optional<ResolutionFault> check_resolution(unsigned id, std::uint32_t resolution) noexcept {
  // Fixed is tested first, so it is reported as fixed whatever the value.
  if (id == kPeriodFixed) return ResolutionFault::kFixed;
  if (resolution == 0) return ResolutionFault::kZero;
  // Bins are counted on the built-in length: the year's 31622400 seconds at resolution 300 give
  // 105408 bins, over 65536, so that is refused; 600 gives 52704 and passes.
  Period p = period_default(id);
  p.resolution = resolution;
  if (p.numentries() > kMaxPeriodBins) return ResolutionFault::kTooManyBins;
  return std::nullopt;
}

bool set_resolution(unsigned id, std::uint32_t resolution) noexcept {
  // The id is bounded here because check_resolution maps an unknown id to the fixed record, whose
  // length 0 gives 0 bins and passes.
  if (id >= kPeriodCount || check_resolution(id, resolution)) return false;
  {
    std::lock_guard lock(g_table_mu);
    g_table[id].resolution = resolution;
  }
  bounds_cache_clear();
  return true;
}

std::optional<Window> period_window(const Period& p, std::uint64_t t) noexcept {
  // The fixed period has length 0 and so never has a window.
  if (p.length == 0) return std::nullopt;
  const std::int64_t st = static_cast<std::int64_t>(t);
  std::tm tm{};
  if (!set_fields(p, st, tm)) return std::nullopt;
  std::optional<std::int64_t> start = local_instant(tm, st, true);
  add_fields(p, tm);
  std::optional<std::int64_t> end = local_instant(tm, st, false);
  // A negative start can't be held as unsigned, so it yields no window.
  if (!start || !end || *start < 0) return std::nullopt;
  Window w{static_cast<std::uint64_t>(*start), static_cast<std::uint64_t>(*end)};
  // A window never runs longer than the period's length (its bins end there), nor ends before
  // it starts.
  if (*end <= *start || w.end - w.start > p.length) w.end = w.start + p.length;
  return w;
}

void bounds_uncached(std::uint64_t t, std::uint64_t starts[kPeriodCount],
                     std::uint64_t ends[kPeriodCount]) noexcept {
  Period table[kPeriodCount];
  copy_table(table);
  compute(table, t, starts, ends, nullptr);
}

void bounds(std::uint64_t t, std::uint64_t starts[kPeriodCount],
            std::uint64_t ends[kPeriodCount]) noexcept {
  {
    std::lock_guard lock(g_cache_mu);
    // Answers only while t lies in [lo, hi); entries whose mask bit is clear keep the caller's
    // values, as compute leaves them.
    if (g_cache.valid && t >= g_cache.lo && t < g_cache.hi) {
      for (unsigned i = 0; i < kPeriodCount; ++i) {
        if ((g_cache.mask & (1u << i)) == 0) continue;
        starts[i] = g_cache.starts[i];
        ends[i] = g_cache.ends[i];
      }
      return;
    }
  }
  // Computed outside the cache lock: two threads missing together both compute, and the last to
  // store wins with a complete entry.
  Period table[kPeriodCount];
  copy_table(table);
  BoundsCache fresh;
  compute(table, t, starts, ends, &fresh);
  // fresh stays invalid when compute found t outside one of its windows; the old cache entry is
  // then kept.
  if (!fresh.valid) return;
  std::lock_guard lock(g_cache_mu);
  g_cache = fresh;
}

void bounds_cache_clear() noexcept {
  std::lock_guard lock(g_cache_mu);
  g_cache.valid = false;
}

Period choose(std::uint64_t start, std::uint64_t end) noexcept {
  Period table[kPeriodCount];
  copy_table(table);
  const std::uint64_t span = end > start ? end - start : 0;
  for (const Period& p : table)
    if (p.resolution != 0 && span / p.resolution <= 800) return p;
  for (const Period& p : table)
    if (p.resolution != 0) return p;
  return table[kPeriodCount - 1];
}

std::string window_name(const Period& period, std::uint64_t t) {
  return format_at(period.name_format, t);
}

std::string window_directory(const Period& period, std::uint64_t t) {
  return format_at(period.directory_format, t);
}

void period_config_claims_clear() noexcept {
  std::lock_guard lock(g_table_mu);
  g_claim_site.clear();
}

std::optional<ClaimRefusal> claim_table(std::string_view site) {
  std::lock_guard lock(g_table_mu);
  // The same site may claim any number of times; only a different site is refused.
  if (!g_claim_site.empty() && g_claim_site != site) return ClaimRefusal{g_claim_site};
  g_claim_site = std::string(site);
  return std::nullopt;
}

std::string format_local(std::string_view fmt, std::uint64_t t) { return format_at(fmt, t); }

}  // namespace qarvo::store
