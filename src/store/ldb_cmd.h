// store/ldb_cmd.h: the `db` menu (shows and edits keyed databases). The display commands only try
// a database's lock and answer 404 when it is busy; they hold the LDB list lock (shared) while
// they use a database, so it cannot be closed under them.
#pragma once

#include <cstdint>
#include <string_view>
#include <vector>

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

// A key argument: an even number (at most 510) of lower-case hex digits; 400 with the key
// message otherwise (an empty key too).
Status ldb_parse_key(cli::Context& ctx, std::string_view arg, std::vector<std::uint8_t>& key);

}  // namespace qarvo::store

namespace qarvo::cli {
extern const Menu kDbMenu;
}
