/*
 * Tests format_time, a strftime-style formatter that writes into a caller's buffer and returns a
 * status: 200 on success, 400 on a rejected format. Each table row expands one format string
 * against a fixed broken-down time and compares the result with the exact expected text. Rejected
 * formats must leave the buffer empty and report a message through the cli::Context, while literal
 * text that overflows is cut without an error. A string-returning overload covers %s, %z and %Z,
 * whose results depend on the TZ environment variable, which the last test sets and then restores.
 */
#include "platform/timefmt.h"

#include <cstdlib>
#include <cstring>
#include <string>

#include <gtest/gtest.h>

#include "cli/context.h"

namespace qarvo::platform {
namespace {

// Builds a std::tm from calendar-style values. Year and month become the tm offsets (years since
// 1900, months from 0), but weekday and year day are stored as given and not computed, so callers
// must pass values that agree with the date. A tm_isdst of -1 marks daylight saving as not known.
std::tm make_tm(int year, int mon, int mday, int hour, int min, int sec, int wday, int yday) {
  std::tm tm{};
  tm.tm_year = year - 1900;
  tm.tm_mon = mon - 1;
  tm.tm_mday = mday;
  tm.tm_hour = hour;
  tm.tm_min = min;
  tm.tm_sec = sec;
  tm.tm_wday = wday;
  tm.tm_yday = yday;
  tm.tm_isdst = -1;
  return tm;
}

// Friday 2011-05-20 13:05:09, day 139 of the year.
const std::tm kFriday = make_tm(2011, 5, 20, 13, 5, 9, 5, 139);

// One row: the format string and the exact text format_time must write for kFriday.
struct Case {
  const char* fmt;
  const char* out;
};

TEST(TimeFormatTest, Codes) {
  const Case cases[] = {
      {"%%", "%"},
      {"%a %A", "Fri Friday"},
      {"%b %h %B", "May May May"},
      {"%c", "Fri May 20 13:05:09 2011"},
      {"%D", "Fri May 20 13:05:09 2011"},
      {"%C", "20"},
      {"[%d] [%e] [%f]", "[20] [20] [20]"},
      {"%F", "2011-05-20"},
      {"%H %k", "13 13"},
      {"%I %l", "02  1"},
      {"%j", "139"},
      {"%m", "05"},
      {"%M %S", "05 09"},
      {"a%nb%tc", "a\nb\tc"},
      {"%p %P", "PM pm"},
      {"%q", "2"},
      {"%Q", "Stardate 65383.5"},
      {"%R", "13:05"},
      {"%T", "13-05-09"},
      {"%u %w", "6 5"},
      {"%U %W", "21 21"},
      {"%V %v", "20 20"},
      {"%y %Y", "11 2011"},
      {"%Ey %OH %EY", "11 13 2011"},
      {"plain text", "plain text"},
      {"", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.fmt);
    // The buffer starts non-empty, so the "" row proves that format_time writes its own terminator
    // even when it expands nothing.
    char out[256] = "garbage";
    cli::Context ctx;
    EXPECT_EQ(format_time(&ctx, out, sizeof out, c.fmt, kFriday).code(), 200);
    EXPECT_STREQ(out, c.out);
    // A successful format adds nothing to the context's output; text appears there only on the
    // error path.
    EXPECT_EQ(ctx.output(), "");
  }
}

// Covers midnight and noon hours, single-digit days, the first and last days of a year, a leap
// day, and ISO week numbers at year boundaries, where the week and %G can belong to the
// neighbouring year. %V prints the week without padding and %v pads it to two digits, as the "1
// 01" row shows. A null context is accepted when nothing fails.
TEST(TimeFormatTest, DayAndHourEdges) {
  struct TmCase {
    std::tm tm;
    const char* fmt;
    const char* out;
  } cases[] = {
      {make_tm(2011, 5, 3, 0, 30, 0, 2, 122), "%I|%l|%p|%e|%f", "01| 0|AM| 3|3"},
      {make_tm(2011, 5, 3, 12, 30, 0, 2, 122), "%I|%l|%p", "01| 0|PM"},
      {make_tm(2011, 5, 3, 11, 59, 0, 2, 122), "%I|%l|%P", "12|11|am"},
      {make_tm(2011, 1, 2, 0, 0, 0, 0, 1), "%q %u %w %a", "1 1 0 Sun"},
      {make_tm(2011, 12, 31, 23, 59, 59, 6, 364), "%q %j %B %Q", "4 364 December Stardate 651000.9"},
      // A leap year divides by 366: day 60 of 2000 is 60000/366 = 163.
      {make_tm(2000, 2, 29, 0, 0, 0, 2, 59), "%Q %V", "Stardate 54163.0 9"},
      // ISO weeks around the turn of the year.
      {make_tm(2010, 1, 1, 0, 0, 0, 5, 0), "%V %v", "53 53"},
      {make_tm(2008, 12, 29, 0, 0, 0, 1, 363), "%V %v", "1 01"},
      {make_tm(2021, 1, 3, 0, 0, 0, 0, 2), "%V", "53"},
      {make_tm(2020, 12, 31, 0, 0, 0, 4, 365), "%V", "53"},
      {make_tm(1999, 1, 1, 0, 0, 0, 5, 0), "%C %y %Y", "19 99 1999"},
      // %G is the year the ISO week belongs to.
      {make_tm(2024, 12, 30, 0, 0, 0, 1, 364), "%Y %Gw%v", "2024 2025w01"},
      {make_tm(2010, 1, 1, 0, 0, 0, 5, 0), "%Y %Gw%v", "2010 2009w53"},
      {make_tm(2021, 1, 3, 0, 0, 0, 0, 2), "%Gw%v", "2020w53"},
      {make_tm(2024, 6, 14, 0, 0, 0, 5, 165), "%Gw%v", "2024w24"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.fmt);
    // The buffer is not prefilled here; each successful call must still leave a terminated string.
    char out[128];
    EXPECT_EQ(format_time(nullptr, out, sizeof out, c.fmt, c.tm).code(), 200);
    EXPECT_STREQ(out, c.out);
  }
}

TEST(TimeFormatTest, Errors) {
  std::tm bad_wday = kFriday;
  // tm_wday 7 is one past the last weekday index, 6; tm_mon 12 is one past December, 11. Both are
  // reported as out of bounds rather than read from a name table.
  bad_wday.tm_wday = 7;
  std::tm bad_mon = kFriday;
  bad_mon.tm_mon = 12;
  struct ErrCase {
    std::tm tm;
    const char* fmt;
    std::size_t size;
    const char* text;
  } cases[] = {
      {kFriday, "%J", 64, "Time Format '%J' is not implemented at 0 in '%J'\n"},
      {kFriday, "ab%x", 64, "Time Format '%x' is not implemented at 2 in 'ab%x'\n"},
      {kFriday, "%E", 64, "Time Format '%E' is not implemented at 0 in '%E'\n"},
      {bad_wday, "%a", 64, "Out of bounds during '%a' (0 > 7 > 7)\n"},
      {bad_wday, "%u", 64, "Out of bounds during '%u' (0 > 7 > 7)\n"},
      {bad_mon, "%B", 64, "Out of bounds during '%B' (0 > 12 > 12)\n"},
      {bad_mon, "%m", 64, "Out of bounds during '%m' (0 > 12 > 12)\n"},
      {kFriday, "abc%Y", 6, "Invalid '%Y' format (%2u) at 3 of \"abc%Y\"\n"},
      {kFriday, "%A", 6, "Invalid '%A' format (%s) at 0 of \"%A\"\n"},
      {kFriday, "x%c", 10, "Invalid '%c' format (%a %b %d %H:%M:%S %Y) at 1 of \"x%c\"\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.fmt);
    char out[64];
    std::strcpy(out, "previous");
    cli::Context ctx;
    // The size passed can be smaller than the array. For example, "abc%Y" with size 6 has room for
    // five characters, but the three literal bytes and four year digits need seven, so the
    // expansion is refused with 400. The message quotes the printf pattern used for that code and
    // the code's offset in the format.
    EXPECT_EQ(format_time(&ctx, out, c.size, c.fmt, c.tm).code(), 400);
    EXPECT_STREQ(out, "");
    EXPECT_EQ(ctx.output(), c.text);
  }
}

// Literal text that overflows is cut to size-1 bytes plus a terminator and still returns 200, so
// "abcdefgh" in six bytes becomes "abcde". An expansion that does not fit fails instead, as the
// Errors test shows. A size of 0 also returns 200.
TEST(TimeFormatTest, FullOutputStopsSilently) {
  char out[6];
  cli::Context ctx;
  EXPECT_EQ(format_time(&ctx, out, sizeof out, "abcdefgh", kFriday).code(), 200);
  EXPECT_STREQ(out, "abcde");
  EXPECT_EQ(ctx.output(), "");
  EXPECT_EQ(format_time(&ctx, out, 0, "%Y", kFriday).code(), 200);
  // Exactly fitting expansions are fine.
  char four[5];
  // "%Y" needs four digits plus the terminator, exactly the five bytes given.
  EXPECT_EQ(format_time(&ctx, four, sizeof four, "%Y", kFriday).code(), 200);
  EXPECT_STREQ(four, "2011");
}

TEST(TimeFormatTest, UnixTimeAndZoneFollowTheEnvironment) {
  // The current TZ is saved so the process environment can be put back at the end. tzset must
  // follow each setenv for the C library to reread the zone.
  const char* old = std::getenv("TZ");
  std::string saved = old ? old : "";
  ::setenv("TZ", "UTC", 1);
  ::tzset();
  std::tm tm = make_tm(2011, 5, 20, 13, 5, 9, 5, 139);
  // With TZ set to UTC, the wall-clock fields are read as UTC: %s gives the seconds since the
  // epoch and %z gives +0000.
  EXPECT_EQ(format_time("%s %z %Z", tm), "1305896709 +0000 UTC+0");
  ::setenv("TZ", "EST5", 1);
  ::tzset();
  // EST5 is five hours behind UTC, so the same wall-clock fields name an instant 18000 seconds
  // later: 1305896709 + 18000 = 1305914709. %z becomes -0500.
  EXPECT_EQ(format_time("%s %z %Z", tm), "1305914709 -0500 UTC-5");
  // If TZ was unset at the start, it is unset again rather than given the saved copy.
  if (old)
    ::setenv("TZ", saved.c_str(), 1);
  else
    ::unsetenv("TZ");
  ::tzset();
}

}  // namespace
}  // namespace qarvo::platform
