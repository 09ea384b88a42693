// user/session.h: sessions. A session id is 128 lower-case hex characters drawn from the kernel's
// random source, with two fixed marker strings at positions 42-49 and 99-106. A context's session
// key is the id, or for a sub-session the id, "-" and the sub-session's name (at most 255
// characters). The state of a context is stored as one data string per key in the sessions
// database (daemon-wide, its own lock).
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/status.h"

namespace qarvo::cli {
class Context;
}

namespace qarvo::user {

inline constexpr char kSessionLogTag[] = "session";
inline constexpr std::size_t kSessionIdLength = 128;
inline constexpr std::size_t kSessionKeyMax = 255;
inline constexpr char kSessionMarkerA[] = "a7c0ffee";  // positions 42-49
inline constexpr char kSessionMarkerB[] = "5e55b0a7";  // positions 99-106
inline constexpr std::size_t kSessionMarkerAPos = 42;
inline constexpr std::size_t kSessionMarkerBPos = 99;
// Seconds after its last save that a session can no longer be resumed.
inline constexpr std::int64_t kSessionLifetime = 10800;

// A fresh session id.
std::string session_new_id();

// The state a session keeps.
struct SessionData {
  std::uint64_t uid = 0;       // active user, 0 when none
  std::uint64_t written = 0;   // UNIX seconds
  std::uint32_t site = 0;
  std::uint32_t domain = 0;
  std::uint32_t period_table = 0;
  std::uint32_t period = 0;
  std::uint32_t aspect = 0;
  std::uint32_t unit = 0;
  std::uint64_t selected_uid = 0;
  std::string language;
  std::uint32_t rights = 0;
  std::string menus;  // menu tables from the top, separated by blanks
  bool clean_output = false;
};

// The data string (at most 1023 characters).
std::string session_format(const SessionData& data);
// Parses a data string: 200, or 400 after "Session-Data oversized" / "Session-Data corrupt!?" in
// ctx (may be null).
Status session_parse(cli::Context* ctx, std::string_view text, SessionData* out);

// ---- The sessions database ---------------------------------------------------------------------
// At most kMaxSubSessions sub-sessions per session. When a new key would take the database past
// its item limit, sessions are trimmed back to its maximum, oldest (by the time in their data)
// first: sessions no connected client holds go first, then held ones of the storing user, then
// the storing session's own, and other users' held sessions last. The database's own trimming
// (which knows nothing of users or holds) is thereby never reached.
// Locks: the database's lock, then the hold table's lock (a leaf, held only to count or copy).
inline constexpr unsigned kMaxSubSessions = 32;

// Opens the daemon-wide database; true on success. Idempotent. Sessions below does both.
bool sessions_open();
void sessions_close();

// The domain, period and aspect selections belong to other modules; they fill in and take up
// their fields of the session data through this interface (none: stored as 0, not restored).
class SessionSelections {
 public:
  virtual ~SessionSelections() = default;
  virtual void save(const cli::Context& ctx, SessionData& data) const = 0;
  virtual void restore(cli::Context& ctx, const SessionData& data) const = 0;
};

// The sessions database's lifetime: construction opens it (check ok()), destruction closes it.
// One at a time: the application owns it from start-up to shutdown, a test fixture for one test.
// `selections` (may be null) must outlive it. The database stays reachable through the functions
// of this header, because command handlers get only their context from the static menu tables.
class Sessions {
 public:
  explicit Sessions(const SessionSelections* selections = nullptr);
  ~Sessions();
  Sessions(const Sessions&) = delete;
  Sessions& operator=(const Sessions&) = delete;

  bool ok() const { return ok_; }

 private:
  bool ok_;
};

// The selections of the live Sessions; null when none were given or no database is open.
const SessionSelections* session_selections();

enum class StoreResult { kStored, kMissing, kTooManySubSessions, kRefused };
// Stores data under key, replacing what was there. With create false only an existing record is
// replaced (kMissing when there was none). A new sub-session key whose session has
// kMaxSubSessions sub-sessions already is refused with kTooManySubSessions. kRefused: no
// database, or an empty or too long key.
StoreResult session_put(std::string_view key, std::string_view data, bool create = true);
inline bool session_store(std::string_view key, std::string_view data, bool create = true) {
  return session_put(key, data, create) == StoreResult::kStored;
}
std::optional<std::string> session_fetch(std::string_view key);
// True when the key was there.
bool session_delete(std::string_view key);
// Every stored session (key, data) in the database's order.
std::vector<std::pair<std::string, std::string>> session_list();

// Marks the session of `key` (its session id, so its sub-sessions too) as held by a connected
// client until the last copy of the handle is gone; trimming takes sessions nobody holds first.
using SessionHold = std::shared_ptr<const void>;
SessionHold session_hold(std::string_view key);
// Whether a client holds the session of `key`.
bool session_held(std::string_view key);

}  // namespace qarvo::user
