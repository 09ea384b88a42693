#include "site/site_routers.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <mutex>
#include <shared_mutex>

#include "analysis/prefix.h"
#include "analysis/prefix_parse.h"
#include "common/text.h"
#include "site/site_cmd.h"

namespace qarvo::site {
namespace {

// The value the tree gives a rejected ("!p") router: no site.
constexpr analysis::PrefixValue kNoSite = kMaxSites;

std::shared_mutex g_router_lock;
analysis::PrefixTree g_routers;         // exporter prefix -> site id; guarded by g_router_lock
std::vector<const Site*> g_everything;  // head first; guarded by g_router_lock
// The sites that have set routers, by id, for the look-up per datagram; an entry goes when its
// site closes. Guarded by g_router_lock.
std::array<SitePtr, kMaxSites> g_router_sites;
std::atomic<std::size_t> g_everything_count{0};  // its size, written under g_router_lock

bool is_everything_word(std::string_view arg) {
  return iequals(arg, "everything") || iequals(arg, "any") || iequals(arg, "anything") ||
         iequals(arg, "all");
}

bool on_everything(const Site& site) {
  return std::find(g_everything.begin(), g_everything.end(), &site) != g_everything.end();
}

void unlink_everything(const Site& site) {
  g_everything.erase(std::remove(g_everything.begin(), g_everything.end(), &site),
                     g_everything.end());
  g_everything_count = g_everything.size();
}

void collect(const analysis::PrefixTree::List& list, analysis::PrefixValue id, std::string& out) {
  for (const auto& node : list) {
    if (!node.dummy && node.value == id) {
      if (!out.empty()) out += ' ';
      out += analysis::prefix_format(node.prefix);
    }
    collect(node.children, id, out);
  }
}

}  // namespace

Status site_routers_apply(const SitePtr& site, std::string_view arg, MessageSink& out) {
  std::unique_lock lock(g_router_lock);
  std::string_view item = arg;
  if (is_everything_word(arg)) {
    if (on_everything(*site)) {
      out.msg("Ignoring addition of site %s to everything list as it is already on it\n",
              site->select_name.c_str());
      return kOk;
    }
    g_everything.insert(g_everything.begin(), site.get());
    g_everything_count = g_everything.size();
    out.msg("Added site %s to everything list, all flows will also be collected by this site\n",
            site->select_name.c_str());
    item = "none";
  } else if (on_everything(*site)) {
    unlink_everything(*site);
    out.msg("Removed site %s from everything list\n", site->select_name.c_str());
  }
  g_router_sites[site->id] = site;
  analysis::PrefixItemArgs args;
  args.accept = site->id;
  args.reject = kNoSite;
  Status st = analysis::prefix_parse_item(&out, g_routers, item, args);
  if (st.ok())
    out.msg("Updated Router prefix tree of site %s with \"%s\"\n", site->select_name.c_str(),
            std::string(item).c_str());
  return st;
}

std::string site_routers_text(const Site& site) {
  std::shared_lock lock(g_router_lock);
  if (on_everything(site)) return "everything";
  std::string out;
  collect(g_routers.top(), site.id, out);
  return out;
}

void site_routers_print(MessageSink& out) {
  std::shared_lock lock(g_router_lock);
  g_routers.print(out);
}

void site_routers_forget(const Site& site) {
  std::unique_lock lock(g_router_lock);
  unlink_everything(site);
  g_routers.remove_value(site.id);
  if (site.id < kMaxSites && g_router_sites[site.id].get() == &site)
    g_router_sites[site.id].reset();
}

void site_routers_mark_for_destruction(Site& site) {
  std::unique_lock lock(g_router_lock);
  site.marked_for_destruction = true;
}

namespace {

// The open site owning the exporter, or null; under the router lock.
const SitePtr* router_site(const platform::Address& exporter) {
  const auto* node = g_routers.longest_match(analysis::prefix_from_address(exporter));
  if (!node || node->value >= kMaxSites) return nullptr;
  const SitePtr& site = g_router_sites[node->value];
  if (!site || site->marked_for_destruction || site->closed.load()) return nullptr;
  return &site;
}

// The everything list's entry as an open site with a router-module entry, or null; under the
// router lock.
const SitePtr* everything_site(const Site* s) {
  const SitePtr& site = g_router_sites[s->id];
  if (!site || site.get() != s || site->marked_for_destruction || site->closed.load()) return nullptr;
  return &site;
}

}  // namespace

SitePtr site_acquire_by_router(const platform::Address& exporter) {
  std::shared_lock lock(g_router_lock);
  const SitePtr* site = router_site(exporter);
  if (!site) return nullptr;
  (*site)->take_reference();
  return *site;
}

std::uint16_t SiteBatch::hold(const SitePtr& site) {
  std::uint16_t& slot = slot_[site->id];
  if (slot != 0) return static_cast<std::uint16_t>(slot - 1);
  site->take_reference();
  held_.push_back(site);
  slot = static_cast<std::uint16_t>(held_.size());
  return static_cast<std::uint16_t>(held_.size() - 1);
}

void SiteBatch::acquire(const platform::Address* exporters, std::size_t n) {
  release();
  if (n > kNone) n = kNone;
  of_.resize(n);
  // Sites leave the router module under the write lock before they close (see
  // site_acquire_by_router), so every site found here is open when its reference is taken.
  std::shared_lock lock(g_router_lock);
  for (std::size_t i = 0; i < n; ++i) {
    // Datagrams in a row from one router are the usual case: one look-up for them.
    if (i > 0 && exporters[i] == exporters[i - 1]) {
      of_[i] = of_[i - 1];
      continue;
    }
    const SitePtr* site = router_site(exporters[i]);
    of_[i] = site ? hold(*site) : kNone;
  }
  if (g_everything_count.load(std::memory_order_relaxed) == 0) return;
  for (const Site* s : g_everything)
    if (const SitePtr* site = everything_site(s)) everything_.push_back(hold(*site));
}

void SiteBatch::release() {
  for (const SitePtr& s : held_) {
    slot_[s->id] = 0;
    site_release(s);
  }
  held_.clear();
  everything_.clear();
  of_.clear();
}

std::vector<SitePtr> sites_acquire_everything() {
  std::vector<SitePtr> out;
  sites_acquire_everything(out);
  return out;
}

void sites_acquire_everything(std::vector<SitePtr>& out) {
  // As for a router look-up: a site leaves the everything list under the router write lock before
  // it closes, so every site on it here is open and its reference can be taken under the read lock.
  std::shared_lock lock(g_router_lock);
  for (const Site* s : g_everything) {
    if (const SitePtr* site = everything_site(s)) {
      (*site)->take_reference();
      out.push_back(*site);
    }
  }
}

bool everything_list_empty() noexcept {
  return g_everything_count.load(std::memory_order_relaxed) == 0;
}

void site_routers_clear() {
  std::unique_lock lock(g_router_lock);
  g_routers.clear();
  g_everything.clear();
  for (SitePtr& s : g_router_sites) s.reset();
  g_everything_count = 0;
}

}  // namespace qarvo::site
