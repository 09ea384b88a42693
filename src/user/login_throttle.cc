/*
 * Counts failed logins in one map keyed by both peer address and user name, and turns the larger
 * of the two counts into a doubling wait. failed() adds a failure to both keys under the mutex,
 * evicting the entry with the oldest failure when the table is full. failures() and delay() only
 * read the counts, and treat a count older than the forget window as zero. succeeded() removes
 * only the name's entry, and login_throttle() sets up a single shared table from the environment
 * on its first call.
 */
#include "user/login_throttle.h"

#include <algorithm>
#include <cstdlib>

#include "common/text.h"

namespace qarvo::user {
namespace {

// Longest part of a peer address or user name kept in a key: names are at most 127 characters,
// and a longer one can't belong to a user anyway.
constexpr std::size_t kKeyPart = 128;
constexpr std::uint32_t kMaxFailures = 1000000;

// The "a " and "n " prefixes keep a peer and a name with the same text in separate entries.
std::string peer_key(std::string_view peer) { return "a " + std::string(peer.substr(0, kKeyPart)); }

// Names are compared without regard to case, so "Root" and "root" share one count.
std::string name_key(std::string_view name) {
  std::string key = "n ";
  for (char c : name.substr(0, kKeyPart)) key.push_back(ascii_lower(c));
  return key;
}

}  // namespace

// Traced: 1 failure gives 250 ms, 2 give 500, 3 give 1000, 4 give 2000, and from 5 on the loop
// stops once ms reaches 4000.
std::uint32_t login_delay_ms(std::uint32_t failures) {
  if (failures == 0) return 0;
  std::uint64_t ms = kThrottleBaseMs;
  for (std::uint32_t i = 1; i < failures && ms < kThrottleCapMs; ++i) ms *= 2;
  return static_cast<std::uint32_t>(std::min<std::uint64_t>(ms, kThrottleCapMs));
}

std::uint32_t LoginThrottle::count_locked(const std::string& key, std::int64_t now) const {
  auto it = entries_.find(key);
  // A stale entry reads as zero but stays in the map until it is bumped or evicted.
  if (it == entries_.end() || now - it->second.last > kThrottleForgetSeconds) return 0;
  return it->second.failures;
}

std::uint32_t LoginThrottle::bump_locked(const std::string& key, std::int64_t now) {
  auto it = entries_.find(key);
  if (it == entries_.end()) {
    // With capacity 0 nothing is stored and every failure returns 0.
    if (capacity_ == 0) return 0;
    if (entries_.size() >= capacity_) {
      // A linear scan for the smallest last-failure time; a tie evicts whichever entry the map
      // yields first.
      auto oldest = std::min_element(
          entries_.begin(), entries_.end(),
          [](const auto& a, const auto& b) { return a.second.last < b.second.last; });
      entries_.erase(oldest);
    }
    it = entries_.emplace(key, Entry{}).first;
  } else if (now - it->second.last > kThrottleForgetSeconds) {
    // A stale count restarts, so this failure counts as 1.
    it->second.failures = 0;
  }
  Entry& e = it->second;
  if (e.failures < kMaxFailures) ++e.failures;
  // The max keeps last from moving backwards when calls arrive with an earlier now.
  e.last = std::max(e.last, now);
  return e.failures;
}

std::uint32_t LoginThrottle::failures(std::string_view peer, std::string_view name,
                                      std::int64_t now) const {
  const std::string pk = peer_key(peer);
  const std::string nk = name_key(name);
  std::lock_guard lock(mu_);
  return std::max(count_locked(pk, now), count_locked(nk, now));
}

std::chrono::milliseconds LoginThrottle::delay(std::string_view peer, std::string_view name,
                                               std::int64_t now) const {
  // failures() takes mu_ itself, so the scale is read under a second, separate lock, because
  // std::mutex is not recursive. Example: 4000 ms at scale 50 gives 2000 ms.
  const std::uint64_t ms = login_delay_ms(failures(peer, name, now));
  unsigned scale;
  {
    std::lock_guard lock(mu_);
    scale = scale_;
  }
  return std::chrono::milliseconds(ms * scale / 100);
}

std::uint32_t LoginThrottle::failed(std::string_view peer, std::string_view name,
                                    std::int64_t now) {
  const std::string pk = peer_key(peer);
  const std::string nk = name_key(name);
  std::lock_guard lock(mu_);
  const std::uint32_t by_peer = bump_locked(pk, now);
  return std::max(by_peer, bump_locked(nk, now));
}

void LoginThrottle::succeeded(std::string_view name) {
  const std::string nk = name_key(name);
  std::lock_guard lock(mu_);
  // Only the name's entry is erased; the peer's failures still count.
  entries_.erase(nk);
}

void LoginThrottle::set_scale(unsigned percent) {
  std::lock_guard lock(mu_);
  scale_ = std::min(percent, 100u);
}

std::size_t LoginThrottle::size() const {
  std::lock_guard lock(mu_);
  return entries_.size();
}

LoginThrottle& login_throttle() {
  static LoginThrottle table;
  // Runs once, on the first call, so later changes to the environment are ignored; set_scale caps
  // the value at 100.
  static const bool scaled = [] {
    const char* v = std::getenv("QARVO_TEST_LOGIN_DELAY");
    if (v != nullptr) {
      table.set_scale(static_cast<unsigned>(parse_decimal_lenient<unsigned long>(v).value));
    }
    return v != nullptr;
  }();
  (void)scaled;
  return table;
}

}  // namespace qarvo::user
