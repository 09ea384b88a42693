// site/site_acl.h: a site's named access lists (the `site acl` menu) and their block in
// site.conf. The ACLs live in the site's ACL directory (analysis/acl_ref.h) under their
// lower-cased names, where domain and aspect filters find them; an ACL's use count is the number
// of filters holding it. Locks: the directory's list lock, then an ACL's own lock (changes are
// made under its write lock, so a filter sees a whole change or none; a "file:" item is read
// under it).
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
