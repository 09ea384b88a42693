// Context: variables and assignments, the configuration print, output buffer and file runner.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstdarg>
#include <fstream>
#include <string>

#include "cli/interpreter.h"
#include "cli/variables.h"
#include "run_util.h"

namespace qarvo::cli {
namespace {

using testutil::expect_replies;
using testutil::Result;
using testutil::run;

// A plain context with login rights, which variable expansion needs (see the end of
// ExpansionByType).
std::unique_ptr<Context> logged_in() {
  auto ctx = create_plain_context();
  ctx->rights = kRightLoggedIn;
  return ctx;
}

// Text, integer, undefined and real variables each expand in their own form. Names match
// regardless of case: $N$ finds "n" and $name$ finds "Name".
TEST(Variables, ExpansionByType) {
  auto ctx = logged_in();
  ASSERT_EQ(var_set_text(*ctx, "Name", "world").code(), 200);
  // The largest unsigned 64-bit value, which must expand in full as decimal.
  ASSERT_EQ(var_set_integer(*ctx, "n", 18446744073709551615ULL).code(), 200);
  // Created without a value, it expands to "<undefined>".
  ctx->get_or_create_var("undef");
  Variable* real = ctx->get_or_create_var("r");
  real->type = Variable::kReal;
  real->real = 1.5L;
  // Escapes such as \t work only inside quotes; unquoted, the backslash splits the word. Error
  // spans are columns: after the 8 characters of "argtest ", $nope$ covers 8 to 13.
  struct Case {
    const char* line;
    int code;
    const char* text;
  } cases[] = {
      {"argtest hello_$name$", 200, "00: hello_world\n"},
      {"argtest $N$ $undef$ $r$", 200, "00: 18446744073709551615\n01: <undefined>\n02: 1.500000\n"},
      {"argtest \"a\\tb\"", 200, "00: a\tb\n"},
      {"argtest a\\tb", 200, "00: a\n01: b\n"},
      {"argtest $nope$", 406, "Unknown variable 'nope' at 8 - 13\n"},
      {"argtest x$name", 200, "00: xworld\n"},
      // not logged in: nothing is expanded (checked below)
  };
  expect_replies(*ctx, cases);
  // A 127-character name is too long. The span runs from the opening dollar at 8 to the closing
  // one at 8 + 128 = 136.
  const std::string long_name(127, 'x');
  Result r = run(*ctx, "argtest $" + long_name + "$");
  EXPECT_EQ(r.code, 406);
  EXPECT_EQ(r.text, "Variable name too long at 8 - 136\n");
  // An unknown type tag makes expansion fail with 407, naming the tag.
  real->type = 9;
  r = run(*ctx, "argtest $r$");
  EXPECT_EQ(r.code, 407);
  EXPECT_EQ(r.text, "Illegal/unhandled variable type (9) detected\n");

  // Without rights, nothing is expanded and the text passes through as typed.
  ctx->rights = 0;
  r = run(*ctx, "argtest $name$");
  EXPECT_EQ(r.text, "00: $name$\n");
}

// @@v@@ and @@v:0@@ give the line count, and @@v:k@@ gives line k counted from 1. Empty text has 0
// lines, a lone @ stays literal, and an index past the end gives 402. Integers can't be arrays.
// The index may itself be a variable: $i$ = 3 gives "gamma".
TEST(Variables, ArraysReadLineByLine) {
  auto ctx = logged_in();
  ASSERT_EQ(var_set_text(*ctx, "v", "alpha\nbeta\ngamma").code(), 200);
  ASSERT_EQ(var_set_text(*ctx, "empty", "").code(), 200);
  ASSERT_EQ(var_set_integer(*ctx, "i", 3).code(), 200);
  struct Case {
    const char* line;
    int code;
    const char* text;
  } cases[] = {
      {"argtest @@v@@ @@v:0@@ @@V:2@@", 200, "00: 3\n01: 3\n02: beta\n"},
      {"argtest @@v:1@@,@@v:2@@,@@v:3@@", 200, "00: alpha,beta,gamma\n"},
      {"argtest @@v:3@@ @@v:1@@", 200, "00: gamma\n01: alpha\n"},
      {"argtest @@empty@@ a@b", 200, "00: 0\n01: a@b\n"},
      {"argtest @@v:4@@", 402, "Variable 'v' only has 3 items, 4 doesn't exist\n"},
      {"argtest @@w@@", 402, "Unknown array variable 'w' at 8 - 11\n"},
      {"argtest @@i@@", 402, "'i' can't be used as an array\n"},
      {"argtest @@v:$i$@@", 200, "00: gamma\n"},
  };
  expect_replies(*ctx, cases);
}

// The right side is a quoted string, expanded first, or a command whose output becomes the value
// without its last newline. For z, "00: foo\n" (8) plus "01: b a r" (9) gives 17 chars. Error
// spans count from the start of the value: $nope$ covers 0 - 5.
TEST(Variables, Assignment) {
  auto ctx = logged_in();
  struct Case {
    const char* line;
    int code;
    const char* text;
  } cases[] = {
      {"$x$ = \"hello\"", 200, "x now contains 5 chars\n"},
      {"$y$=\"two words\"", 200, "y now contains 9 chars\n"},
      {"$z$ = argtest foo \"b a r\"", 200, "z now contains 17 chars\n"},
      {"$w$ = \"$x$ there\"", 200, "w now contains 11 chars\n"},
      {"$q$ = nosuch", 404, "Unknown command: main >> nosuch\n"},
      {"$x$ hello", 423, ""},
      {"$x$", 423, ""},
      {"$$ = \"a\"", 422, "Assignment variablename is too short/long / no end found (should be $var$)\n"},
      {"$x = \"a\"", 422, "Assignment variablename is too short/long / no end found (should be $var$)\n"},
      {"$x$ = $nope$", 406, "Unknown variable 'nope' at 0 - 5\n"},
      {"$e$ = \"\"", 200, "e now contains 0 chars\n"},
  };
  expect_replies(*ctx, cases);
  ASSERT_NE(ctx->find_var("x"), nullptr);
  EXPECT_EQ(ctx->find_var("x")->text, "hello");
  EXPECT_EQ(ctx->find_var("Y")->text, "two words");
  EXPECT_EQ(ctx->find_var("z")->text, "00: foo\n01: b a r");
  EXPECT_EQ(ctx->find_var("w")->text, "hello there");
  EXPECT_EQ(ctx->find_var("q"), nullptr);
  // Newest first.
  ASSERT_EQ(ctx->vars.size(), 5u);
  EXPECT_EQ(ctx->vars[0]->name, "e");
  EXPECT_EQ(ctx->vars[4]->name, "x");
  // The substituted command ran where the line was typed, and the array form reads its lines.
  Result r = run(*ctx, "argtest @@z@@ \"@@z:2@@\"");
  EXPECT_EQ(r.text, "00: 2\n01: 01: b a r\n");
}

// "set" enters the submenu. The pwd inside the assignment sees "main > set", and the assignment
// leaves menu_depth at 1.
TEST(Variables, SubstitutionKeepsNavigationState) {
  auto ctx = logged_in();
  ASSERT_EQ(run(*ctx, "set").code, 200);
  Result r = run(*ctx, "$p$ = pwd");
  EXPECT_EQ(r.code, 200);
  EXPECT_EQ(ctx->find_var("p")->text, "main > set");
  EXPECT_EQ(ctx->menu_depth, 1);
}

// Builds a va_list so the tests can call printxf with plain variadic arguments.
std::string printxf_of(const char* fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  std::string s = printxf(fmt, ap);
  va_end(ap);
  return s;
}

// Every %s argument is quoted, with quotes, backslashes, CR and LF escaped but tabs kept. A
// leading %s holding an empty string or starting with a tab is indentation and stays bare. A null
// pointer prints as "(null)" without quotes.
TEST(Printxf, QuotesStringArguments) {
  EXPECT_EQ(printxf_of("name %s\n", "plain"), "name \"plain\"\n");
  EXPECT_EQ(printxf_of("x %s", "a \"q\" b\\c\r\n"), "x \"a \\\"q\\\" b\\\\c\\r\\n\"");
  EXPECT_EQ(printxf_of("%sdomain %s\n", "\t\t", "lan"), "\t\tdomain \"lan\"\n");
  EXPECT_EQ(printxf_of("%sdomain %s\n", "", "lan"), "domain \"lan\"\n");
  EXPECT_EQ(printxf_of("%s\n", "not\tfirst"), "\"not\tfirst\"\n");
  EXPECT_EQ(printxf_of("a %s b %s\n", "", "\tx"), "a \"\" b \"\tx\"\n");
  EXPECT_EQ(printxf_of("%s|%s", static_cast<const char*>(nullptr), "x"), "(null)|\"x\"");
  EXPECT_EQ(printxf_of("%c %d %u %x %llu %llx %lld 100%%", 'z', -5, 7u, 255u, 18446744073709551615ULL,
                       0xabcULL, -9LL),
            "z -5 7 ff 18446744073709551615 abc -9 100%");
  // A 9000-character argument comes back as 7999 bytes, so the result is cut at that length.
  const std::string big(9000, 'a');
  EXPECT_EQ(printxf_of("%s", big.c_str()).size(), 7999u);

  // The bool of ctx_printxfA decides whether the line survives clean-output mode.
  auto ctx = create_plain_context();
  ctx->clean_output = true;
  ctx_printxfA(*ctx, false, "hidden %s\n", "x");
  ctx_printxfA(*ctx, true, "kept %s\n", "x");
  EXPECT_EQ(ctx->output(), "kept \"x\"\n");
}

// comment_add appends non-empty text as a new line and ignores empty text. "NONE" clears the
// field. comment_print writes each line after the prefix and a '#'.
TEST(Comments, AddAndPrint) {
  auto ctx = create_plain_context();
  std::string field;
  EXPECT_EQ(comment_add(*ctx, field, "one").code(), 200);
  EXPECT_EQ(comment_add(*ctx, field, "").code(), 200);
  EXPECT_EQ(comment_add(*ctx, field, "two").code(), 200);
  EXPECT_EQ(field, "one\ntwo");
  comment_print(*ctx, "\t", field);
  EXPECT_EQ(ctx->output(), "\t#one\n\t#two\n");
  EXPECT_EQ(comment_add(*ctx, field, "NONE").code(), 200);
  EXPECT_EQ(field, "");
}

// msg_errno appends the system message and the errno. Clean output keeps only data, and
// discard_all drops data as well.
TEST(Output, PrintKinds) {
  auto ctx = create_plain_context();
  ctx->msg("m %d\n", 1);
  ctx->data("d %s\n", "x");
  ctx->msg_errno(2, "open %s\n", "f");
  EXPECT_EQ(ctx->output(), "m 1\nd x\nopen f: No such file or directory (errno 2)\n");
  ctx->clear_output();
  ctx->clean_output = true;
  ctx->msg("m\n");
  ctx->msg_errno(2, "e\n");
  ctx->data("d\n");
  EXPECT_EQ(ctx->output(), "d\n");
  ctx->clear_output();
  ctx->discard_all = true;
  ctx->data("d\n");
  EXPECT_EQ(ctx->output(), "");
}

TEST(Output, LargeTextGrowsTheBuffer) {
  auto ctx = create_plain_context();
  const std::string big(100000, 'b');
  ctx->data("%s", big.c_str());
  ctx->data("%s", "!");
  EXPECT_EQ(ctx->output().size(), 100001u);
  EXPECT_EQ(ctx->output().back(), '!');
}

// With json_id set, each finished line becomes a JSON string, with quotes and backslashes escaped.
// A line split across calls is joined first. Text without a newline waits until json_flush_partial
// adds it.
TEST(Output, JsonLinesBecomeArrays) {
  auto ctx = create_plain_context();
  ctx->json_id = 1;
  ctx->data("one\ntw");
  ctx->data("o \"q\" \\\n");
  ctx->data("three\n");
  ctx->data("rest");
  EXPECT_EQ(ctx->output(), "[\"one\",\n\"two \\\"q\\\" \\\\\",\n\"three\"]");
  ctx->json_flush_partial();
  EXPECT_EQ(ctx->output(), "[\"one\",\n\"two \\\"q\\\" \\\\\",\n\"three\",\n\"rest\"]");
}

// Each line is 1 MiB plus a newline, so 127 lines pass 127 MiB. The next two would cross 128 MiB.
TEST(Output, JsonBufferRefusesMoreThan128MB) {
  auto ctx = create_plain_context();
  ctx->json_id = 1;
  const std::string chunk(1 << 20, 'x');
  std::string line = chunk + "\n";
  for (int i = 0; i < 127; ++i) ctx->data("%s", line.c_str());
  EXPECT_GT(ctx->output().size(), 127u << 20);
  ctx->data("%s", line.c_str());
  ctx->data("%s", line.c_str());
  // The output collected so far was dropped instead of passing 128 MB.
  EXPECT_LT(ctx->output().size(), 128u << 20);
}

// Each test gets a fresh directory from mkdtemp. write stores the text there as commands.conf and
// returns the path, and TearDown removes both.
class FileRunTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/qarvo_cli_XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
  }
  void TearDown() override {
    std::remove(path_.c_str());
    ::rmdir(dir_.c_str());
  }
  const std::string& write(const std::string& text) {
    path_ = dir_ + "/commands.conf";
    std::ofstream(path_, std::ios::binary) << text;
    return path_;
  }
  std::string dir_, path_;
};

TEST_F(FileRunTest, RunsCompleteLinesAndStopsAtTheFirstFailure) {
  auto ctx = create_system_context();
  const std::string& path = write(
      "# skipped\n"
      "\n"
      "   \t\n"
      "  # also skipped\n"
      "$a$ = \"one\"\n"
      "set\n"
      "argtest $a$\n"
      "nosuch\n"
      "argtest never\n");
  FileRun r = run_file(*ctx, path, true);
  EXPECT_EQ(r.status.code(), 404);
  EXPECT_EQ(r.failed_line, 8u);
  EXPECT_EQ(ctx->output(),
            "a now contains 3 chars\n"
            ">> main > set (use '..' or 'end' to go up one level)\n"
            "00: one\n"
            "Unknown command: main > set >> nosuch\n"
            "Code 404 occured on line 8 of " + path + "\n");
  // Variables the file created are gone; the position is where the file left it.
  EXPECT_EQ(ctx->find_var("a"), nullptr);
  EXPECT_EQ(ctx->menu_depth, 1);
}

// The "\r\n" ending is accepted. The final "nosuch" has no line end, so it is not run, and the
// status stays 200 with failed_line 0.
TEST_F(FileRunTest, LastLineWithoutLineEndIsNotRun) {
  auto ctx = create_system_context();
  ASSERT_EQ(var_set_text(*ctx, "kept", "old").code(), 200);
  FileRun r = run_file(*ctx, write("$kept$ = \"new\"\r\nnosuch"), false);
  EXPECT_EQ(r.status.code(), 200);
  EXPECT_EQ(r.failed_line, 0u);
  EXPECT_EQ(ctx->find_var("kept")->text, "new");  // existing variables keep the file's values
}

// The prefix goes in front of each line, so "a b" runs as "cmd argtest a b". discard_per_line
// drops every line's output.
TEST_F(FileRunTest, PrefixAndDiscardPerLine) {
  auto ctx = create_system_context();
  ctx->discard_per_line = true;
  FileRun r = run_file(*ctx, write("a b\nc\n"), false, "cmd argtest");
  EXPECT_EQ(r.status.code(), 200);
  EXPECT_EQ(ctx->output(), "");
  ctx->discard_per_line = false;
  r = run_file(*ctx, path_, false, "cmd argtest");
  EXPECT_EQ(ctx->output(), "00: a\n01: b\n00: c\n");
}

// A missing file and an empty file both give 400. Only the empty file reports the mmap message.
TEST_F(FileRunTest, MissingAndEmptyFiles) {
  auto ctx = create_system_context();
  FileRun r = run_file(*ctx, dir_ + "/none", false);
  EXPECT_EQ(r.status.code(), 400);
  EXPECT_EQ(r.failed_line, 0u);
  ctx->clear_output();
  r = run_file(*ctx, write(""), false);
  EXPECT_EQ(r.status.code(), 400);
  EXPECT_EQ(ctx->output(), "File '" + path_ + "' is empty during mmap\n");
}

// The file's comment line is cached during the run, but afterwards the cached comment is back to
// "before".
TEST_F(FileRunTest, FileCommentsDoNotOutliveTheFile) {
  auto ctx = create_system_context();
  ctx->cached_comment = "before";
  FileRun r = run_file(*ctx, write("// inside\n"), true);
  EXPECT_EQ(r.status.code(), 200);
  EXPECT_EQ(ctx->output(), "Cached comment\n");
  EXPECT_EQ(ctx->cached_comment, "before");
}

// Unrecognised cleanoutput values such as "maybe" switch it off. "Enabled" switches it on, which
// also silences its own confirmation. jsonmode refuses "yes" with 308 but accepts "ON".
TEST(SetMenu, CleanOutputJsonModeOnfail) {
  auto ctx = logged_in();
  struct Case {
    const char* line;
    int code;
    const char* text;
  } cases[] = {
      {"set cleanoutput maybe", 200, "Cleanoutput is now no\n"},
      {"set cleanoutput Enabled", 200, ""},
      {"set cleanoutput off", 200, "Cleanoutput is now no\n"},
      {"set onfail abort", 408, "On Fail Abort can only be used inside a loop or a function\n"},
      {"set jsonmode yes", 308, "Can only enable JSON mode\n"},
      {"set jsonmode ON", 200, "JSONmode is now activated!\n"},
  };
  expect_replies(*ctx, cases);
  EXPECT_TRUE(ctx->json_mode);
}

}  // namespace
}  // namespace qarvo::cli
