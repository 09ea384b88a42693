// The `session` menu: login, resume, sub-sessions, logout and the session list.
#include "user/session_menu.h"

#include <netdb.h>
#include <sys/socket.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstdarg>
#include <cstdio>
#include <string>
#include <thread>
#include <unordered_set>

#include "cli/interpreter.h"
#include "cli/text.h"
#include "platform/log.h"
#include "platform/threads.h"
#include "site/site_cmd.h"
#include "site/site_table.h"
#include "store/period.h"
#include "user/login_throttle.h"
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
constexpr char kTooManySubs[] = "Too many sub-sessions for this session (limit %u)\n";
// The arguments are the printable user name, the peer address, the failure count and the delay
// that the next login will wait.
constexpr char kLoginFailed[] =
    "Failed login for user '%s' from %s, failure %u; the next login waits %u ms\n";
constexpr char kLoginNotRecorded[] = "Login of user '%s' not recorded: %s";
}  // namespace msg
}  // namespace

namespace {

using cli::Args;
using cli::Command;
using cli::Context;
namespace req = cli::require;
namespace perm = cli::perm;

// A login draws at most this many fresh ids and gives up with kNoUnique if each one is already
// stored.
constexpr unsigned kIdTries = 5;

// A site reference taken by a look-up: handed to the context's selection, or dropped when a
// login or resume fails before that, so `site destroy` counts every context holding the site.
class SiteReference {
 public:
  // Owns one reference from site_acquire_by_name or site_acquire_by_id. The destructor releases it
  // on every early return unless hold_in has passed it on.
  explicit SiteReference(site::SitePtr site) : site_(std::move(site)) {}
  ~SiteReference() {
    if (site_) site::site_release(site_);
  }
  SiteReference(const SiteReference&) = delete;
  SiteReference& operator=(const SiteReference&) = delete;
  // Ownership moves to the context, and the reset keeps the destructor from releasing the
  // reference a second time.
  void hold_in(Context& ctx) {
    site::ctx_hold_site(ctx, site_);
    site_.reset();
  }

 private:
  site::SitePtr site_;
};

StoreResult save_state(cli::Context& ctx, bool in_command, bool create = true);
StoreResult save_state_as(cli::Context& ctx, const std::string& key, bool in_command, bool create);
constexpr std::size_t kMenuTextSize = 1024;

std::string str(std::string_view s) { return std::string(s); }

// The identity is the menu's address as text. menu_by_identity only compares it with the addresses
// of known menus and never converts stored text back into a pointer.
std::string menu_identity(const cli::Menu* m) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "%p", static_cast<const void*>(m));
  return buf;
}

// Every menu reachable from the root (and this module's own), for turning stored identities back
// into menus without ever following a stored pointer.
void collect_menus(const cli::Menu* m, std::unordered_set<const cli::Menu*>& seen, unsigned depth) {
  // The seen set stops cycles and repeat visits, and the depth cap limits recursion. A command
  // without a submenu passes null and ends that branch.
  if (!m || depth > cli::kMaxMenuDepth + 1 || !seen.insert(m).second) return;
  for (const Command& c : m->commands) collect_menus(c.submenu, seen, depth + 1);
}

const cli::Menu* menu_by_identity(std::string_view text) {
  // Built once on the first call. Each lookup then compares the text with the formatted address of
  // every known menu; unknown text yields null.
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
  // A non-zero sex field selects "Madam".
  return u->get(&User::sex) ? "Madam" : "Sir";
}

// The context's session key and its hold on the session change together.
void set_key(Context& ctx, const std::string& key) {
  // Holds are per session id, so switching between a session and one of its sub-sessions keeps the
  // existing hold. Example: moving from "<id>" to "<id>-work" takes no new hold, but a different
  // id, or a context without a hold, gets a fresh one.
  const bool same_session =
      !ctx.session_key.empty() && ctx.session_hold &&
      std::string_view(ctx.session_key).substr(0, kSessionIdLength) ==
          std::string_view(key).substr(0, kSessionIdLength);
  ctx.session_key = key;
  if (key.empty()) {
    // An empty key drops the hold, so trimming may then take the session first.
    ctx.session_hold.reset();
  } else if (!same_session) {
    ctx.session_hold = session_hold(key);
  }
}

void clear_key(Context& ctx) { set_key(ctx, std::string()); }

void log_out(Context& ctx) {
  // The key and its hold go first, then the login state, and then the context gets its default
  // settings again.
  clear_key(ctx);
  ctx_clear_login(ctx);
  ctx_apply_defaults(ctx);
}

// The session id part of the context's key.
std::string_view session_id_of(const Context& ctx) {
  // A key shorter than 128 characters is returned whole.
  return std::string_view(ctx.session_key).substr(0, kSessionIdLength);
}

// The numeric address of the client's peer; "local" for a unix socket or a context without one.
std::string peer_of(const Context& ctx) {
  // A context without a socket, and later a socket of a non-IP family, count as "local". A failure
  // of getpeername or getnameinfo gives "unknown".
  if (ctx.socket < 0) return "local";
  struct sockaddr_storage addr {};
  socklen_t len = sizeof addr;
  if (::getpeername(static_cast<int>(ctx.socket), reinterpret_cast<struct sockaddr*>(&addr),
                    &len) != 0) {
    return "unknown";
  }
  if (addr.ss_family != AF_INET && addr.ss_family != AF_INET6) return "local";
  char host[NI_MAXHOST] = "";
  // NI_NUMERICHOST returns the address as digits without a name lookup.
  if (::getnameinfo(reinterpret_cast<const struct sockaddr*>(&addr), len, host, sizeof host,
                    nullptr, 0, NI_NUMERICHOST) != 0) {
    return "unknown";
  }
  return host;
}

// A client's text as it may go into a log line: printable characters only, at most 64.
std::string printable(std::string_view text) {
  std::string out;
  // Cut to 64 bytes first; each non-printable byte then becomes '?'.
  for (char c : text.substr(0, 64))
    out.push_back(std::isprint(static_cast<unsigned char>(c)) ? c : '?');
  return out;
}

// The wait a login owes for the failures on record, spent in the client's own thread with no
// lock held; shutdown wakes it early.
void wait_before_login(const std::string& peer, std::string_view name) {
  // The delay depends on the failures recorded for this peer and user name. Zero or less means no
  // wait.
  const std::chrono::milliseconds wait = login_throttle().delay(peer, name, now());
  if (wait.count() <= 0) return;
  if (platform::thread_self()) {
    (void)platform::thread_sleep(0, static_cast<long>(wait.count()) * 1000000L);
  } else {
    std::this_thread::sleep_for(wait);
  }
}

// Collects the messages of a call whose result is only logged.
class CaptureSink : public MessageSink {
 public:
  void vprint(bool, const char* fmt, va_list ap) override __attribute__((format(printf, 3, 0))) {
    char buf[1024];
    // Each call appends at most 1023 characters; an error or empty output appends nothing.
    const int n = std::vsnprintf(buf, sizeof buf, fmt, ap);
    if (n > 0) text.append(buf, std::min<std::size_t>(static_cast<std::size_t>(n), sizeof buf - 1));
  }
  std::string text;
};

// ---- commands ----------------------------------------------------------------------------------

Status session_cmd_login(Context& ctx, Args args) {
  // Any current session is ended first, and its stored record is deleted without a message.
  session_logout_silently(ctx);
  std::string id;
  for (unsigned tries = 0;; ++tries) {
    if (tries == kIdTries) {
      ctx.msg(msg::kNoUnique);
      log_out(ctx);
      return kFailed;
    }
    id = session_new_id();
    // An id already in the database is drawn again, so a new login never takes over a stored
    // session.
    if (!session_fetch(id)) break;
  }
  ctx_clear_login(ctx);
  const std::string site_name = str(args[0]);
  site::SitePtr site = site::site_acquire_by_name(site_name);
  if (!site) {
    ctx.msg(msg::kNoSuchSite, site_name.c_str());
    log_out(ctx);
    return kNotFound;
  }
  SiteReference reference(site);
  const std::string live = site->live_name();
  const std::string peer = peer_of(ctx);
  // The wait comes before the user scan and applies whether or not the name exists.
  wait_before_login(peer, args[1]);
  UserPtr found;
  // The first user that has a file, holds kRightUser on this site, matches the name ignoring case
  // and has a verifying password is taken.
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
    // The failure is recorded against both peer and name; the returned count sets the delay shown
    // in the log.
    const std::uint32_t failures = login_throttle().failed(peer, args[1], now());
    platform::log_msg(platform::kLogWarn, kSessionLogTag, msg::kLoginFailed,
                    printable(args[1]).c_str(), peer.c_str(), failures,
                    login_delay_ms(failures));
    ctx.msg(msg::kNoCombination);
    log_out(ctx);
    return kRefused;
  }
  // A success clears the record for this name.
  login_throttle().succeeded(args[1]);
  const std::uint64_t expiration = site->live().passwordexpiration;
  // A password counts as expired only when expiry applies to the user and the days left are
  // negative; such a login is refused with 409 and no session is created.
  if (password_expiry_applies(*found, expiration) &&
      password_days_left(*found, expiration, now()) < 0) {
    ctx.msg(msg::kPasswordExpired);
    log_out(ctx);
    return Status{409};
  }
  ctx.user = found;
  ctx.selected_user = found;
  reference.hold_in(ctx);
  ctx.rights = user_rights(*found, live);
  const auto t = static_cast<std::uint64_t>(now());
  {
    // login_created and login_first are set only while still 0; login_last changes on each login.
    std::unique_lock lock(found->mu);
    if (found->login_created == 0) found->login_created = t;
    if (found->login_first == 0) found->login_first = t;
    found->login_last = t;
  }
  // The login times are bookkeeping: a file that can't be written (a full disk, a read-only
  // users/) is logged and doesn't keep the user out.
  CaptureSink written;
  // The sink collects the messages of a failed write, so they can go into one log line.
  if (!user_write_file(&written, *found).ok()) {
    platform::log_msg(platform::kLogWarn, kSessionLogTag, msg::kLoginNotRecorded,
                    printable(found->get(&User::username)).c_str(), written.text.c_str());
  }
  ctx_apply_defaults(ctx);
  ctx.msg(msg::kGreetings, found->get(&User::fullname).c_str());
  // The key and the hold are set only after the login has succeeded. The save that follows creates
  // the stored record.
  set_key(ctx, id);
  (void)save_state(ctx, true);
  return kOk;
}

Status session_cmd_resume(Context& ctx, Args args) {
  const std::string id = str(args[0]);
  // Only a whole id of exactly 128 characters can be resumed, so a sub-session key is refused here
  // with 403.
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
  // A record that fails to restore is deleted, so the same id can't be tried again.
  Status st = session_restore(ctx, *data);
  if (!st.ok()) {
    (void)session_delete(id);
    clear_key(ctx);
    return st;
  }
  set_key(ctx, id);
  ctx.msg(msg::kWelcomeBack, salutation(ctx));
  (void)save_state(ctx, true);
  // The restore rebuilds the menu stack, and kMenuChanged reports that to the caller.
  return kMenuChanged;
}

Status session_cmd_subsession(Context& ctx, Args args) {
  // A key of at least 128 characters shows that the context is in a session.
  if (ctx.session_key.size() < kSessionIdLength) {
    ctx.msg(msg::kNoSession);
    return Status{498};
  }
  // The name is attached to the session id part, so a sub-session opened from inside another one
  // belongs to the same session. With a 128-character id and "-", at most 126 name characters fit
  // under 255.
  std::string key = str(session_id_of(ctx)) + "-" + str(args[0]);
  if (key.size() > kSessionKeyMax) {
    ctx.msg(msg::kSubTooLong, static_cast<unsigned>(kSessionKeyMax));
    return kRefused;
  }
  if (std::optional<std::string> data = session_fetch(key)) {
    // As with resume, a record that fails to restore is deleted and the context loses its key.
    Status st = session_restore(ctx, *data);
    if (!st.ok()) {
      (void)session_delete(key);
      clear_key(ctx);
      return st;
    }
    set_key(ctx, key);
    ctx.msg(msg::kWelcomeSub, salutation(ctx));
    (void)save_state(ctx, true);
    return kMenuChanged;
  }
  // A new sub-session starts as a copy of the current state, stored under the new key.
  if (save_state_as(ctx, key, true, true) == StoreResult::kTooManySubSessions) {
    ctx.msg(msg::kTooManySubs, kMaxSubSessions);
    return kRefused;
  }
  set_key(ctx, key);
  ctx.msg(msg::kSubCreated, str(args[0]).c_str());
  return kOk;
}

Status session_cmd_logout(Context& ctx, Args) {
  if (ctx.session_key.empty()) {
    ctx.msg(msg::kNotLoggedIn);
    return kOk;
  }
  // A copy is passed, because session_remove may clear ctx.session_key through log_out.
  const std::string key = ctx.session_key;
  ctx.msg(session_remove(ctx, key) ? msg::kLoggedOut : msg::kLogoutFailed);
  return kOk;
}

Status session_cmd_kill(Context& ctx, Args args) {
  const std::string key = str(args[0]);
  // Only the exact key of this context is refused; any other key goes to session_remove.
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
    // 304 reports that the list is empty.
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
  // The id goes to the data output, not to a message.
  ctx.data(msg::kLine, str(session_id_of(ctx)).c_str());
  return kOk;
}

Status session_cmd_get_subsessionid(Context& ctx, Args) {
  if (ctx.session_key.size() < kSessionIdLength) {
    ctx.msg(msg::kNoSession);
    return Status{498};
  }
  // A key of 129 characters or fewer has nothing after "<id>-", so no sub-session name is
  // selected.
  if (ctx.session_key.size() <= kSessionIdLength + 1) {
    ctx.msg(msg::kNoSubSession);
    return Status{304};
  }
  // The name starts after the 128-character id and the "-".
  ctx.data(msg::kLine, ctx.session_key.c_str() + kSessionIdLength + 1);
  return kOk;
}

constexpr Command kGetCommands[] = {
    {"sessionid", session_cmd_get_sessionid, 0, 0, 0, {}, perm::kLoggedIn, "Show the session id"},
    {"subsessionid", session_cmd_get_subsessionid, 0, 0, 0, {}, perm::kLoggedIn, "Show the sub-session name"},
};

// list and kill need root rights and a selected site. get has no handler of its own and leads to
// kSessionGetMenu.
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
void session_save(cli::Context& ctx) { (void)save_state(ctx, false, false); }

namespace {

// in_command: called by a `session` command, whose own menu the dispatcher has entered for the
// line and leaves again afterwards; it is not part of the position kept.
StoreResult save_state(cli::Context& ctx, bool in_command, bool create) {
  // Without a key nothing is written and kRefused is returned.
  if (ctx.session_key.empty()) return StoreResult::kRefused;
  return save_state_as(ctx, ctx.session_key, in_command, create);
}

StoreResult save_state_as(cli::Context& ctx, const std::string& key, bool in_command, bool create) {
  // Depth is capped so the loop never reads past the menu stack.
  unsigned depth = std::min<unsigned>(ctx.menu_depth, cli::kMaxMenuDepth);
  // Example: at depth 2 with kSessionMenu in stack[1], a call from a command stores only stack[0].
  if (in_command && depth > 0 && ctx.menu_stack[depth - 1] == &kSessionMenu) --depth;
  std::string menus;
  for (unsigned i = 0; i < depth; ++i) {
    std::string one = (i ? " " : "") + menu_identity(ctx.menu_stack[i]);
    // Stops before the text would reach 1024 characters, logs an error and keeps the menus
    // collected so far.
    if (menus.size() + one.size() >= kMenuTextSize) {
      platform::log_msg(platform::kLogError, kSessionLogTag, msg::kTooLarge);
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
  // The period: table 1 with the period id; 0 when none is selected.
  d.period_table = ctx.period >= 0 ? 1 : 0;
  d.period = ctx.period >= 0 ? static_cast<std::uint32_t>(ctx.period) : 0;
  d.unit = static_cast<std::uint32_t>(ctx.unit);
  // Without selections, the domain and aspect fields stay 0.
  if (const SessionSelections* sel = session_selections()) sel->save(ctx, d);
  // With create false, a record that has disappeared stays missing instead of being written again.
  return session_put(key, session_format(d), create);
}

}  // namespace

// Checks run in this order: the text parses, the user exists, the session is not expired, the
// selected user exists, and the site exists. Each failure clears the login, but only the
// missing-user case also clears the key here.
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
    clear_key(ctx);
    return fail(msg::kGone, kNotFound);
  }
  // Example: saved at 1000 and restored at 11801 is 10801 seconds later, which is past 10800, so
  // it is refused with 403.
  if (now() - static_cast<std::int64_t>(d.written) > kSessionLifetime)
    return fail(msg::kExpired, Status{403});
  UserPtr sel = user_find_by_uid(d.selected_uid);
  if (!sel) return fail(msg::kSelectedGone, kNotFound);
  site::SitePtr s = site::site_acquire_by_id(d.site, true);
  if (!s) return fail(msg::kSiteGone, kNotFound);
  SiteReference reference(s);

  ctx.user = u;
  ctx.selected_user = sel;
  // Domain and aspect are cleared first; only the selections' restore sets them again, and only
  // when the site is kept.
  ctx.domain.reset();
  ctx.aspect.reset();
  // Rights come from the user's sites list as it is now, not from the stored byte, so that a
  // permission taken away since the session was saved stays taken away.
  ctx.rights = user_rights(*u, s->live_name());
  // Without kRightUser the site reference is released on return, and the context keeps no site and
  // no rights.
  if (ctx.rights & kRightUser) {
    reference.hold_in(ctx);
  } else {
    ctx.site.reset();
    ctx.rights = 0;
  }
  // Period and unit start unset and are taken from the data only while a site is held.
  ctx.period = -1;
  ctx.unit = 0;
  if (ctx.site) {
    // A stored period id out of the table, or other than fixed on a snapshot, is left unselected.
    if (d.period_table != 0 && d.period < store::kPeriodCount &&
        (!s->is_snapshot() || d.period == store::kPeriodFixed))
      ctx.period = static_cast<std::int16_t>(d.period);
    ctx.unit = d.unit;
    if (const SessionSelections* sel = session_selections()) sel->restore(ctx, d);
  }
  ctx.language = d.language;
  ctx.clean_output = d.clean_output;
  // The menu stack is rebuilt from nothing. Reading stops at the first unknown identity or at the
  // maximum depth, so a partly known list restores the menus before it.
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
  // An empty key deletes nothing and returns false.
  if (key.empty()) return false;
  bool removed = session_delete(key);
  // The context is logged out only when the removed key is its own. Killing another session leaves
  // the caller's state as it is.
  if (key == ctx.session_key) log_out(ctx);
  return removed;
}

void session_logout_silently(cli::Context& ctx) {
  // Without a key there is no record to delete, so only the login state is cleared.
  if (ctx.session_key.empty()) {
    ctx_clear_login(ctx);
    return;
  }
  const std::string key = ctx.session_key;
  (void)session_remove(ctx, key);
}

}  // namespace qarvo::user
