#include "site/site_table.h"

#include <array>
#include <mutex>
#include <shared_mutex>

#include "common/text.h"

namespace qarvo::site {
namespace {

std::shared_mutex g_table_lock;
std::array<SitePtr, kMaxSites> g_slots;  // guarded by g_table_lock
std::uint64_t g_in_use = 0;              // one more than the highest slot ever taken

bool usable(const SitePtr& s) { return s && !s->marked_for_destruction; }

}  // namespace

Status site_table_init() {
  std::unique_lock lock(g_table_lock);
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

void site_table_clear() {
  std::unique_lock lock(g_table_lock);
  for (auto& s : g_slots) s.reset();
  g_in_use = 0;
}

Status site_table_add(const SitePtr& site) {
  std::unique_lock lock(g_table_lock);
  for (std::uint32_t i = 0; i < kMaxSites; ++i) {
    if (g_slots[i]) continue;
    site->id = i;
    g_slots[i] = site;
    if (i + 1 > g_in_use) g_in_use = i + 1;
    return kOk;
  }
  return kFailed;
}

void site_table_remove(const SitePtr& site) {
  std::unique_lock lock(g_table_lock);
  if (site && site->id < kMaxSites && g_slots[site->id] == site) g_slots[site->id].reset();
}

SitePtr site_find_by_name(std::string_view select_name) {
  std::shared_lock lock(g_table_lock);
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

SitePtr site_find_by_id(std::uint32_t id, bool allow_snapshots) {
  std::shared_lock lock(g_table_lock);
  if (id >= kMaxSites) return nullptr;
  const SitePtr& s = g_slots[id];
  if (!usable(s) || (!allow_snapshots && s->is_snapshot())) return nullptr;
  return s;
}

SitePtr site_global() {
  std::shared_lock lock(g_table_lock);
  return g_slots[0];
}

std::vector<SitePtr> sites_live() {
  std::shared_lock lock(g_table_lock);
  std::vector<SitePtr> out;
  for (std::uint64_t i = 0; i < g_in_use; ++i)
    if (usable(g_slots[i]) && !g_slots[i]->is_snapshot()) out.push_back(g_slots[i]);
  return out;
}

}  // namespace qarvo::site
