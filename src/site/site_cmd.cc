/*
 * Implements the `site` command menu: creating, listing, selecting and destroying sites, plus the
 * get and set submenus for a site's settings, flows, domains and analysis. The selected site is
 * held in the context through a shared pointer whose deleter (Hold) owns one site reference.
 * Dropping the selection therefore releases that reference, and the last release of a site marked
 * for destruction closes it. Settings are read and written under the site's settings lock, while
 * flow buffers, domains, compressors and analysis go through site_parts(). The command tables give
 * each handler its argument counts, site requirements and rights, so handlers rely on those checks
 * having been made.
 */
#include "site/site_cmd.h"

#include <dirent.h>
#include <sys/stat.h>

#include <algorithm>
#include <ctime>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <vector>

#include "analysis/prefix_parse.h"
#include "cli/context.h"
#include "common/text.h"
#include "platform/address.h"
#include "platform/log.h"
#include "platform/state.h"
#include "platform/util.h"
#include "site/site_acl.h"
#include "site/site_conf.h"
#include "site/site_routers.h"
#include "store/period.h"
#include "store/period_cmd.h"

namespace qarvo::site {
namespace {

constexpr char kLogTag[] = "site";

namespace msg {
constexpr char kCreated[] = "Site %s created\n";
constexpr char kCreateFailed[] = "Couldn't create new site\n";
constexpr char kExists[] =
    "Site already exists, no current site selected at "
    "the moment to avoid mistakes\n";
constexpr char kTableFull[] = "Maximum number of sites reached\n";
constexpr char kListDisabled[] = "Site listing has been disabled\n";
constexpr char kListEntry[] = "%s %s %u\n";
constexpr char kListEmpty[] = "No sites are available (which is quite odd)\n";
constexpr char kMarked[] = "Marked For Destruction";
constexpr char kAlreadySelected[] = "You already had selected %s %s\n";
constexpr char kNoPermission[] = "You don't have permissions for site %s\n";
constexpr char kSelected[] = "%s %s (%s) selected directly\n";
constexpr char kNoSuchSite[] = "No such site '%s', no site is thus currently selected\n";
constexpr char kReferencesLeft[] = "Site %s still has %u references left%s\n";
constexpr char kMarkedSuffix[] = " [site is marked for destruction]";
constexpr char kDestroyed[] = "Site %s destroyed\n";
constexpr char kNoSite[] = "No site selected\n";
constexpr char kNotConfigured[] = "Not configured\n";
constexpr char kNoComment[] = "No comment is configured for this site\n";
constexpr char kNoDescription[] = "No description is configured for this site\n";
constexpr char kNoExpiration[] = "Password Expiration is not enabled for this site\n";
constexpr char kLine[] = "%s\n";
constexpr char kUnsigned[] = "%u\n";
constexpr char kU64[] = "%llu\n";
}  // namespace msg

// Seconds since the epoch; used for last_used and for the future limit in set_timerange.
std::uint64_t now() { return static_cast<std::uint64_t>(std::time(nullptr)); }

// Returns a copy of the base directory, taken fresh at each call.
std::string base_dir() { return platform::state().base_dir; }

// The deleter of a context's selection: it owns the selection's reference and
// drops it when the last copy of the context's pointer goes.
struct Hold {
  SitePtr site;
  // The raw pointer argument is ignored; only the held SitePtr decides which site reference is
  // released.
  void operator()(cli::SiteView*) const { site_release(site); }
};

// The selected site as the table holds it (not sharing the selection's hold),
// or null.
SitePtr selected(const cli::Context& ctx) {
  // A selection made by ctx_hold_site carries a Hold deleter. Anything else in ctx.site is tried
  // as a Site directly, which gives null when ctx.site is empty or is not a Site.
  if (const Hold* hold = std::get_deleter<Hold>(ctx.site)) return hold->site;
  return std::dynamic_pointer_cast<Site>(ctx.site);
}

void drop_selection(cli::Context& ctx) {
  // The domain and aspect are cleared along with the site because they belong to it. Resetting
  // ctx.site runs Hold, which releases the reference once no other copy of the pointer remains.
  ctx.domain.reset();
  ctx.aspect.reset();
  ctx.site.reset();
}

// A copy of one setting of the selected site, taken under its settings lock.
template <class T>
T setting(const cli::Context& ctx, T Site::*field) {
  // There is no null check here; every caller of setting() runs under a table entry that requires
  // a selected site.
  SitePtr site = selected(ctx);
  std::shared_lock lock(site->settings_lock());
  return (*site).*field;
}

std::string visual_name(const Site& site) {
  std::shared_lock lock(site.settings_lock());
  return site.visual_name;
}

const char* yes_no(bool b) { return b ? "yes" : "no"; }

// The name is checked against the base directory's length before the old selection is dropped, so
// a rejected name leaves the current selection in place.
Status cmd_new(cli::Context& ctx, cli::Args args) {
  const std::string name(args[0]);
  std::string message;
  const std::string base = base_dir();
  if (Status st = check_site_name(name, NameKind::kLive, base.size(), message); !st.ok()) {
    ctx.msg("%s", message.c_str());
    return st;
  }
  drop_selection(ctx);
  SitePtr site;
  if (Status st = create_live_site(name, base, message, &site); !st.ok()) {
    // For codes 401 and 500 the message filled in by create_live_site is shown; any other failure
    // prints the generic one.
    ctx.msg("%s", st.code() == 401 || st.code() == 500 ? message.c_str() : msg::kCreateFailed);
    return st;
  }
  std::string save_message;
  (void)site_save_config(*site, base, save_message);
  // The new reference belongs to the context's selection, so the session that created the site
  // ends up with it selected.
  site->take_reference();
  ctx_hold_site(ctx, site);
  ctx.msg(msg::kCreated, name.c_str());
  return kOk;
}

Status cmd_list(cli::Context& ctx, cli::Args) {
  // A global switch can turn listing off for everyone; this returns 403.
  if (!platform::state().site_list) {
    ctx.msg(msg::kListDisabled);
    return Status(403);
  }
  const bool root = (ctx.rights & cli::kRightRoot) != 0;
  bool any = false;
  for (const SitePtr& s : sites_all()) {
    // Listing also reaps sites: a site marked for destruction with no references left is closed
    // here and never shown. A failed close is only logged.
    if (s->references() == 0 && s->marked_for_destruction) {
      std::string message;
      if (!site_close(s, base_dir(), message).ok())
        platform::log_msg(platform::kLogError, kLogTag, "%s", message.c_str());
      continue;
    }
    // Snapshots are never listed. Marked sites are listed only for root, and show the marked text
    // instead of their visual name.
    if (s->is_snapshot() || (s->marked_for_destruction && !root)) continue;
    cli::ctx_printxfA(ctx, true, msg::kListEntry, s->select_name.c_str(),
                      s->marked_for_destruction ? msg::kMarked : visual_name(*s).c_str(),
                      s->references());
    any = true;
  }
  if (!any) {
    ctx.msg(msg::kListEmpty);
    return kNotDone;
  }
  return kOk;
}

Status cmd_select(cli::Context& ctx, cli::Args args) {
  const std::string name(args[0]);
  std::string message;
  if (Status st = check_site_name(name, NameKind::kSelect, base_dir().size(), message); !st.ok()) {
    ctx.msg("%s", message.c_str());
    return st;
  }
  // site_acquire_by_name takes a reference. Every path below either releases it or moves it into
  // the selection.
  SitePtr site = site_acquire_by_name(name);
  if (!site) {
    drop_selection(ctx);
    ctx.msg(msg::kNoSuchSite, name.c_str());
    return kNotFound;
  }
  site->last_used = now();
  const char* kind = site->is_snapshot() ? "snapshot" : "site";
  // Reselecting the current site releases the new reference, so the selection keeps only the one
  // it already held.
  if (selected(ctx) == site) {
    site_release(site);
    ctx.msg(msg::kAlreadySelected, kind, site->select_name.c_str());
    return kOk;
  }
  // Rights are computed for this site. Without the logged-in bit, the reference is released and
  // the old selection stays.
  const std::uint8_t rights = site_parts().rights(ctx, *site);
  if ((rights & cli::kRightLoggedIn) == 0) {
    site_release(site);
    ctx.msg(msg::kNoPermission, site->select_name.c_str());
    return Status(403);
  }
  drop_selection(ctx);
  ctx_hold_site(ctx, site);
  ctx.rights = rights;
  // Users without admin or root rights get their own user selected.
  if ((rights & (cli::kRightAdmin | cli::kRightRoot)) == 0) ctx.selected_user = ctx.user;
  site_parts().select_default_domain(ctx, *site);
  ctx.msg(msg::kSelected, site->is_snapshot() ? "Snapshot" : "Site", site->select_name.c_str(),
          visual_name(*site).c_str());
  return kOk;
}

Status cmd_destroy(cli::Context& ctx, cli::Args) {
  SitePtr site = selected(ctx);
  if (!site) {
    ctx.msg(msg::kNoSite);
    return kNotFound;
  }
  // The site is marked first and the context's reference dropped afterwards, so dropping the last
  // reference closes the site at once.
  site_mark_for_destruction(site);
  drop_selection(ctx);  // the context's reference goes here; the last one closes the site
  if ((ctx.rights & cli::kRightRoot) != 0) {
    // Root is moved to the global site, so the session still has a selection afterwards.
    if (SitePtr global = site_acquire_by_name(kGlobalSiteName)) ctx_hold_site(ctx, global);
  }
  // The count is read after the drop. References still held elsewhere keep the site open, and
  // kNotDone reports that it is only marked for now.
  if (const std::uint32_t left = site->references(); left > 0) {
    platform::log_msg(platform::kLogError, kLogTag, msg::kReferencesLeft, site->select_name.c_str(),
                      left, msg::kMarkedSuffix);
    ctx.msg(msg::kReferencesLeft, site->select_name.c_str(), left, msg::kMarkedSuffix);
    return kNotDone;
  }
  ctx.msg(msg::kDestroyed, site->select_name.c_str());
  return kOk;
}

// get: each handler runs with a site selected (the requirement bits check it).
Status text_or(cli::Context& ctx, const std::string& value, const char* none) {
  // An empty setting prints the given "none" text and returns kNotDone; otherwise the value is
  // sent as a data line.
  if (value.empty()) {
    ctx.msg("%s", none);
    return kNotDone;
  }
  ctx.data(msg::kLine, value.c_str());
  return kOk;
}

Status get_name(cli::Context& ctx, cli::Args args) {
  SitePtr site;
  // With an argument, any site's visual name is shown and the acquired reference is released at
  // once. Without one, the selection is used and no reference is taken.
  if (!args.empty()) {
    site = site_acquire_by_name(args[0]);
    if (!site) {
      ctx.msg(msg::kNoSuchSite, std::string(args[0]).c_str());
      return kNotFound;
    }
    ctx.data(msg::kLine, visual_name(*site).c_str());
    site_release(site);
    return kOk;
  }
  site = selected(ctx);
  if (!site) {
    ctx.msg(msg::kNoSite);
    return kNotFound;
  }
  ctx.data(msg::kLine, visual_name(*site).c_str());
  return kOk;
}
Status get_selectname(cli::Context& ctx, cli::Args) {
  return text_or(ctx, setting(ctx, &Site::select_name), msg::kNotConfigured);
}
Status get_comment(cli::Context& ctx, cli::Args) {
  return text_or(ctx, setting(ctx, &Site::comment), msg::kNoComment);
}
Status get_description(cli::Context& ctx, cli::Args) {
  return text_or(ctx, setting(ctx, &Site::description), msg::kNoDescription);
}
Status get_language(cli::Context& ctx, cli::Args) {
  std::string lang = setting(ctx, &Site::language);
  // An empty site language falls back to the global site's language; if neither is set, an empty
  // line is sent.
  if (lang.empty())
    if (SitePtr global = site_global()) lang = global->language;
  ctx.data(msg::kLine, lang.c_str());
  return kOk;
}
Status get_csvoutput(cli::Context& ctx, cli::Args) {
  return text_or(ctx, setting(ctx, &Site::csvoutput), msg::kNotConfigured);
}
Status get_xmloutput(cli::Context& ctx, cli::Args) {
  return text_or(ctx, setting(ctx, &Site::xmloutput), msg::kNotConfigured);
}
Status get_flowflushcommand(cli::Context& ctx, cli::Args) {
  ctx.data(msg::kLine, setting(ctx, &Site::flowflushcommand).c_str());
  return kOk;
}
Status get_flowflushperiod(cli::Context& ctx, cli::Args) {
  ctx.data(msg::kUnsigned, setting(ctx, &Site::flowflushperiod));
  return kOk;
}
Status get_passwordexpiration(cli::Context& ctx, cli::Args) {
  const std::uint64_t days = setting(ctx, &Site::passwordexpiration);
  // Zero means expiration is disabled. It still returns kOk, unlike text_or's kNotDone.
  if (days == 0) {
    ctx.msg(msg::kNoExpiration);
    return kOk;
  }
  ctx.data(msg::kU64, static_cast<unsigned long long>(days));
  return kOk;
}
// Each listed field becomes a get_<field> handler that prints yes or no from a locked copy of the
// flag.
#define QARVO_SITE_FLAG(field)                                \
  Status get_##field(cli::Context& ctx, cli::Args) {          \
    ctx.data(msg::kLine, yes_no(setting(ctx, &Site::field))); \
    return kOk;                                               \
  }
QARVO_SITE_FLAG(collectonly)
QARVO_SITE_FLAG(storeflows)
QARVO_SITE_FLAG(dnsresolving)
QARVO_SITE_FLAG(configlocked)
QARVO_SITE_FLAG(datalocked)
#undef QARVO_SITE_FLAG

// set
Status set_name(cli::Context& ctx, cli::Args args) {
  SitePtr site = selected(ctx);
  std::unique_lock lock(site->settings_lock());
  site->visual_name = std::string(args[0]);
  // An empty argument unsets the visual name, and the message says so.
  if (site->visual_name.empty())
    ctx.msg("Site %s of site %u is now unset\n", "name", site->id);
  else
    ctx.msg("Site %s of site %u is now: %s\n", "name", site->id, site->visual_name.c_str());
  return kOk;
}
Status set_description(cli::Context& ctx, cli::Args args) {
  SitePtr site = selected(ctx);
  std::unique_lock lock(site->settings_lock());
  site->description = std::string(args[0]);
  ctx.msg("Description added\n");
  return kOk;
}
Status set_language(cli::Context& ctx, cli::Args args) {
  SitePtr site = selected(ctx);
  std::unique_lock lock(site->settings_lock());
  site->language = std::string(args[0]);
  ctx.msg("Site Language is now %s\n", site->language.empty() ? "unset" : site->language.c_str());
  return kOk;
}
Status set_dnsresolving(cli::Context& ctx, cli::Args args) {
  SitePtr site = selected(ctx);
  std::unique_lock lock(site->settings_lock());
  // bool_word reads any word outside its true set as off, so an unrecognised word disables the
  // setting. The message compares against the old value before it is stored.
  const bool on = platform::bool_word(args[0]);
  ctx.msg("DNS Resolving %s %s\n", site->dnsresolving == on ? "already was" : "is now",
          on ? "enabled" : "disabled");
  site->dnsresolving = on;
  return kOk;
}
Status set_collectonly(cli::Context& ctx, cli::Args args) {
  SitePtr site = selected(ctx);
  std::unique_lock lock(site->settings_lock());
  site->collectonly = platform::bool_word(args[0]);
  ctx.msg("Collect only is now %s\n", site->collectonly ? "enabled" : "disabled");
  return kOk;
}
Status set_storeflows(cli::Context& ctx, cli::Args args) {
  SitePtr site = selected(ctx);
  std::unique_lock lock(site->settings_lock());
  site->storeflows = platform::bool_word(args[0]);
  ctx.msg("Store Flows is now %s\n", site->storeflows ? "enabled" : "disabled");
  return kOk;
}
Status set_flowflushperiod(cli::Context& ctx, cli::Args args) {
  SitePtr site = selected(ctx);
  std::unique_lock lock(site->settings_lock());
  // A value that cannot be parsed leaves the period unchanged and returns kRefused.
  const auto period = parse_decimal<std::uint32_t>(args[0]);
  if (!period) {
    ctx.msg("Invalid number given (%s)\n", std::string(args[0]).c_str());
    return kRefused;
  }
  site->flowflushperiod = *period;
  ctx.msg("Flow Flush period is now every %u seconds\n", site->flowflushperiod);
  return kOk;
}
Status set_passwordexpiration(cli::Context& ctx, cli::Args args) {
  SitePtr site = selected(ctx);
  std::unique_lock lock(site->settings_lock());
  // The word no disables expiration, and so does typing 0 as a number; the message after this
  // treats both the same.
  if (iequals(args[0], "no")) {
    site->passwordexpiration = 0;
  } else if (const auto days = parse_decimal<std::uint64_t>(args[0])) {
    site->passwordexpiration = *days;
  } else {
    ctx.msg("Invalid number given (%s)\n", std::string(args[0]).c_str());
    return kRefused;
  }
  if (site->passwordexpiration == 0)
    ctx.msg("Password Expiration is now disabled\n");
  else
    ctx.msg("Password Expiration is now %llu days\n",
            static_cast<unsigned long long>(site->passwordexpiration));
  return kOk;
}
Status set_flowbuffersize(cli::Context& ctx, cli::Args args) {
  SitePtr site = selected(ctx);
  std::unique_lock lock(site->settings_lock());
  const auto mib = parse_decimal<std::uint64_t>(args[0]);
  // A size above 128 MiB, or text that is not a number, is refused before anything changes.
  if (!mib || *mib > 128) {
    ctx.msg(
        "Buffer sizes above 128mb are not accepted as it does not make "
        "sense performance wise\n");
    return kRefused;
  }
  // Converts MiB to bytes: 64 becomes 64 << 20 = 67108864.
  const std::uint64_t bytes = *mib << 20;
  const std::uint64_t before = site->flowbuffersize;
  // Shrinking is refused. An equal size passes and resizes to the same number of bytes.
  if (bytes < before) {
    ctx.msg("Can't make flow buffer size smaller (%llu -> %llu) for site %s\n",
            static_cast<unsigned long long>(site->flowbuffersize),
            static_cast<unsigned long long>(bytes), site->select_name.c_str());
    return kRefused;
  }
  // The target size is stored before the lock is released, so readers see it while the buffers
  // grow.
  site->flowbuffersize = bytes;
  // The buffers grow without the settings lock: the collector reads settings under its own locks.
  lock.unlock();
  std::string message;
  if (Status st = site_parts().resize_flow_buffers(*site, bytes, message); !st.ok()) {
    lock.lock();
    // The old size is restored only if no other set changed the value while the lock was released.
    if (site->flowbuffersize == bytes) site->flowbuffersize = before;
    ctx.msg("%s", message.c_str());
    return st;
  }
  ctx.msg("The Flow Buffer Size of site \"%s\" is now %llu (%llu MiB)\n", site->select_name.c_str(),
          static_cast<unsigned long long>(bytes), static_cast<unsigned long long>(*mib));
  return kOk;
}

Status set_comment(cli::Context& ctx, cli::Args args) {
  SitePtr site = selected(ctx);
  std::unique_lock lock(site->settings_lock());
  // none clears the comment; any other text is appended as a new line, so the comment builds up
  // line by line.
  if (iequals(args[0], "none")) {
    site->comment.clear();
  } else {
    if (!site->comment.empty()) site->comment += '\n';
    site->comment += args[0];
  }
  ctx.msg("Comment modified\n");
  return kOk;
}

// csvoutput / xmloutput: "none", "disabled" or empty clears the file.
Status set_output(cli::Context& ctx, std::string_view arg, std::string Site::*field,
                  const char* kind) {
  SitePtr site = selected(ctx);
  std::unique_lock lock(site->settings_lock());
  // An empty argument, none or disabled clears the path; any other text is stored as given as the
  // output file.
  if (arg.empty() || iequals(arg, "none") || iequals(arg, "disabled")) {
    ((*site).*field).clear();
    ctx.msg("%s Output disabled\n", kind);
    return kOk;
  }
  (*site).*field = std::string(arg);
  ctx.msg("%s Output for %s will go to %s\n", kind, site->select_name.c_str(),
          ((*site).*field).c_str());
  return kOk;
}
Status set_csvoutput(cli::Context& ctx, cli::Args args) {
  return set_output(ctx, args[0], &Site::csvoutput, "CSV");
}
Status set_xmloutput(cli::Context& ctx, cli::Args args) {
  return set_output(ctx, args[0], &Site::xmloutput, "XML");
}

// configlocked / datalocked: anyone allowed here locks, only root unlocks.
Status set_lock(cli::Context& ctx, std::string_view arg, bool Site::*field, const char* what,
                const char* lower) {
  SitePtr site = selected(ctx);
  const bool on = platform::bool_word(arg);
  // Only unlocking needs root, and that check comes before the lock is taken, so a refusal (303)
  // takes no lock.
  if (!on && (ctx.rights & cli::kRightRoot) == 0) {
    ctx.msg("Only root users can unlock %s\n", lower);
    return Status(303);
  }
  std::unique_lock lock(site->settings_lock());
  ctx.msg("%s %s %s\n", what, (*site).*field == on ? "already was" : "is now",
          on ? "locked" : "unlocked");
  (*site).*field = on;
  return kOk;
}
Status set_configlocked(cli::Context& ctx, cli::Args args) {
  return set_lock(ctx, args[0], &Site::configlocked, "Configuration", "configuration");
}
Status set_datalocked(cli::Context& ctx, cli::Args args) {
  return set_lock(ctx, args[0], &Site::datalocked, "Data", "data");
}

Status set_flowflushcommand(cli::Context& ctx, cli::Args args) {
  SitePtr site = selected(ctx);
  const std::string key(args[0]);
  std::string name, program;
  bool available = false;
  // The key is resolved to a compressor name and program first. An unknown key gives kNotFound and
  // an unavailable program gives kRefused, both without touching the setting.
  if (!site_parts().flush_compressor(key, name, program, available)) {
    ctx.msg("'%s' is not a valid Flow Flush Compressor\n", key.c_str());
    return kNotFound;
  }
  if (!available) {
    ctx.msg("Cannot set flushcommand to %s as %s is unavailable\n", name.c_str(), program.c_str());
    return kRefused;
  }
  std::unique_lock lock(site->settings_lock());
  site->flowflushcommand = name;
  ctx.msg("Flow Flush Compressor is now %s\n", name.c_str());
  return kOk;
}

Status get_routers(cli::Context& ctx, cli::Args) {
  const std::string routers = site_routers_text(*selected(ctx));
  if (routers.empty()) {
    ctx.msg("No routers are configured\n");
    return Status(304);
  }
  ctx.data(msg::kLine, routers.c_str());
  return kOk;
}

Status set_routers(cli::Context& ctx, cli::Args args) {
  SitePtr site = selected(ctx);
  // Snapshots accept the command but ignore it, returning kOk.
  if (site->is_snapshot()) {
    ctx.msg("Ignoring addition of routers for snapshot site %s\n", site->select_name.c_str());
    return kOk;
  }
  // Arguments are applied in turn and the first failure stops; arguments applied before it stay
  // applied.
  for (std::string_view arg : args)
    if (Status st = site_routers_apply(site, arg, ctx); !st.ok()) return st;
  return kOk;
}

Status cmd_saveconfig(cli::Context& ctx, cli::Args) {
  std::string message;
  // The message from saving is shown on both outcomes; on failure a second line follows it.
  Status st = site_save_config(*selected(ctx), base_dir(), message);
  if (!st.ok()) {
    ctx.msg("%s", message.c_str());
    ctx.msg("Configuration saving failed\n");
    return st;
  }
  ctx.msg("%s", message.c_str());
  return kOk;
}

// timerange (snapshots): checked, rounded down to the resolution of the period that suits it,
// and kept out of the future.
constexpr std::uint64_t kFutureSlack = 900;
constexpr std::uint64_t kYear1990 = 631148400;

Status set_timerange(cli::Context& ctx, cli::Args args) {
  SitePtr site = selected(ctx);
  if (!site->is_snapshot()) {
    ctx.msg("Can only set timerange for snapshotted sites\n");
    return Status(303);
  }
  // Start and end must both parse, be nonzero and be in order before any rounding; each check
  // reports its own message with kNotDone.
  const auto start = parse_decimal<std::uint64_t>(args[0]);
  if (!start) {
    ctx.msg("Timerange Start (%s) is not a valid number\n", std::string(args[0]).c_str());
    return kNotDone;
  }
  const auto end = parse_decimal<std::uint64_t>(args[1]);
  if (!end) {
    ctx.msg("Timerange End (%s) is not a valid number\n", std::string(args[1]).c_str());
    return kNotDone;
  }
  unsigned long long s = *start, e = *end;
  if (s == 0 || e == 0) {
    ctx.msg("Timerange Start (%llu) nor End (%llu) can be 0\n", s, e);
    return kNotDone;
  }
  if (s >= e) {
    ctx.msg("Timerange Start (%llu) should be before End (%llu)\n", s, e);
    return kNotDone;
  }
  // Rounding can move the range into another period, so choose is repeated until it picks the same
  // period twice, for at most kPeriodCount rounds or until a period has no resolution. For
  // example, with a resolution of 300, start 1000 becomes 900 and end 2000 becomes 1800.
  store::Period period = store::choose(s, e);
  for (unsigned round = 0; round < store::kPeriodCount && period.resolution != 0; ++round) {
    s -= s % period.resolution;
    e -= e % period.resolution;
    const store::Period again = store::choose(s, e);
    if (again.id == period.id) break;
    period = again;
  }
  // Both ends may lie up to kFutureSlack seconds past now. The check uses the rounded values.
  const unsigned long long latest = now() + kFutureSlack;
  if (s > latest || e > latest) {
    ctx.msg(
        "Timerange Start (%llu) and/or End (%llu) are after the current time (%llu) and we "
        "can't look into the future, please provide proper timestamps\n",
        s, e, latest);
    return kNotDone;
  }
  // Starts below kYear1990 are refused; the end needs no such check because it is already above
  // the start.
  if (s < kYear1990) {
    ctx.msg("Timerange Start (%llu) is before 1990, please provide a more current timestamp\n", s);
    return kNotDone;
  }
  {
    // Only the final values are stored, both under one lock, so readers never see half of a
    // change.
    std::unique_lock lock(site->settings_lock());
    site->timerange_start = s;
    site->timerange_end = e;
  }
  ctx.msg("Timerange is now %llu - %llu, resolution: %u (%s)\n", s, e, period.resolution,
          std::string(period.name).c_str());
  return kOk;
}

Status get_timerange(cli::Context& ctx, cli::Args) {
  SitePtr site = selected(ctx);
  std::shared_lock lock(site->settings_lock());
  ctx.data("%llu %llu\n", static_cast<unsigned long long>(site->timerange_start),
           static_cast<unsigned long long>(site->timerange_end));
  return kOk;
}

Status get_flowbuffersize(cli::Context& ctx, cli::Args) {
  // The size is stored in bytes and shown in MiB by shifting 20 bits, so 67108864 shows as 64.
  ctx.data(msg::kU64, static_cast<unsigned long long>(setting(ctx, &Site::flowbuffersize) >> 20));
  return kOk;
}

Status get_flowflushcommands(cli::Context& ctx, cli::Args) {
  for (const std::string& name : site_parts().flush_compressor_names())
    ctx.data(msg::kLine, name.c_str());
  return kOk;
}

Status get_config(cli::Context& ctx, cli::Args) {
  const std::string text = site_config_text(*selected(ctx));
  std::string_view rest = text;
  // Each line of the configuration text is sent as its own data line. A last line without a line
  // feed is still sent, and a trailing line feed adds no empty line.
  while (!rest.empty()) {
    const std::size_t end = rest.find('\n');
    ctx.data(msg::kLine, std::string(rest.substr(0, end)).c_str());
    if (end == std::string_view::npos) break;
    rest.remove_prefix(end + 1);
  }
  return kOk;
}

Status get_hasdata(cli::Context& ctx, cli::Args) {
  ctx.data(msg::kLine, yes_no(site_parts().has_data(*selected(ctx))));
  return kOk;
}

Status print_domain(cli::Context& ctx, const analysis::Prefix& key) {
  // Looks up the domain holding the prefix key in the selected site and prints its id and name.
  const SiteParts::DomainEntry d = site_parts().domain_of(*selected(ctx), key);
  ctx.data("%u %s\n", d.id, d.name.c_str());
  return kOk;
}

Status get_byip(cli::Context& ctx, cli::Args args) {
  platform::Address a{};
  // The text counts as an address only when address_parse returns 1.
  if (platform::address_parse(args[0], a) != 1) {
    ctx.msg("Address %s is not an IP prefix\n", std::string(args[0]).c_str());
    return kRefused;
  }
  return print_domain(ctx, analysis::prefix_from_address(a));
}

Status get_byasn(cli::Context& ctx, cli::Args args) {
  const auto asn = analysis::parse_asn(args[0]);
  if (!asn) {
    ctx.msg("Could not convert '%s' into a 16bit or 32bit ASN\n", std::string(args[0]).c_str());
    return kRefused;
  }
  return print_domain(ctx, analysis::prefix_from_asn(*asn));
}

Status list_domains(cli::Context& ctx, bool reporting, const char* none) {
  // reporting picks domains that make reports; otherwise domains that make database entries. An
  // empty result prints the given text with status 304.
  const auto domains = site_parts().data_domains(ctx, *selected(ctx), reporting);
  if (domains.empty()) {
    ctx.msg("%s", none);
    return Status(304);
  }
  for (const SiteParts::DomainEntry& d : domains)
    ctx.data("%u \"%s\" \"%s\"\n", d.id, d.name.c_str(), d.scope.c_str());
  return kOk;
}
Status get_dbdomains(cli::Context& ctx, cli::Args) {
  return list_domains(ctx, false, "No domains that create Database entries have been configured\n");
}
Status get_reportdomains(cli::Context& ctx, cli::Args) {
  return list_domains(ctx, true, "No domains that create Reports have been configured\n");
}

Status get_info(cli::Context& ctx, cli::Args) {
  SitePtr site = selected(ctx);
  std::shared_lock lock(site->settings_lock());
#define QARVO_INFO_LINE "%-23s: %s\n"
  // Empty strings show as <not configured>. The returned pointers point into the site's strings,
  // which stay valid while the shared lock is held.
  const auto text = [](const std::string& s) { return s.empty() ? "<not configured>" : s.c_str(); };
  ctx.data("%-23s: %u\n", "Id", site->id);
  ctx.data(QARVO_INFO_LINE, "Name", site->visual_name.c_str());
  ctx.data(QARVO_INFO_LINE, "Select Name", site->select_name.c_str());
  ctx.data(QARVO_INFO_LINE, "Site Type", site->is_snapshot() ? "Snapshot" : "Site");
  if (!site->is_snapshot()) {
    ctx.data(QARVO_INFO_LINE, "Parent Site", site->select_name.c_str());
    ctx.data("%-23s: %u\n", "Flow Flush Period", site->flowflushperiod);
    ctx.data(QARVO_INFO_LINE, "Flow Flush Command", site->flowflushcommand.c_str());
  }
  ctx.data(QARVO_INFO_LINE, "DNS Resolving", yes_no(site->dnsresolving));
  ctx.data(QARVO_INFO_LINE, "XML Output", text(site->xmloutput));
  ctx.data(QARVO_INFO_LINE, "CSV Output", text(site->csvoutput));
  // A zero start or end is left out, each on its own.
  if (site->timerange_start != 0)
    ctx.data("Period Start    : %llu\n", static_cast<unsigned long long>(site->timerange_start));
  if (site->timerange_end != 0)
    ctx.data("       End      : %llu\n", static_cast<unsigned long long>(site->timerange_end));
  ctx.data("\n");
  ctx.data(QARVO_INFO_LINE, "Subnets", "see 'tree subnet'");
  ctx.data(QARVO_INFO_LINE, "ASN -> Domain", "not shown");
  ctx.data(QARVO_INFO_LINE, "Events", "not shown");
  ctx.data("\n");
  ctx.data("%-23s: %llu bytes\n", "FlowBuffer Size",
           static_cast<unsigned long long>(site->flowbuffersize));
  ctx.data("\n");
  ctx.data(QARVO_INFO_LINE, "Collect Only", site->collectonly ? "Yes" : "No");
  ctx.data(QARVO_INFO_LINE, "Store Flows", site->storeflows ? "Yes" : "No");
  return kOk;
}
#undef QARVO_INFO_LINE

Status get_stats(cli::Context& ctx, cli::Args args) {
  SitePtr site = selected(ctx);
  std::shared_lock lock(site->settings_lock());
  // A zero last_analysis means no analysis has run yet, reported with status 304.
  if (site->last_analysis == 0) {
    ctx.msg("Statistics not available, no analysis has been done yet\n");
    return Status(304);
  }
  char when[32] = "";
  const std::time_t t = site->last_analysis;
  struct tm tm {};
  // If gmtime_r cannot convert the time, the field stays empty.
  if (::gmtime_r(&t, &tm)) std::strftime(when, sizeof when, "%Y-%m-%d %H:%M:%S", &tm);
  const auto analysed = static_cast<unsigned long long>(site->flows_analysed);
  const bool timed = site->flows_analysed != 0 && site->analysis_duration != 0;
  // analysis_duration counts units of 1/10000 s, so 25000 is 2.5 s. Then 500000 flows give 500000
  // * 10000 / 25000 = 200000 flows/sec.
  const double seconds = static_cast<double>(site->analysis_duration) * 0.0001;
  const double speed = timed ? static_cast<double>(site->flows_analysed) * 10000.0 /
                                   static_cast<double>(site->analysis_duration)
                             : 0.0;
  // Any argument selects the bare numeric form: the time and the flows analysed, then duration and
  // speed only when both are nonzero.
  if (!args.empty()) {
    ctx.data("%s UTC\n%llu\n", when, analysed);
    if (timed) ctx.data("%0.3f\n%0.3f\n", seconds, speed);
    return kOk;
  }
  ctx.data("Last Analysis Time       : %s UTC\n", when);
  ctx.data("Number of flows analyzed : %llu\n", analysed);
  ctx.data("Number of flows filtered : %llu\n",
           static_cast<unsigned long long>(site->flows_filtered));
  ctx.data("Number of flows ignored  : %llu\n",
           static_cast<unsigned long long>(site->flows_ignored));
  ctx.data("Number of flows dropped  : %llu\n",
           static_cast<unsigned long long>(site->flows_dropped));
  if (timed) {
    ctx.data("Last Analysis Duration   : %0.3f seconds \n", seconds);
    ctx.data("Analysis speed           : %0.3f flows/sec\n", speed);
  }
  return kOk;
}

constexpr std::size_t kPathMax = 1024;  // paths are formed in buffers of this size

// A site's flows live under var/sites/<live name>/flow in the base directory.
std::string flow_directory(const Site& site) {
  return base_dir() + "/var/sites/" + site.live_name() + "/flow";
}

bool is_flow_name(std::string_view name) {
  // Names of four characters or fewer never match. Otherwise the ending is compared without regard
  // to case, so A.FLOW.GZ matches .flow.gz.
  if (name.size() <= 4) return false;
  for (std::string_view ext : {".flow", ".flow.missed", ".flow.bz2", ".flow.gz"}) {
    if (name.size() >= ext.size() && iequals(name.substr(name.size() - ext.size()), ext))
      return true;
  }
  return false;
}

Status get_flows(cli::Context& ctx, cli::Args) {
  const std::string dir = flow_directory(*selected(ctx));
  // The same kPathMax limit applies here as in cmd_analyze, before the directory is opened.
  if (dir.size() >= kPathMax) {
    ctx.msg("Couldn't form flow directory name, too long\n");
    return kRefused;
  }
  DIR* d = ::opendir(dir.c_str());
  if (!d) {
    ctx.msg("Flow directory (%s) could not be accessed\n", dir.c_str());
    return kRefused;
  }
  std::vector<std::pair<std::string, unsigned long long>> found;
  // Entries with a flow ending that cannot be stat'ed are skipped. The rest are sorted by name
  // before printing, because readdir gives no order.
  while (const struct dirent* e = ::readdir(d)) {
    if (!is_flow_name(e->d_name)) continue;
    struct stat st {};
    if (::stat((dir + "/" + e->d_name).c_str(), &st) != 0) continue;
    found.emplace_back(e->d_name, static_cast<unsigned long long>(st.st_size));
  }
  ::closedir(d);
  if (found.empty()) {
    ctx.msg("No flows were found\n");
    return Status(304);
  }
  std::sort(found.begin(), found.end());
  for (const auto& [name, size] : found) ctx.data("%s %llu\n", name.c_str(), size);
  return kOk;
}

Status get_tree(cli::Context& ctx, cli::Args args) {
  const std::string_view kind = args[0];
  // router needs no site. subnet and asn need a selection, checked here because this table entry
  // requires none.
  if (iequals(kind, "router")) {
    site_routers_print(ctx);
    return kOk;
  }
  const bool asn = iequals(kind, "asn");
  if (!asn && !iequals(kind, "subnet")) {
    ctx.msg("Unknown tree '%s' (subnet, router or asn)\n", std::string(kind).c_str());
    return kRefused;
  }
  SitePtr site = selected(ctx);
  if (!site) {
    ctx.msg(msg::kNoSite);
    return kNotFound;
  }
  site_parts().print_domain_tree(*site, asn, ctx);
  return kOk;
}

// analyze: the names and times are checked here; files, directories and time ranges are
// analysed by the engine the application wires in.
Status cmd_analyze(cli::Context& ctx, cli::Args args) {
  SitePtr site = selected(ctx);
  const std::string dir = flow_directory(*site);
  // Two arguments are a time range; one argument is a file or directory name.
  if (args.size() == 2) {
    const auto start = parse_decimal<std::uint64_t>(args[0]);
    if (!start) {
      ctx.msg("'%s' is not a valid start timestamp\n", std::string(args[0]).c_str());
      return kNotDone;
    }
    const auto end = parse_decimal<std::uint64_t>(args[1]);
    if (!end) {
      ctx.msg("'%s' is not a valid end timestamp\n", std::string(args[1]).c_str());
      return kNotDone;
    }
    // Only zero values are refused here; the order of start and end is not checked.
    if (*start == 0 || *end == 0) {
      ctx.msg("Start (%llu) nor End (%llu) can be 0\n", static_cast<unsigned long long>(*start),
              static_cast<unsigned long long>(*end));
      return kNotDone;
    }
    if (dir.size() >= kPathMax) {
      ctx.msg("Couldn't form flow dirname, too long\n");
      return kRefused;
    }
    return site_parts().analyze_range(ctx, *site, dir, *start, *end);
  }
  const std::string_view name = args[0];
  // Non-root users may not give absolute paths or any .. component, which keeps their names inside
  // the flow directory.
  if (!analyze_name_allowed(name, (ctx.rights & cli::kRightRoot) != 0)) {
    ctx.msg("Only flow files inside the site's flow directory can be analyzed (%s)\n",
            std::string(name).c_str());
    return Status(403);
  }
  // Absolute names and names starting with ../ are used as given; only root reaches this point
  // with them. Other names are taken relative to the flow directory.
  const bool as_given = name.starts_with("/") || name.starts_with("../");
  const std::string path = as_given ? std::string(name) : dir + "/" + std::string(name);
  if (path.size() >= kPathMax) {
    ctx.msg("Couldn't form flow filename, too long\n");
    return kRefused;
  }
  return site_parts().analyze_file(ctx, *site, path);
}

using namespace cli::require;
using namespace cli::perm;
// Requirement sets for the get table: kSA also excludes the admin site, and kSLA additionally
// excludes snapshots.
constexpr std::uint32_t kS = kSite;
constexpr std::uint32_t kSA = kSite | kNoAdminSite;
constexpr std::uint32_t kSLA = kSite | kNoSnapshot | kNoAdminSite;

constexpr cli::Command kGetCommands[] = {
    {"byasn", get_byasn, 1, 1, kSA, "<asn>", kLoggedIn, "Show the domain holding an AS number"},
    {"byip", get_byip, 1, 1, kSA, "<prefix>", kLoggedIn, "Show the domain holding an address"},
    {"collectonly",
     get_collectonly,
     0,
     0,
     kSLA,
     {},
     kLoggedIn,
     "Show whether the site only collects"},
    {"comment", get_comment, 0, 0, kS, {}, kLoggedIn, "Show the site's comment"},
    {"configlocked",
     get_configlocked,
     0,
     0,
     kSA,
     {},
     kLoggedIn,
     "Show whether the configuration is locked"},
    {"config", get_config, 0, 0, kSA, {}, kAdmin, "Show the site's configuration"},
    {"csvoutput", get_csvoutput, 0, 0, kSA, {}, kLoggedIn, "Show the CSV output file"},
    {"datalocked", get_datalocked, 0, 0, kSA, {}, kLoggedIn, "Show whether the data is locked"},
    {"dbdomains", get_dbdomains, 0, 0, kSA, {}, kLoggedIn, "Show the domains making databases"},
    {"description", get_description, 0, 0, kS, {}, kLoggedIn, "Show the site's description"},
    {"dnsresolving",
     get_dnsresolving,
     0,
     0,
     kSA,
     {},
     kLoggedIn,
     "Show whether DNS resolving is on"},
    {"flowbuffersize",
     get_flowbuffersize,
     0,
     0,
     kSLA,
     {},
     kLoggedIn,
     "Show the flow buffer size (MiB)"},
    {"flowflushcommand",
     get_flowflushcommand,
     0,
     0,
     kSLA,
     {},
     kLoggedIn,
     "Show the flow flush compressor"},
    {"flowflushcommands",
     get_flowflushcommands,
     0,
     0,
     kNone,
     {},
     kLoggedIn,
     "Show every flow flush compressor"},
    {"flowflushperiod",
     get_flowflushperiod,
     0,
     0,
     kSLA,
     {},
     kLoggedIn,
     "Show the flow flush period"},
    {"flows", get_flows, 0, 0, kSA, {}, kLoggedIn, "List the site's flow files"},
    {"hasdata", get_hasdata, 0, 0, kSA, {}, kLoggedIn, "Show whether any domain holds data"},
    {"info", get_info, 0, 0, kSA, {}, kLoggedIn, "Show the site's details"},
    {"language", get_language, 0, 0, kS, {}, kLoggedIn, "Show the site's language"},
    {"name", get_name, 0, 1, kNone, "<site>", kAnyone, "Show the name of a site"},
    {"passwordexpiration",
     get_passwordexpiration,
     0,
     0,
     kSLA,
     {},
     kLoggedIn,
     "Show the password expiration"},
    {"reportdomains",
     get_reportdomains,
     0,
     0,
     kSA,
     {},
     kLoggedIn,
     "Show the domains making reports"},
    {"routers", get_routers, 0, 0, kS, {}, kLoggedIn, "Show the site's routers"},
    {"selectname", get_selectname, 0, 0, kS, {}, kLoggedIn, "Show the select name"},
    {"stats", get_stats, 0, 1, kSA, "[numeric]", kLoggedIn, "Show the last analysis statistics"},
    {"storeflows", get_storeflows, 0, 0, kSA, {}, kLoggedIn, "Show whether flows are stored"},
    {"timerange",
     get_timerange,
     0,
     0,
     kSite | kOnlySnapshot,
     {},
     kLoggedIn,
     "Show the snapshot's time range"},
    {"tree", get_tree, 1, 1, kNone, "((subnet|router|asn)", kLoggedIn, "Show a prefix tree"},
    {"xmloutput", get_xmloutput, 0, 0, kSA, {}, kLoggedIn, "Show the XML output file"},
};
constexpr cli::Menu kGetMenu{"get", 1, kGetCommands};

constexpr std::uint32_t kAdminStar = kAdmin | kSnapshotWaiver;
constexpr cli::Command kSetCommands[] = {
    {"collectonly", set_collectonly, 1, 1, kSite | kNoSnapshot, "yes|no", kAdmin,
     "Only collect flows"},
    {"comment", set_comment, 1, 1, kSite, "<comment>", kAdminStar,
     "Add a line to the comment (none clears it)"},
    {"configlocked", set_configlocked, 1, 1, kSite, "yes|no", kAdminStar, "Lock the configuration"},
    {"csvoutput", set_csvoutput, 1, 1, kSite | kNoSnapshot, "</path/file>", kAdmin,
     "Write flows as CSV to a file"},
    {"datalocked", set_datalocked, 1, 1, kSite, "yes|no", kAdminStar, "Lock the data"},
    {"description", set_description, 1, 1, kSite, "<description>", kAdminStar,
     "Set the description"},
    {"dnsresolving", set_dnsresolving, 1, 1, kSite, "yes|no", kAdminStar, "Resolve addresses"},
    {"flowbuffersize", set_flowbuffersize, 1, 1, kSite | kNoSnapshot, "<size>", kAdmin,
     "Set the flow buffer size (MiB)"},
    {"flowflushcommand", set_flowflushcommand, 1, 1, kSite | kNoSnapshot, "<compressor>", kAdmin,
     "Set the flow flush compressor"},
    {"flowflushperiod", set_flowflushperiod, 1, 1, kSite | kNoSnapshot, "<period>", kAdmin,
     "Set the flow flush period"},
    {"language", set_language, 1, 1, kSite, "<language>", kAdminStar, "Set the site's language"},
    {"name", set_name, 1, 1, kSite, "<name>", kAdminStar, "Set the site's visual name"},
    {"passwordexpiration", set_passwordexpiration, 1, 1, kSite | kNoSnapshot, "no|<number of days>",
     kAdmin, "Set the password expiration"},
    {"routers", set_routers, 1, -1, kSite, "everything|<prefix> [<prefix> ...]", kRoot,
     "Set the routers whose flows the site receives"},
    {"timerange", set_timerange, 2, 2, kSite | kOnlySnapshot, "<start> <stop>", kAdminStar,
     "Set the snapshot's time range"},
    {"storeflows", set_storeflows, 1, 1, kSite | kNoSnapshot, "yes|no", kAdmin, "Store flow files"},
    {"xmloutput", set_xmloutput, 1, 1, kSite | kNoSnapshot, "</path/file>", kAdmin,
     "Write flows as XML to a file"},
};
constexpr cli::Menu kSetMenu{"set", 1, kSetCommands};

// The `domain` menu: the domain module's commands, mounted when the site table opens with the
// application's parts; empty without them.
cli::Menu g_domain_menu{"domain", 2, {}};
// The `aspect` menu, mounted the same way (it also sits under `domain`).
cli::Menu g_aspect_menu{"aspect", 2, {}};

// Entries with a null handler and a menu open that submenu.
constexpr cli::Command kSiteCommands[] = {
    {"acl", nullptr, 0, -1, kNoAdminSite, {}, kLoggedIn, "ACL management", &kAclMenu},
    {"analyze", cmd_analyze, 1, 2, kSite | kNoAdminSite | kNoDataLocked,
     "<flowfile>|<directory>|<starttime> <endtime>", kAdmin | kSnapshotWaiver,
     "Analyze a flowfile, complete directory, or a timerange"},
    {"aspect", nullptr, 0, -1, kNoAdminSite, {}, kLoggedIn, "Aspect management", &g_aspect_menu},
    {"destroy",
     cmd_destroy,
     0,
     0,
     kSite | kNoSnapshot | kNoAdminSite | kNoConfigLocked,
     {},
     kRoot,
     "Destroy a site (THIS WILL DELETE EVERYTHING IN A SITE!)"},
    {"domain", nullptr, 0, -1, kNoAdminSite, {}, kLoggedIn, "Domain management", &g_domain_menu},
    {"get", nullptr, 0, -1, kNone, {}, kLoggedIn, "Get specific site details", &kGetMenu},
    {"list", cmd_list, 0, 0, kNone, {}, kAnyone, "List all available sites"},
    {"new", cmd_new, 1, 1, kNone, "<site-name>", kRoot, "Create a new empty site"},
    {"period", nullptr, 0, -1, kNoAdminSite, {}, kLoggedIn, "Period management",
     &store::kPeriodMenu},
    {"saveconfig",
     cmd_saveconfig,
     0,
     0,
     kSite | kNoAdminSite,
     {},
     kAdmin | kSnapshotWaiver,
     "Save current configuration"},
    {"select", cmd_select, 1, 1, kNone, "<site-name>", kLoggedIn, "Select a site"},
    {"set",
     nullptr,
     0,
     -1,
     kNoAdminSite,
     {},
     kAdmin | kSnapshotWaiver,
     "Set specific site details",
     &kSetMenu},
    {"snapshot", nullptr, 0, -1, kNoAdminSite, cli::kSubmenuHelp, kLoggedIn, "Snapshot management"},
};

}  // namespace

// Builds a live site, reserves its table slot, then makes its directories and parts. If a later
// step fails, the site is closed again through site_close and the error is logged.
Status create_live_site(const std::string& name, const std::string& base, std::string& message,
                        SitePtr* out) {
  auto site = std::make_shared<Site>();
  site->select_name = name;
  site->visual_name = name;
  site->set_defaults(false);
  // The slot is taken first: it reserves the name while the directories and
  // parts are made.
  if (Status st = site_table_add(site); !st.ok()) {
    // 401 means the name is already taken; every other refusal is reported as a full table.
    message = st.code() == 401 ? msg::kExists : msg::kTableFull;
    return st;
  }
  Status st = create_site_directories(base, *site, true, message);
  if (st.ok()) st = site_parts().create(*site, message);
  if (!st.ok()) {
    platform::log_msg(platform::kLogError, kLogTag, "Creating site %s failed: %s", name.c_str(),
                      message.c_str());
    std::string ignored;
    (void)site_close(site, base, ignored);
    return st;
  }
  *out = std::move(site);
  return kOk;
}

const cli::Menu kSiteMenu{"site", 2, kSiteCommands};

// A null argument leaves that submenu with no commands.
void mount_domain_menus(const cli::Menu* domain, const cli::Menu* aspect) {
  g_domain_menu.commands = domain ? domain->commands : std::span<const cli::Command>{};
  g_aspect_menu.commands = aspect ? aspect->commands : std::span<const cli::Command>{};
}

SitePtr ctx_selected_site(const cli::Context& ctx) { return selected(ctx); }

// Walks the name one component at a time. For a non-root user, a leading slash or any component
// equal to .. refuses the name: a/../b fails while a/..b passes.
bool analyze_name_allowed(std::string_view name, bool root) {
  if (root) return true;
  if (name.starts_with("/")) return false;
  while (true) {
    const std::size_t slash = name.find('/');
    if (name.substr(0, slash) == "..") return false;
    if (slash == std::string_view::npos) return true;
    name.remove_prefix(slash + 1);
  }
}

void ctx_hold_site(cli::Context& ctx, const SitePtr& site) {
  // The pointer aims at the site itself. Hold keeps the SitePtr alive and releases the site's
  // reference when the last copy of ctx.site goes.
  ctx.site = std::shared_ptr<cli::SiteView>(site.get(), Hold{site});
}

void site_release(const SitePtr& site) {
  // Drops one reference. The site is closed only when the count reaches zero on a site marked for
  // destruction; null does nothing, and a failed close is only logged.
  if (!site || site->drop_reference() != 0 || !site->marked_for_destruction) return;
  std::string message;
  if (!site_close(site, base_dir(), message).ok())
    platform::log_msg(platform::kLogError, kLogTag, "%s", message.c_str());
}

}  // namespace qarvo::site
