// store/ldb_cmd.h: the `db` menu (shows and edits keyed databases). The display commands only try
// a database's lock and answer 404 when it is busy; they hold the LDB list lock (shared) while
// they use a database, so it cannot be closed under them.
#pragma once

#include "cli/command.h"
#include "common/status.h"

namespace qarvo::cli {
class Context;
}

namespace qarvo::store {

Status ldb_cmd_delitem(cli::Context& ctx, cli::Args args);
Status ldb_cmd_list(cli::Context& ctx, cli::Args args);
Status ldb_cmd_listb(cli::Context& ctx, cli::Args args);
Status ldb_cmd_keys(cli::Context& ctx, cli::Args args);
Status ldb_cmd_tree(cli::Context& ctx, cli::Args args);
Status ldb_cmd_stats(cli::Context& ctx, cli::Args args);
Status ldb_cmd_showitem(cli::Context& ctx, cli::Args args);
Status ldb_cmd_sync(cli::Context& ctx, cli::Args args);

}  // namespace qarvo::store

namespace qarvo::cli {
extern const Menu kDbMenu;
}
