// The failed-login table: growing, capped delays per peer and per name, forgetting, and its bound.
#include "user/login_throttle.h"

#include <gtest/gtest.h>

#include <string>

namespace qarvo::user {
namespace {

constexpr std::int64_t kNow = 1'700'000'000;

TEST(LoginDelay, GrowsWithEveryFailureUpToTheCap) {
  struct Case {
    std::uint32_t failures;
    std::uint32_t ms;
  } cases[] = {{0, 0},    {1, 250},  {2, 500},   {3, 1000},      {4, 2000},
               {5, 4000}, {6, 4000}, {40, 4000}, {1000000, 4000}};
  for (const Case& c : cases) EXPECT_EQ(login_delay_ms(c.failures), c.ms) << c.failures;
}

TEST(LoginThrottle, CountsPerPeerAndPerName) {
  LoginThrottle t;
  EXPECT_EQ(t.failures("10.0.0.1", "root", kNow), 0u);
  EXPECT_EQ(t.delay("10.0.0.1", "root", kNow).count(), 0);
  EXPECT_EQ(t.failed("10.0.0.1", "root", kNow), 1u);
  EXPECT_EQ(t.failed("10.0.0.1", "alice", kNow), 2u);  // the peer's second
  EXPECT_EQ(t.failed("10.0.0.1", "bob", kNow), 3u);
  EXPECT_EQ(t.delay("10.0.0.1", "carol", kNow).count(), 1000);
  // Another peer trying one of those names waits for the name's failures only.
  EXPECT_EQ(t.failures("10.0.0.2", "ROOT", kNow), 1u);  // names without regard to case
  EXPECT_EQ(t.delay("10.0.0.2", "root", kNow).count(), 250);
  EXPECT_EQ(t.failures("10.0.0.2", "dave", kNow), 0u);
  // Guessing one name from many peers raises that name's count.
  for (int i = 0; i < 4; ++i) (void)t.failed("10.1.0." + std::to_string(i), "root", kNow);
  EXPECT_EQ(t.failures("10.0.0.9", "root", kNow), 5u);
  EXPECT_EQ(t.delay("10.0.0.9", "root", kNow).count(), 4000);
}

TEST(LoginThrottle, TheRightPasswordIsNeverLockedOut) {
  // The real user waits (at most the cap) and then gets in; the login clears the name's count
  // but not the guessing peer's.
  LoginThrottle t;
  for (int i = 0; i < 20; ++i) (void)t.failed("10.0.0.1", "root", kNow);
  EXPECT_EQ(t.delay("10.0.0.2", "root", kNow).count(), kThrottleCapMs);
  t.succeeded("Root");
  EXPECT_EQ(t.failures("10.0.0.2", "root", kNow), 0u);
  EXPECT_EQ(t.failures("10.0.0.1", "root", kNow), 20u);
}

TEST(LoginThrottle, ForgetsOldFailures) {
  LoginThrottle t;
  (void)t.failed("10.0.0.1", "root", kNow);
  (void)t.failed("10.0.0.1", "root", kNow);
  EXPECT_EQ(t.failures("10.0.0.1", "root", kNow + kThrottleForgetSeconds), 2u);
  EXPECT_EQ(t.failures("10.0.0.1", "root", kNow + kThrottleForgetSeconds + 1), 0u);
  // A failure after that starts counting again.
  EXPECT_EQ(t.failed("10.0.0.1", "root", kNow + kThrottleForgetSeconds + 1), 1u);
}

TEST(LoginThrottle, TheTableIsBoundedAndDropsTheOldestEntries) {
  LoginThrottle t(8);
  // Four logins make eight entries (a peer and a name each), the first one the oldest.
  for (int i = 0; i < 4; ++i)
    (void)t.failed("10.0.0." + std::to_string(i), "user" + std::to_string(i), kNow + i);
  EXPECT_EQ(t.size(), 8u);
  (void)t.failed("10.0.0.9", "user9", kNow + 10);
  EXPECT_EQ(t.size(), 8u);
  EXPECT_EQ(t.failures("10.0.0.0", "user0", kNow + 10), 0u);
  EXPECT_EQ(t.failures("10.0.0.1", "user1", kNow + 10), 1u);
  EXPECT_EQ(t.failures("10.0.0.9", "user9", kNow + 10), 1u);
  // Very long client texts are cut before they become keys.
  (void)t.failed(std::string(100000, 'p'), std::string(100000, 'n'), kNow + 11);
  EXPECT_EQ(t.size(), 8u);
  EXPECT_EQ(t.failures(std::string(200, 'p'), "x", kNow + 11), 1u);
}

TEST(LoginThrottle, ScaleShortensTheWaitButNotTheCount) {
  LoginThrottle t;
  for (int i = 0; i < 3; ++i) (void)t.failed("10.0.0.1", "root", kNow);
  EXPECT_EQ(t.delay("10.0.0.1", "root", kNow).count(), 1000);
  t.set_scale(10);
  EXPECT_EQ(t.delay("10.0.0.1", "root", kNow).count(), 100);
  t.set_scale(0);
  EXPECT_EQ(t.delay("10.0.0.1", "root", kNow).count(), 0);
  EXPECT_EQ(t.failures("10.0.0.1", "root", kNow), 3u);
  t.set_scale(500);  // never longer than computed
  EXPECT_EQ(t.delay("10.0.0.1", "root", kNow).count(), 1000);
}

}  // namespace
}  // namespace qarvo::user
