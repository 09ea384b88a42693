/*
 * Answers the keyed store's questions about sites, users and aspects by looking them up in the
 * site table and the user list at each call, without caching anything. Lookups go by site id or
 * name. An unknown site yields an empty optional or false, except in site(), which then gives the
 * base environment's own answer. Snapshot sites are told apart through is_snapshot(), which adds
 * the live site's name and the snapshot's time range. The period database and aspect lookups build
 * on the context's selected site, domain, aspect and unit, or on the site's aspect table.
 */
#include "app/store_env.h"

#include "analysis/acl.h"
#include "analysis/aspect.h"
#include "cli/context.h"
#include "domain/domain.h"
#include "site/site_cmd.h"
#include "site/site_table.h"
#include "user/user.h"

namespace qarvo::app {

std::optional<store::LdbSiteInfo> SiteUserLdbEnv::site(std::uint16_t site_id) const {
  site::SitePtr s = site::site_find_by_id(site_id, true);
  // The Administrative site exists for the daemon's whole life, even before the table is made.
  if (s == nullptr) return store::LdbEnv::site(site_id);
  store::LdbSiteInfo info;
  // Both names are copied from the site; snapshot and parent_name keep their defaults for a live
  // site.
  info.name = s->select_name;
  info.visible_name = s->visual_name;
  if (s->is_snapshot()) {
    info.snapshot = true;
    info.parent_name = s->live_name();
  }
  return info;
}

std::optional<std::uint16_t> SiteUserLdbEnv::site_id(std::string_view name) const {
  site::SitePtr s = site::site_find_by_name(name);
  if (s == nullptr) return std::nullopt;
  // The site's id is narrowed to the 16 bits the store keys on.
  return static_cast<std::uint16_t>(s->id);
}

bool SiteUserLdbEnv::user_may_view_site(std::string_view user, std::uint16_t site_id) const {
  user::UserPtr u = user::user_find_by_name(user);
  site::SitePtr s = site::site_find_by_id(site_id, true);
  if (u == nullptr || s == nullptr) return false;
  // A user may view a site only when the rights they hold on its select name include the
  // kRightUser bit; an unknown user or site is refused.
  return (user::user_rights(*u, s->select_name) & user::kRightUser) != 0;
}

void SiteUserLdbEnv::show_acl(MessageSink& out, std::span<const std::uint8_t> data) const {
  analysis::acl_show(out, data);
}

std::optional<std::pair<std::uint64_t, std::uint64_t>> SiteUserLdbEnv::snapshot_span(
    std::uint16_t site_id) const {
  site::SitePtr s = site::site_find_by_id(site_id, true);
  if (s == nullptr || !s->is_snapshot()) return std::nullopt;
  // The pair is the snapshot's time range, start first; a live site has none.
  return std::make_pair(s->timerange_start, s->timerange_end);
}

namespace {

// The published entry of a site's aspect (no aspects lock: the store asks while it is held).
std::optional<analysis::AspectTable::Entry> aspect_entry(std::uint16_t site_id,
                                                         std::uint8_t aspect_id) {
  site::SitePtr s = site::site_find_by_id(site_id, true);
  if (s == nullptr || s->aspects == nullptr) return std::nullopt;
  return s->aspects->entry(aspect_id);
}

}  // namespace

std::optional<store::LdbEnv::PeriodDb> SiteUserLdbEnv::period_db(const cli::Context& ctx,
                                                                 std::uint8_t period_id) const {
  site::SitePtr s = site::ctx_selected_site(ctx);
  // All three must be set, since the identity needs the site, domain and aspect ids.
  if (s == nullptr || ctx.domain == nullptr || ctx.aspect == nullptr) return std::nullopt;
  PeriodDb db;
  db.identity = store::make_identity(static_cast<std::uint16_t>(s->id),
                                     static_cast<std::uint16_t>(ctx.domain->id), period_id,
                                     static_cast<std::uint8_t>(ctx.aspect->id),
                                     static_cast<std::uint8_t>(ctx.unit));
  // The item type is fixed for the record's life (a replacement is a new record).
  db.itemtype = ctx.aspect->itemtype;
  db.unittype = static_cast<std::uint32_t>(ctx.unit);
  return db;
}

std::optional<std::string> SiteUserLdbEnv::aspect_name(std::uint16_t site_id,
                                                       std::uint8_t aspect_id) const {
  auto e = aspect_entry(site_id, aspect_id);
  if (!e) return std::nullopt;
  return std::move(e->name);
}

std::optional<std::uint16_t> SiteUserLdbEnv::aspect_itemtype(std::uint16_t site_id,
                                                             std::uint8_t aspect_id) const {
  const auto e = aspect_entry(site_id, aspect_id);
  if (!e) return std::nullopt;
  return e->itemtype;
}

}  // namespace qarvo::app
