/*
 * Tests split_args in two forms. The string form returns a vector and reports overflow through a
 * flag. The in-place form cuts a writable line into NUL-terminated pieces and stores pointers into
 * it in a caller's slot array. When there are too many pieces, it writes an error line to the
 * given CLI context and returns -400.
 */
#include "platform/args.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "cli/context.h"

namespace qarvo::platform {
namespace {

using Args = std::vector<std::string>;

// The splitting rules shown here: blanks and tabs separate words, and double quotes group text. A
// backslash escapes the next character, and \a \b \f \n \r \t \v become control characters while
// other letters stand for themselves. Text directly before a quote is dropped, a missing closing
// quote ends at the end of the line, and a trailing backslash vanishes.
TEST(SplitArgsTest, Table) {
  struct Case {
    std::string line;
    Args args;
  } cases[] = {
      {"", {}},
      {" \t ", {}},
      {"a", {"a"}},
      {"  a\t\tb  c ", {"a", "b", "c"}},
      {"a \"b c\" d\\\"e", {"a", "b c", "d\"e"}},
      {"\"\"", {""}},
      {"a \"\" b", {"a", "", "b"}},
      {"\"x\t y\"   next", {"x\t y", "next"}},
      {"pre\"quoted part\"", {"quoted part"}},
      {"\"ab\"cd", {"ab", "cd"}},
      {"\"unterminated quote", {"unterminated quote"}},
      {"a\\ b", {"a b"}},
      {"\\a\\b\\f\\n\\r\\t\\v\\q\\\\", {"\a\b\f\n\r\t\vq\\"}},
      {"\"in \\\"quotes\\\" \\n\"", {"in \"quotes\" \n"}},
      {"trailing\\", {"trailing"}},
      {"system set verbosity 3", {"system", "set", "verbosity", "3"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    bool too_many = true;
    EXPECT_EQ(split_args(c.line, &too_many), c.args);
    EXPECT_FALSE(too_many);
  }
}

TEST(SplitArgsTest, InPlaceSlotsPointIntoTheLine) {
  char line[] = "one \"two three\" four";
  char* slots[8];
  // With a null context the call still splits; 3 pieces come back from the 8 slots.
  ASSERT_EQ(split_args(nullptr, line, slots), 3);
  EXPECT_STREQ(slots[0], "one");
  EXPECT_STREQ(slots[1], "two three");
  EXPECT_STREQ(slots[2], "four");
  // Each slot must point inside the original buffer, which shows the split works in place rather
  // than on copies.
  for (int i = 0; i < 3; ++i) {
    EXPECT_GE(slots[i], line);
    EXPECT_LT(slots[i], line + sizeof line);
  }
}

// The count must stay strictly below the slot count: 127 words fit 128 slots, but 128 words return
// -400. Likewise "a b c" fails with 3 slots, and the message names the slot count as the maximum.
TEST(SplitArgsTest, ArgumentCountStaysBelowTheSlots) {
  std::string line;
  for (int i = 0; i < 127; ++i) line += "w ";
  std::vector<char*> slots(128);
  {
    std::string copy = line;
    cli::Context ctx;
    EXPECT_EQ(split_args(&ctx, copy.data(), slots), 127);
    EXPECT_EQ(ctx.output(), "");
  }
  {
    std::string copy = line + "last";
    cli::Context ctx;
    EXPECT_EQ(split_args(&ctx, copy.data(), slots), -400);
    EXPECT_EQ(ctx.output(), "Too many arguments (max 128)\n");
  }
  char small[] = "a b c";
  char* three[3];
  cli::Context ctx;
  EXPECT_EQ(split_args(&ctx, small, three), -400);
  EXPECT_EQ(ctx.output(), "Too many arguments (max 3)\n");
}

}  // namespace
}  // namespace qarvo::platform
