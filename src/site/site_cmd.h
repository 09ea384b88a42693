// site/site_cmd.h: the `site` menu (new, list, select, destroy, get) and the
// selection of a site by a context.
//
// A context holds its selected site through a pointer whose deleter owns one
// reference; copies of the context's state share it, and the reference is
// dropped when the last copy lets go (the client leaves, another site is
// selected). A site marked for destruction is closed, and its directory
// removed, when its last reference is dropped.
#pragma once

#include "cli/command.h"
#include "site/site_table.h"

namespace qarvo::site {

extern const cli::Menu kSiteMenu;

// Gives the `domain` and `aspect` entries of the site menu the commands of those menus (null:
// none). The site table does it with its parts' menus when it opens, before any client runs a
// command.
void mount_domain_menus(const cli::Menu* domain, const cli::Menu* aspect);

// Creates a live site (name already checked) in the table with its directories
// and parts; the caller gets it without a reference taken. 401 (name taken) and
// 500 (table full) set `message`.
Status create_live_site(const std::string& name, const std::string& base, std::string& message,
                        SitePtr* out);

// Makes `site` the context's selection; the caller has taken the reference the
// hold adopts.
void ctx_hold_site(cli::Context& ctx, const SitePtr& site);
// The context's selected site (sharing the table's record, not the selection's hold), or null.
SitePtr ctx_selected_site(const cli::Context& ctx);

// Whether a user may name this flow file or directory for `analyze`: root may name any path;
// anyone else only a name inside the site's own flow directory: not beginning with "/" and
// without a ".." component.
bool analyze_name_allowed(std::string_view name, bool root);

// Drops a reference taken by a look-up; closes the site when it was the last
// one of a site marked for destruction.
void site_release(const SitePtr& site);

}  // namespace qarvo::site
