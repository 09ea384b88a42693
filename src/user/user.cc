/*
 * Keeps the daemon's list of users and their files: user files in a users directory are parsed
 * line by line through the kUserRules table into User records, and written back through the same
 * table. The list g_users sits behind g_list_lock, and each User has its own mu. Where both are
 * taken, the list lock comes first. Users' constructor seeds the list with the built-in system
 * user, and users_load must come after it, because user_add fails on an empty list. Site rights
 * live in a blank-separated sites string that the sites_* functions read and rewrite, and
 * passwords are checked and aged against fields loaded here.
 */
#include "user/user.h"

#include <dirent.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <random>

#include "common/text.h"
#include "platform/io.h"
#include "platform/log.h"
#include "platform/record.h"
#include "user/password.h"

namespace qarvo::user {
namespace {
namespace msg {
// printf-style formats for sink and context messages; each conversion is matched by the arguments
// at its call sites, so a changed format means changing every call that passes it.
constexpr char kNameDash[] =
    "Usernames can't start with a dash, names with a dash are for %s internal accounts\n";
constexpr char kNameIllegal[] = "Illegal characters at %u found in username \"%s\"\n";
constexpr char kNameLong[] = "Username '%s' too long for username-buffer\n";
constexpr char kNoName[] = "A user really has to have a name\n";
constexpr char kBadAuth[] = "User is configured for an unsupported Authentication Method (%s)\n";
constexpr char kNotHashed[] = "User's password is not properly hashed (not starting with $x$)\n";
constexpr char kBadHashMethod[] = "User's password contains an unsupported Hash Method (%s)\n";
constexpr char kPathLong[] = "Filename '%s' is too long for user filename buffer\n";
constexpr char kCantOpen[] = "Couldn't open user file %s\n";
constexpr char kLineLong[] = "Line %u of %s is too long (%u>%u)\n";
constexpr char kUnknownLine[] = "User file %s contains unknown line %u: %s (%u)\n";
constexpr char kEmptyFile[] = "Empty user file\n";
constexpr char kNoTrailingSpace[] =
    "No trailing space could be added to siteslist for user %s/%llu\n";
constexpr char kNoDefaultUser[] = "No default user!?\n";
constexpr char kExists[] = "User '%s' (ID %016llu) already exists%s%s\n";
constexpr char kSiteTooLong[] = "Sitename '%s' too long for sites buffer!?\n";
constexpr char kNoUid[] = "Could not generate unique UID for new user\n";
constexpr char kFilenameDouble[] = "user_add() called for existing user!? (filename double)\n";
constexpr char kFilenameExisted[] = "user_add() called for existing user!? (filename existed)\n";
constexpr char kFileExists[] = "User file for '%s' ID %016llu already exists%s%s\n";
constexpr char kAdded[] = "User %s/%llu added succesfully\n";
constexpr char kFunctionsLeft[] = "User %s still had %u functions referenced\n";
constexpr char kNoFunctionsDir[] = "User directory (%s/users/functions/) could not be formed\n";
constexpr char kMkdirFailed[] = "Could not create directory %s\n";
constexpr char kUsersDirAccess[] = "User directory (%s) could not be accessed\n";
constexpr char kEntryLong[] = "Filename %s%s is too long for the buffer\n";
constexpr char kStatFailed[] = "Couldn't stat() user file %s\n";
constexpr char kReloaded[] = "Reloaded User File %s for %016llx/%s (%s)\n";
constexpr char kReloadFailed[] = "Reloading of User File %s failed, removing user\n";
constexpr char kAddedFile[] = "Added User File %s for %016llx/%s (%s)\n";
constexpr char kRunning[] = "Running with %u known user%s\n";
constexpr char kLeftoverIgnored[] = "Ignoring %s, a leftover of an unfinished user file write\n";
constexpr char kNoUsers[] = "No users found, please run '%sd -R root' to create a default user\n";
}  // namespace msg
}  // namespace

namespace {

// Stored password of the built-in system user; it has the "$a$" form that password_verify accepts.
constexpr char kSystemHash[] = "$a$0d1e2f3a4b5c6d7e8f90a1b2c3d4e5f60718293a";
// Longest user-file line accepted. One longer line makes user_read_file refuse the whole file.
constexpr std::size_t kMaxLine = 2000;
// How many random UIDs user_add draws before giving up with kNoUid.
constexpr unsigned kUidTries = 41;

// The clock of the live Users (null: the system clock); now() is called from command handlers,
// which reach nothing but their context.
std::atomic<const Clock*> g_clock{nullptr};

// Held shared for lookups and unique for any change to g_users or to a name. Take it before a
// User's mu; find_by_name_locked and users_load both do.
std::shared_mutex g_list_lock;
// Shared pointers, so a user erased from the list stays valid for whoever still holds it.
std::vector<UserPtr> g_users;  // guarded by g_list_lock

using Rule = platform::ParseRule<User>;
namespace vt = platform::value_type;

// The user file: keys in the order they are written.
const Rule kUserRules[] = {
    {"uid", vt::kU64, nullptr, nullptr, &User::uid},
    {"name", vt::kText128, &User::username},
    {"fullname", vt::kText128, &User::fullname},
    {"password", vt::kText128, &User::password},
    {"email", vt::kText128, &User::email},
    {"language", vt::kText128, &User::language},
    {"timezone", vt::kText128, &User::timezone},
    {"sites", vt::kText2048, &User::sites},
    {"sex", vt::kBool, nullptr, nullptr, &User::sex},
    {"canchangepassword", vt::kBool, nullptr, nullptr, &User::canchangepassword},
    {"canexpirepassword", vt::kBool, nullptr, nullptr, &User::canexpirepassword},
    {"authmethod", vt::kText128, &User::authmethod},
    {"login_created", vt::kU64, nullptr, nullptr, &User::login_created},
    {"login_first", vt::kU64, nullptr, nullptr, &User::login_first},
    {"login_last", vt::kU64, nullptr, nullptr, &User::login_last},
    {"password_changed", vt::kU64, nullptr, nullptr, &User::password_changed},
    {"", vt::kEnd},
};

// getrandom is tried first. If it returns short, two 32-bit random_device draws are combined. Zero
// can come out; user_add draws again on zero.
std::uint64_t random_u64() {
  std::uint64_t v = 0;
  if (getrandom(&v, sizeof v, 0) != static_cast<ssize_t>(sizeof v)) {
    std::random_device rd;
    v = (static_cast<std::uint64_t>(rd()) << 32) ^ rd();
  }
  return v;
}

// Uses lstat, so a dangling symlink still counts as taken when user_add picks a file name.
bool path_exists(const std::string& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0;
}

// Copies the persistent fields of from into to (the function list stays).
void copy_fields(const User& from, User& to) {
  // Callers hold from's mu shared when from is a listed user, and to's mu unique when to is one.
  // users_load and user_write_file show both cases.
  to.uid = from.uid;
  to.login_created = from.login_created;
  to.login_first = from.login_first;
  to.login_last = from.login_last;
  to.password_changed = from.password_changed;
  // The path is copied too, so a reload or a write keeps the user tied to the same file.
  to.file = from.file;
  to.username = from.username;
  to.fullname = from.fullname;
  to.password = from.password;
  to.email = from.email;
  to.language = from.language;
  to.sites = from.sites;
  to.authmethod = from.authmethod;
  to.timezone = from.timezone;
  to.sex = from.sex;
  to.canchangepassword = from.canchangepassword;
  to.canexpirepassword = from.canexpirepassword;
}

// The caller holds g_list_lock. except skips the user being placed, so its own entry is never
// reported as a clash with itself.
UserPtr find_by_uid_locked(std::uint64_t uid, const User* except = nullptr) {
  for (const auto& u : g_users)
    if (u.get() != except && u->get(&User::uid) == uid) return u;
  return nullptr;
}

// Names match case-insensitively. With a live_site, only users holding kRightUser there count, so
// one name can belong to different users on different sites. user_rights takes each user's mu
// shared inside the list lock.
UserPtr find_by_name_locked(std::string_view name, std::string_view live_site) {
  for (const auto& u : g_users) {
    if (!iequals(u->get(&User::username), name)) continue;
    if (!live_site.empty() && (user_rights(*u, live_site) & kRightUser) == 0) continue;
    return u;
  }
  return nullptr;
}

}  // namespace

// ---- Clock -------------------------------------------------------------------------------------

std::int64_t now() {
  // With no Clock published (before Users or after it), falls back to time(nullptr).
  const Clock* clock = g_clock.load(std::memory_order_acquire);
  return clock ? clock->now() : static_cast<std::int64_t>(std::time(nullptr));
}

// ---- Sites list --------------------------------------------------------------------------------

std::vector<SiteEntry> sites_entries(std::string_view sites) {
  // Each entry must end in a blank. "@main fun/dev x" yields "@main" (prefix '@', site main) and
  // "fun/dev" (site fun, domain dev); "x" has no blank after it and is dropped. Double blanks give
  // empty entries, which are skipped.
  std::vector<SiteEntry> out;
  std::size_t pos = 0;
  while (pos < sites.size()) {
    std::size_t end = sites.find(' ', pos);
    if (end == std::string_view::npos) break;  // not ended by a blank: not an entry
    std::string_view entry = sites.substr(pos, end - pos);
    pos = end + 1;
    // break, not continue: an entry of kSitesSize or more ends parsing, and every entry after it
    // is ignored.
    if (entry.size() >= kSitesSize) break;
    if (entry.empty()) continue;
    SiteEntry e;
    e.whole = entry;
    if (entry[0] == '@' || entry[0] == '#' || entry[0] == '!') {
      e.prefix = entry[0];
      entry.remove_prefix(1);
    }
    // Without a slash the whole remainder is the site and the domain stays empty.
    std::size_t slash = entry.find('/');
    e.site = entry.substr(0, slash);
    if (slash != std::string_view::npos) e.domain = entry.substr(slash + 1);
    out.push_back(e);
  }
  return out;
}

// Entries are applied left to right, so later ones win. "main #main " gives 0, and "#main @main "
// gives user and admin. The root entry returns kRightsAll wherever it stands, and with an empty
// site it is the only entry that counts.
std::uint8_t sites_rights(std::string_view sites, std::string_view site, std::string_view domain) {
  std::uint8_t r = 0;
  for (const SiteEntry& e : sites_entries(sites)) {
    if (iequals(e.whole, kRootEntry)) return kRightsAll;
    if (site.empty() || !iequals(e.site, site)) continue;
    // An entry naming a domain applies to that domain only.
    if (!e.domain.empty() && !iequals(e.domain, domain)) continue;
    if (e.prefix == '#' || e.prefix == '!') {
      // A '#' or '!' entry clears rights granted earlier, but a later plain or '@' entry can grant
      // them again.
      r = 0;
    } else {
      r |= kRightUser;
      if (e.prefix == '@') r |= kRightAdmin;
    }
  }
  return r;
}

std::uint8_t user_rights(const User& user, std::string_view site, std::string_view domain) {
  // Shared lock on the user so a concurrent sites update is not seen half-written.
  std::shared_lock lock(user.mu);
  return sites_rights(user.sites, site, domain);
}

// Every domain-less entry for site is replaced by the new one ("@site " when level has the admin
// bit, "site " for any other nonzero level, nothing for 0), and domain entries are kept. "a @b/d b
// " with plain level for b gives "a @b/d b ". Without a match, the entry is appended.
bool sites_set_level(std::string_view sites, std::string_view site, std::uint8_t level,
                     std::string* out) {
  std::string entry;
  if (level != 0) entry = std::string(level & kRightAdmin ? "@" : "") + std::string(site) + " ";
  std::string result;
  bool named = false;
  for (const SiteEntry& e : sites_entries(sites)) {
    if (e.domain.empty() && iequals(e.site, site)) {
      named = true;
      result += entry;
    } else {
      // The list is rebuilt from parsed entries, so trailing text with no blank after it is
      // dropped from the result.
      result.append(e.whole).push_back(' ');
    }
  }
  if (!named) result += entry;
  // On overflow out is left untouched and false returned; the limit leaves room for a terminator
  // in a kSitesSize buffer.
  if (result.size() > kSitesSize - 1) return false;
  *out = std::move(result);
  return true;
}

// ---- Names -------------------------------------------------------------------------------------

Status check_user_name(MessageSink* sink, std::string_view name) {
  // A terminated copy for the %s arguments, since a string_view need not end in a zero byte.
  const std::string shown(name);
  if (name.empty()) {
    if (sink) sink->msg(msg::kNoName);
    return kRefused;
  }
  if (name[0] == '-') {
    if (sink) sink->msg(msg::kNameDash, "QARVO");
    return kRefused;
  }
  for (std::size_t i = 0; i < name.size(); ++i) {
    unsigned char ch = static_cast<unsigned char>(name[i]);
    // ch == 0 is tested first because strchr finds the terminator when asked for zero, which would
    // let an embedded zero byte pass. The reported index counts from 0.
    if (!std::isalnum(ch) && (ch == 0 || std::strchr("_@.=+-", ch) == nullptr)) {
      if (sink) sink->msg(msg::kNameIllegal, static_cast<unsigned>(i), shown.c_str());
      return kRefused;
    }
  }
  // Length is checked after characters, so a long name with a bad character reports the character.
  if (name.size() > kFieldSize - 1) {
    if (sink) sink->msg(msg::kNameLong, shown.c_str());
    return kRefused;
  }
  // The file of such a user would look like a temporary file of the user named without the
  // ending, which the loader skips.
  if (platform::is_record_temp_name(name)) {
    const auto at = static_cast<unsigned>(name.rfind(".new"));
    if (sink) sink->msg(msg::kNameIllegal, at, shown.c_str());
    return kRefused;
  }
  return kOk;
}

// ---- Passwords ---------------------------------------------------------------------------------

Status password_verify(cli::Context* ctx, const User& user, std::string_view password) {
  // Only the "qarvo" method, in any case, is checked here; any other method is refused with a
  // message.
  const std::string method = user.get(&User::authmethod);
  if (!iequals(method, "qarvo")) {
    if (ctx) ctx->msg(msg::kBadAuth, method.c_str());
    return kRefused;
  }
  const std::string stored = user.get(&User::password);
  // The stored value must have the "$x$..." shape: at least three characters with '$' first and
  // third.
  if (stored.size() < 3 || stored[0] != '$' || stored[2] != '$') {
    if (ctx) ctx->msg(msg::kNotHashed);
    return kRefused;
  }
  // The character between the dollars names the hash method, and only 'a' is handled.
  if (stored[1] != 'a') {
    if (ctx) ctx->msg(msg::kBadHashMethod, stored.c_str());
    return kRefused;
  }
  // An empty password has no hash and so never matches.
  std::string candidate = password_hash_a(password);
  // The comparison ignores case, so a hash differing only in letter case still matches.
  if (candidate.empty() || !iequals(candidate, stored)) return kRefused;
  return kOk;
}

// All three must hold: nonzero days, the "qarvo" method, and canexpirepassword set.
bool password_expiry_applies(const User& user, std::uint64_t expiration_days) {
  std::shared_lock lock(user.mu);
  return expiration_days != 0 && iequals(user.authmethod, "qarvo") && user.canexpirepassword != 0;
}

// Adds the days to the calendar day of the change in local time and lets mktime normalise;
// tm_isdst -1 makes mktime pick daylight time itself. Days are capped at 1000000. The quotient
// truncates toward zero, so 1.5 days left gives 1, and half a day past expiry still gives 0.
int password_days_left(const User& user, std::uint64_t expiration_days, std::int64_t at) {
  if (!password_expiry_applies(user, expiration_days)) return kNoExpiryDays;
  std::time_t changed = static_cast<std::time_t>(user.get(&User::password_changed));
  std::tm tm {};
  if (localtime_r(&changed, &tm) == nullptr) return kNoExpiryDays;
  std::uint64_t days = expiration_days > 1000000 ? 1000000 : expiration_days;
  tm.tm_mday += static_cast<int>(days);
  tm.tm_isdst = -1;
  std::time_t expiry = std::mktime(&tm);
  return static_cast<int>((static_cast<std::int64_t>(expiry) - at) / 86400);
}

// ---- Files -------------------------------------------------------------------------------------

Status user_read_file(cli::Context* ctx, const std::string& path, User& user) {
  // Paths longer than kFileSize are refused before any open.
  if (path.size() > kFileSize) {
    if (ctx) ctx->msg(msg::kPathLong, path.c_str());
    return kRefused;
  }
  std::optional<platform::LineReader> file = platform::LineReader::open(path.c_str(), kMaxLine);
  if (!file) {
    if (ctx) ctx->msg(msg::kCantOpen, path.c_str());
    return kNotFound;
  }
  // Parsing writes straight into user, so a failed read leaves it partly filled; users_load reads
  // reloads into a scratch copy for that reason.
  auto bound = platform::bind_rules(std::span<const Rule>(kUserRules), user);
  Status result = kOk;
  unsigned number = 0;
  bool any = false;
  while (result.ok() && file->next()) {
    const std::string& line = file->line();
    ++number;
    any = true;
    if (file->length() > kMaxLine) {
      if (ctx) ctx->msg(msg::kLineLong, number, path.c_str(), static_cast<unsigned>(file->length()),
                        static_cast<unsigned>(kMaxLine));
      result = kRefused;
      break;
    }
    // A bad line is reported but skipped, unless its code is 500, which stops the read and becomes
    // the result.
    Status st = platform::parse_bound_line(nullptr, line, " ", bound);
    if (!st.ok()) {
      if (ctx) ctx->msg(msg::kUnknownLine, path.c_str(), number, line.c_str(),
                        static_cast<unsigned>(st.code()));
      if (st.code() == 500) result = st;
    }
  }
  // The file is closed before the checks below, whatever they return.
  file.reset();
  if (!result.ok()) return result;
  if (!any) {
    if (ctx) ctx->msg(msg::kEmptyFile);
    return kNotFound;
  }
  // The name is checked only after all lines are read, since it can come from any line.
  if (Status st = check_user_name(ctx, user.username); !st.ok()) return st;
  user.file = path;
  // Sites must end in a blank or sites_entries drops the last entry, so one is added: "main"
  // becomes "main ". The file is refused when no room is left.
  if (!user.sites.empty() && user.sites.back() != ' ') {
    if (user.sites.size() + 1 > kSitesSize - 1) {
      if (ctx) ctx->msg(msg::kNoTrailingSpace, user.username.c_str(),
                        static_cast<unsigned long long>(user.uid));
      return kRefused;
    }
    user.sites.push_back(' ');
  }
  // A file without login_created takes the time of this load.
  if (user.login_created == 0) user.login_created = static_cast<std::uint64_t>(now());
  return kOk;
}

Status user_write_file(MessageSink* sink, const User& user) {
  // The copy is taken under the file's lock, so the newest copy is the one that lands on disk.
  platform::RecordFileLock file(user.get(&User::file));
  User copy;
  {
    std::shared_lock lock(user.mu);
    copy_fields(user, copy);
  }
  // Keys are written in kUserRules order, from the copy taken under the lock, not from the live
  // user.
  auto bound = platform::bind_rules(std::span<const Rule>(kUserRules), copy);
  return platform::write_bound_record_file(sink, file, bound);
}

// ---- The user list -----------------------------------------------------------------------------

Status users_init() {
  // Clears the list and seeds it with the system user: uid 0, no file, and the root entry, which
  // gives kRightsAll on every site.
  std::unique_lock lock(g_list_lock);
  g_users.clear();
  auto sys = std::make_shared<User>();
  sys->uid = 0;
  sys->username = kSystemUserName;
  sys->fullname = "The Daemon of QARVO";
  sys->password = kSystemHash;
  sys->language = "en_US";
  sys->authmethod = "qarvo";
  sys->sex = 1;
  // The trailing blank is what lets sites_entries see the root entry at all.
  sys->sites = std::string(kRootEntry) + " ";
  g_users.push_back(std::move(sys));
  return kOk;
}

void users_clear() {
  std::unique_lock lock(g_list_lock);
  g_users.clear();
}

// The list is seeded before the clock is published, and the destructor undoes both in reverse
// order.
Users::Users(const Clock* clock) : status_(users_init()) {
  g_clock.store(clock, std::memory_order_release);
}

Users::~Users() {
  users_clear();
  g_clock.store(nullptr, std::memory_order_release);
}

// Matched by uid 0 and an empty file. user_add never leaves a listed user with either, so only the
// seeded entry matches.
UserPtr system_user() {
  std::shared_lock lock(g_list_lock);
  for (const auto& u : g_users)
    if (u->get(&User::uid) == 0 && u->get(&User::file).empty()) return u;
  return nullptr;
}

// Copies the pointers only; the users themselves can still change after the lock is dropped.
std::vector<UserPtr> users_snapshot() {
  std::shared_lock lock(g_list_lock);
  return g_users;
}

std::size_t user_count() {
  std::shared_lock lock(g_list_lock);
  return g_users.size();
}

UserPtr user_find_by_name(std::string_view name, std::string_view live_site) {
  std::shared_lock lock(g_list_lock);
  return find_by_name_locked(name, live_site);
}

UserPtr user_find_by_uid(std::uint64_t uid) {
  std::shared_lock lock(g_list_lock);
  return find_by_uid_locked(uid);
}

// An empty path never matches, so the system user and users without a file are not found here.
UserPtr user_find_by_file(std::string_view path) {
  std::shared_lock lock(g_list_lock);
  for (const auto& u : g_users)
    if (u->get(&User::file) == path && !path.empty()) return u;
  return nullptr;
}

// Runs under the unique list lock throughout. In order it checks the name, the seeded list, a
// clash of name on the site, the UID, then the file path, and it pushes only when all pass. A
// failed call can still have changed uid or file on user.
Status user_add(cli::Context* ctx, const UserPtr& user, std::string_view site,
                const std::string& base_dir) {
  std::unique_lock lock(g_list_lock);
  if (Status st = check_user_name(ctx, user->username); !st.ok()) return st;
  if (g_users.empty()) {
    if (ctx) ctx->msg(msg::kNoDefaultUser);
    return kFailed;
  }
  const std::string site_name(site);
  const char* for_site = site.empty() ? "" : " for site ";
  // other != user lets the same object be added again without clashing with itself.
  if (UserPtr other = find_by_name_locked(user->username, site); other && other != user) {
    if (ctx) ctx->msg(msg::kExists, user->username.c_str(),
                      static_cast<unsigned long long>(other->uid), for_site, site_name.c_str());
    return kRefused;
  }
  // Uid 0 or one already used by another user means a new one is drawn. If that other user has the
  // very same file, the user was loaded twice, and the call fails instead.
  if (user->uid == 0 || find_by_uid_locked(user->uid, user.get())) {
    if (UserPtr other = find_by_uid_locked(user->uid, user.get());
        other && user->uid != 0 && !user->file.empty() && other->get(&User::file) == user->file) {
      if (ctx) ctx->msg(msg::kFilenameDouble);
      return kFailed;
    }
    unsigned tries = 0;
    do {
      if (++tries > kUidTries) {
        if (ctx) ctx->msg(msg::kNoUid);
        return kFailed;
      }
      user->uid = random_u64();
    } while (user->uid == 0 || find_by_uid_locked(user->uid, user.get()));
  }
  // Defaults to base_dir/users/name. If that exists, "_" and the uid are appended ("bob" becomes
  // "bob_123" for uid 123), and if that exists too the add is refused.
  if (user->file.empty()) {
    std::string path = base_dir + "/users/" + user->username;
    if (path_exists(path)) {
      path += "_" + std::to_string(static_cast<unsigned long long>(user->uid));
      if (path_exists(path)) {
        if (ctx) ctx->msg(msg::kFileExists, user->username.c_str(),
                          static_cast<unsigned long long>(user->uid), for_site, site_name.c_str());
        return kRefused;
      }
    }
    user->file = path;
  }
  // Even a path set by the caller must belong to no other listed user.
  for (const auto& u : g_users) {
    if (u != user && u->get(&User::file) == user->file) {
      if (ctx) ctx->msg(msg::kFilenameExisted);
      return kFailed;
    }
  }
  g_users.push_back(user);
  if (ctx) ctx->msg(msg::kAdded, user->username.c_str(), static_cast<unsigned long long>(user->uid));
  return kOk;
}

// *out is set once the user is listed, even when the write that follows fails. Write messages go
// nowhere.
Status user_new(cli::Context* ctx, std::string_view name, std::string_view site,
                const std::string& base_dir, UserPtr* out) {
  auto user = std::make_shared<User>();
  user->username = std::string(name);
  user->login_created = static_cast<std::uint64_t>(now());
  if (!site.empty()) {
    // The +1 is the blank appended to end the entry.
    if (site.size() + 1 > kSitesSize - 1) {
      const std::string shown(site);
      if (ctx) ctx->msg(msg::kSiteTooLong, shown.c_str());
      return kRefused;
    }
    user->sites = std::string(site) + " ";
  }
  if (Status st = user_add(ctx, user, site, base_dir); !st.ok()) return st;
  if (out) *out = user;
  return user_write_file(nullptr, *user);
}

// The user is taken off the list first, so no new lookup finds it while the file goes. Functions
// whose shared pointer is also held elsewhere (use_count above 1) are counted and reported.
void user_remove(cli::Context* ctx, const UserPtr& user) {
  if (!user) return;
  {
    std::unique_lock lock(g_list_lock);
    std::erase(g_users, user);
  }
  const std::string file = user->get(&User::file);
  if (!file.empty()) {
    // Under the file's lock, so a write in flight can't bring the file back after this.
    platform::RecordFileLock lock(file);
    ::unlink(file.c_str());
  }
  unsigned referenced = 0;
  {
    std::unique_lock lock(user->functions.lock);
    for (const auto& f : user->functions.functions)
      if (f.use_count() > 1) ++referenced;
  }
  if (referenced != 0 && ctx) ctx->msg(msg::kFunctionsLeft, user->get(&User::username).c_str(), referenced);
}

// The name is cut to kFieldSize - 1 characters and not checked. The unique list lock keeps name
// lookups from seeing it change mid-scan.
void user_rename(const UserPtr& user, std::string_view name) {
  std::unique_lock lock(g_list_lock);
  user->set(&User::username, std::string(name.substr(0, kFieldSize - 1)));
}

// Can run again to reload: files of listed users are re-read in place, and new files are added.
// Every failure on one entry skips that entry only, and the result is kOk once the directory is
// open.
Status users_load(cli::Context* ctx, const std::string& base_dir) {
  std::string users_dir = base_dir + "/users/";
  std::string functions_dir = users_dir + "functions/";
  // Only the users directory length is checked, though the message names the functions directory.
  if (users_dir.size() >= kFileSize) {
    if (ctx) ctx->msg(msg::kNoFunctionsDir, base_dir.c_str());
    return kRefused;
  }
  for (const std::string& dir : {users_dir, functions_dir}) {
    // The users directory is made first because the functions directory lies inside it. A
    // directory that already exists is fine.
    if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) {
      if (ctx) ctx->msg(msg::kMkdirFailed, dir.c_str());
      return kRefused;
    }
  }
  DIR* d = ::opendir(users_dir.c_str());
  if (d == nullptr) {
    if (ctx) ctx->msg(msg::kUsersDirAccess, users_dir.c_str());
    return kNotFound;
  }
  // Names are collected and the directory closed before any user file is read.
  std::vector<std::string> names;
  while (struct dirent* e = ::readdir(d)) names.emplace_back(e->d_name);
  ::closedir(d);

  for (const std::string& entry : names) {
    std::string path = users_dir + entry;
    if (path.size() >= kFileSize) {
      if (ctx) ctx->msg(msg::kEntryLong, users_dir.c_str(), entry.c_str());
      continue;
    }
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) {
      if (ctx) ctx->msg(msg::kStatFailed, path.c_str());
      continue;
    }
    // stat follows symlinks, so a link to a regular file loads. Directories, including functions/,
    // "." and "..", are skipped.
    if (!S_ISREG(st.st_mode)) continue;
    if (platform::is_record_temp_name(entry)) {
      platform::log_msg(platform::kLogWarn, kLogTag, msg::kLeftoverIgnored, path.c_str());
      continue;
    }
    // The reload starts from the current fields, so keys missing from the file keep their values.
    // A failed reload drops the user from the list but leaves the file on disk.
    if (UserPtr known = user_find_by_file(path)) {
      User fresh;
      {
        std::shared_lock lock(known->mu);
        copy_fields(*known, fresh);
      }
      Status rs = user_read_file(ctx, path, fresh);
      if (!rs.ok()) {
        if (ctx) ctx->msg(msg::kReloadFailed, path.c_str());
        std::unique_lock lock(g_list_lock);
        std::erase(g_users, known);
        continue;
      }
      {
        // List lock before the user's mu, the same order as find_by_name_locked, so the two can't
        // deadlock.
        std::unique_lock lock(g_list_lock);
        std::unique_lock record(known->mu);
        copy_fields(fresh, *known);
      }
      if (ctx) ctx->msg(msg::kReloaded, path.c_str(), static_cast<unsigned long long>(fresh.uid),
                        fresh.username.c_str(), fresh.fullname.c_str());
      continue;
    }
    auto user = std::make_shared<User>();
    if (!user_read_file(ctx, path, *user).ok()) continue;
    if (!user_add(ctx, user, {}, base_dir).ok()) continue;
    if (ctx) ctx->msg(msg::kAddedFile, path.c_str(), static_cast<unsigned long long>(user->get(&User::uid)),
                      user->get(&User::username).c_str(), user->get(&User::fullname).c_str());
  }
  // Only users with a file are counted, which leaves the seeded system user out; with none the
  // message points at creating a default user.
  std::size_t with_files = 0;
  for (const auto& u : users_snapshot())
    if (!u->get(&User::file).empty()) ++with_files;
  if (with_files == 0) {
    if (ctx) ctx->msg(msg::kNoUsers, "qarvo");
  } else if (ctx) {
    ctx->msg(msg::kRunning, static_cast<unsigned>(with_files), with_files == 1 ? "" : "s");
  }
  return kOk;
}

}  // namespace qarvo::user
