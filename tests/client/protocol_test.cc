// Exit statuses, quoting, JSON requests and replies, help words and received-file names.
#include "client/protocol.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/args.h"

namespace qarvo::client {
namespace {

// Each listed code is pinned to a status: the 2xx and 3xx codes and 666 succeed, the 4xx codes are
// refusals, the 5xx codes failures, and 0 and 100 count as connection errors.
TEST(ExitStatus, FollowsTheReplyClass) {
  const struct {
    int code;
    int status;
  } cases[] = {
      {200, kExitOk}, {202, kExitOk}, {204, kExitOk}, {303, kExitOk}, {304, kExitOk},
      {666, kExitOk}, {400, kExitRefused}, {404, kExitRefused}, {410, kExitRefused},
      {500, kExitFailed}, {599, kExitFailed}, {0, kExitConnection}, {100, kExitConnection},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(exit_status_for(c.code), c.status) << c.code;
    // stops_script must agree with exit_status_for: exactly the codes whose status is not kExitOk
    // stop a script.
    EXPECT_EQ(stops_script(c.code), c.status != kExitOk) << c.code;
  }
  // The statuses a script tells apart are distinct.
  const int all[] = {kExitOk, kExitUsage, kExitConnection, kExitLogin, kExitRefused, kExitFailed};
  // Comparing only j > i checks each of the 15 pairs of the six statuses once.
  for (std::size_t i = 0; i < std::size(all); ++i)
    for (std::size_t j = i + 1; j < std::size(all); ++j) EXPECT_NE(all[i], all[j]);
}

// A round trip through the splitter: the quoted word sits between two plain words, so the result
// must be exactly three words with the middle one unchanged. This covers the empty word, embedded
// quotes, backslashes, tabs, the two characters backslash-n and the `$` and `@@` markers.
TEST(QuoteWord, SplitterReadsTheWordBack) {
  const std::vector<std::string> words = {"plain", "two words", "quo\"te", "back\\slash",
                                          "\\n not a line end", "", "$var$ @@x@@", "tab\there"};
  for (const std::string& w : words) {
    bool too_many = false;
    // The too_many flag is passed so the splitter can report overflow; its value is not checked
    // here.
    auto args = platform::split_args("x " + quote_word(w) + " y", &too_many);
    ASSERT_EQ(args.size(), 3u) << w;
    EXPECT_EQ(args[1], w);
    EXPECT_EQ(args[2], "y");
  }
}

TEST(LoginLine, NamesSiteUserAndPassword) {
  // The password holds a space, a quote and a trailing backslash, so it only comes back as one
  // fifth word if login_line quotes it.
  auto args = platform::split_args(login_line("-qarvo-", "root", "p a\"ss\\"));
  ASSERT_EQ(args.size(), 5u);
  EXPECT_EQ(args[0], "session");
  EXPECT_EQ(args[1], "login");
  EXPECT_EQ(args[2], "-qarvo-");
  EXPECT_EQ(args[3], "root");
  EXPECT_EQ(args[4], "p a\"ss\\");
}

// The whole command line becomes the single string in "cmd": each `"` turns into `\"` and each `\`
// into `\\`, and the id is written as a bare number.
TEST(Json, RequestEscapesTheLine) {
  EXPECT_EQ(json_request(7, "system show \"x\\y\""),
            "{\"id\":7,\"cmd\":[\"system show \\\"x\\\\y\\\"\"]}");
}

// Brackets, commas, colons and escaped quotes inside a string must not change the indentation.
// Each nesting level adds two spaces, each element goes on its own line, and the status comes from
// the outermost object's "s" even though a nested object carries its own.
TEST(Json, PrettyPrintKeepsStringsAndFindsTopLevelStatus) {
  const std::string reply =
      "{\"r\":[\n{\"r\":[\"a, [b] {c}: \\\"d\\\"\",\n\"e\"], \"s\": 404}\n],\n\"id\":3, \"s\":304}\n";
  auto p = pretty_json(reply);
  ASSERT_TRUE(p);
  ASSERT_TRUE(p->status);
  EXPECT_EQ(*p->status, 304);  // not the inner 404
  EXPECT_EQ(p->text,
            "{\n"
            "  \"r\": [\n"
            "    {\n"
            "      \"r\": [\n"
            "        \"a, [b] {c}: \\\"d\\\"\",\n"
            "        \"e\"\n"
            "      ],\n"
            "      \"s\": 404\n"
            "    }\n"
            "  ],\n"
            "  \"id\": 3,\n"
            "  \"s\": 304\n"
            "}\n");
}

TEST(Json, UnbalancedTextIsRefused) {
  // The three refused inputs are an array closed by a brace, a string that never ends, and a
  // closing brace with nothing open.
  for (const char* bad : {"{\"r\":[\"x\"}", "{\"r\":\"open", "}"}) EXPECT_FALSE(pretty_json(bad)) << bad;
  // An error reply is still valid JSON, so it is accepted and its status of 500 is found.
  auto error = pretty_json("{\"r\":[\"JSON query too short\\n\"], \"s\": 500}\n");
  ASSERT_TRUE(error && error->status);
  EXPECT_EQ(*error->status, 500);
}

TEST(HelpEntries, NameAndSubMenuMarkOfEachLine) {
  char line[200];
  std::string listing;
  // name, argument help, marker, description, as the help listing prints them
  const char* entries[][4] = {{"list", "", "", "List sites"},
                              {"select", "<site>", "", "Select a site [>>] here"},
                              {"set", "", "[>>]", "Site options"},
                              {"a-very-long-command-name-indeed", "", "", "Long"},
                              {"help", "", "", "Help topics"}};
  for (auto& e : entries) {
    // The columns match the help listing: name padded to 24, argument help to 22 and the marker
    // right-aligned in 4. The 31-character name overflows its column and pushes the rest to the
    // right.
    std::snprintf(line, sizeof line, "%-24s%-22s%4s %s\n", e[0], e[1], e[2], e[3]);
    listing += line;
  }
  // Only the marker column sets the sub-menu flag: the "[>>]" inside the description of select
  // does not, and the over-long name is still read whole.
  EXPECT_EQ(help_entries(listing),
            (std::vector<HelpEntry>{{"list", false},
                                    {"select", false},
                                    {"set", true},
                                    {"a-very-long-command-name-indeed", false},
                                    {"help", false}}));
  EXPECT_TRUE(help_entries("").empty());
}

TEST(FileName, LastPathElementOfTheLastWord) {
  const struct {
    const char* line;
    const char* name;
  } cases[] = {
      {"system file get var/log/report.pdf", "report.pdf"},
      {"system file get \"etc/qarvo.conf\"  ", "qarvo.conf"},
      {"system file get ../../etc/passwd", "passwd"},
      {"system file get var/", "qarvo-download"},
      {"system file get ..", "qarvo-download"},
      {"get", "get"},
      {"", "qarvo-download"},
      {"x a\x01" "b", "qarvo-download"},
  };
  // The last word is taken with its quotes removed and trailing spaces ignored, and only what
  // follows its last '/' is kept. When that is empty, "..", or holds a control byte,
  // "qarvo-download" is used instead; a line of one word names itself.
  for (const auto& c : cases) EXPECT_EQ(file_name_for(c.line), c.name) << c.line;
}

}  // namespace
}  // namespace qarvo::client
