// user/user.h: users. The user record and its file ("users/<name>", key/value lines), the sites
// list and the rights computed from it, user-name rules, password verification and expiry, and the
// daemon-wide user list (load order; the first entry is the System User, the default user).
//
// Locks: the user-list lock (read-write) guards the list itself; look-ups take it shared, adding,
// renaming and removing take it exclusively. Then a record's own lock (User::mu), which guards its
// fields while they are changed in place; it is never held while the list lock is taken. Writing
// or deleting a user's file takes the file's lock (platform::RecordFileLock) before the record's
// lock. A user's function list has its own lock.
#pragma once

#include <cstdint>
#include <ctime>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

#include "cli/body.h"
#include "cli/context.h"
#include "common/message_sink.h"
#include "common/status.h"

namespace qarvo::user {

inline constexpr char kLogTag[] = "user";

// Rights bits.
inline constexpr std::uint8_t kRightUser = 0x02;
inline constexpr std::uint8_t kRightAdmin = 0x10;
inline constexpr std::uint8_t kRightRoot = 0x80;
inline constexpr std::uint8_t kRightsAll = 0x92;

// Sizes of the record's text fields (including the terminating byte they once had).
inline constexpr std::size_t kFieldSize = 128;
inline constexpr std::size_t kSitesSize = 2048;
inline constexpr std::size_t kFileSize = 1024;

// The sites-list entry that makes a user root.
inline constexpr char kRootEntry[] = "@-qarvo-";
inline constexpr char kGlobalSiteName[] = "-qarvo-";
inline constexpr char kSystemUserName[] = "-qarvo-";

// Days reported when a password doesn't expire.
inline constexpr int kNoExpiryDays = 3660;

class User : public cli::UserView {
 public:
  std::string_view name() const override { return username; }
  std::string_view full_name() const override { return fullname; }
  cli::FunctionList* stored_functions() override { return &functions; }

  std::uint64_t uid = 0;
  std::uint64_t login_created = 0;
  std::uint64_t login_first = 0;
  std::uint64_t login_last = 0;
  std::uint64_t password_changed = 0;
  std::string file;
  std::string username;
  std::string fullname;
  std::string password;
  std::string email;
  std::string language = "en_US";
  std::string sites;
  std::string authmethod = "qarvo";
  std::string timezone = "server";
  std::uint64_t sex = 0;  // 1 female
  std::uint64_t canchangepassword = 1;
  std::uint64_t canexpirepassword = 1;
  // Functions defined with the command language; the function commands fill it in.
  cli::FunctionList functions;

  // Guards the fields above: a context changes a record in place while others read it.
  mutable std::shared_mutex mu;
  std::string get(std::string User::*field) const {
    std::shared_lock lock(mu);
    return this->*field;
  }
  std::uint64_t get(std::uint64_t User::*field) const {
    std::shared_lock lock(mu);
    return this->*field;
  }
  void set(std::string User::*field, std::string value) {
    std::unique_lock lock(mu);
    this->*field = std::move(value);
  }
  void set(std::uint64_t User::*field, std::uint64_t value) {
    std::unique_lock lock(mu);
    this->*field = value;
  }
};

using UserPtr = std::shared_ptr<User>;

// ---- Clock -------------------------------------------------------------------------------------
// UNIX seconds used for login times, password expiry and session ages. The user list (Users)
// carries the clock; now() asks the live list's clock, or the system clock when there is none.
class Clock {
 public:
  virtual ~Clock() = default;
  virtual std::int64_t now() const = 0;
};
std::int64_t now();

// ---- Sites list and rights ---------------------------------------------------------------------
// Rights of the sites list for a site's select name (empty: none) and a domain (empty: none).
std::uint8_t sites_rights(std::string_view sites, std::string_view site, std::string_view domain = {});
std::uint8_t user_rights(const User& user, std::string_view site, std::string_view domain = {});
inline bool user_is_root(const User& user) { return (user_rights(user, {}) & kRightRoot) != 0; }

// One entry of a sites list, split up.
struct SiteEntry {
  char prefix = 0;              // 0, '@', '#' or '!'
  std::string_view site;        // select name
  std::string_view domain;      // after "/", empty when none
  std::string_view whole;       // the entry as written
};
// The entries of a sites list that end in a blank, in order.
std::vector<SiteEntry> sites_entries(std::string_view sites);

// The sites list with the entries for `site` replaced by one of level (kRightAdmin, kRightUser) or
// dropped (0); an entry is appended when none named the site and the level isn't 0. nullopt-like:
// false when the result would pass 2047 characters.
bool sites_set_level(std::string_view sites, std::string_view site, std::uint8_t level,
                     std::string* out);

// ---- Names -------------------------------------------------------------------------------------
// User-name rules: 200, or 400 after the rule's message in sink (may be null). The one copy of
// the rules: the daemon's -R option checks names here too. A name may not take the form of the
// temporary files a user file is written through ("<name>.new", "<name>.new.XXXXXX").
Status check_user_name(MessageSink* sink, std::string_view name);

// ---- Passwords ---------------------------------------------------------------------------------
// 200 when the password verifies for the user, else 400 after a message in ctx (may be null). An
// empty password never verifies.
Status password_verify(cli::Context* ctx, const User& user, std::string_view password);
// Whether expiry applies for a live site with `expiration_days` (0: none).
bool password_expiry_applies(const User& user, std::uint64_t expiration_days);
// Whole days until the password expires (negative when past); kNoExpiryDays when it doesn't.
int password_days_left(const User& user, std::uint64_t expiration_days, std::int64_t at);

// ---- Files -------------------------------------------------------------------------------------
// Reads a user file into user (fields present overwrite); then checks the name, keeps the path,
// appends the sites list's trailing blank and sets login_created when 0.
Status user_read_file(cli::Context* ctx, const std::string& path, User& user);
// Writes the user's file (mode 0600, through a temporary file); messages go to sink (may be
// null). Writers of one file are serialised from copying the record to the rename.
Status user_write_file(MessageSink* sink, const User& user);

// ---- The user list -----------------------------------------------------------------------------
// Creates the System User as the first list entry (start-up).
Status users_init();
// Drops every user (shutdown, tests).
void users_clear();

// The user list's lifetime: construction makes the list with the System User (users_init),
// destruction drops every user (users_clear). One at a time: the application owns it from
// start-up to shutdown, a test fixture for one test. `clock` (null: the system clock) must
// outlive it. The list itself stays reachable through the functions of this header, because
// command handlers get only their context from the static menu tables.
class Users {
 public:
  explicit Users(const Clock* clock = nullptr);
  ~Users();
  Users(const Users&) = delete;
  Users& operator=(const Users&) = delete;

  // The code of users_init(): 200, or 500 after which the daemon does not start.
  Status status() const { return status_; }

 private:
  Status status_;
};
// Loads and reloads every file below "<base>/users/" (start-up and `user reload`); temporary files
// of a write ("<file>.new", "<file>.new.XXXXXX") are skipped with a warning in the log.
Status users_load(cli::Context* ctx, const std::string& base_dir);

UserPtr system_user();
std::vector<UserPtr> users_snapshot();
std::size_t user_count();

// Look-ups (names without regard to case). With live_site given, only users with the logged-in
// right on that site.
UserPtr user_find_by_name(std::string_view name, std::string_view live_site = {});
UserPtr user_find_by_uid(std::uint64_t uid);
UserPtr user_find_by_file(std::string_view path);

// Adds a record (loaded from a file or new) to the end of the list; see users.cc for the checks.
// `site` is the select name of the selected live site, empty when none; base_dir forms file names.
Status user_add(cli::Context* ctx, const UserPtr& user, std::string_view site,
                const std::string& base_dir);
// A new user with user rights on `site`, added to the list and written.
Status user_new(cli::Context* ctx, std::string_view name, std::string_view site,
                const std::string& base_dir, UserPtr* out);
// Drops the user from the list and deletes its file.
void user_remove(cli::Context* ctx, const UserPtr& user);
// Renames under the list lock.
void user_rename(const UserPtr& user, std::string_view name);

}  // namespace qarvo::user
