#include "app/site_parts.h"

#include "admin/compressor.h"
#include "cli/context.h"
#include "collect/site_flow.h"
#include "platform/state.h"
#include "site/site_table.h"
#include "user/user.h"
#include "user/user_menu.h"

namespace qarvo::app {

Status AppSiteParts::create(site::Site& site, std::string& message) {
  site::SitePtr held = site::site_find_by_id(site.id, true);
  if (!held || held.get() != &site) return kOk;
  std::string base;
  {
    std::lock_guard lock(platform::state_mutex());
    base = platform::state().base_dir;
  }
  return collect::site_flow_create(held, base, message);
}

void AppSiteParts::close(site::Site& site) { collect::site_flow_close(site); }

Status AppSiteParts::resize_flow_buffers(site::Site& site, std::uint64_t bytes,
                                         std::string& message) {
  return collect::site_flow_resize(site, bytes, message);
}

Status AppSiteParts::write_config(const site::Site&, cli::Context&) { return kOk; }

std::uint8_t AppSiteParts::rights(const cli::Context& ctx, const site::Site& site) {
  user::UserPtr u = user::ctx_user(ctx);
  if (!u) return 0;
  return user::user_rights(*u, site.live_name());
}

bool AppSiteParts::flush_compressor(std::string_view key, std::string& name,
                                    std::string& program, bool& available) {
  const auto c = admin::find_compressor(key);
  if (!c) return false;
  name = std::string(c->name);
  program = std::string(c->program);
  available = c->program.empty() || !c->path.empty();
  return true;
}

std::vector<std::string> AppSiteParts::flush_compressor_names() {
  std::vector<std::string> names;
  for (const admin::Compressor& c : admin::compressors()) names.emplace_back(c.name);
  return names;
}

}  // namespace qarvo::app
