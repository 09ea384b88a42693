// user/user_menu.h: the `user` menu with its `get` and `set` sub-menus, and the helpers that tie a
// context to its users and site (the active user logs in; the selected user is whom `user get`
// and `user set` act on).
#pragma once

#include <string>

#include "cli/command.h"
#include "cli/context.h"
#include "site/site_table.h"
#include "user/user.h"

namespace qarvo::user {

extern const cli::Menu kUserMenu;
extern const cli::Menu kUserGetMenu;
extern const cli::Menu kUserSetMenu;

// The context's active user, selected user and selected site (null when none).
UserPtr ctx_user(const cli::Context& ctx);
UserPtr ctx_selected_user(const cli::Context& ctx);
site::SitePtr ctx_site(const cli::Context& ctx);

// After a login or a site change: without user or site, the users, rights and selections are
// cleared; the domain and aspect selections are cleared; the language is the user's.
void ctx_apply_defaults(cli::Context& ctx);
// Logs a system context in as the System User on the Administrative site with rights 0x92.
void ctx_login_system(cli::Context& ctx);
// Drops user, selected user, site, selections and rights.
void ctx_clear_login(cli::Context& ctx);

// The directory below which "users/" lives (the daemon's base directory).
std::string users_base_dir();

}  // namespace qarvo::user
