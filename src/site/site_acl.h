// site/site_acl.h: a site's named access lists (the `site acl` menu) and their block in
// site.conf. Each ACL is a prefix tree (analysis/acl.h) under its lower-cased name with a use
// count kept by the filters that name it. Locks: the site's ACL lock, a leaf (nothing that
// locks is called under it but the prefix-list reader, which only reads files).
#pragma once

#include <string>
#include <string_view>

#include "cli/command.h"
#include "common/message_sink.h"
#include "common/status.h"
#include "site/site_table.h"

namespace qarvo::site {

extern const cli::Menu kAclMenu;

// Creates the ACL `name` when it is missing and applies each item to it (prefix items of
// analysis/prefix_parse.h), stopping at the first failure. Messages go to `out`. 200, or 400.
Status site_acl_apply(Site& site, std::string_view name, cli::Args items, MessageSink& out);

// The ACL block of site.conf: "acl\n", one "\tset <name> <item> ..." line or more per ACL in
// name order (each line below the file reader's limit, an empty ACL as "none"), "end\n\n";
// empty when the site has no ACL.
std::string site_acl_config_text(const Site& site);

}  // namespace qarvo::site
