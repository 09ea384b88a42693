// site/site_routers.h: which site receives the flows of which router. The
// router prefix tree maps exporter addresses to site ids; the everything list
// holds the live sites that receive every flow whatever its router. Both are
// guarded by the router lock (read-write; taken after the site-table lock and
// never together with it here). The everything list holds no reference: a site
// leaves it (and the tree) when it is closed.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "common/message_sink.h"
#include "common/status.h"
#include "platform/address.h"
#include "site/site_table.h"

namespace qarvo::site {

// Applies one argument of `set routers` for the site: "everything", "any",
// "anything" or "all" put it on the everything list; any other argument takes it
// off that list and is applied to the router tree as a prefix item with the
// site as value (including "none"). Messages go to `out`. 200, or 400.
Status site_routers_apply(const SitePtr& site, std::string_view arg, MessageSink& out);

// "everything", or the router prefixes mapping to the site separated by blanks;
// empty when the site has neither.
std::string site_routers_text(const Site& site);

// Prints the router prefix tree (values are site ids) with the tree print.
void site_routers_print(MessageSink& out);

// Takes the site off the everything list and removes its router prefixes.
void site_routers_forget(const Site& site);

// Marks the site for destruction under the router lock (the caller holds the
// site-table lock for writing).
void site_routers_mark_for_destruction(Site& site);

// The site owning the exporter, with a reference taken (the caller drops it
// with site_release), or null. Takes only the router lock: a site is marked
// for destruction under it and leaves the router module under it before it
// closes, so a marked or closing site is never handed out.
SitePtr site_acquire_by_router(const platform::Address& exporter);

// The router look-up of a whole receive batch: one shared lock of the router lock for all of its
// exporters and the everything list, and one reference per distinct site, all dropped by
// release() (or the next acquire). The vectors are reused: after the first batches no memory is
// allocated. Belongs to one thread.
class SiteBatch {
 public:
  static constexpr std::uint16_t kNone = 0xffff;

  SiteBatch() = default;
  SiteBatch(const SiteBatch&) = delete;
  SiteBatch& operator=(const SiteBatch&) = delete;
  ~SiteBatch() { release(); }

  // Drops what the previous batch held, then looks up `n` exporters (at most kNone of them).
  void acquire(const platform::Address* exporters, std::size_t n);
  // Drops every reference held.
  void release();

  // The site of exporter i as an index into held(), or kNone.
  std::uint16_t site_of(std::size_t i) const { return of_[i]; }
  // Each distinct site of the batch once (router sites and everything-list sites), referenced.
  const std::vector<SitePtr>& held() const { return held_; }
  // The everything list, head first, as indexes into held().
  const std::vector<std::uint16_t>& everything() const { return everything_; }

 private:
  std::uint16_t hold(const SitePtr& site);  // under the router lock

  std::vector<SitePtr> held_;
  std::vector<std::uint16_t> of_;
  std::vector<std::uint16_t> everything_;
  // By site id: 1 + the site's index in held_, or 0 (only the entries of held_ are ever set).
  std::vector<std::uint16_t> slot_ = std::vector<std::uint16_t>(kMaxSites, 0);
};

// The sites on the everything list, head first, each with a reference taken.
std::vector<SitePtr> sites_acquire_everything();
// The same appended to `out`, whose memory is reused (the collector's per-packet walk).
void sites_acquire_everything(std::vector<SitePtr>& out);
// True when no site is on the everything list (no lock taken).
bool everything_list_empty() noexcept;

// Empties the tree and the list (shutdown, tests).
void site_routers_clear();

}  // namespace qarvo::site
