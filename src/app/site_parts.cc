#include "app/site_parts.h"

#include "admin/compressor.h"

#include "cli/context.h"
#include "site/site_table.h"
#include "user/user.h"
#include "user/user_menu.h"

namespace qarvo::app {

Status AppSiteParts::create(site::Site&, std::string&) { return kOk; }

void AppSiteParts::close(site::Site&) {}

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
