// The collector's command: `system show buffers` (its entry sits in the system menu table, which
// names this handler; the collector builds on the system module, not the other way round).
#include "admin/system_handlers.h"
#include "cli/context.h"
#include "collect/site_flow.h"
#include "site/site_table.h"

namespace qarvo::admin {

Status system_cmd_show_buffers(cli::Context& ctx, cli::Args) {
  return collect::list_buffers(ctx, [&ctx](const site::Site& s) {
    if (ctx.rights & cli::kRightRoot) return true;
    return (site::site_parts().rights(ctx, s) & (cli::kRightLoggedIn | cli::kRightAdmin)) != 0;
  });
}

}  // namespace qarvo::admin
