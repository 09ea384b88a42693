// user/session_menu.h: logging in and sessions: the `session` menu, saving a context's state under
// its session key and taking it up again. A login first waits out the failures on record for its
// peer and user name (user/login_throttle.h); a failed one is logged. A context holds the session
// its key names (Context::session_hold) until its key changes or it goes away.
#pragma once

#include <string_view>

#include "cli/command.h"
#include "cli/context.h"
#include "common/status.h"

namespace qarvo::user {

extern const cli::Menu kSessionMenu;
extern const cli::Menu kSessionGetMenu;

// Stores the context's state under its session key; nothing without a key, and nothing when the
// stored session is gone (killed or trimmed). Called by the client thread when a client leaves
// (time-out, exit, disconnect, shutdown); login, resume and sub-session save for themselves.
void session_save(cli::Context& ctx);
inline void session_client_left(cli::Context& ctx) { session_save(ctx); }

// Takes up the state stored in a data string: 200, or the failure's code after its message (the
// context is then left without site and active user).
Status session_restore(cli::Context& ctx, std::string_view data);

// Removes the stored session `key`; true when it was stored. When key is the context's own, the
// context is logged out (key, site, users, rights and selections cleared).
bool session_remove(cli::Context& ctx, std::string_view key);
// Logs the context out, removing its own session (no messages).
void session_logout_silently(cli::Context& ctx);

}  // namespace qarvo::user
