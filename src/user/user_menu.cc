// The `user` menu: managing users through the context's selected user.
#include "user/user_menu.h"

#include <string>

#include "cli/interpreter.h"
#include "cli/text.h"
#include "platform/state.h"
#include "platform/util.h"
#include "site/site_cmd.h"
#include "store/period.h"
#include "user/password.h"
#include "user/session_menu.h"

namespace qarvo::user {
namespace {
namespace msg {
// get
constexpr char kUidName[] = "%llu %s\n";
// printf-style formats for ctx.data (answers) and ctx.msg (messages); every %llu argument is cast
// to unsigned long long by its caller, because the record's numbers are std::uint64_t.
constexpr char kLine[] = "%s\n";
constexpr char kUid[] = "%llu\n";
constexpr char kDays[] = "%d\n";
constexpr char kLoginTimes[] = "%llu %llu\n";
// This and the next message end user_cmd_get_expiration with kNotDone: the first when the site
// sets no expiry, the second when the user is exempt.
constexpr char kSiteNoExpiry[] = "Site is not subject to password expiration\n";
constexpr char kUserNoExpiry[] = "User is not subject to password expiration\n";
// Printed when the context's user or selected user is missing or is not a User record.
constexpr char kUserWentAway[] = "User went away!?\n";
// Used only for a root user asked without an argument: each live site is listed with level admin.
constexpr char kSiteAdmin[] = "%s admin\n";
constexpr char kSiteEntry[] = "%s %s\n";
// set
constexpr char kNotManaged[] =
    "Authentication is not managed by %s but by %s and this settings thus can't be changed here\n";
// The %s receives "qarvo"; the check before it compares without regard to case.
constexpr char kBadAuthMethod[] = "Authentication Method must be either '%s' or 'ldap'\n";
constexpr char kAuthMethodNow[] = "Authentication method is now %s\n";
constexpr char kChangePassword[] = "User can now %schange passwords\n";
// The %u receives kFieldSize (128), which counts the terminating byte the field once had, so 127
// characters is the longest value accepted.
constexpr char kEmailLong[] = "Email addresses are limited to %u bytes\n";
constexpr char kEmailNow[] = "E-mail is now %s\n";
constexpr char kExpirePassword[] = "User is now %ssubject to expiration of passwords\n";
constexpr char kFullNameLong[] = "Full Names are limited to %u bytes\n";
constexpr char kFullNameNow[] = "Full name is now %s\n";
constexpr char kLanguageLong[] = "Languages are limited to %u bytes\n";
constexpr char kLanguageNow[] = "Language is now %s\n";
constexpr char kTimezoneLong[] = "Timezones are limited to %u bytes\n";
constexpr char kTimezoneNow[] = "Timezone is now %s\n";
constexpr char kSexNow[] = "Sex is now %s\n";
constexpr char kBadValue[] = "Values can't hold double quotes or line ends\n";
// Printed by user_cmd_set_name with the first site of the user's sites list where another user
// already has the new name.
constexpr char kNameExists[] = "User '%s' already exists in site %s\n";
constexpr char kNamedNow[] = "User is now named '%s'\n";
constexpr char kNeedOldPassword[] =
    "non-admin/root users needs to provide the old password for verification\n";
constexpr char kNoPasswordChange[] = "Password changing is disabled for this user\n";
constexpr char kOldPasswordWrong[] = "Old password did not match currently set password\n";
constexpr char kPasswordChanged[] = "Password has been changed succesfully\n";
constexpr char kPerDomain[] = "Does not handle per site/domain permissions yet\n";
// Printed by the permission commands when the target record's uid is 0.
constexpr char kAnnoyDaemon[] = "Please don't try to annoy the %s Daemon, it will only get mad at you\n";
constexpr char kUnknownPermission[] = "Unknown permission '%s'\n";
constexpr char kPermissionTooLong[] = "Couldn't modify permission as sitelist would get too long\n";
constexpr char kPermissionNow[] = "Site permission for %s is now %s\n";
// Printed by set_permission when the user's last site entry was dropped and that user was the
// active one.
constexpr char kRemovedSelf[] = "You have sucessfully removed your own user, logging you out\n";
constexpr char kRemoved[] = "You have sucessfully removed the user\n";
// user
constexpr char kUnknownUser[] = "Unknown user %s in site %s\n";
constexpr char kNoSite[] = "Site '%s' doesn't exist\n";
constexpr char kNotAdminOf[] = "You don't have admin permission for site %s\n";
constexpr char kSelectedSelf[] = "Selected self\n";
constexpr char kNeedAdmin[] = "You need admin or root privileges to be able to select other users\n";
constexpr char kNeedRootForRoot[] = "You need root privileges to be able to select a root user\n";
constexpr char kSelected[] = "User '%s' is now selected\n";
constexpr char kNoSuchUser[] = "No such user '%s' in this site\n";
// The %s is the new user's full name, or "Somebody" when it is empty.
constexpr char kBecome[] = "Metamorphosis complete, you are now the amazing %s\n";
constexpr char kBecomeNoSite[] =
    "You have no permissions in your current site though, thus will be left without one\n";
constexpr char kWisely[] = "You have chosen wisely...\n";
constexpr char kPoorly[] = "You have chosen poorly\n";
constexpr char kListUid[] = "%llu ";
constexpr char kListLine[] = "%s %s %s\n";
}  // namespace msg
}  // namespace

namespace {

using cli::Args;
using cli::Command;
using cli::Context;
using cli::iequals;
namespace req = cli::require;
namespace perm = cli::perm;

// Requirement bits shared by the commands that change records or reload them: the set menu,
// adduser, new, remove and reload.
constexpr std::uint32_t kLiveUnlocked = req::kNoSnapshot | req::kNoConfigLocked;

// Copies a view into a std::string so that c_str() gives the terminated text that the %s formats
// need; a string_view may point into a longer buffer.
std::string str(std::string_view s) { return std::string(s); }

// Reads the context's rights, not the stored sites list; a root context also counts as admin.
bool is_admin_ctx(const Context& ctx) { return (ctx.rights & (kRightAdmin | kRightRoot)) != 0; }
bool is_root_ctx(const Context& ctx) { return (ctx.rights & kRightRoot) != 0; }

// The select name of the selected site's live site; empty without a site.
std::string live_site_name(const Context& ctx) {
  site::SitePtr s = ctx_site(ctx);
  return s ? s->live_name() : std::string();
}

// The highest bit decides the name: 0x92 gives "root", 0x12 gives "admin", 0x02 gives "user" and 0
// gives "none".
const char* level_name(std::uint8_t rights) {
  if (rights & kRightRoot) return "root";
  if (rights & kRightAdmin) return "admin";
  if (rights & kRightUser) return "user";
  return "none";
}

// The selected user, or null after "User went away!?".
UserPtr selected_or_complain(Context& ctx) {
  UserPtr u = ctx_selected_user(ctx);
  if (!u) ctx.msg(msg::kUserWentAway);
  return u;
}

// Fields whose method is not ours can't be changed here.
bool managed_here(Context& ctx, const User& u) {
  if (iequals(u.authmethod, "qarvo")) return true;
  ctx.msg(msg::kNotManaged, "QARVO", u.authmethod.c_str());
  return false;
}

// A value goes into the user file between double quotes, one line per key.
bool value_fits_file(Context& ctx, std::string_view value) {
  if (value.find_first_of("\"\r\n") == std::string_view::npos) return true;
  ctx.msg(msg::kBadValue);
  return false;
}

// Finds a user by name the way `select` does: on a live site among the users with rights on it.
UserPtr lookup_for_select(const Context& ctx, std::string_view name) {
  site::SitePtr s = ctx_site(ctx);
  if (s && !s->is_snapshot()) return user_find_by_name(name, s->select_name);
  return user_find_by_name(name);
}

// Passes a null sink so that user_write_file's own messages are dropped; the context gets one line
// naming the file, and the write's status is passed back.
Status write_user(Context& ctx, const User& u) {
  Status st = user_write_file(nullptr, u);
  if (!st.ok()) ctx.msg("Couldn't open user file %s\n", u.file.c_str());
  return st;
}

// ---- get ---------------------------------------------------------------------------------------

#define QARVO_SELECTED_OR_500(u)   \
  UserPtr u = selected_or_complain(ctx); \
  if (!u) return kFailed

// Reports ctx.user, the logged-in user, not the selected one; both values are read under separate
// shared locks.
Status user_cmd_get_active(Context& ctx, Args) {
  UserPtr u = ctx_user(ctx);
  if (!u) {
    ctx.msg(msg::kUserWentAway);
    return kFailed;
  }
  ctx.data(msg::kUidName, static_cast<unsigned long long>(u->get(&User::uid)), u->get(&User::username).c_str());
  return kOk;
}

Status user_cmd_get_selected(Context& ctx, Args) {
  QARVO_SELECTED_OR_500(u);
  ctx.data(msg::kUidName, static_cast<unsigned long long>(u->get(&User::uid)), u->get(&User::username).c_str());
  return kOk;
}

Status print_text(Context& ctx, const std::string& text) {
  ctx.data(msg::kLine, text.c_str());
  return kOk;
}

Status user_cmd_get_authmethod(Context& ctx, Args) {
  QARVO_SELECTED_OR_500(u);
  return print_text(ctx, u->get(&User::authmethod));
}
Status user_cmd_get_changepassword(Context& ctx, Args) {
  QARVO_SELECTED_OR_500(u);
  // Any nonzero flag prints "yes"; the setters store only 1 or 0.
  return print_text(ctx, u->get(&User::canchangepassword) ? "yes" : "no");
}
Status user_cmd_get_email(Context& ctx, Args) {
  QARVO_SELECTED_OR_500(u);
  return print_text(ctx, u->get(&User::email));
}
Status user_cmd_get_expirepassword(Context& ctx, Args) {
  QARVO_SELECTED_OR_500(u);
  return print_text(ctx, u->get(&User::canexpirepassword) ? "yes" : "no");
}
Status user_cmd_get_fullname(Context& ctx, Args) {
  QARVO_SELECTED_OR_500(u);
  return print_text(ctx, u->get(&User::fullname));
}
Status user_cmd_get_language(Context& ctx, Args) {
  QARVO_SELECTED_OR_500(u);
  return print_text(ctx, u->get(&User::language));
}
Status user_cmd_get_name(Context& ctx, Args) {
  QARVO_SELECTED_OR_500(u);
  return print_text(ctx, u->get(&User::username));
}
Status user_cmd_get_timezone(Context& ctx, Args) {
  QARVO_SELECTED_OR_500(u);
  return print_text(ctx, u->get(&User::timezone));
}
Status user_cmd_get_sex(Context& ctx, Args) {
  QARVO_SELECTED_OR_500(u);
  // Any nonzero value prints "female"; the setter stores only 1 or 0.
  return print_text(ctx, u->get(&User::sex) ? "female" : "male");
}
Status user_cmd_get_uid(Context& ctx, Args) {
  QARVO_SELECTED_OR_500(u);
  ctx.data(msg::kUid, static_cast<unsigned long long>(u->get(&User::uid)));
  return kOk;
}
// Both values are UNIX seconds, printed first login then last login.
Status user_cmd_get_logintimes(Context& ctx, Args) {
  QARVO_SELECTED_OR_500(u);
  ctx.data(msg::kLoginTimes, static_cast<unsigned long long>(u->get(&User::login_first)),
           static_cast<unsigned long long>(u->get(&User::login_last)));
  return kOk;
}
Status user_cmd_get_permission(Context& ctx, Args) {
  QARVO_SELECTED_OR_500(u);
  // Rights come from the user's stored sites list for the context's live site; with no site the
  // name is empty.
  return print_text(ctx, level_name(user_rights(*u, live_site_name(ctx))));
}

// 0 stands for "no expiry", both when the site sets none and when the context has no site.
std::uint64_t site_expiration(const Context& ctx) {
  site::SitePtr s = ctx_site(ctx);
  return s ? s->live().passwordexpiration : 0;
}

// The site check runs before the user check, so an exempt user on a site without expiry gets the
// site message; both cases return kNotDone rather than a count.
Status user_cmd_get_expiration(Context& ctx, Args) {
  QARVO_SELECTED_OR_500(u);
  std::uint64_t days = site_expiration(ctx);
  if (days == 0) {
    ctx.msg(msg::kSiteNoExpiry);
    return kNotDone;
  }
  if (!u->get(&User::canexpirepassword)) {
    ctx.msg(msg::kUserNoExpiry);
    return kNotDone;
  }
  // Whole days, negative once the password is past due; for example -2 means it expired two days
  // ago.
  ctx.data(msg::kDays, password_days_left(*u, days, now()));
  return kOk;
}

Status user_cmd_get_expired(Context& ctx, Args) {
  QARVO_SELECTED_OR_500(u);
  // Unlike "expiration" this always answers: when expiry does not apply, password_days_left
  // reports kNoExpiryDays (3660), which is not negative, so the answer is "no".
  return print_text(ctx, password_days_left(*u, site_expiration(ctx), now()) < 0 ? "yes" : "no");
}

// Root is judged from the stored sites list, not from ctx.rights, and any argument (its word is
// not checked) skips the root case and shows the stored list instead.
Status user_cmd_get_sitelist(Context& ctx, Args args) {
  QARVO_SELECTED_OR_500(u);
  if (args.empty() && user_is_root(*u)) {
    for (const site::SitePtr& s : site::sites_live()) ctx.data(msg::kSiteAdmin, s->select_name.c_str());
    return kOk;
  }
  // The copy is taken under the record's lock and kept alive for the loop, because sites_entries
  // returns string_views that point into it.
  const std::string sites = u->get(&User::sites);
  for (const SiteEntry& e : sites_entries(sites)) {
    // '@' entries print their site name without the prefix and as admin; every other entry prints
    // as written, including any prefix and "/domain", and as user.
    if (e.prefix == '@') {
      ctx.data(msg::kSiteEntry, str(e.site).c_str(), "admin");
    } else {
      ctx.data(msg::kSiteEntry, str(e.whole).c_str(), "user");
    }
  }
  return kOk;
}

// ---- set ---------------------------------------------------------------------------------------

// The shared checks before a text field is set: 200, the code after a message, or 413 when the
// value is too long (the caller names the field).
Status check_text_field(Context& ctx, const UserPtr& u, std::string_view value, bool needs_ours) {
  if (needs_ours && !managed_here(ctx, *u)) return kRefused;
  // A 128-character value gives 413; 127 characters pass.
  if (value.size() > kFieldSize - 1) return Status{413};
  if (!value_fits_file(ctx, value)) return kRefused;
  return kOk;
}

// Expects the handler's parameters to be named ctx and args; args[0] exists because every set
// command needs at least one argument. The message echoes the value read back from the record, and
// the file is then written.
#define QARVO_SET_TEXT(field, too_long, now_text, needs_ours)          \
  QARVO_SELECTED_OR_500(u);                                            \
  Status st = check_text_field(ctx, u, args[0], needs_ours);           \
  if (st.code() == 413) {                                              \
    ctx.msg(too_long, static_cast<unsigned>(kFieldSize));              \
    return kRefused;                                                   \
  }                                                                    \
  if (!st.ok()) return st;                                             \
  u->set(&User::field, str(args[0]));                                  \
  ctx.msg(now_text, u->get(&User::field).c_str());                     \
  return write_user(ctx, *u)

Status user_cmd_set_email(Context& ctx, Args args) {
  // Email and full name need the local authentication method; language and timezone (false) can be
  // changed under any method.
  QARVO_SET_TEXT(email, msg::kEmailLong, msg::kEmailNow, true);
}
Status user_cmd_set_fullname(Context& ctx, Args args) {
  QARVO_SET_TEXT(fullname, msg::kFullNameLong, msg::kFullNameNow, true);
}
Status user_cmd_set_language(Context& ctx, Args args) {
  QARVO_SET_TEXT(language, msg::kLanguageLong, msg::kLanguageNow, false);
}
Status user_cmd_set_timezone(Context& ctx, Args args) {
  QARVO_SET_TEXT(timezone, msg::kTimezoneLong, msg::kTimezoneNow, false);
}

#undef QARVO_SET_TEXT

// The word is accepted in any case and stored as typed, so "LDAP" stays "LDAP"; managed_here later
// compares without regard to case.
Status user_cmd_set_authmethod(Context& ctx, Args args) {
  QARVO_SELECTED_OR_500(u);
  if (!iequals(args[0], "qarvo") && !iequals(args[0], "ldap")) {
    ctx.msg(msg::kBadAuthMethod, "qarvo");
    return kRefused;
  }
  u->set(&User::authmethod, str(args[0]));
  ctx.msg(msg::kAuthMethodNow, u->get(&User::authmethod).c_str());
  return write_user(ctx, *u);
}

Status user_cmd_set_changepassword(Context& ctx, Args args) {
  QARVO_SELECTED_OR_500(u);
  if (!managed_here(ctx, *u)) return kRefused;
  // platform::bool_word decides what counts as yes, and the flag is stored as 1 or 0.
  u->set(&User::canchangepassword, platform::bool_word(args[0]) ? 1 : 0);
  ctx.msg(msg::kChangePassword, u->get(&User::canchangepassword) ? "" : "not ");
  return write_user(ctx, *u);
}

Status user_cmd_set_expirepassword(Context& ctx, Args args) {
  QARVO_SELECTED_OR_500(u);
  if (!managed_here(ctx, *u)) return kRefused;
  u->set(&User::canexpirepassword, platform::bool_word(args[0]) ? 1 : 0);
  ctx.msg(msg::kExpirePassword, u->get(&User::canexpirepassword) ? "" : "not ");
  return write_user(ctx, *u);
}

Status user_cmd_set_sex(Context& ctx, Args args) {
  QARVO_SELECTED_OR_500(u);
  u->set(&User::sex, platform::bool_word(args[0]) ? 1 : 0);
  ctx.msg(msg::kSexNow, u->get(&User::sex) ? "female" : "male");
  return kOk;
}

// The name rules are checked first. Then, for each site in the user's own list, another user with
// the new name who has rights there refuses the change. The user itself does not count, so
// changing only the case of its own name passes. user_rename takes the list lock.
Status user_cmd_set_name(Context& ctx, Args args) {
  QARVO_SELECTED_OR_500(u);
  if (!managed_here(ctx, *u)) return kRefused;
  if (Status st = check_user_name(&ctx, args[0]); !st.ok()) return st;
  const std::string name = str(args[0]);
  const std::string sites = u->get(&User::sites);
  for (const SiteEntry& e : sites_entries(sites)) {
    UserPtr other = user_find_by_name(name, e.site);
    if (other && other != u) {
      ctx.msg(msg::kNameExists, name.c_str(), str(e.site).c_str());
      return kRefused;
    }
  }
  user_rename(u, name);
  ctx.msg(msg::kNamedNow, u->get(&User::username).c_str());
  return kOk;
}

// The checks run in this order: local method, old password required for non-admin contexts,
// canchangepassword, then the old password when one is given (admins too). Then the new value is
// hashed, stored and written.
Status user_cmd_set_password(Context& ctx, Args args) {
  QARVO_SELECTED_OR_500(u);
  if (!managed_here(ctx, *u)) return kRefused;
  if (!is_admin_ctx(ctx) && args.size() != 2) {
    ctx.msg(msg::kNeedOldPassword);
    return kRefused;
  }
  if (!u->get(&User::canchangepassword)) {
    ctx.msg(msg::kNoPasswordChange);
    return kRefused;
  }
  // A null context drops password_verify's own messages; this handler prints a single one instead.
  if (args.size() == 2 && !password_verify(nullptr, *u, args[1]).ok()) {
    ctx.msg(msg::kOldPasswordWrong);
    return kRefused;
  }
  char hash[kPasswordHashSize];
  // password_hash fills the fixed buffer; when it fails, its messages have already gone to ctx and
  // its status is returned unchanged, so the record is untouched.
  if (Status st = password_hash(&ctx, 'a', args[0], hash, sizeof hash); !st.ok()) return st;
  {
    // One exclusive lock for both fields, so no reader sees the new hash alongside the old change
    // time, as two separate set() calls would allow.
    std::unique_lock lock(u->mu);
    u->password = hash;
    u->password_changed = static_cast<std::uint64_t>(now());
  }
  ctx.msg(msg::kPasswordChanged);
  return write_user(ctx, *u);
}

// Case-insensitive; "none" maps to 0, which means dropping the site's entries, and an unknown word
// gives nullopt.
std::optional<std::uint8_t> parse_level(std::string_view word) {
  if (iequals(word, "admin")) return kRightAdmin;
  if (iequals(word, "user")) return kRightUser;
  if (iequals(word, "none")) return std::uint8_t{0};
  return std::nullopt;
}

// Sets u's level on the live site `site`; on_selected: that site is the context's selected one.
Status set_permission(Context& ctx, const UserPtr& u, const std::string& site, std::uint8_t level,
                      bool on_selected) {
  std::string sites;
  if (!sites_set_level(u->get(&User::sites), site, level, &sites)) {
    ctx.msg(msg::kPermissionTooLong);
    return kRefused;
  }
  // Computed before user_remove, while the record is still in the list.
  const bool self = ctx_user(ctx) == u;
  if (sites.empty()) {
    user_remove(&ctx, u);
    if (self) {
      ctx.msg(msg::kRemovedSelf);
      // The removed user was the logged-in one, so the session ends; ctx.selected_user is not
      // reset on this path.
      session_logout_silently(ctx);
      return kOk;
    }
    ctx.msg(msg::kRemoved);
    ctx.selected_user = ctx.user;
    return kOk;
  }
  u->set(&User::sites, std::move(sites));
  Status st = write_user(ctx, *u);
  if (!st.ok()) return st;
  ctx.msg(msg::kPermissionNow, u->get(&User::username).c_str(), level_name(level));
  // The context's rights follow the new level only when the active user changed its own level on
  // the selected site; level 0 leaves it with no site, domain or aspect.
  if (self && on_selected) {
    ctx.rights = level;
    if (level == 0) {
      ctx.site.reset();
      ctx.domain.reset();
      ctx.aspect.reset();
    }
  }
  // After dropping a user from a site, the selection returns to the active user whether or not it
  // was that user.
  if (level == 0) ctx.selected_user = ctx.user;
  return kOk;
}

// A second argument (a domain) is refused with kFailed before anything else; uid 0 gives 403; the
// level applies to the context's live site, hence on_selected is true.
Status user_cmd_set_permission(Context& ctx, Args args) {
  QARVO_SELECTED_OR_500(u);
  if (args.size() > 1) {
    ctx.msg(msg::kPerDomain);
    return kFailed;
  }
  if (u->get(&User::uid) == 0) {
    ctx.msg(msg::kAnnoyDaemon, "QARVO");
    return Status{403};
  }
  std::optional<std::uint8_t> level = parse_level(args[0]);
  if (!level) {
    ctx.msg(msg::kUnknownPermission, str(args[0]).c_str());
    return kRefused;
  }
  return set_permission(ctx, u, live_site_name(ctx), *level, true);
}

// ---- user --------------------------------------------------------------------------------------

Status user_cmd_adduser(Context& ctx, Args args) {
  // Arguments are the target site name, the user name and the level. The user must have rights on
  // the context's live site; the active user needs admin or root on the target's live site, taken
  // from its stored list rather than ctx.rights.
  const std::string site_name = str(args[0]);
  const std::string name = str(args[1]);
  std::optional<std::uint8_t> level = parse_level(args[2]);
  if (!level) {
    ctx.msg(msg::kUnknownPermission, str(args[2]).c_str());
    return kRefused;
  }
  const std::string here = live_site_name(ctx);
  UserPtr u = user_find_by_name(name, here);
  if (!u) {
    ctx.msg(msg::kUnknownUser, name.c_str(), here.c_str());
    return kNotFound;
  }
  site::SitePtr target = site::site_find_by_name(site_name);
  if (!target) {
    ctx.msg(msg::kNoSite, site_name.c_str());
    return kNotFound;
  }
  UserPtr active = ctx_user(ctx);
  if (!active || (user_rights(*active, target->live_name()) & (kRightAdmin | kRightRoot)) == 0) {
    ctx.msg(msg::kNotAdminOf, site_name.c_str());
    return Status{403};
  }
  if (u->get(&User::uid) == 0) {
    ctx.msg(msg::kAnnoyDaemon, "QARVO");
    return Status{403};
  }
  // The context's rights follow the change only when the target's live site is the one the context
  // is on.
  return set_permission(ctx, u, target->live_name(), *level, target->live_name() == here);
}

// Works on a snapshot of the list, so no list lock is held while printing; any argument, not only
// "showuid", puts the uid in front of each line.
Status user_cmd_list(Context& ctx, Args args) {
  const std::string here = live_site_name(ctx);
  for (const UserPtr& u : users_snapshot()) {
    std::uint8_t r = user_rights(*u, here);
    // Only users whose rights on this site include the kRightUser bit are listed.
    if ((r & kRightUser) == 0) continue;
    if (!args.empty()) ctx.data(msg::kListUid, static_cast<unsigned long long>(u->get(&User::uid)));
    ctx.data(msg::kListLine, u->get(&User::username).c_str(), level_name(r), u->get(&User::fullname).c_str());
  }
  return kOk;
}

// The new record is selected whenever user_new handed one back, and user_new's status is returned
// either way.
Status user_cmd_new(Context& ctx, Args args) {
  UserPtr u;
  Status st = user_new(&ctx, args[0], live_site_name(ctx), users_base_dir(), &u);
  if (u) ctx.selected_user = u;
  return st;
}

// Select checks shared by `select` and `remove`; null after the message.
UserPtr select_other(Context& ctx, std::string_view name, Status* st) {
  if (!is_admin_ctx(ctx)) {
    ctx.msg(msg::kNeedAdmin);
    *st = Status{403};
    return nullptr;
  }
  UserPtr u = lookup_for_select(ctx, name);
  if (!u) {
    ctx.msg(msg::kNoSuchUser, str(name).c_str());
    *st = kNotFound;
    return nullptr;
  }
  // An administrator could otherwise take over a root user through `user set password`.
  if (user_is_root(*u) && !is_root_ctx(ctx) && u != ctx_user(ctx)) {
    ctx.msg(msg::kNeedRootForRoot);
    *st = Status{403};
    return nullptr;
  }
  ctx.selected_user = u;
  *st = kOk;
  return u;
}

// With no argument the active user is selected, without any rights check.
Status user_cmd_select(Context& ctx, Args args) {
  if (args.empty()) {
    ctx.selected_user = ctx.user;
    ctx.msg(msg::kSelectedSelf);
    return kOk;
  }
  Status st = kOk;
  if (UserPtr u = select_other(ctx, args[0], &st)) ctx.msg(msg::kSelected, u->get(&User::username).c_str());
  return st;
}

// Selects the user, then runs `set permission none` on the selected user for the context's live
// site; a user with entries for other sites keeps them and stays in the list, and only a user left
// with no entry is deleted.
Status user_cmd_remove(Context& ctx, Args args) {
  Status st = kOk;
  UserPtr u = select_other(ctx, args[0], &st);
  if (!u) return st;
  // A one-word argument list built in place for the set handler.
  const std::string_view none[] = {"none"};
  return user_cmd_set_permission(ctx, none);
}

// Apart from the menu's perm::kRoot there is no check: the active user, the selection and the
// rights all switch to the found user, with rights recomputed for the current live site.
Status user_cmd_become(Context& ctx, Args args) {
  UserPtr u = lookup_for_select(ctx, args[0]);
  if (!u) {
    ctx.msg(msg::kNoSuchUser, str(args[0]).c_str());
    return kNotFound;
  }
  ctx.user = u;
  ctx.selected_user = u;
  ctx.rights = user_rights(*u, live_site_name(ctx));
  const std::string full = u->get(&User::fullname);
  ctx.msg(msg::kBecome, full.empty() ? "Somebody" : full.c_str());
  // Without the user bit on this site, the context drops its site, domain and aspect.
  if ((ctx.rights & kRightUser) == 0) {
    ctx.msg(msg::kBecomeNoSite);
    ctx.site.reset();
    ctx.domain.reset();
    ctx.aspect.reset();
  }
  return kOk;
}

// A null context drops password_verify's messages; an empty password never verifies, so it always
// gets "poorly" and kRefused.
Status user_cmd_verify(Context& ctx, Args args) {
  QARVO_SELECTED_OR_500(u);
  if (password_verify(nullptr, *u, args[0]).ok()) {
    ctx.msg(msg::kWisely);
    return kOk;
  }
  ctx.msg(msg::kPoorly);
  return kRefused;
}

// Loads every user file again from the state's base directory, or "." when none is set.
Status user_cmd_reload(Context& ctx, Args) { return users_load(&ctx, users_base_dir()); }

#undef QARVO_SELECTED_OR_500

// Each entry gives the word, the handler, the minimum and maximum argument counts, the requirement
// bits, the argument help, the permission and the description.
constexpr Command kGetCommands[] = {
    {"active", user_cmd_get_active, 0, 0, req::kSite, {}, perm::kLoggedIn, "Show the active user"},
    {"authmethod", user_cmd_get_authmethod, 0, 0, req::kSite, {}, perm::kAdmin, "Show the authentication method"},
    {"changepassword", user_cmd_get_changepassword, 0, 0, 0, {}, perm::kLoggedIn, "Can the user change passwords"},
    {"email", user_cmd_get_email, 0, 0, 0, {}, perm::kLoggedIn, "Show the e-mail address"},
    {"expiration", user_cmd_get_expiration, 0, 0, 0, {}, perm::kLoggedIn, "Days until the password expires"},
    {"expired", user_cmd_get_expired, 0, 0, 0, {}, perm::kLoggedIn, "Has the password expired"},
    {"expirepassword", user_cmd_get_expirepassword, 0, 0, 0, {}, perm::kLoggedIn, "Is the user subject to password expiration"},
    {"fullname", user_cmd_get_fullname, 0, 0, 0, {}, perm::kLoggedIn, "Show the full name"},
    {"language", user_cmd_get_language, 0, 0, 0, {}, perm::kLoggedIn, "Show the language"},
    {"logintimes", user_cmd_get_logintimes, 0, 0, 0, {}, perm::kLoggedIn, "Show the first and last login"},
    {"name", user_cmd_get_name, 0, 0, 0, {}, perm::kLoggedIn, "Show the name"},
    {"permission", user_cmd_get_permission, 0, 0, req::kSite, {}, perm::kLoggedIn, "Show the permission on this site"},
    {"sex", user_cmd_get_sex, 0, 0, req::kSite, {}, perm::kLoggedIn, "Show the sex"},
    {"selected", user_cmd_get_selected, 0, 0, req::kSite, {}, perm::kLoggedIn, "Show the selected user"},
    {"sitelist", user_cmd_get_sitelist, 0, 1, 0, "[configured]", perm::kLoggedIn, "Show the sites of the user"},
    {"timezone", user_cmd_get_timezone, 0, 0, 0, {}, perm::kLoggedIn, "Show the timezone"},
    {"uid", user_cmd_get_uid, 0, 0, 0, {}, perm::kLoggedIn, "Show the user ID"},
};

constexpr Command kSetCommands[] = {
    {"authmethod", user_cmd_set_authmethod, 1, 1, req::kSite, "qarvo|ldap", perm::kAdmin, "Set the authentication method"},
    {"changepassword", user_cmd_set_changepassword, 1, 1, req::kSite, "yes|no", perm::kAdmin, "Allow the user to change passwords"},
    {"email", user_cmd_set_email, 1, 1, req::kSite, "<email>", perm::kAdmin, "Set the e-mail address"},
    {"expirepassword", user_cmd_set_expirepassword, 1, 1, req::kSite, "yes|no", perm::kAdmin, "Subject the user to password expiration"},
    {"fullname", user_cmd_set_fullname, 1, 1, req::kSite, "<fullname>", perm::kAdmin, "Set the full name"},
    {"language", user_cmd_set_language, 1, 1, req::kSite, "<language>", perm::kAdmin, "Set the language"},
    {"name", user_cmd_set_name, 1, 1, req::kSite, "<newname>", perm::kAdmin, "Rename the user"},
    {"permission", user_cmd_set_permission, 1, 2, req::kSite, "<permission> [<domain>]", perm::kAdmin, "Set the permission on this site"},
    {"password", user_cmd_set_password, 1, 2, req::kSite, "<password> [<oldpass>]", perm::kLoggedIn, "Change the password"},
    {"sex", user_cmd_set_sex, 1, 1, req::kSite, "male|female", perm::kLoggedIn, "Set the sex"},
    {"timezone", user_cmd_set_timezone, 1, 1, req::kSite, "<timezone>", perm::kAdmin, "Set the timezone"},
};

// The "set" and "get" entries have no handler and point to a submenu instead; only "set" carries
// kLiveUnlocked.
constexpr Command kUserCommands[] = {
    {"set", nullptr, 0, -1, kLiveUnlocked, {}, perm::kLoggedIn, "Configure the user", &kUserSetMenu},
    {"get", nullptr, 0, -1, 0, {}, perm::kLoggedIn, "Request information about the user", &kUserGetMenu},
    {"adduser", user_cmd_adduser, 3, 3, req::kSite | kLiveUnlocked, "<site> <user> admin|user|none", perm::kAdmin, "Give a user of this site a level on another site"},
    {"list", user_cmd_list, 0, 1, req::kSite, "[showuid]", perm::kAdmin, "List the users of this site"},
    {"new", user_cmd_new, 1, 1, req::kSite | kLiveUnlocked, "<username>", perm::kAdmin, "Create a new user in this site"},
    {"become", user_cmd_become, 1, 1, req::kSite, "<username>", perm::kRoot, "Become another user"},
    {"remove", user_cmd_remove, 1, 1, req::kSite | kLiveUnlocked, "<username>", perm::kAdmin, "Remove a user from this site"},
    {"select", user_cmd_select, 0, 1, req::kSite, "[<username>]", perm::kLoggedIn, "Select a user to work on"},
    {"verify", user_cmd_verify, 1, 1, req::kSite, "<password>", perm::kLoggedIn, "Verify the password of the selected user"},
    {"reload", user_cmd_reload, 0, 0, kLiveUnlocked, {}, perm::kRoot, "Reload all user files"},
};

}  // namespace

const cli::Menu kUserGetMenu{"get", 1, kGetCommands};
const cli::Menu kUserSetMenu{"set", 1, kSetCommands};
const cli::Menu kUserMenu{"user", 0, kUserCommands};

// dynamic_pointer_cast gives null when the context's user is not a User; callers print "User went
// away!?" or refuse in that case.
UserPtr ctx_user(const cli::Context& ctx) { return std::dynamic_pointer_cast<User>(ctx.user); }
UserPtr ctx_selected_user(const cli::Context& ctx) {
  return std::dynamic_pointer_cast<User>(ctx.selected_user);
}
site::SitePtr ctx_site(const cli::Context& ctx) {
  return std::dynamic_pointer_cast<site::Site>(ctx.site);
}

// Logs the context in as the System User on the global site with kRightsAll (0x92, which is root |
// admin | user).
void ctx_login_system(cli::Context& ctx) {
  ctx.user = system_user();
  ctx.selected_user = ctx.user;
  ctx.site = site::site_global();
  ctx.rights = kRightsAll;
}

// Resets every login field: period -1, the current time, unit 0 and rights 0.
void ctx_clear_login(cli::Context& ctx) {
  ctx.user.reset();
  ctx.selected_user.reset();
  ctx.site.reset();
  ctx.domain.reset();
  ctx.aspect.reset();
  ctx.period = -1;
  ctx.when = store::kWhenCurrent;
  ctx.unit = 0;
  ctx.rights = 0;
}

// The aspect is always dropped. Without a user or a site the login is cleared and the language
// falls back to en_US. Otherwise a snapshot keeps only the fixed period, the language comes from
// the user (en_US when empty), and the selected site picks its default domain.
void ctx_apply_defaults(cli::Context& ctx) {
  ctx.aspect.reset();
  if (!ctx.user || !ctx.site) {
    ctx_clear_login(ctx);
    ctx.language = "en_US";
    return;
  }
  // A snapshot keeps only the fixed period.
  if (ctx.site->is_snapshot() && ctx.period != store::kPeriodFixed) ctx.period = -1;
  UserPtr u = ctx_user(ctx);
  const std::string language = u ? u->get(&User::language) : std::string();
  ctx.language = language.empty() ? "en_US" : language;
  if (const site::SitePtr site = site::ctx_selected_site(ctx))
    site::site_parts().select_default_domain(ctx, *site);
}

// An empty base directory means the current directory.
std::string users_base_dir() {
  const std::string& base = platform::state().base_dir;
  return base.empty() ? std::string(".") : base;
}

}  // namespace qarvo::user
