#include "user/session.h"

#include <gtest/gtest.h>

#include <set>
#include <string>

#include "cli/context.h"

namespace qarvo::user {
namespace {

TEST(SessionId, FormatAndMarkers) {
  std::set<std::string> seen;
  for (int i = 0; i < 50; ++i) {
    std::string id = session_new_id();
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
  d.language = "a\"b\\n c";
  ASSERT_TRUE(session_parse(nullptr, session_format(d), &back).ok());
  EXPECT_EQ(back.language, "a\"b\\n c");
  d.menus.clear();
  d.language.clear();
  ASSERT_TRUE(session_parse(nullptr, session_format(d), &back).ok());
  EXPECT_EQ(back.menus, "");
  EXPECT_EQ(back.language, "");
}

TEST(SessionData, RefusesBrokenStrings) {
  auto ctx = cli::Context::create_plain();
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
    ctx->clear_output();
    SessionData d;
    EXPECT_EQ(session_parse(ctx.get(), c.text, &d).code(), 400) << c.text;
    EXPECT_EQ(ctx->output(), c.message);
  }
}

TEST(SessionStore, StoreFetchDeleteList) {
  ASSERT_TRUE(sessions_open());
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
  sessions_close();
  EXPECT_FALSE(session_fetch("k2"));
}

}  // namespace
}  // namespace qarvo::user
