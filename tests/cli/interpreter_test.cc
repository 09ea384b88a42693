/*
 * Tests the command interpreter: dispatching lines through the menu tree, the help listings, and
 * how reply() puts buffered output on a socket or a trace stream. Dispatch and Help tests send
 * lines through a context in sequence, so each case starts in the menu the previous one left. The
 * Reply tests join the context to one end of a socketpair and drain the other end to compare the
 * exact wire bytes, including status-line framing, binary file transfer and the clean-output mode
 * that strips all framing.
 */
#include "cli/interpreter.h"

#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <string>

#include "run_util.h"

namespace qarvo::cli {
namespace {

using testutil::expect_replies;
using testutil::drain;
using testutil::Result;
using testutil::run;

// One table row: the input line, the expected status code and the exact expected reply text.
struct Case {
  std::string_view line;
  int code;
  std::string_view text;
};

// Runs with the default rights of a plain context: blank lines are acknowledged, ".." and "end"
// are unknown at the top menu, a bare submenu name enters it, and a leading "/ " runs a path from
// the top without changing the current menu.
TEST(Dispatch, NavigationAndLookup) {
  auto ctx = create_plain_context();
  // Order matters: "." and "pwd" after "set" report "main > set", and rights-guarded commands
  // answer 410 (login) or 411 (admin) before looking at arguments.
  const Case cases[] = {
      {"", 200, "Thank you for your empty line!\n"},
      {"   \t", 200, "Thank you for your empty line!\n"},
      {"pwd", 200, "main\n"},
      {"..", 404, "Unknown command: main >> ..\n"},
      {"end", 404, "Unknown command: main >> end\n"},
      {"nosuch", 404, "Unknown command: main >> nosuch\n"},
      {"set", 200, ">> main > set (use '..' or 'end' to go up one level)\n"},
      {".", 200, "main > set\n"},
      {"argtest a \"b c\"", 200, "00: a\n01: b c\n"},  // the cmd fallback works in every menu
      {"PWD", 200, "main > set\n"},                    // the position stayed
      {"/ cmd argtest x", 200, "00: x\n"},
      {"pwd", 200, "main > set\n"},
      {"jsonmode on off", 404,
       "Command 'jsonmode' requires arguments: jsonmode on (min=1, max=1, given=2)\n"},
      {"jsonmode", 404, "Command 'jsonmode' requires arguments: jsonmode on (min=1, max=1, given=0)\n"},
      {"jsonmode off", 308, "Can only enable JSON mode\n"},
      {"output /tmp/x", 410, "You have to be logged in\n"},
      {"/ cmd", 200, ">> main > cmd (use '..' or 'end' to go up one level)\n"},
      {"pwd", 200, "main > cmd\n"},
      {"..", 200, "<< main\n"},
      {"cron", 411, "Administrative permissions are required\n"},
      {"# hello", 200, "Commentline ignored\n"},
      {"cmd function", 410, "You have to be logged in\n"},
  };
  // Each case sees the menu position left by the one before it.
  expect_replies(*ctx, cases);
}

TEST(Dispatch, PermissionsAndPlaceholders) {
  auto ctx = create_plain_context();
  // With login and admin rights, cron moves on to the next check (412, root), "cmd function" can
  // be entered, and comment lines are cached instead of ignored.
  ctx->rights = kRightLoggedIn | kRightAdmin;
  const Case cases[] = {
      {"cron", 412, "Root permissions are required\n"},
      {"cmd function define", 404,
       "Command 'define' requires arguments: define <name> (min=1, max=1, given=0)\n"},
      {"cmd function", 200, ">> main > cmd > function (use '..' or 'end' to go up one level)\n"},
      {"..", 200, "<< main > cmd\n"},
      {"/", 200, "<< main\n"},
      {"set 1 2", 404, "Unknown command: main > set >> 1\n"},
      {"# a comment", 200, "Cached comment\n"},
      {"// another", 200, "Cached comment\n"},
  };
  expect_replies(*ctx, cases);
  // Each cached comment keeps the text after its "#" or "//" marker, including the leading space,
  // and comments are joined by a newline.
  EXPECT_EQ(ctx->cached_comment, " a comment\n another");
  // Depth is 0 even though "set 1 2" was evaluated inside set (its error shows "main > set >> 1"),
  // so a failed line does not leave the menu it entered.
  EXPECT_EQ(ctx->menu_depth, 0);
}

TEST(Dispatch, ExitClosesTheConnection) {
  auto ctx = create_plain_context();
  Result r = run(*ctx, "exit");
  // 666 is the status that ends the session.
  EXPECT_EQ(r.code, 666);
  EXPECT_EQ(r.text, "Tschau\n");
}

// Help lists only entries the rights allow, marks submenus with [>>] and always ends with its own
// entry.
TEST(Help, ListsWhatTheUserMayUse) {
  auto ctx = create_plain_context();
  Result r = run(*ctx, "help");
  EXPECT_EQ(r.code, 200);
  EXPECT_EQ(r.text,
            "cmd                                           [>>] Various Commands\n"
            "session                                       [>>] Session management\n"
            "set                                           [>>] Session options\n"
            "site                                          [>>] Site management\n"
            "system                                        [>>] System commands\n"
            "help                                               Help topics\n");
  // These results are not checked; the calls only move the current menu.
  r = run(*ctx, "set");
  r = run(*ctx, "ls");
  EXPECT_EQ(r.code, 200);
  EXPECT_EQ(r.text,
            "jsonmode                on                         Enable JSON mode, parses input as JSON, "
            "outputs in JSON format\n"
            "help                                               Help topics\n");
  // The leading "/ " makes the path absolute, so this reaches system from inside set.
  r = run(*ctx, "/ system");
  r = run(*ctx, "help");
  EXPECT_EQ(r.code, 200);
  EXPECT_EQ(r.text,
            "get                                           [>>] Get system options\n"
            "show                                          [>>] Show system information\n"
            "misc                                          [>>] Miscellaneous\n"
            "help                                               Help topics\n");
  r = run(*ctx, "/ system show");
  r = run(*ctx, "help");
  // When nothing in the menu is usable, help answers 304 instead of an empty listing.
  EXPECT_EQ(r.code, 304);
  EXPECT_EQ(r.text, "No commands in this menu are available for you\n");
}

TEST(Help, FullHelpWalksTheTree) {
  auto ctx = create_system_context();
  // With clean output the listing has no status framing, so the text holds only the help lines.
  ctx->clean_output = true;
  Result r = run(*ctx, "set");
  r = run(*ctx, "fullhelp");
  EXPECT_EQ(r.code, 200);
  EXPECT_EQ(r.text,
            "===============> main > set\n"
            "help                                     Help topics\n"
            "output        <filename>|session         Store output in a file or to the session\n"
            "cleanoutput   on|off                     Hide everything but actual data\n"
            "jsonmode      on                         Enable JSON mode, parses input as JSON, outputs in JSON "
            "format\n"
            "onfail        abort|ignore               What to do with non 200 results (available inside a loop "
            "and a sub\n"
            "help                                     Help topics\n"
            "\n"
            "<=============== main > set\n\n");
  r = run(*ctx, "/");
  r = run(*ctx, "fullhelp");
  EXPECT_EQ(r.code, 200);
  // Depth first: the cmd menu, then function inside it, then set, system and system set.
  std::size_t cmd = r.text.find("===============> main > cmd\n");
  std::size_t function = r.text.find("===============> main > cmd > function\n");
  std::size_t function_end = r.text.find("<=============== main > cmd > function\n");
  std::size_t cmd_end = r.text.find("<=============== main > cmd\n");
  std::size_t set = r.text.find("===============> main > set\n");
  ASSERT_NE(cmd, std::string::npos);
  EXPECT_LT(cmd, function);
  EXPECT_LT(function, function_end);
  EXPECT_LT(function_end, cmd_end);
  EXPECT_LT(cmd_end, set);
  // Commands without a description are left out of the listing.
  EXPECT_EQ(r.text.find("argtest"), std::string::npos);  // hidden: no description
  EXPECT_EQ(r.text.find("Function is actually not implemented"), std::string::npos);
  // Walking the whole tree returns to the top menu afterwards.
  EXPECT_EQ(ctx->menu_depth, 0);
}

// A single line is sent as "<code> <text>". Multi-line text gets a header with the line count,
// then the lines, then "<code> OK". For example, 200 with two lines gives "201 2", and 303 with
// three gives "301 3".
TEST(Reply, Framing) {
  int sv[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
  auto ctx = create_plain_context();
  ctx->socket = sv[0];
  struct FrameCase {
    const char* text;
    int code;
    std::string_view wire;
  };
  const FrameCase cases[] = {
      {"one line\n", 200, "200 one line\n"},
      {"", 200, "200 "},
      {"no line end", 404, "404 no line end"},
      {"a\nb\n", 200, "201 2\na\nb\n200 OK\n"},
      {"a\nb\nc\n", 303, "301 3\na\nb\nc\n303 OK\n"},
  };
  for (const FrameCase& c : cases) {
    SCOPED_TRACE(c.text);
    ctx->data("%s", c.text);
    EXPECT_TRUE(reply(*ctx, "test", Status{c.code}));
    EXPECT_EQ(drain(sv[1]), c.wire);
    // Each reply empties the output buffer, so cases don't leak into one another.
    EXPECT_EQ(ctx->output(), "");
  }
  // Clean output sends only data lines, with no status framing, and drops msg() text.
  ctx->clean_output = true;
  ctx->data("a\nb\n");
  ctx->msg("hidden\n");
  EXPECT_TRUE(reply(*ctx, "test", kOk));
  EXPECT_EQ(drain(sv[1]), "a\nb\n");
  ::close(sv[0]);
  ::close(sv[1]);
}

// A binary reply ignores buffered data. The 5-byte "%PDF-" file has an upper-case extension and
// still gets application/pdf, with header "202 5 application/pdf" and trailer "200 OK". An empty
// file or a missing file gets a one-line reply instead.
TEST(Reply, BinaryFiles) {
  int sv[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
  char tmpl[] = "/tmp/qarvo_bin_XXXXXX";
  ASSERT_NE(::mkdtemp(tmpl), nullptr);
  const std::string dir = tmpl;
  const std::string full = dir + "/report.PDF", empty = dir + "/empty.txt";
  {
    std::FILE* f = std::fopen(full.c_str(), "w");
    std::fputs("%PDF-", f);
    std::fclose(f);
    std::fclose(std::fopen(empty.c_str(), "w"));
  }
  auto ctx = create_plain_context();
  ctx->socket = sv[0];
  struct BinCase {
    std::string file;
    std::string wire;
  } cases[] = {
      {full, "202 5 application/pdf\n%PDF-200 OK\n"},
      {empty, "200 Requested file was empty\n"},
      {dir + "/none", "404 Could not stat requested file (see daemon log for specific error description)\n"},
  };
  for (const BinCase& c : cases) {
    SCOPED_TRACE(c.file);
    ctx->data("ignored\n");
    ctx->binary_file = c.file;
    EXPECT_TRUE(reply(*ctx, "test", kBinary));
    EXPECT_EQ(drain(sv[1]), c.wire);
    // The binary_file setting is cleared after every reply, whatever the outcome.
    EXPECT_EQ(ctx->binary_file, "");
  }
  // Clean output drops a binary file.
  ctx->clean_output = true;
  ctx->binary_file = full;
  EXPECT_TRUE(reply(*ctx, "test", kBinary));
  EXPECT_EQ(drain(sv[1]), "");
  std::remove(full.c_str());
  std::remove(empty.c_str());
  ::rmdir(dir.c_str());
  ::close(sv[0]);
  ::close(sv[1]);
}

// With no socket, every line is written to the trace stream as "(<code>) <line>", and a final line
// without a newline gets one.
TEST(Reply, WithoutSocketLinesGoToTheTraceStream) {
  std::FILE* f = std::tmpfile();
  ASSERT_NE(f, nullptr);
  auto ctx = create_system_context();
  // Hands f to the context's trace with fclose as its deleter, so the test must not close f
  // itself.
  ctx->trace.reset(f, [](std::FILE* p) { std::fclose(p); });
  ctx->data("first\nsecond\n");
  EXPECT_TRUE(reply(*ctx, "test", Status{404}));
  ctx->data("last");
  EXPECT_TRUE(reply(*ctx, "test", kOk));
  std::rewind(f);
  char buf[256] = {};
  std::size_t n = std::fread(buf, 1, sizeof buf - 1, f);
  EXPECT_EQ(std::string(buf, n), "(404) first\n(404) second\n(200) last\n");
  EXPECT_EQ(ctx->output(), "");
}

}  // namespace
}  // namespace qarvo::cli
