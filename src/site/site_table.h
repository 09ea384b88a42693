// site/site_table.h: the daemon-wide site table. 4096 slots indexed by site id;
// slot 0 holds the Administrative site "-qarvo-" (also found as "-admin-";
// "-default-" names the first site in the slots after it). Holders keep a site
// alive through its shared pointer.
//
// A site's name stays reserved while its record occupies a slot: a site marked
// for destruction keeps its slot (and its directory) until its last reference
// is dropped and it is closed.
//
// Locks: the site-table lock (read-write) guards the slots and the count of
// slots in use; it is taken before a site's settings lock.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

#include "analysis/acl.h"
#include "analysis/acl_ref.h"
#include "cli/context.h"
#include "common/status.h"
#include "site/site_parts.h"

namespace qarvo::domain {
class DomainTable;
}
namespace qarvo::analysis {
class AspectTable;
}
namespace qarvo::flow {
class TemplateDb;
}

namespace qarvo::site {

inline constexpr std::uint32_t kMaxSites = 4096;
inline constexpr char kGlobalSiteName[] = "-qarvo-";
inline constexpr char kAdminAlias[] = "-admin-";
inline constexpr char kDefaultAlias[] = "-default-";
inline constexpr std::uint32_t kDefaultFlushPeriod = 86400;
inline constexpr char kDefaultFlushCommand[] = "remove";
inline constexpr std::uint64_t kDefaultFlowBufferSize = 8ull << 20;
// The loader forms "<base>/var/sites/<site>/etc/site.conf" in a buffer of this
// size (NUL included); a live-site name is capped so that this path fits.
inline constexpr std::size_t kLoaderPathLimit = 256;

class Site : public cli::SiteView {
 public:
  std::string_view name() const override { return select_name; }
  bool is_global() const override { return id == 0 && !parent; }
  bool is_snapshot() const override { return parent != nullptr; }
  bool loading_snapshot() const override { return loading && parent != nullptr; }
  bool config_locked() const override { return configlocked; }
  bool config_loading() const override { return loading; }
  bool data_locked() const override { return datalocked; }

  std::uint32_t id = 0;
  std::string select_name;
  std::string visual_name;
  std::string language;
  std::string comment;           // lines joined by a line feed; empty = none
  std::string description;       // empty = none
  std::shared_ptr<Site> parent;  // the live site of a snapshot; null for a live site
  std::uint32_t flowflushperiod = kDefaultFlushPeriod;  // seconds; 0 = never flushed
  std::string flowflushcommand = kDefaultFlushCommand;  // compressor name
  std::string xmloutput, csvoutput;                     // empty = none
  std::uint64_t timerange_start = 0,
                timerange_end = 0;       // snapshots only; 0 = unset
  std::uint64_t flowbuffersize = 0;      // bytes
  std::uint64_t passwordexpiration = 0;  // days; 0 = passwords don't expire
  std::uint64_t last_used = 0;           // UNIX seconds
  // The last analysis, written by the analysis engine under the settings lock.
  std::uint64_t analysis_duration = 0;  // units of 100 microseconds
  std::uint64_t flows_analysed = 0, flows_filtered = 0, flows_ignored = 0, flows_dropped = 0;
  std::uint32_t last_analysis = 0;  // UNIX seconds; 0 = no analysis yet
  bool dnsresolving = true;
  bool collectonly = true;
  bool storeflows = false;
  bool marked_for_destruction = false;
  bool configlocked = false;
  bool datalocked = false;
  bool loading = false;
  std::atomic<bool> closed{false};  // set once by site_close
  // The named ACLs (site/site_acl.h): the directory the filters of the site's domains and
  // aspects find them in by name, so a filter sees later changes to an ACL it names.
  analysis::AclTable acl_table;
  // The domains (domain/domain.h), made and closed through the site's parts; null for the
  // Administrative site.
  std::shared_ptr<domain::DomainTable> domains;
  // The aspects (analysis/aspect.h), made with the domains; null for the Administrative site.
  std::shared_ptr<analysis::AspectTable> aspects;
  // The site analysis mutex: held for each analysed flow file or live buffer (never for a whole
  // directory), so that a live buffer that comes in between is analysed or marked missed; the
  // collector only ever tries it.
  std::mutex analysis_mu;
  // The site's template database (flow/template_store.h), made with the site's parts; guarded by
  // `analysis_mu`. Pass 0 of every run decodes with it, so templates learnt from one buffer or
  // file decode the data of later ones. Null for the Administrative site.
  std::shared_ptr<flow::TemplateDb> templates;

  // Fills the defaults of a new site: a live site other than the Administrative
  // one collects and stores flows into an 8 MiB buffer; the Administrative site
  // and snapshots do neither.
  void set_defaults(bool administrative);

  // Explicit references: every holder (context, collector client, analysis,
  // cron, job) takes one and drops it when done. drop_reference answers the
  // references left. Lock-free; the look-ups take it under the site-table
  // lock, so a site marked for destruction gains none.
  void take_reference();
  std::uint32_t drop_reference();
  std::uint32_t references() const;
  // Guards the settings above (names, texts, flags, sizes) against a concurrent
  // `set`: readers in other threads take it shared, writers exclusive; no site
  // or table lock is taken under it.
  std::shared_mutex& settings_lock() const { return ref_lock_; }

  // The live site (itself for a live site).
  const Site& live() const { return parent ? *parent : *this; }
  const std::string& live_name() const { return live().select_name; }

 private:
  mutable std::shared_mutex ref_lock_;  // the settings lock
  std::atomic<std::uint32_t> references_{0};
};

using SitePtr = std::shared_ptr<Site>;

// Creates the table with the Administrative site in slot 0 (start-up);
// idempotent. `parts` builds and closes what a site holds beyond its record; it
// must outlive the table (until clear).
SiteParts& no_site_parts();
Status site_table_init(SiteParts& parts = no_site_parts());
// The parts given to site_table_init.
SiteParts& site_parts();
// Empties every slot (shutdown, tests).
void site_table_clear();

// Stores a site in the lowest free slot (its id is set): 200; 401 when a site
// of that select name (case-insensitive) still occupies a slot, even one marked
// for destruction; 500 when every slot is taken.
Status site_table_add(const SitePtr& site);
// Empties the site's slot.
void site_table_remove(const SitePtr& site);
// Marks the site for destruction under the table lock: look-ups no longer find
// it, its name stays taken until it is closed.
void site_mark_for_destruction(const SitePtr& site);
// Closes a site: empties its slot, closes its parts and, when it is marked for
// destruction, removes its directory under `base_dir` (200, or the removal's
// code with `message` set).
Status site_close(const SitePtr& site, std::string_view base_dir, std::string& message);
// Every site in slot order, marked ones included (for listing and shutdown).
std::vector<SitePtr> sites_all();

// Look-ups: sites marked for destruction are never returned.
SitePtr site_find_by_name(std::string_view select_name);  // case-insensitive, special names
SitePtr site_find_by_id(std::uint32_t id, bool allow_snapshots);
SitePtr site_global();
// Live sites in slot order (the Administrative site first).
std::vector<SitePtr> sites_live();
// The look-up by name with a reference taken before the table lock is let go.
SitePtr site_acquire_by_name(std::string_view select_name);
// The same by slot id: a site being closed at that moment is never returned with a reference.
SitePtr site_acquire_by_id(std::uint32_t id, bool allow_snapshots);

// What a site name may be: a live site's directory name, a snapshot's
// "<live>.<snapshot>", or a name given to `select`, which also accepts the
// special names.
enum class NameKind { kLive, kSnapshot, kSelect };

// Checks a site name coming from a user or a directory. `base_dir_len` is the
// length of the daemon's base directory: a live-site name is refused when the
// loader's path would not fit. Returns 200, or 400 with `message` set.
Status check_site_name(std::string_view name, NameKind kind, std::size_t base_dir_len,
                       std::string& message);

// The longest live-site name the loader accepts under a base directory of
// `base_dir_len`.
std::size_t max_site_name_length(std::size_t base_dir_len);

// The site's directory: "<base>/var/sites/<site>" or
// "<base>/var/sites/<live>/snapshots/<snap>".
std::string site_directory(std::string_view base_dir, const Site& site);

// Creates the site's directories (live: the site directory, etc, db, flow,
// reports, snapshots; snapshot: its directory, etc, db, reports). An existing
// site directory is refused unless `allow_existing`. Returns 200, or 400 with
// `message` set.
Status create_site_directories(std::string_view base_dir, const Site& site, bool allow_existing,
                               std::string& message);
// Removes the site's whole directory: 200, or 400 with `message` set.
Status remove_site_directory(std::string_view base_dir, const Site& site, std::string& message);

}  // namespace qarvo::site
