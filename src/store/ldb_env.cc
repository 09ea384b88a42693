#include "store/ldb_env.h"

#include <atomic>

#include "cli/context.h"
#include "site/site_table.h"
#include "user/user.h"

namespace qarvo::store {

std::optional<LdbSiteInfo> LdbEnv::site(std::uint16_t site_id) const {
  LdbSiteInfo info;
  site::SitePtr s = site::site_find_by_id(site_id, true);
  if (s == nullptr) {
    // The Administrative site exists for the daemon's whole life, even before the table is made.
    if (site_id != 0) return std::nullopt;
    info.name = site::kGlobalSiteName;
    info.visible_name = "Administrative Site";
    return info;
  }
  info.name = s->select_name;
  info.visible_name = s->visual_name;
  if (s->is_snapshot()) {
    info.snapshot = true;
    info.parent_name = s->live_name();
  }
  return info;
}

std::optional<std::string> LdbEnv::aspect_name(std::uint16_t, std::uint8_t) const {
  return std::nullopt;
}

std::optional<std::string> LdbEnv::period_name(std::uint8_t) const { return std::nullopt; }

bool LdbEnv::may_view_site(const cli::Context& ctx, std::uint16_t site_id) const {
  if ((ctx.rights & cli::kRightRoot) != 0) return true;
  if (ctx.user == nullptr) return false;
  user::UserPtr u = user::user_find_by_name(ctx.user->name());
  site::SitePtr s = site::site_find_by_id(site_id, true);
  if (u == nullptr || s == nullptr) return false;
  return (user::user_rights(*u, s->select_name) & user::kRightUser) != 0;
}

std::uint16_t LdbEnv::selected_site(const cli::Context& ctx) const {
  if (ctx.site == nullptr || ctx.site->is_global()) return 0;
  site::SitePtr s = site::site_find_by_name(ctx.site->name());
  return s != nullptr ? static_cast<std::uint16_t>(s->id) : 0;
}

std::optional<long double> LdbEnv::tva_total(std::span<const std::uint8_t>, std::uint32_t,
                                             std::uint32_t) const {
  return std::nullopt;
}

std::optional<std::uint64_t> LdbEnv::tva_total_inserts(std::span<const std::uint8_t>) const {
  return std::nullopt;
}

std::optional<std::uint64_t> LdbEnv::tva_newest_last(std::span<const std::uint8_t>) const {
  return std::nullopt;
}

void LdbEnv::tva_sync_last(std::span<std::uint8_t>) const {}

void LdbEnv::show_tva(cli::Context&, std::span<const std::uint8_t>, std::uint32_t, bool) const {}

void LdbEnv::show_acl(cli::Context&, std::span<const std::uint8_t>) const {}

unsigned LdbEnv::list_bdbs(cli::Context&) const { return 0; }

namespace {
const LdbEnv kDefaultEnv;
std::atomic<const LdbEnv*> g_env{nullptr};
}  // namespace

const LdbEnv& ldb_env() noexcept {
  const LdbEnv* e = g_env.load(std::memory_order_acquire);
  return e != nullptr ? *e : kDefaultEnv;
}

void set_ldb_env(const LdbEnv* env) noexcept { g_env.store(env, std::memory_order_release); }

}  // namespace qarvo::store
