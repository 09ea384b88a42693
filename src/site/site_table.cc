/*
 * Keeps the process-wide table of sites: a fixed array of shared site pointers indexed by site id,
 * guarded by one read-write lock, with slot 0 holding the Administrative site that site_table_init
 * creates. Additions take the lowest free slot, look-ups skip sites marked for destruction, and
 * the acquire variants take a site reference while the shared lock is still held. Closing a site
 * takes it out of the routers and the table, then closes its parts through the SiteParts installed
 * at init, and removes its directory only when the site was marked. Name checks, directory paths,
 * and directory creation and removal all use the same layout under the base directory.
 */
#include "site/site_table.h"

#include <sys/stat.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <mutex>
#include <shared_mutex>

#include "cli/context.h"
#include "common/text.h"
#include "platform/log.h"
#include "platform/util.h"
#include "site/site_cmd.h"
#include "site/site_routers.h"

namespace qarvo::site {
namespace {

std::shared_mutex g_table_lock;
std::array<SitePtr, kMaxSites> g_slots;  // guarded by g_table_lock
std::uint64_t g_in_use = 0;              // one more than the highest slot ever taken
SiteParts* g_parts = nullptr;            // set with the table, before any client exists

// A slot counts only when it holds a site that is not marked for destruction. Every look-up below
// filters with this, while sites_all and site_table_add do not, so a marked site is still listed
// and still holds its name.
bool usable(const SitePtr& s) { return s && !s->marked_for_destruction; }

// Only lowercase letters, digits, underscore and dot pass; uppercase is refused, so 'Web' fails
// check_site_name on its 'W'.
bool allowed_name_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '.';
}

// These path pieces are shared by site_directory and max_site_name_length, so the name cap follows
// the same layout the directories use.
constexpr std::string_view kSitesDir = "/var/sites/";
constexpr std::string_view kConfTail = "/etc/site.conf";

}  // namespace

// Every call stamps last_used with the current time. The collect and store flags and the buffer
// size are chosen for both cases, but a snapshot keeps whatever flush period and command it
// already had, because only non-snapshots get those reset.
void Site::set_defaults(bool administrative) {
  last_used = static_cast<std::uint64_t>(std::time(nullptr));
  dnsresolving = true;
  if (is_snapshot() || administrative) {
    collectonly = true;
    storeflows = false;
    flowbuffersize = 0;
  } else {
    collectonly = false;
    storeflows = true;
    flowbuffersize = kDefaultFlowBufferSize;
  }
  if (!is_snapshot()) {
    flowflushperiod = kDefaultFlushPeriod;
    flowflushcommand = kDefaultFlushCommand;
  }
}

// The count is atomic: the collector takes and drops a reference per datagram, and a lock per
// site would make every receiving thread wait on the others. What keeps a site from being handed
// out while it closes is the site-table lock: references are only taken under it, and a site is
// marked for destruction under it, so once marked its count only goes down, and the one drop
// that reaches 0 sees the mark.
void Site::take_reference() { references_.fetch_add(1, std::memory_order_relaxed); }

// Decrements with a compare-and-swap loop rather than fetch_sub, so the count never wraps below
// zero: at 0 the loop exits without writing and 0 is returned. Otherwise it answers what is left,
// e.g. a count of 3 returns 2; a failed exchange reloads count and retries.
std::uint32_t Site::drop_reference() {
  std::uint32_t count = references_.load(std::memory_order_relaxed);
  while (count > 0 && !references_.compare_exchange_weak(
                          count, count - 1, std::memory_order_acq_rel, std::memory_order_relaxed)) {
  }
  return count > 0 ? count - 1 : 0;
}

std::uint32_t Site::references() const { return references_.load(std::memory_order_acquire); }

// Fallback parts for when site_table_init was given none, or after site_table_clear: each hook
// succeeds without doing anything, and rights come straight from the context.
Status NoSiteParts::create(Site&, std::string&) { return kOk; }
Status NoSiteParts::resize_flow_buffers(Site&, std::uint64_t, std::string&) { return kOk; }
Status NoSiteParts::write_config(const Site&, cli::Context&) { return kOk; }
std::uint8_t NoSiteParts::rights(const cli::Context& ctx, const Site&) { return ctx.rights; }

// Recognises only the default flush command, case-insensitively, and reports it as available with
// no external program; any other key answers false and leaves the outputs untouched.
bool NoSiteParts::flush_compressor(std::string_view key, std::string& name, std::string& program,
                                   bool& available) {
  if (!iequals(key, kDefaultFlushCommand)) return false;
  name = kDefaultFlushCommand;
  program.clear();
  available = true;
  return true;
}

std::vector<std::string> NoSiteParts::flush_compressor_names() { return {kDefaultFlushCommand}; }

// Base behaviour inherited by NoSiteParts: analysis is refused with a message to the context and
// Status(500).
Status SiteParts::analyze_file(cli::Context& ctx, Site&, const std::string& path) {
  ctx.msg("Can't analyze %s: the analysis engine is not built yet\n", path.c_str());
  return Status(500);
}

// The range bounds are ignored and the directory is passed on as the file path, so the same
// refusal is reported.
Status SiteParts::analyze_range(cli::Context& ctx, Site& site, const std::string& dir,
                                std::uint64_t, std::uint64_t) {
  return SiteParts::analyze_file(ctx, site, dir);
}

// Without domain data, every prefix falls into one catch-all entry with code 0.
SiteParts::DomainEntry SiteParts::domain_of(const Site&, const analysis::Prefix&) {
  return {0, "Other", "All"};
}
bool SiteParts::has_data(const Site&) { return false; }
std::vector<SiteParts::DomainEntry> SiteParts::data_domains(const cli::Context&, const Site&,
                                                            bool) {
  return {};
}
void SiteParts::select_default_domain(cli::Context& ctx, const Site&) { ctx.domain.reset(); }
// Prints a default-constructed prefix tree, since these base parts hold no domains.
void SiteParts::print_domain_tree(const Site&, bool, MessageSink& out) {
  analysis::PrefixTree().print(out);
}

SiteParts& no_site_parts() {
  static NoSiteParts parts;
  return parts;
}

// Falls back to the no-op parts whenever none are installed, so callers always get a usable
// reference; g_parts is read here without the table lock.
SiteParts& site_parts() { return g_parts ? *g_parts : no_site_parts(); }

// Repeat calls replace the parts and remount the domain menus each time. The Administrative site
// is built only when slot 0 is empty, and g_in_use is raised to 1 only from 0, so an existing
// table keeps its sites.
Status site_table_init(SiteParts& parts) {
  std::unique_lock lock(g_table_lock);
  g_parts = &parts;
  mount_domain_menus(parts.domain_menu(), parts.aspect_menu());
  if (g_slots[0]) return kOk;
  auto global = std::make_shared<Site>();
  global->id = 0;
  global->select_name = kGlobalSiteName;
  global->visual_name = "Administrative Site";
  global->language = "en_US";
  g_slots[0] = std::move(global);
  if (g_in_use == 0) g_in_use = 1;
  return kOk;
}

// The routers are cleared before the table lock is taken, then every slot is dropped. Sites still
// held elsewhere live on through their shared pointers, and site_parts() falls back to the no-op
// parts afterwards.
void site_table_clear() {
  site_routers_clear();
  std::unique_lock lock(g_table_lock);
  for (auto& s : g_slots) s.reset();
  g_in_use = 0;
  g_parts = nullptr;
}

// The name check runs over every occupied slot below g_in_use, marked ones included, before any
// slot is taken, so a duplicate never consumes an id. The site then gets the lowest empty slot,
// which may lie below g_in_use: with slots 0..4 taken and slot 2 emptied, the site gets id 2 and
// g_in_use stays 5.
Status site_table_add(const SitePtr& site) {
  std::unique_lock lock(g_table_lock);
  // A site marked for destruction keeps its name until it is closed: its final
  // removal deletes the directory both would share.
  for (std::uint64_t i = 0; i < g_in_use; ++i)
    if (g_slots[i] && iequals(g_slots[i]->select_name, site->select_name)) return Status(401);
  for (std::uint32_t i = 0; i < kMaxSites; ++i) {
    if (g_slots[i]) continue;
    site->id = i;
    g_slots[i] = site;
    if (i + 1 > g_in_use) g_in_use = i + 1;
    return kOk;
  }
  return kFailed;
}

// The slot is emptied only when it still holds this very site, so a stale pointer whose id was
// reused by a later site leaves the newer one alone. g_in_use is not lowered; scans skip the empty
// slot.
void site_table_remove(const SitePtr& site) {
  std::unique_lock lock(g_table_lock);
  if (site && site->id < kMaxSites && g_slots[site->id] == site) g_slots[site->id].reset();
}

void site_mark_for_destruction(const SitePtr& site) {
  std::unique_lock lock(g_table_lock);
  // Under the router lock as well: the router look-up takes references without the table lock.
  site_routers_mark_for_destruction(*site);
}

// The exchange makes a second close, concurrent or later, return at once. The routers and the
// table forget the site before its parts close, a live site with id 0 skips the parts close,
// leftover ACL holders are only logged, and the directory goes last, only for a site marked for
// destruction.
Status site_close(const SitePtr& site, std::string_view base_dir, std::string& message) {
  if (site->closed.exchange(true)) return kOk;
  // Off the everything list and out of the router tree first: the collector
  // must not find a closed site.
  site_routers_forget(*site);
  site_table_remove(site);
  if (site->id != 0 || site->is_snapshot()) site_parts().close(*site);
  site->acl_table.for_each([&](const std::shared_ptr<analysis::AclRef>& acl) {
    // Every holder but the table is a filter naming the ACL.
    const long users = acl.use_count() - 1;
    // The table's own copy is subtracted, so a use count of 3 reports 2 remaining holders.
    if (users > 0)
      platform::log_msg(platform::kLogWarn, "site",
                        "%u/%s's ACL %s's refcount is still %llu, closing anyway\n", site->id,
                        site->select_name.c_str(), acl->name().c_str(),
                        static_cast<unsigned long long>(users));
  });
  site->acl_table.clear();
  if (!site->marked_for_destruction) return kOk;
  return remove_site_directory(base_dir, *site, message);
}

// The pointers are copied under the shared lock, so callers walk the result without holding the
// table lock; marked sites are included.
std::vector<SitePtr> sites_all() {
  std::shared_lock lock(g_table_lock);
  std::vector<SitePtr> out;
  for (std::uint64_t i = 0; i < g_in_use; ++i)
    if (g_slots[i]) out.push_back(g_slots[i]);
  return out;
}

SitePtr site_find_by_name(std::string_view select_name) {
  std::shared_lock lock(g_table_lock);
  // The admin alias resolves only to slot 0, and the default alias to the first usable site from
  // slot 1 on. Any other name gets a case-insensitive match over all slots, slot 0 included, so
  // the global name also finds the Administrative site.
  if (iequals(select_name, kAdminAlias)) return usable(g_slots[0]) ? g_slots[0] : nullptr;
  if (iequals(select_name, kDefaultAlias)) {
    for (std::uint64_t i = 1; i < g_in_use; ++i)
      if (usable(g_slots[i])) return g_slots[i];
    return nullptr;
  }
  for (std::uint64_t i = 0; i < g_in_use; ++i)
    if (usable(g_slots[i]) && iequals(g_slots[i]->select_name, select_name)) return g_slots[i];
  return nullptr;
}

// Ids at or above kMaxSites return null before the array is indexed; snapshots are refused unless
// allowed.
SitePtr site_find_by_id(std::uint32_t id, bool allow_snapshots) {
  std::shared_lock lock(g_table_lock);
  if (id >= kMaxSites) return nullptr;
  const SitePtr& s = g_slots[id];
  if (!usable(s) || (!allow_snapshots && s->is_snapshot())) return nullptr;
  return s;
}

SitePtr site_acquire_by_id(std::uint32_t id, bool allow_snapshots) {
  std::shared_lock lock(g_table_lock);
  if (id >= kMaxSites) return nullptr;
  const SitePtr& s = g_slots[id];
  if (!usable(s) || (!allow_snapshots && s->is_snapshot())) return nullptr;
  s->take_reference();
  return s;
}

// Returns slot 0 as stored, without the usable() filter the other look-ups apply.
SitePtr site_global() {
  std::shared_lock lock(g_table_lock);
  return g_slots[0];
}

// Keeps slot order and drops marked sites and snapshots; slot 0 comes first whenever it is usable.
std::vector<SitePtr> sites_live() {
  std::shared_lock lock(g_table_lock);
  std::vector<SitePtr> out;
  for (std::uint64_t i = 0; i < g_in_use; ++i)
    if (usable(g_slots[i]) && !g_slots[i]->is_snapshot()) out.push_back(g_slots[i]);
  return out;
}

// Resolves names the same way as site_find_by_name, but takes the reference before the shared lock
// is released. Marking needs the exclusive lock, so it cannot slip in between finding the site and
// taking the reference.
SitePtr site_acquire_by_name(std::string_view select_name) {
  std::shared_lock lock(g_table_lock);
  SitePtr found;
  if (iequals(select_name, kAdminAlias)) {
    if (usable(g_slots[0])) found = g_slots[0];
  } else if (iequals(select_name, kDefaultAlias)) {
    for (std::uint64_t i = 1; i < g_in_use && !found; ++i)
      if (usable(g_slots[i])) found = g_slots[i];
  } else {
    for (std::uint64_t i = 0; i < g_in_use && !found; ++i)
      if (usable(g_slots[i]) && iequals(g_slots[i]->select_name, select_name)) found = g_slots[i];
  }
  if (found) found->take_reference();
  return found;
}

// The loader path is base + kSitesDir + name + kConfTail plus the NUL, so the name gets what
// remains of kLoaderPathLimit. With a base of length 20, fixed = 20 + 11 + 14 + 1 = 46, and names
// up to 210 fit; a base of 230 or more leaves 0, refusing every live name.
std::size_t max_site_name_length(std::size_t base_dir_len) {
  const std::size_t fixed = base_dir_len + kSitesDir.size() + kConfTail.size() + 1;
  return fixed >= kLoaderPathLimit ? 0 : kLoaderPathLimit - fixed;
}

Status check_site_name(std::string_view name, NameKind kind, std::size_t base_dir_len,
                       std::string& message) {
  // The special select names pass before any character rule, since their '-' would otherwise be
  // refused.
  if (kind == NameKind::kSelect &&
      (name == kGlobalSiteName || name == kAdminAlias || name == kDefaultAlias))
    return kOk;
  if (name.empty()) {
    message = "A site name can't be empty\n";
    return kRefused;
  }
  // This check is case-insensitive, so 'LIVE' is reserved too, and it applies to every kind.
  if (iequals(name, "live")) {
    message = "'live' is a reserved site name\n";
    return kRefused;
  }
  // Dots are counted during the scan. A live name is refused at its first dot, while snapshot and
  // select names may hold one: 'web.jan' passes as a snapshot, but 'web.jan.x' fails the count
  // below.
  std::size_t dots = 0;
  for (char c : name) {
    if (c == '.') ++dots;
    if (!allowed_name_char(c) || (c == '.' && kind == NameKind::kLive)) {
      message = platform::string_printf(
          "Illegal character '%c' in site name '%.*s' (allowed: a-z0-9._)\n", c,
          static_cast<int>(name.size()), name.data());
      return kRefused;
    }
  }
  if (dots > 1) {
    message = platform::string_printf(
        "Only one dot is allowed, this is the "
        "separator between site and snapshot (%.*s)\n",
        static_cast<int>(name.size()), name.data());
    return kRefused;
  }
  // Only live names are capped by length, since only they form the loader's configuration path.
  if (kind == NameKind::kLive && name.size() > max_site_name_length(base_dir_len)) {
    message = platform::string_printf("A site name is limited to %zu characters, '%.*s' has %zu\n",
                                      max_site_name_length(base_dir_len),
                                      static_cast<int>(name.size()), name.data(), name.size());
    return kRefused;
  }
  return kOk;
}

// A snapshot lives under its live site: for live 'web', snapshot 'web.jan' and base '/opt/q', the
// result is '/opt/q/var/sites/web/snapshots/jan'. A snapshot name without a dot is used whole.
std::string site_directory(std::string_view base_dir, const Site& site) {
  std::string path(base_dir);
  path += kSitesDir;
  if (site.is_snapshot()) {
    const std::string& live = site.live_name();
    path += live;
    path += "/snapshots/";
    std::string_view sel = site.select_name;
    const std::size_t dot = sel.find('.');
    path += dot == std::string_view::npos ? sel : sel.substr(dot + 1);
  } else {
    path += site.select_name;
  }
  return path;
}

Status create_site_directories(std::string_view base_dir, const Site& site, bool allow_existing,
                               std::string& message) {
  // Empty names, and live names containing a dot, are refused before any path is formed.
  if (site.select_name.empty() ||
      (!site.is_snapshot() && site.select_name.find('.') != std::string::npos)) {
    message = "Couldn't form site's directory name, too long\n";
    return kRefused;
  }
  const std::string dir = site_directory(base_dir, site);
  if (dir.size() + 16 >= 1024) {
    message = "Couldn't form site's directory name, too long\n";
    return kRefused;
  }
  // Everything up to and including the last '/' is the parent, which is made with its ancestors.
  // The site directory itself is made separately, so an existing one can be told apart.
  const std::string parent = dir.substr(0, dir.rfind('/') + 1);
  if (platform::make_directories(parent.c_str(), 0750) != 0) {
    message = platform::string_printf("Couldn't create site directory %s: %s\n", parent.c_str(),
                                      std::strerror(errno));
    return kRefused;
  }
  // EEXIST is accepted only with allow_existing; otherwise the message asks for the directory to
  // be purged first.
  if (::mkdir(dir.c_str(), 0750) != 0) {
    if (errno != EEXIST || !allow_existing) {
      message = errno == EEXIST ? platform::string_printf(
                                      "Site %s already exists, can't "
                                      "re-create it, please purge the "
                                      "directory (%s) first\n",
                                      site.select_name.c_str(), dir.c_str())
                                : platform::string_printf("Couldn't create site directory %s: %s\n",
                                                          dir.c_str(), std::strerror(errno));
      return kRefused;
    }
  }
  struct Sub {
    const char* name;
    mode_t mode;
    bool live_only;
  };
  // flow and snapshots are made only for live sites; db gets 0700 and the rest 0750. Existing
  // subdirectories are accepted, so a re-create with allow_existing fills in only the missing
  // ones.
  static constexpr Sub kSubs[] = {{"etc", 0750, false},
                                  {"db", 0700, false},
                                  {"flow", 0750, true},
                                  {"reports", 0750, false},
                                  {"snapshots", 0750, true}};
  for (const Sub& sub : kSubs) {
    if (sub.live_only && site.is_snapshot()) continue;
    const std::string path = dir + "/" + sub.name;
    if (::mkdir(path.c_str(), sub.mode) != 0 && errno != EEXIST) {
      message = platform::string_printf("Couldn't create site directory %s: %s\n", path.c_str(),
                                        std::strerror(errno));
      return kRefused;
    }
  }
  return kOk;
}

Status remove_site_directory(std::string_view base_dir, const Site& site, std::string& message) {
  // An empty name is refused because site_directory would then yield the sites directory itself,
  // and remove_tree would take every site under it.
  if (site.select_name.empty()) {
    message =
        "Couldn't form site's directory name, too long, site directory "
        "not removed\n";
    return kFailed;
  }
  const std::string dir = site_directory(base_dir, site);
  if (platform::remove_tree(dir.c_str()) != 0) {
    message = platform::string_printf("Some files in %s could not be cleaned up\n", dir.c_str());
    return kRefused;
  }
  return kOk;
}

}  // namespace qarvo::site
