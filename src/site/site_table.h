// site/site_table.h: the daemon-wide site table. 4096 slots indexed by site id; slot 0 holds the
// Administrative site "-qarvo-" (also found as "-admin-"; "-default-" names the first site in the
// slots after it). Holders keep a site alive through its shared pointer.
//
// Locks: the site-table lock (read-write) guards the slots and the count of slots in use.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "cli/context.h"
#include "common/status.h"

namespace qarvo::site {

inline constexpr std::uint32_t kMaxSites = 4096;
inline constexpr char kGlobalSiteName[] = "-qarvo-";
inline constexpr char kAdminAlias[] = "-admin-";
inline constexpr char kDefaultAlias[] = "-default-";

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
  std::shared_ptr<Site> parent;  // the live site of a snapshot; null for a live site
  std::uint64_t passwordexpiration = 0;  // days; 0 = passwords don't expire
  bool marked_for_destruction = false;
  bool configlocked = false;
  bool datalocked = false;
  bool loading = false;

  // The live site (itself for a live site).
  const Site& live() const { return parent ? *parent : *this; }
  const std::string& live_name() const { return live().select_name; }
};

using SitePtr = std::shared_ptr<Site>;

// Creates the table with the Administrative site in slot 0 (start-up); idempotent.
Status site_table_init();
// Empties every slot (shutdown, tests).
void site_table_clear();

// Stores a site in the lowest free slot (its id is set): 200, or 500 when every slot is taken.
Status site_table_add(const SitePtr& site);
// Empties the site's slot.
void site_table_remove(const SitePtr& site);

// Look-ups: sites marked for destruction are never returned.
SitePtr site_find_by_name(std::string_view select_name);  // case-insensitive, special names
SitePtr site_find_by_id(std::uint32_t id, bool allow_snapshots);
SitePtr site_global();
// Live sites in slot order (the Administrative site first).
std::vector<SitePtr> sites_live();

}  // namespace qarvo::site
