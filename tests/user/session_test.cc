/*
 * Tests session ids, the text form of SessionData and the session table that a live Sessions
 * object opens. session_format and session_parse turn SessionData into a blank-separated line with
 * quoted strings and back; bad or oversized lines are refused with 400 and a message in the
 * context. The free functions session_store, session_put, session_fetch, session_delete and
 * session_list work on the table of the live Sessions, and they fail once it is destroyed. The
 * SessionTable fixture gives each test its own table, and the trimming tests show which sessions
 * are dropped when the table overflows.
 */
#include "user/session.h"

#include <gtest/gtest.h>

#include <optional>
#include <set>
#include <string>
#include <vector>

#include "cli/context.h"

namespace qarvo::user {
namespace {

TEST(SessionId, FormatAndMarkers) {
  std::set<std::string> seen;
  for (int i = 0; i < 50; ++i) {
    std::string id = session_new_id();
    // Each id has 128 characters, all digits or lowercase letters, with fixed eight-character
    // markers at offsets 42 and 99.
    ASSERT_EQ(id.size(), 128u);
    for (char c : id) EXPECT_TRUE((c >= '0' && c <= '9') || (c >= 'a' && c <= 'z')) << id;
    EXPECT_EQ(id.substr(42, 8), "a7c0ffee");
    EXPECT_EQ(id.substr(99, 8), "5e55b0a7");
    seen.insert(id);
  }
  EXPECT_EQ(seen.size(), 50u);  // 448 random bits each
}

TEST(SessionData, FormatsAndParsesBack) {
  SessionData d;
  // The largest uint64_t value, so the round trip shows uid is kept in full, without sign or
  // truncation.
  d.uid = 18446744073709551615ULL;
  d.written = 1700000000;
  d.site = 3;
  d.domain = 4;
  d.period_table = 1;
  d.period = 2;
  d.aspect = 5;
  d.unit = 2;
  d.selected_uid = 9;
  d.language = "en_US";
  d.rights = 0x92;
  d.menus = "0x55aa 0x66bb";
  d.clean_output = true;
  std::string text = session_format(d);
  // Thirteen fields in order: nine numbers, the quoted language, rights in decimal (0x92 is 146),
  // the quoted menus and clean_output as a quoted yes.
  EXPECT_EQ(text,
            "18446744073709551615 1700000000 3 4 1 2 5 2 9 \"en_US\" 146 \"0x55aa 0x66bb\" \"yes\"");
  SessionData back;
  ASSERT_TRUE(session_parse(nullptr, text, &back).ok());
  EXPECT_EQ(back.uid, d.uid);
  EXPECT_EQ(back.written, d.written);
  EXPECT_EQ(back.site, 3u);
  EXPECT_EQ(back.selected_uid, 9u);
  EXPECT_EQ(back.rights, 0x92u);
  EXPECT_EQ(back.menus, "0x55aa 0x66bb");
  EXPECT_TRUE(back.clean_output);
  // A quote, a backslash and a blank inside a quoted field must come back unchanged through format
  // and parse.
  d.language = "a\"b\\n c";
  ASSERT_TRUE(session_parse(nullptr, session_format(d), &back).ok());
  EXPECT_EQ(back.language, "a\"b\\n c");
  // Empty quoted strings must parse back as empty strings rather than break the field count.
  d.menus.clear();
  d.language.clear();
  ASSERT_TRUE(session_parse(nullptr, session_format(d), &back).ok());
  EXPECT_EQ(back.menus, "");
  EXPECT_EQ(back.language, "");
}

TEST(SessionData, RefusesBrokenStrings) {
  auto ctx = cli::Context::create_plain();
  // The cases are 2049 characters, which is over the size limit; 12 and 14 fields, where the
  // format has 13; a number field starting with a letter; a rights value too large for its field;
  // and a negative uid. Each must give 400, with its message as the whole output.
  struct Case {
    std::string text;
    const char* message;
  } cases[] = {
      {std::string(2049, '1'), "Session-Data oversized\n"},
      {"1 2 3 4 5 6 7 8 9 \"en\" 2 \"\"", "Session-Data corrupt!?\n"},          // 12 fields
      {"1 2 3 4 5 6 7 8 9 \"en\" 2 \"\" \"no\" x", "Session-Data corrupt!?\n"},  // 14 fields
      {"1 2 3 4 5 6 7 8 x9 \"en\" 2 \"\" \"no\"", "Session-Data corrupt!?\n"},
      {"1 2 3 4 5 6 7 8 9 \"en\" 99999999999 \"\" \"no\"", "Session-Data corrupt!?\n"},
      {"-1 2 3 4 5 6 7 8 9 \"en\" 2 \"\" \"no\"", "Session-Data corrupt!?\n"},
  };
  for (const auto& c : cases) {
    // One context serves every case, so its output is cleared first.
    ctx->clear_output();
    SessionData d;
    EXPECT_EQ(session_parse(ctx.get(), c.text, &d).code(), 400) << c.text;
    EXPECT_EQ(ctx->output(), c.message);
  }
}

// Storing under an existing key replaces the data. Deleting a missing or empty key reports false,
// and a 256-character key is refused.
TEST(SessionStore, StoreFetchDeleteList) {
  std::optional<Sessions> sessions;
  sessions.emplace();
  ASSERT_TRUE(sessions->ok());
  EXPECT_TRUE(session_store("k1", "data one"));
  EXPECT_TRUE(session_store("k1", "data two"));
  EXPECT_TRUE(session_store("k2", "x"));
  EXPECT_EQ(session_fetch("k1").value_or(""), "data two");
  EXPECT_FALSE(session_fetch("k3"));
  EXPECT_EQ(session_list().size(), 2u);
  EXPECT_TRUE(session_delete("k1"));
  EXPECT_FALSE(session_delete("k1"));
  EXPECT_FALSE(session_delete(""));
  EXPECT_FALSE(session_store(std::string(256, 'k'), "too long a key"));
  // Destroying the Sessions closes the table, so even keys stored before are no longer found.
  sessions.reset();
  EXPECT_FALSE(session_fetch("k2"));
}

// The selections go with the database that was opened with them, and only while it is open.
TEST(SessionStore, SelectionsLiveWithTheDatabase) {
  // A SessionSelections that does nothing, used only to see which object session_selections()
  // reports.
  struct None : SessionSelections {
    void save(const cli::Context&, SessionData&) const override {}
    void restore(cli::Context&, const SessionData&) const override {}
  } selections;
  {
    Sessions sessions(&selections);
    ASSERT_TRUE(sessions.ok());
    EXPECT_EQ(session_selections(), &selections);
  }
  EXPECT_EQ(session_selections(), nullptr);
  EXPECT_FALSE(session_store("k", "closed with its owner"));
}

// A sessions database of its own for each test.
class SessionTable : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(sessions_.ok()); }
  Sessions sessions_;

  // Session data with only uid, written and selected_uid set; the trimming tests order sessions by
  // the written value.
  static std::string data(std::uint64_t uid, std::uint64_t written) {
    SessionData d;
    d.uid = uid;
    d.written = written;
    d.selected_uid = uid;
    return session_format(d);
  }
  // The n-th of a made-up set of session ids.
  static std::string id(unsigned n) {
    // A real id keeps the format valid. Its first characters are overwritten by the digits of n,
    // which keeps the length at 128, so n 42 gives an id starting "42".
    std::string s = session_new_id();
    std::string num = std::to_string(n);
    return s.replace(0, num.size(), num);
  }
};

// Sub-session keys are the parent id plus a suffix. Up to kMaxSubSessions are stored per parent,
// and the next one is refused with kTooManySubSessions and is not stored.
TEST_F(SessionTable, SubSessionsPerSessionAreLimited) {
  const std::string a = id(1);
  const std::string b = id(2);
  ASSERT_TRUE(session_store(a, data(7, 1)));
  for (unsigned i = 0; i < kMaxSubSessions; ++i)
    ASSERT_EQ(session_put(a + "-s" + std::to_string(i), data(7, 1)), StoreResult::kStored) << i;
  EXPECT_EQ(session_put(a + "-one-too-many", data(7, 1)), StoreResult::kTooManySubSessions);
  EXPECT_FALSE(session_fetch(a + "-one-too-many"));
  // A stored sub-session can still be saved, another session has its own count, and removing a
  // sub-session makes room for one more.
  EXPECT_EQ(session_put(a + "-s3", data(7, 2)), StoreResult::kStored);
  EXPECT_EQ(session_put(b + "-s0", data(7, 1)), StoreResult::kStored);
  EXPECT_TRUE(session_delete(a + "-s0"));
  EXPECT_EQ(session_put(a + "-again", data(7, 1)), StoreResult::kStored);
  // With false as the third argument a key that is not stored gives kMissing; -s0 was deleted
  // above.
  EXPECT_EQ(session_put(a + "-s0", data(7, 1), false), StoreResult::kMissing);
}

// 1999 idle sessions, root and the newest make 2001 sessions, and trimming leaves 1000: the held
// root (written 500, the oldest) and the newest stay, the idle ones idle[0] to idle[1000] go, and
// the 998 from idle[1001] on remain.
TEST_F(SessionTable, TrimmingTakesIdleSessionsOldestFirst) {
  // 1999 sessions nobody holds, then root logs in last (newest, and stored last); the next new
  // session takes the table past its limit.
  std::vector<std::string> idle;
  for (unsigned i = 0; i < 1999; ++i) {
    idle.push_back(id(i));
    ASSERT_TRUE(session_store(idle.back(), data(2, 1000 + i)));
  }
  const std::string root = id(5000);
  // Root is held before it is stored, and the hold also covers keys built from root's id, as the
  // sub check below shows.
  SessionHold hold = session_hold(root);
  ASSERT_TRUE(session_store(root, data(1, 500)));
  EXPECT_TRUE(session_held(root + "-sub"));
  const std::string newest = id(6000);
  ASSERT_TRUE(session_store(newest, data(2, 5000)));

  EXPECT_EQ(session_list().size(), 1000u);
  EXPECT_TRUE(session_fetch(root)) << "a held session went before idle ones";
  EXPECT_TRUE(session_fetch(newest));
  EXPECT_FALSE(session_fetch(idle[0]));
  EXPECT_FALSE(session_fetch(idle[1000]));   // the 1001 oldest idle ones went
  EXPECT_TRUE(session_fetch(idle[1001]));
  EXPECT_TRUE(session_fetch(idle[1998]));
  // Resetting the SessionHold releases it.
  hold.reset();
  EXPECT_FALSE(session_held(root));
}

// With every session held, trimming takes user 2's oldest sessions first, because user 2 is
// storing, and keeps root although root's written value of 10 is the oldest.
TEST_F(SessionTable, TrimmingTakesTheStoringUsersHeldSessionsBeforeOtherUsers) {
  // Every session is held: root's (uid 1) is the oldest, user 2 fills the rest.
  std::vector<SessionHold> holds;
  const std::string root = id(9000);
  holds.push_back(session_hold(root));
  ASSERT_TRUE(session_store(root, data(1, 10)));
  std::vector<std::string> mine;
  for (unsigned i = 0; i < 1999; ++i) {
    mine.push_back(id(i));
    holds.push_back(session_hold(mine.back()));
    ASSERT_TRUE(session_store(mine.back(), data(2, 1000 + i)));
  }
  const std::string extra = id(7000);
  holds.push_back(session_hold(extra));
  ASSERT_TRUE(session_store(extra, data(2, 9000)));
  EXPECT_EQ(session_list().size(), 1000u);
  EXPECT_TRUE(session_fetch(root));
  EXPECT_TRUE(session_fetch(extra));
  EXPECT_FALSE(session_fetch(mine[0]));
  EXPECT_TRUE(session_fetch(mine[1998]));
}

}  // namespace
}  // namespace qarvo::user
