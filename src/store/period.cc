#include "store/period.h"

#include <algorithm>
#include <mutex>
#include <string>

#include "cli/command.h"
#include "cli/context.h"
#include "common/text.h"
#include "platform/log.h"
#include "platform/timefmt.h"
#include "platform/util.h"
#include "store/ldb.h"
#include "store/ldb_env.h"

namespace qarvo::store {
namespace {
namespace msg {
constexpr char kListLine[] = "%s %s\n";
constexpr char kNoSuchPeriod[] = "No such period '%s'\n";
constexpr char kNoSuchWhen[] = "No such when '%s'\n";
constexpr char kSnapshotFixed[] = "Snapshots only have a 'fixed' period\n";
constexpr char kSnapshotCurrent[] =
    "Automatically using 'current' for 'fixed' as there is nothing else\n";
constexpr char kSelected[] = "The selected period is now %s %s\n";
constexpr char kNoPeriod[] = "No period selected\n";
constexpr char kLine[] = "%s\n";
constexpr char kResolutionLine[] = "%u\n";
constexpr char kBadResolution[] = "'%s' is not a valid resolution\n";
constexpr char kZeroResolution[] = "A resolution of 0 would stop %s from being computed\n";
constexpr char kFixedResolution[] = "The resolution of 'fixed' follows the span of each snapshot\n";
constexpr char kTooManyBins[] = "A resolution of %u gives %s %llu bins (at most %u)\n";
constexpr char kAlready[] = "Resolution of %s was already %u\n";
constexpr char kChanged[] = "Resolution of %s is now %u\n";
constexpr char kChangeFailed[] = "Changing resolution failed\n";
constexpr char kConfigStart[] = "%speriod\n";
constexpr char kConfigSelect[] = "%s\tselect %s\n";
constexpr char kConfigResolution[] = "%s\tset resolution %u\n";
constexpr char kConfigEnd[] = "%send\n";
constexpr char kSnapshotBlock[] = "Ignoring the period block in the configuration of snapshot %s\n";
constexpr char kNoDatabase[] = "Database didn't open, can't figure out what the period is\n";
constexpr char kEmpty[] = "Database is empty (dbid = %llx, period start = 0)\n";
constexpr char kNoVolume[] = "Volume is 0 (dbid = %llx)\n";
constexpr char kUnknownPart[] = "Unknown period part '%s' (possible: first, half, last, both)\n";
constexpr char kTooSmall[] = "Buffer size too small for period information '%s'\n";
constexpr char kClaimIgnored[] =
    "Site %s sets the resolution of %s to %u; the period table was set by site %s, keeping %u\n";
}  // namespace msg

constexpr char kLogTagPeriod[] = "period";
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
Period g_table[kPeriodCount] = {kDefaults[0], kDefaults[1], kDefaults[2],
                                kDefaults[3], kDefaults[4], kDefaults[5],
                                kDefaults[6], kDefaults[7]};  // guarded by g_table_mu
std::string g_claim_site;  // guarded by g_table_mu: the site whose configuration set the table

// The windows of the last computed time. Any t in [lo, hi) has the same windows.
struct BoundsCache {
  bool valid = false;
  std::uint64_t lo = 0;
  std::uint64_t hi = 0;
  std::uint8_t mask = 0;  // periods computed
  std::uint64_t starts[kPeriodCount] = {};
  std::uint64_t ends[kPeriodCount] = {};
};
std::mutex g_cache_mu;  // leaf
BoundsCache g_cache;    // guarded by g_cache_mu

void copy_table(Period out[kPeriodCount]) {
  std::lock_guard lock(g_table_mu);
  std::copy(std::begin(g_table), std::end(g_table), out);
}

// Wall-clock seconds of broken-down fields (normalised as if they were UTC).
std::int64_t wall_seconds(const std::tm& tm) {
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
  for (int flag = 0; flag <= 1; ++flag) {
    std::tm copy = fields;
    copy.tm_isdst = flag;
    std::time_t r = std::mktime(&copy);
    if (r == static_cast<std::time_t>(-1)) continue;
    std::tm back{};
    if (localtime_r(&r, &back) == nullptr) continue;
    const std::int64_t instant = static_cast<std::int64_t>(r);
    if (!latest || instant > *latest) latest = instant;
    if (wall_seconds(back) == wall) {
      if (nvalid == 0 || valid[0] != instant) valid[nvalid++] = instant;
    }
  }
  if (nvalid == 0) return latest;
  if (nvalid == 1) return valid[0];
  const std::int64_t early = std::min(valid[0], valid[1]);
  const std::int64_t late = std::max(valid[0], valid[1]);
  if (is_start) return late <= t ? late : early;
  return early > t ? early : late;
}

// Steps 1 and 2 of the window computation: t in local time with the set fields applied.
bool set_fields(const Period& p, std::int64_t t, std::tm& tm) {
  std::time_t tt = static_cast<std::time_t>(t);
  if (localtime_r(&tt, &tm) == nullptr) return false;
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
  if (s[kFieldQuarter] != -1) tm.tm_mon = 3 * (s[kFieldQuarter] + tm.tm_mon / 3);
  if (s[kFieldYear] != -1) tm.tm_year = s[kFieldYear];
  return true;
}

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
    if (t < w->start || t >= w->end) cacheable = false;
    lo = std::max(lo, w->start);
    hi = std::min(hi, w->end);
  }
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

unsigned long long ull(std::uint64_t v) { return static_cast<unsigned long long>(v); }

}  // namespace

const Period& period_default(unsigned id) noexcept { return kDefaults[id < kPeriodCount ? id : 0]; }

std::optional<Period> period_by_id(unsigned id) noexcept {
  if (id >= kPeriodCount) return std::nullopt;
  std::lock_guard lock(g_table_mu);
  return g_table[id];
}

std::optional<Period> period_by_name(std::string_view name) noexcept {
  for (const Period& p : kDefaults)
    if (iequals(p.name, name)) return period_by_id(p.id);
  return std::nullopt;
}

void reset_defaults() noexcept {
  {
    std::lock_guard lock(g_table_mu);
    std::copy(std::begin(kDefaults), std::end(kDefaults), g_table);
    g_claim_site.clear();
  }
  bounds_cache_clear();
}

const char* when_name(unsigned when) noexcept {
  return when <= kWhenNone ? kWhenNames[when] : nullptr;
}

unsigned when_by_name(std::string_view name) noexcept {
  for (unsigned i = 0; i < kWhenNone; ++i)
    if (iequals(kWhenNames[i], name)) return i;
  return kWhenNone;
}

std::optional<ResolutionFault> check_resolution(unsigned id, std::uint32_t resolution) noexcept {
  if (id == kPeriodFixed) return ResolutionFault::kFixed;
  if (resolution == 0) return ResolutionFault::kZero;
  Period p = period_default(id);
  p.resolution = resolution;
  if (p.numentries() > kMaxPeriodBins) return ResolutionFault::kTooManyBins;
  return std::nullopt;
}

bool set_resolution(unsigned id, std::uint32_t resolution) noexcept {
  if (id >= kPeriodCount || check_resolution(id, resolution)) return false;
  {
    std::lock_guard lock(g_table_mu);
    g_table[id].resolution = resolution;
  }
  bounds_cache_clear();
  return true;
}

std::optional<Window> period_window(const Period& p, std::uint64_t t) noexcept {
  if (p.length == 0) return std::nullopt;
  const std::int64_t st = static_cast<std::int64_t>(t);
  std::tm tm{};
  if (!set_fields(p, st, tm)) return std::nullopt;
  std::optional<std::int64_t> start = local_instant(tm, st, true);
  add_fields(p, tm);
  std::optional<std::int64_t> end = local_instant(tm, st, false);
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
    if (g_cache.valid && t >= g_cache.lo && t < g_cache.hi) {
      for (unsigned i = 0; i < kPeriodCount; ++i) {
        if ((g_cache.mask & (1u << i)) == 0) continue;
        starts[i] = g_cache.starts[i];
        ends[i] = g_cache.ends[i];
      }
      return;
    }
  }
  Period table[kPeriodCount];
  copy_table(table);
  BoundsCache fresh;
  compute(table, t, starts, ends, &fresh);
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

void period_config(cli::Context& ctx, std::string_view prefix, bool live) {
  if (!live) return;
  Period table[kPeriodCount];
  copy_table(table);
  const std::string pre(prefix);
  bool started = false;
  for (const Period& p : table) {
    const Period& d = kDefaults[p.id];
    if (p.resolution == d.resolution) continue;
    if (!started) ctx.data(msg::kConfigStart, pre.c_str());
    started = true;
    ctx.data(msg::kConfigSelect, pre.c_str(), std::string(p.name).c_str());
    ctx.data(msg::kConfigResolution, pre.c_str(), p.resolution);
  }
  if (started) ctx.data(msg::kConfigEnd, pre.c_str());
}

void period_config_claims_clear() noexcept {
  std::lock_guard lock(g_table_mu);
  g_claim_site.clear();
}

EpochText period_epoch(cli::Context& ctx, std::string_view part, const char* format,
                       std::size_t size) {
  const LdbEnv& env = ldb_env();
  std::optional<LdbEnv::PeriodDb> sel;
  if (ctx.period >= 0) sel = env.period_db(ctx, static_cast<std::uint8_t>(ctx.period));
  LdbRef db;
  if (sel) {
    DbName name = ldb_getdbname(sel->identity);
    if (name.status.ok())
      db = ldb_open("period_cmd_get", name.path.c_str(), sel->identity, sel->itemtype,
                    sel->unittype, 0, 0, true);
  }
  if (!db) {
    ctx.msg(msg::kNoDatabase);
    return {Status{462}, {}};
  }
  const unsigned when = std::min<unsigned>(ctx.when, kWhenBoth);
  std::optional<std::pair<std::uint64_t, std::uint64_t>> span;
  {
    LdbReadLock lock(db.get());
    SortedView view = ldb_sorted(db.get(), when, 1);
    Ldr* item = view.next();
    if (item == nullptr) {
      ctx.msg(msg::kEmpty, ull(sel->identity));
      return {Status{461}, {}};
    }
    std::span<const std::uint8_t> data(item->data(), item->datalen);
    // "both" is the grand total over every axis; its window is the current axis's.
    std::optional<long double> total = env.tva_total(data, when == kWhenBoth ? 42 : when, 42);
    if (total && *total > 0) span = env.tva_axis_span(data, when == kWhenBoth ? 0 : when);
  }
  if (!span) {
    ctx.msg(msg::kNoVolume, ull(sel->identity));
    return {Status{466}, {}};
  }
  const auto [x0, xn] = *span;
  std::uint64_t one = 0;
  const bool both = iequals(part, "both");
  if (iequals(part, "first")) {
    one = x0;
  } else if (iequals(part, "half")) {
    one = x0 + (xn > x0 ? (xn - x0) / 2 : 0);
  } else if (iequals(part, "last")) {
    one = xn;
  } else if (!both) {
    ctx.msg(msg::kUnknownPart, std::string(part).c_str());
    return {kNotFound, {}};
  }
  std::string text;
  if (format == nullptr) {
    text = both ? platform::string_printf("%llu %llu", ull(x0), ull(xn))
                : platform::string_printf("%llu", ull(one));
  } else if (both) {
    const std::string_view joint = std::string_view(format) == "%Y-%m-%d %H:%M %z" ? " - " : "";
    text = format_at(format, x0) + std::string(joint) + format_at(format, xn);
  } else {
    text = format_at(format, one);
  }
  if (size == 0 || text.size() >= size) {
    ctx.msg(msg::kTooSmall, text.c_str());
    return {Status{463}, {}};
  }
  return {kOk, std::move(text)};
}

// ---- The `period` menu
// ----------------------------------------------------------------------------

namespace {

using cli::Args;
using cli::Command;
using cli::Context;

bool loading_config(const Context& ctx) {
  return ctx.site != nullptr && ctx.site->config_loading();
}

// The selected period, or a message and nullopt when there is none.
std::optional<Period> selected(Context& ctx) {
  std::optional<Period> p =
      ctx.period >= 0 ? period_by_id(static_cast<unsigned>(ctx.period)) : std::nullopt;
  if (!p) ctx.msg(msg::kNoPeriod);
  return p;
}

Status period_cmd_list(Context& ctx, Args) {
  for (const Period& p : kDefaults) {
    const std::string name(p.name);
    ctx.data(msg::kListLine, name.c_str(), name.c_str());
  }
  return kOk;
}

Status period_cmd_select(Context& ctx, Args args) {
  const std::string name(args[0]);
  std::optional<Period> p = period_by_name(name);
  if (!p) {
    ctx.msg(msg::kNoSuchPeriod, name.c_str());
    return kNotFound;
  }
  unsigned when = ctx.when;
  if (args.size() > 1) {
    when = when_by_name(args[1]);
    if (when == kWhenNone) {
      ctx.msg(msg::kNoSuchWhen, std::string(args[1]).c_str());
      return kNotFound;
    }
  }
  if (ctx.site != nullptr && ctx.site->is_snapshot()) {
    if (p->id != kPeriodFixed) {
      // Files written before the period block was kept out of snapshots still carry it.
      if (loading_config(ctx)) {
        platform::log_msg(platform::kLogWarn, kLogTagPeriod, msg::kSnapshotBlock,
                          std::string(ctx.site->name()).c_str());
        return kOk;
      }
      ctx.msg(msg::kSnapshotFixed);
      return kRefused;
    }
    if (when != kWhenCurrent) {
      ctx.msg(msg::kSnapshotCurrent);
      when = kWhenCurrent;
    }
  }
  ctx.period = static_cast<std::int16_t>(p->id);
  ctx.when = static_cast<std::uint8_t>(when);
  ctx.msg(msg::kSelected, std::string(p->name).c_str(), when_name(when));
  return kOk;
}

Status period_cmd_get_name(Context& ctx, Args) {
  std::optional<Period> p = selected(ctx);
  if (!p) return kRefused;
  ctx.data(msg::kLine, std::string(p->name).c_str());
  return kOk;
}

Status period_cmd_get_when(Context& ctx, Args) {
  const char* name = when_name(ctx.when);
  ctx.data(msg::kLine, name != nullptr ? name : "none");
  return kOk;
}

Status period_cmd_get_resolution(Context& ctx, Args) {
  std::optional<Period> p = selected(ctx);
  if (!p) return kRefused;
  ctx.data(msg::kResolutionLine, p->resolution);
  return kOk;
}

Status period_cmd_get_epoch(Context& ctx, Args args) {
  EpochText e = period_epoch(ctx, args[0]);
  if (!e.status.ok()) return e.status;
  ctx.data(msg::kLine, e.text.c_str());
  return kOk;
}

Status period_cmd_get_config(Context& ctx, Args args) {
  period_config(ctx, args.empty() ? std::string_view{} : args[0]);
  return kOk;
}

Status period_cmd_set_resolution(Context& ctx, Args args) {
  // A snapshot's file may still carry the block (see period_cmd_select).
  if (ctx.site != nullptr && ctx.site->is_snapshot() && loading_config(ctx)) return kOk;
  std::optional<Period> p = selected(ctx);
  if (!p) return kRefused;
  const std::string text(args[0]);
  const std::string name(p->name);
  std::optional<std::uint32_t> value = parse_decimal<std::uint32_t>(text);
  if (!value) {
    ctx.msg(msg::kBadResolution, text.c_str());
    return Status{463};
  }
  if (*value == p->resolution) {
    ctx.msg(msg::kAlready, name.c_str(), *value);
    return kOk;
  }
  if (std::optional<ResolutionFault> fault = check_resolution(p->id, *value)) {
    switch (*fault) {
      case ResolutionFault::kZero:
        ctx.msg(msg::kZeroResolution, name.c_str());
        break;
      case ResolutionFault::kFixed:
        ctx.msg(msg::kFixedResolution);
        break;
      case ResolutionFault::kTooManyBins: {
        Period q = *p;
        q.resolution = *value;
        ctx.msg(msg::kTooManyBins, *value, name.c_str(), ull(q.numentries()), kMaxPeriodBins);
        break;
      }
    }
    return Status{463};
  }
  if (loading_config(ctx)) {
    // While sites load, the first live site that changes a resolution decides the table.
    const std::string site(ctx.site->name());
    std::unique_lock lock(g_table_mu);
    if (!g_claim_site.empty() && g_claim_site != site) {
      const std::string owner = g_claim_site;
      const std::uint32_t kept = g_table[p->id].resolution;
      lock.unlock();
      platform::log_msg(platform::kLogWarn, kLogTagPeriod, msg::kClaimIgnored, site.c_str(),
                        name.c_str(), *value, owner.c_str(), kept);
      return kOk;
    }
    g_claim_site = site;
  }
  (void)set_resolution(p->id, *value);
  if (!ldb_env().period_sets_realign(ctx, p->id).ok()) {
    ctx.msg(msg::kChangeFailed);
    return kFailed;
  }
  ctx.msg(msg::kChanged, name.c_str(), *value);
  return kOk;
}

namespace req = cli::require;
namespace perm = cli::perm;

// clang-format off
constexpr Command kGetCommands[] = {
    {"name", period_cmd_get_name, 0, 0, 0, {}, perm::kAnyone, "Name of the selected period"},
    {"when", period_cmd_get_when, 0, 0, 0, {}, perm::kAnyone, "The selected when"},
    {"resolution", period_cmd_get_resolution, 0, 0, 0, {}, perm::kAnyone, "Resolution of the selected period"},
    {"epoch", period_cmd_get_epoch, 1, 1, req::kSite | req::kDomain | req::kAspect, "first|last|half|both", perm::kLoggedIn,
     "Start and end of the selected period's data"},
    {"config", period_cmd_get_config, 0, 1, req::kSite, "[prefix]", perm::kAnyone, "Period configuration"},
};
constexpr Command kSetCommands[] = {
    {"resolution", period_cmd_set_resolution, 1, 1, req::kSite, "<resolution>", perm::kRoot,
     "Configure the resolution"},
};
// clang-format on
const cli::Menu kPeriodGetMenu{"get", 1, kGetCommands};
const cli::Menu kPeriodSetMenu{"set", 1, kSetCommands};

// clang-format off
constexpr Command kPeriodCommands[] = {
    {"list", period_cmd_list, 0, 0, 0, {}, perm::kLoggedIn, "List all available periods"},
    {"select", period_cmd_select, 1, 2, 0, "<name> [current|previous|last]", perm::kLoggedIn, "Select a period"},
    {"get", nullptr, 0, -1, 0, {}, perm::kAnyone, "Get period information", &kPeriodGetMenu},
    {"set", nullptr, 0, -1, 0, {}, perm::kAnyone, "Configure the period", &kPeriodSetMenu},
};

// clang-format on

}  // namespace

const cli::Menu kPeriodMenu{"period", 0, kPeriodCommands};

}  // namespace qarvo::store
