// user/login_throttle.h: slows down password guessing. Failed logins are counted per peer address
// and per user name in one small table (at most kThrottleEntries entries; when it is full the
// entry with the oldest failure is dropped, and a count is forgotten kThrottleForgetSeconds after
// its last failure). A login from a peer or for a name with failures on record waits first, longer
// with every failure up to a cap, before its password is checked. Nobody is locked out: after the
// wait the right password still logs in, and it clears the name's count.
// Locks: the table's own lock, held only to read or change counts, never while waiting.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>

namespace qarvo::user {

inline constexpr std::size_t kThrottleEntries = 1024;
inline constexpr std::uint32_t kThrottleBaseMs = 250;
inline constexpr std::uint32_t kThrottleCapMs = 4000;
inline constexpr std::int64_t kThrottleForgetSeconds = 900;

// The wait before a login after `failures` failures on record: none for 0, then kThrottleBaseMs
// doubling with every further failure, at most kThrottleCapMs.
std::uint32_t login_delay_ms(std::uint32_t failures);

class LoginThrottle {
 public:
  explicit LoginThrottle(std::size_t capacity = kThrottleEntries) : capacity_(capacity) {}

  // Failures on record for a login of `name` from `peer` at `now` (UNIX seconds): the larger of
  // the peer's and the name's count.
  std::uint32_t failures(std::string_view peer, std::string_view name, std::int64_t now) const;
  // The wait due before such a login, scaled by the delay scale (percent).
  std::chrono::milliseconds delay(std::string_view peer, std::string_view name,
                                  std::int64_t now) const;
  // Counts one failure for both; returns the failures now on record (as failures()).
  std::uint32_t failed(std::string_view peer, std::string_view name, std::int64_t now);
  // The name logged in: its count is dropped (the peer's stays).
  void succeeded(std::string_view name);

  // Percent of the computed delay actually waited (100 by default; tests lower it).
  void set_scale(unsigned percent);
  std::size_t size() const;

 private:
  struct Entry {
    std::uint32_t failures = 0;
    std::int64_t last = 0;  // UNIX seconds of the last failure
  };
  std::uint32_t count_locked(const std::string& key, std::int64_t now) const;
  std::uint32_t bump_locked(const std::string& key, std::int64_t now);

  const std::size_t capacity_;
  mutable std::mutex mu_;
  std::unordered_map<std::string, Entry> entries_;  // guarded by mu_
  unsigned scale_ = 100;                            // guarded by mu_
};

// The daemon-wide table. Its scale starts from QARVO_TEST_LOGIN_DELAY (percent, 0-100) when that
// is set in the environment, else 100.
LoginThrottle& login_throttle();

}  // namespace qarvo::user
