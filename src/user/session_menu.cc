// The `session` menu: login, resume, sub-sessions, logout and the session list.
#include "user/session_menu.h"

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <string>
#include <unordered_set>

#include "cli/interpreter.h"
#include "cli/text.h"
#include "daemon/log.h"
#include "site/site_table.h"
#include "user/session.h"
#include "user/user.h"
#include "user/user_menu.h"

namespace qarvo::user {
namespace {
namespace msg {
constexpr char kTooLarge[] = "Can't save session: session data is too large\n";
constexpr char kGone[] = "We unfortunately have to notify that you don't exist anymore\n";
constexpr char kExpired[] = "Session expired\n";
constexpr char kSelectedGone[] =
    "We unfortunately have to notify you that your selected user doesn't exist anymore\n";
constexpr char kSiteGone[] =
    "We unfortunately have to notify you that your selected site doesn't exist anymore\n";
constexpr char kNoUnique[] = "Couldn't create a unique session\n";
constexpr char kNoSuchSite[] = "No such site '%s'\n";
constexpr char kNoCombination[] = "No such site/user/pass combination\n";
constexpr char kPasswordExpired[] = "Your password is expired\n";
constexpr char kGreetings[] = "Greetings %s\n";
constexpr char kInvalidId[] = "Invalid Session-ID '%s'\n";
constexpr char kUnknownSession[] = "Session '%s' is not known\n";
constexpr char kWelcomeBack[] = "Welcome back %s!\n";
constexpr char kWelcomeSub[] = "Welcome back %s to your sub-session\n";
constexpr char kSubCreated[] = "Sub-session '%s' created\n";
constexpr char kSubTooLong[] = "Sub-session key is limited to %u characters\n";
constexpr char kNotLoggedIn[] = "You were not logged in\n";
constexpr char kLoggedOut[] = "You have logged out\n";
constexpr char kLogoutFailed[] = "Could not log out (session didn't exist anymore!?)\n";
constexpr char kOwnSession[] = "Can't kill your own session\n";
constexpr char kKilled[] = "Session %s removed\n";
constexpr char kKillUnknown[] = "Session '%s' not known\n";
constexpr char kNoSessions[] = "No sessions are active\n";
constexpr char kListLine[] = "%s %s\n";
constexpr char kNoSession[] = "Not logged in thus no session\n";
constexpr char kNoSubSession[] = "No sub-session selected\n";
constexpr char kLine[] = "%s\n";
}  // namespace msg
}  // namespace

namespace {

using cli::Args;
using cli::Command;
using cli::Context;
namespace req = cli::require;
namespace perm = cli::perm;

constexpr unsigned kIdTries = 5;

std::atomic<SelectionSave> g_selection_save{nullptr};
std::atomic<SelectionRestore> g_selection_restore{nullptr};

void save_state(cli::Context& ctx, bool in_command, bool create = true);
constexpr std::size_t kMenuTextSize = 1024;

std::string str(std::string_view s) { return std::string(s); }

std::string menu_identity(const cli::Menu* m) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "%p", static_cast<const void*>(m));
  return buf;
}

// Every menu reachable from the root (and this module's own), for turning stored identities back
// into menus without ever following a stored pointer.
void collect_menus(const cli::Menu* m, std::unordered_set<const cli::Menu*>& seen, unsigned depth) {
  if (!m || depth > cli::kMaxMenuDepth + 1 || !seen.insert(m).second) return;
  for (const Command& c : m->commands) collect_menus(c.submenu, seen, depth + 1);
}

const cli::Menu* menu_by_identity(std::string_view text) {
  static const std::unordered_set<const cli::Menu*> menus = [] {
    std::unordered_set<const cli::Menu*> seen;
    collect_menus(&cli::kRootMenu, seen, 0);
    collect_menus(&kUserMenu, seen, 0);
    collect_menus(&kSessionMenu, seen, 0);
    return seen;
  }();
  for (const cli::Menu* m : menus)
    if (menu_identity(m) == text) return m;
  return nullptr;
}

const char* salutation(const Context& ctx) {
  UserPtr u = ctx_user(ctx);
  if (!u) return "You Scoundrel";
  return u->get(&User::sex) ? "Madam" : "Sir";
}

void log_out(Context& ctx) {
  ctx.session_key.clear();
  ctx_clear_login(ctx);
  ctx_apply_defaults(ctx);
}

// The session id part of the context's key.
std::string_view session_id_of(const Context& ctx) {
  return std::string_view(ctx.session_key).substr(0, kSessionIdLength);
}

// ---- commands ----------------------------------------------------------------------------------

Status session_cmd_login(Context& ctx, Args args) {
  session_logout_silently(ctx);
  std::string id;
  for (unsigned tries = 0;; ++tries) {
    if (tries == kIdTries) {
      ctx.msg(msg::kNoUnique);
      log_out(ctx);
      return kFailed;
    }
    id = session_new_id();
    if (!session_fetch(id)) break;
  }
  ctx_clear_login(ctx);
  const std::string site_name = str(args[0]);
  site::SitePtr site = site::site_find_by_name(site_name);
  if (!site) {
    ctx.msg(msg::kNoSuchSite, site_name.c_str());
    log_out(ctx);
    return kNotFound;
  }
  const std::string live = site->live_name();
  UserPtr found;
  for (const UserPtr& u : users_snapshot()) {
    // The System User has no file and never logs in from outside.
    if (u->get(&User::file).empty()) continue;
    if ((user_rights(*u, live) & kRightUser) == 0) continue;
    if (!cli::iequals(u->get(&User::username), args[1])) continue;
    if (password_verify(nullptr, *u, args[2]).ok()) {
      found = u;
      break;
    }
  }
  // One answer for an unknown user and a wrong password, so names can't be probed.
  if (!found) {
    ctx.msg(msg::kNoCombination);
    log_out(ctx);
    return kRefused;
  }
  const std::uint64_t expiration = site->live().passwordexpiration;
  if (password_expiry_applies(*found, expiration) &&
      password_days_left(*found, expiration, now()) < 0) {
    ctx.msg(msg::kPasswordExpired);
    log_out(ctx);
    return Status{409};
  }
  ctx.user = found;
  ctx.selected_user = found;
  ctx.site = site;
  ctx.rights = user_rights(*found, live);
  const auto t = static_cast<std::uint64_t>(now());
  {
    std::unique_lock lock(found->mu);
    if (found->login_created == 0) found->login_created = t;
    if (found->login_first == 0) found->login_first = t;
    found->login_last = t;
  }
  Status st = user_write_file(nullptr, *found);
  if (!st.ok()) {
    log_out(ctx);
    return st;
  }
  ctx_apply_defaults(ctx);
  ctx.msg(msg::kGreetings, found->get(&User::fullname).c_str());
  ctx.session_key = id;
  save_state(ctx, true);
  return kOk;
}

Status session_cmd_resume(Context& ctx, Args args) {
  const std::string id = str(args[0]);
  if (id.size() != kSessionIdLength) {
    ctx.msg(msg::kInvalidId, id.c_str());
    log_out(ctx);
    return Status{403};
  }
  std::optional<std::string> data = session_fetch(id);
  if (!data) {
    ctx.msg(msg::kUnknownSession, id.c_str());
    log_out(ctx);
    return kNotFound;
  }
  Status st = session_restore(ctx, *data);
  if (!st.ok()) {
    (void)session_delete(id);
    ctx.session_key.clear();
    return st;
  }
  ctx.session_key = id;
  ctx.msg(msg::kWelcomeBack, salutation(ctx));
  save_state(ctx, true);
  return kMenuChanged;
}

Status session_cmd_subsession(Context& ctx, Args args) {
  if (ctx.session_key.size() < kSessionIdLength) {
    ctx.msg(msg::kNoSession);
    return Status{498};
  }
  std::string key = str(session_id_of(ctx)) + "-" + str(args[0]);
  if (key.size() > kSessionKeyMax) {
    ctx.msg(msg::kSubTooLong, static_cast<unsigned>(kSessionKeyMax));
    return kRefused;
  }
  if (std::optional<std::string> data = session_fetch(key)) {
    Status st = session_restore(ctx, *data);
    if (!st.ok()) {
      (void)session_delete(key);
      ctx.session_key.clear();
      return st;
    }
    ctx.session_key = key;
    ctx.msg(msg::kWelcomeSub, salutation(ctx));
    save_state(ctx, true);
    return kMenuChanged;
  }
  ctx.session_key = key;
  save_state(ctx, true);
  ctx.msg(msg::kSubCreated, str(args[0]).c_str());
  return kOk;
}

Status session_cmd_logout(Context& ctx, Args) {
  if (ctx.session_key.empty()) {
    ctx.msg(msg::kNotLoggedIn);
    return kOk;
  }
  const std::string key = ctx.session_key;
  ctx.msg(session_remove(ctx, key) ? msg::kLoggedOut : msg::kLogoutFailed);
  return kOk;
}

Status session_cmd_kill(Context& ctx, Args args) {
  const std::string key = str(args[0]);
  if (!ctx.session_key.empty() && key == ctx.session_key) {
    ctx.msg(msg::kOwnSession);
    return Status{497};
  }
  if (session_remove(ctx, key)) {
    ctx.msg(msg::kKilled, key.c_str());
    return kOk;
  }
  ctx.msg(msg::kKillUnknown, key.c_str());
  return kNotFound;
}

Status session_cmd_list(Context& ctx, Args) {
  auto sessions = session_list();
  if (sessions.empty()) {
    ctx.msg(msg::kNoSessions);
    return Status{304};
  }
  for (const auto& [key, data] : sessions) ctx.msg(msg::kListLine, key.c_str(), data.c_str());
  return kOk;
}

Status session_cmd_get_sessionid(Context& ctx, Args) {
  if (ctx.session_key.size() < kSessionIdLength) {
    ctx.msg(msg::kNoSession);
    return Status{498};
  }
  ctx.data(msg::kLine, str(session_id_of(ctx)).c_str());
  return kOk;
}

Status session_cmd_get_subsessionid(Context& ctx, Args) {
  if (ctx.session_key.size() < kSessionIdLength) {
    ctx.msg(msg::kNoSession);
    return Status{498};
  }
  if (ctx.session_key.size() <= kSessionIdLength + 1) {
    ctx.msg(msg::kNoSubSession);
    return Status{304};
  }
  ctx.data(msg::kLine, ctx.session_key.c_str() + kSessionIdLength + 1);
  return kOk;
}

constexpr Command kGetCommands[] = {
    {"sessionid", session_cmd_get_sessionid, 0, 0, 0, {}, perm::kLoggedIn, "Show the session id"},
    {"subsessionid", session_cmd_get_subsessionid, 0, 0, 0, {}, perm::kLoggedIn, "Show the sub-session name"},
};

constexpr Command kSessionCommands[] = {
    {"list", session_cmd_list, 0, 0, req::kSite, {}, perm::kRoot, "List the active sessions"},
    {"kill", session_cmd_kill, 1, 1, req::kSite, "<sid>", perm::kRoot, "Remove another session"},
    {"get", nullptr, 0, -1, 0, {}, perm::kLoggedIn, "Request information about the session", &kSessionGetMenu},
    {"login", session_cmd_login, 3, 3, 0, "<site> <username> <password>", perm::kAnyone, "Log in and create a session"},
    {"resume", session_cmd_resume, 1, 1, 0, "<session-id>", perm::kAnyone, "Resume a stored session"},
    {"subsession", session_cmd_subsession, 1, 1, 0, "<subsession-id>", perm::kLoggedIn, "Create or resume a sub-session"},
    {"logout", session_cmd_logout, 0, 0, 0, {}, perm::kAnyone, "End the session"},
};

}  // namespace

const cli::Menu kSessionGetMenu{"get", 1, kGetCommands};
const cli::Menu kSessionMenu{"session", 0, kSessionCommands};

// A client that leaves keeps its stored session up to date, but doesn't bring back one that was
// killed (or trimmed away) meanwhile.
void session_save(cli::Context& ctx) { save_state(ctx, false, false); }

void session_set_selection_hooks(SelectionSave save, SelectionRestore restore) {
  g_selection_save = save;
  g_selection_restore = restore;
}

namespace {

// in_command: called by a `session` command, whose own menu the dispatcher has entered for the
// line and leaves again afterwards; it is not part of the position kept.
void save_state(cli::Context& ctx, bool in_command, bool create) {
  if (ctx.session_key.empty()) return;
  unsigned depth = std::min<unsigned>(ctx.menu_depth, cli::kMaxMenuDepth);
  if (in_command && depth > 0 && ctx.menu_stack[depth - 1] == &kSessionMenu) --depth;
  std::string menus;
  for (unsigned i = 0; i < depth; ++i) {
    std::string one = (i ? " " : "") + menu_identity(ctx.menu_stack[i]);
    if (menus.size() + one.size() >= kMenuTextSize) {
      daemon::log_msg(daemon::kLogError, kSessionLogTag, msg::kTooLarge);
      break;
    }
    menus += one;
  }
  SessionData d;
  UserPtr u = ctx_user(ctx);
  UserPtr sel = ctx_selected_user(ctx);
  site::SitePtr s = ctx_site(ctx);
  d.uid = u ? u->get(&User::uid) : 0;
  d.written = static_cast<std::uint64_t>(now());
  d.site = s ? s->id : 0;
  d.selected_uid = sel ? sel->get(&User::uid) : 0;
  d.language = ctx.language;
  d.rights = ctx.rights;
  d.menus = std::move(menus);
  d.clean_output = ctx.clean_output;
  if (SelectionSave hook = g_selection_save.load()) hook(ctx, d);
  (void)session_store(ctx.session_key, session_format(d), create);
}

}  // namespace

Status session_restore(cli::Context& ctx, std::string_view text) {
  SessionData d;
  Status st = session_parse(&ctx, text, &d);
  auto fail = [&](const char* message, Status code) {
    if (message) ctx.msg("%s", message);
    ctx_clear_login(ctx);
    return code;
  };
  if (!st.ok()) return fail(nullptr, st);
  UserPtr u = user_find_by_uid(d.uid);
  if (!u) {
    ctx.session_key.clear();
    return fail(msg::kGone, kNotFound);
  }
  if (now() - static_cast<std::int64_t>(d.written) > kSessionLifetime)
    return fail(msg::kExpired, Status{403});
  UserPtr sel = user_find_by_uid(d.selected_uid);
  if (!sel) return fail(msg::kSelectedGone, kNotFound);
  site::SitePtr s = site::site_find_by_id(d.site, true);
  if (!s) return fail(msg::kSiteGone, kNotFound);

  ctx.user = u;
  ctx.selected_user = sel;
  ctx.domain.reset();
  ctx.aspect.reset();
  // Rights come from the user's sites list as it is now, not from the stored byte, so that a
  // permission taken away since the session was saved stays taken away.
  ctx.rights = user_rights(*u, s->live_name());
  if (ctx.rights & kRightUser) {
    ctx.site = s;
  } else {
    ctx.site.reset();
    ctx.rights = 0;
  }
  if (ctx.site) {
    if (SelectionRestore hook = g_selection_restore.load()) hook(ctx, d);
  }
  ctx.language = d.language;
  ctx.clean_output = d.clean_output;
  ctx.menu_depth = 0;
  std::size_t pos = 0;
  std::string_view menus = d.menus;
  while (pos < menus.size() && ctx.menu_depth < cli::kMaxMenuDepth) {
    std::size_t end = menus.find(' ', pos);
    std::string_view word = menus.substr(pos, end == std::string_view::npos ? end : end - pos);
    const cli::Menu* m = menu_by_identity(word);
    if (!m) break;
    (void)ctx.push_menu(m);
    if (end == std::string_view::npos) break;
    pos = end + 1;
  }
  return kOk;
}

bool session_remove(cli::Context& ctx, std::string_view key) {
  if (key.empty()) return false;
  bool removed = session_delete(key);
  if (key == ctx.session_key) log_out(ctx);
  return removed;
}

void session_logout_silently(cli::Context& ctx) {
  if (ctx.session_key.empty()) {
    ctx_clear_login(ctx);
    return;
  }
  const std::string key = ctx.session_key;
  (void)session_remove(ctx, key);
}

}  // namespace qarvo::user
