// The `period` menu and the parts of the period table that answer a context: the configuration
// block, the epoch of the selected period.
#include "store/period_cmd.h"

#include <algorithm>
#include <string>

#include "cli/command.h"
#include "cli/context.h"
#include "common/text.h"
#include "platform/log.h"
#include "platform/util.h"
#include "store/ldb.h"
#include "store/ldb_env.h"
#include "store/period.h"

namespace qarvo::store {
namespace {
namespace msg {
// Each template is a printf-style format for ctx.msg, ctx.data or log_msg, so every argument must
// match its conversion.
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
// The bin count goes through ull to match %llu.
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

// The tag that marks this menu's entries in the log.
constexpr char kLogTagPeriod[] = "period";

// Widens to unsigned long long so the %llx and %llu conversions get the type they expect.
unsigned long long ull(std::uint64_t v) { return static_cast<unsigned long long>(v); }

}  // namespace

// Writes the period block of a saved configuration, only for a live save and only for periods
// whose resolution differs from the built-in one; with none changed nothing is written. Example,
// hour at 60 with an empty prefix: a line "period", then tab-indented "select hour" and "set
// resolution 60", then "end", which reads back through period_cmd_select and
// period_cmd_set_resolution.
void period_config(cli::Context& ctx, std::string_view prefix, bool live) {
  if (!live) return;
  Period table[kPeriodCount];
  // Every id below kPeriodCount has a record, so the dereference always has a value.
  for (unsigned id = 0; id < kPeriodCount; ++id) table[id] = *period_by_id(id);
  const std::string pre(prefix);
  bool started = false;
  for (const Period& p : table) {
    const Period& d = period_default(p.id);
    if (p.resolution == d.resolution) continue;
    // The opening line is written once, before the first changed period.
    if (!started) ctx.data(msg::kConfigStart, pre.c_str());
    started = true;
    ctx.data(msg::kConfigSelect, pre.c_str(), std::string(p.name).c_str());
    ctx.data(msg::kConfigResolution, pre.c_str(), p.resolution);
  }
  if (started) ctx.data(msg::kConfigEnd, pre.c_str());
}


// Reports the first and last times covered by the selected period's data. It opens that period's
// database, takes the first item of the sorted view for the selected when, and asks for the axis
// span only when the item's total is positive. Each failure prints a message and returns its own
// status with empty text.
EpochText period_epoch(cli::Context& ctx, std::string_view part, const char* format,
                       std::size_t size) {
  const LdbEnv& env = ldb_env();
  std::optional<LdbEnv::PeriodDb> sel;
  // A negative ctx.period means no selection, so sel stays empty and no database is opened.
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
  // Values above kWhenBoth are clamped to it.
  const unsigned when = std::min<unsigned>(ctx.when, kWhenBoth);
  std::optional<std::pair<std::uint64_t, std::uint64_t>> span;
  {
    // The read lock covers only the item's data; span copies the two times out before it is
    // released.
    LdbReadLock lock(db.get());
    SortedView view = ldb_sorted(db.get(), when, 1);
    Ldr* item = view.next();
    if (item == nullptr) {
      // sel has a value here, since the database opens only when it does.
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
    // Example: x0 = 1000 and xn = 4600 give 2800; when xn is not after x0 the midpoint is x0.
    one = x0 + (xn > x0 ? (xn - x0) / 2 : 0);
  } else if (iequals(part, "last")) {
    one = xn;
  } else if (!both) {
    ctx.msg(msg::kUnknownPart, std::string(part).c_str());
    return {kNotFound, {}};
  }
  std::string text;
  if (format == nullptr) {
    // Without a format the raw seconds are printed, two of them separated by a space for "both".
    text = both ? platform::string_printf("%llu %llu", ull(x0), ull(xn))
                : platform::string_printf("%llu", ull(one));
  } else if (both) {
    // Only this exact format gets " - " between the two times; any other format joins them
    // directly.
    const std::string_view joint = std::string_view(format) == "%Y-%m-%d %H:%M %z" ? " - " : "";
    text = format_local(format, x0) + std::string(joint) + format_local(format, xn);
  } else {
    text = format_local(format, one);
  }
  // size must leave room for a terminating byte, so the text has to be strictly shorter; a size of
  // 0 always fails.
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

// True while a site reads its configuration; snapshot blocks and resolution claims are handled
// differently then.
bool loading_config(const Context& ctx) {
  return ctx.site != nullptr && ctx.site->config_loading();
}

// The selected period, or a message and nullopt when there is none.
std::optional<Period> selected(Context& ctx) {
  std::optional<Period> p =
      ctx.period >= 0 ? period_by_id(static_cast<unsigned>(ctx.period)) : std::nullopt;
  // A negative ctx.period means no selection.
  if (!p) ctx.msg(msg::kNoPeriod);
  return p;
}

Status period_cmd_list(Context& ctx, Args) {
  for (unsigned id = 0; id < kPeriodCount; ++id) {
    const std::string name(period_default(id).name);
    // The name fills both columns of the list line.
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
    // "none" also maps to kWhenNone and is refused like any unknown when.
    when = when_by_name(args[1]);
    if (when == kWhenNone) {
      ctx.msg(msg::kNoSuchWhen, std::string(args[1]).c_str());
      return kNotFound;
    }
  }
  // A snapshot site accepts only the fixed period, and with it only the current when.
  if (ctx.site != nullptr && ctx.site->is_snapshot()) {
    if (p->id != kPeriodFixed) {
      // Files written before the period block was kept out of snapshots still carry it.
      if (loading_config(ctx)) {
        // Logged and accepted so that the rest of the snapshot's configuration still loads.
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
  // The selection lives only in the context; the period table is not touched.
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
  // when_name is null for values above kWhenNone, which are printed as "none".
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
  // The failure message was already printed by period_epoch, so only its status is passed on.
  if (!e.status.ok()) return e.status;
  ctx.data(msg::kLine, e.text.c_str());
  return kOk;
}

Status period_cmd_get_config(Context& ctx, Args args) {
  // Without an argument the block is written with no prefix.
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
  // Text that does not parse as a 32-bit unsigned decimal is refused before any other check.
  std::optional<std::uint32_t> value = parse_decimal<std::uint32_t>(text);
  if (!value) {
    ctx.msg(msg::kBadResolution, text.c_str());
    return Status{463};
  }
  // Setting the current value succeeds without touching the table, the claim or the period sets.
  if (*value == p->resolution) {
    ctx.msg(msg::kAlready, name.c_str(), *value);
    return kOk;
  }
  // Checked before the claim, so a refused value never claims the table.
  if (std::optional<ResolutionFault> fault = check_resolution(p->id, *value)) {
    switch (*fault) {
      case ResolutionFault::kZero:
        ctx.msg(msg::kZeroResolution, name.c_str());
        break;
      case ResolutionFault::kFixed:
        ctx.msg(msg::kFixedResolution);
        break;
      case ResolutionFault::kTooManyBins: {
        // The bin count is recomputed on a copy for the message, e.g. year at 300 reports 105408
        // bins.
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
    // The first site to get here while loading takes the table; a different site's later value is
    // logged with the resolution that stays and still returns kOk, so its load goes on. Outside
    // loading no claim is taken or checked.
    if (std::optional<ClaimRefusal> refused = claim_table(site)) {
      // The live record supplies the resolution that is kept, for the log line.
      const std::uint32_t kept = period_by_id(p->id) ? period_by_id(p->id)->resolution : 0;
      platform::log_msg(platform::kLogWarn, kLogTagPeriod, msg::kClaimIgnored, site.c_str(),
                        name.c_str(), *value, refused->owner.c_str(), kept);
      return kOk;
    }
  }
  (void)set_resolution(p->id, *value);
  // check_resolution already passed, so the table holds the new value before the period sets are
  // realigned to it; a realignment failure is reported as kFailed.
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
// The set submenu has only resolution, limited to root and needing a site.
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

// The top-level menu: get and set have no handler of their own and dispatch into the two submenus.
const cli::Menu kPeriodMenu{"period", 0, kPeriodCommands};

}  // namespace qarvo::store
