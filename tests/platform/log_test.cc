/*
 * Tests log line formatting and the log writers. log_file_line builds file lines as epoch seconds,
 * local date and time, level name and tag, while log_console_line builds bracketed, padded console
 * lines whose shape depends on verbosity. log_msg and log_errno go through the shared state():
 * log_file chooses the file, daemonized turns console output off and verbosity shapes the console
 * lines. Fixed lines are prepared ahead of time for signal handlers and written later without
 * formatting. Tests set TZ to UTC so the date field is fixed.
 */
#include "platform/log.h"

#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <string>

#include <gtest/gtest.h>

#include "platform/state.h"

namespace qarvo::platform {
namespace {

TEST(LogLineTest, FileLines) {
  ::setenv("TZ", "UTC", 1);
  ::tzset();
  // Levels 3 to 7 print a level name; level 2 prints "(!?)"; with an empty tag, level 3 gets
  // "Error: " and the other levels get no level or tag.
  struct Case {
    int level;
    const char* tag;
    std::string line;
  } cases[] = {
      {3, "qarvod", "1305896709 2011-05-20_13:05:09 error qarvod: text\n"},
      {4, "lampus", "1305896709 2011-05-20_13:05:09 warn lampus: text\n"},
      {5, "x", "1305896709 2011-05-20_13:05:09 notice x: text\n"},
      {6, "context", "1305896709 2011-05-20_13:05:09 info context: text\n"},
      {7, "thread", "1305896709 2011-05-20_13:05:09 debug thread: text\n"},
      {2, "qarvod", "1305896709 2011-05-20_13:05:09 (!?) qarvod: text\n"},
      {3, "", "1305896709 2011-05-20_13:05:09 Error: text\n"},
      {6, "", "1305896709 2011-05-20_13:05:09 text\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    EXPECT_EQ(log_file_line(1305896709, c.level, c.tag, "text\n"), c.line);
  }
}

TEST(LogLineTest, ConsoleLines) {
  // The level is right-aligned in 6 columns and the tag in 8, so "qarvod" gets two blanks after
  // the colon's blank and "vevovuzu" none; verbosity 0 or an empty tag drops the brackets, leaving
  // "Error: " for level 3 and plain text otherwise.
  struct Case {
    int level;
    const char* tag;
    unsigned long long verbosity;
    std::string line;
  } cases[] = {
      {5, "qarvod", 1, "[notice :   qarvod] text\n"},
      {3, "riredu", 42, "[ error :   riredu] text\n"},
      {7, "vevovuzu", 2, "[ debug : vevovuzu] text\n"},
      {9, "lampus", 1, "[  (!?) :   lampus] text\n"},
      {3, "qarvod", 0, "Error: text\n"},
      {6, "qarvod", 0, "text\n"},
      {3, "", 1, "Error: text\n"},
      {4, "", 1, "text\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    EXPECT_EQ(log_console_line(c.level, c.tag, "text\n", c.verbosity), c.line);
  }
}

// Runs the real writer into a log file with the console off.
class LogWriterTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ::setenv("TZ", "UTC", 1);
    ::tzset();
    // A temporary file becomes the log file, and daemonized keeps the writer off the console.
    file_ = std::tmpfile();
    ASSERT_NE(file_, nullptr);
    state().log_file = file_;
    state().daemonized = true;
  }
  void TearDown() override {
    // Reset so later tests do not write into the closed file.
    state().log_file = nullptr;
    state().daemonized = false;
    std::fclose(file_);
  }
  // The written lines with the time stamps cut off.
  std::string written() {
    std::fflush(file_);
    std::rewind(file_);
    std::string all, line;
    int c;
    while ((c = std::fgetc(file_)) != EOF) {
      line += static_cast<char>(c);
      if (c == '\n') {
        // The second blank ends the time stamp: for "1305896709 2011-05-20_13:05:09 error x: t"
        // the kept part starts at "error".
        std::size_t second_blank = line.find(' ', line.find(' ') + 1);
        all += line.substr(second_blank + 1);
        line.clear();
      }
    }
    std::rewind(file_);
    // A last line without a line feed is returned uncut.
    return all + line;
  }
  std::FILE* file_ = nullptr;
};

TEST_F(LogWriterTest, ErrnoSuffix) {
  log_errno(kLogError, "qarvod", 2, "Could not open %s\n", "x");
  // An empty message still gets the ": " separator before the errno text.
  log_errno(kLogWarn, "qarvod", 2, "%s", "");
  log_errno(kLogWarn, "qarvod", 13, "no newline");
  EXPECT_EQ(written(),
            "error qarvod: Could not open x: No such file or directory (errno 2)\n"
            "warn qarvod: : No such file or directory (errno 2)\n"
            "warn qarvod: no newlin: Permission denied (errno 13)\n");
}

TEST_F(LogWriterTest, TooLongLineIsReplacedAtLevelThree) {
  std::string huge(20000, 'x');
  // 20000 bytes plus the line feed is 20001, over the 16384-byte limit, so an error-level notice
  // with the size goes out instead.
  log_msg(kLogInfo, "qarvod", "%s\n", huge.c_str());
  std::string just_over(16384, 'z');
  // 16384 bytes with no line feed is also refused, and log_errno still appends its suffix to the
  // notice.
  log_errno(kLogInfo, "qarvod", 2, "%s", just_over.c_str());
  EXPECT_EQ(written(),
            "error qarvod: [Log line way too long: 20001/16384 bytes]\n"
            "error qarvod: [Log line way too long: 16384/16384 bytes]: No such file or directory "
            "(errno 2)\n");
}

TEST_F(LogWriterTest, LongestMessagesAreKept) {
  std::string exact(16382, 'y');
  // 16382 bytes plus the line feed is 16383, which is kept whole.
  log_msg(kLogDebug, "qarvod", "%s\n", exact.c_str());
  // 16374 bytes and more: no room for the errno suffix, the message goes out as it is.
  std::string big(16373, 'q');
  log_errno(kLogInfo, "t", 2, "%s\n", big.c_str());
  // 16373 bytes: the suffix is appended.
  std::string fits(16372, 'r');
  log_errno(kLogInfo, "t", 2, "%s\n", fits.c_str());
  const std::string all = written();
  const std::string expected = "debug qarvod: " + exact + "\n" + "info t: " + big + "\n" + "info t: " +
                               fits + ": No such file or directory (errno 2)\n";
  // Sizes are compared first, then equality through EXPECT_TRUE, which does not print the 16 KB
  // strings on failure.
  EXPECT_EQ(all.size(), expected.size());
  EXPECT_TRUE(all == expected);
}

TEST_F(LogWriterTest, EveryLevelIsWritten) {
  // Verbosity 0 does not filter the file: every level from 3 to 7 is written.
  state().verbosity = 0;
  for (int level : {3, 4, 5, 6, 7}) log_msg(level, "tag", "level %d\n", level);
  EXPECT_EQ(written(),
            "error tag: level 3\nwarn tag: level 4\nnotice tag: level 5\ninfo tag: level 6\n"
            "debug tag: level 7\n");
}

// A fixed line is the same line the writer would produce, written without formatting; a slot
// prepared again replaces its line, and once forgotten the log file is not written any more.
TEST_F(LogWriterTest, FixedLinesForSignalHandlers) {
  log_prepare_fixed(6, kLogError, "qarvod", "Segmentation fault caught (signal 11), exiting\n");
  log_write_fixed(6);
  log_prepare_fixed(6, kLogInfo, "qarvod", "second\n");
  log_write_fixed(6);
  // Slot 7 was never prepared, and kFixedLines is past the last slot; neither writes anything.
  log_write_fixed(7);  // never prepared: nothing
  log_write_fixed(kFixedLines);
  EXPECT_EQ(written(),
            "error qarvod: Segmentation fault caught (signal 11), exiting\n"
            "info qarvod: second\n");

  std::fflush(file_);
  std::rewind(file_);
  char first[128] = {};
  ASSERT_NE(std::fgets(first, sizeof first, file_), nullptr);
  const std::time_t now = std::time(nullptr);
  std::string line = first;
  // The stamp is everything up to and including the second blank.
  const std::string stamp = line.substr(0, line.find(' ', line.find(' ') + 1) + 1);
  // The time stamp is the writer's own, give or take the second that may have passed.
  const std::string head_then = log_file_line(now, kLogError, "", "");
  const std::string head_before = log_file_line(now - 1, kLogError, "", "");
  EXPECT_TRUE(stamp + "Error: " == head_then || stamp + "Error: " == head_before) << stamp;

  // After forgetting, writing slot 6 again adds nothing to the file.
  log_forget_fixed();
  log_write_fixed(6);
  EXPECT_EQ(written(),
            "error qarvod: Segmentation fault caught (signal 11), exiting\n"
            "info qarvod: second\n");
}

TEST(LogStampTest, SameAsTheWritersTimeStamp) {
  struct Zone {
    const char* tz;
    long offset;
  } zones[] = {{"UTC", 0}, {"XYZ-5:30", 19800}, {"ABC+8", -28800}};
  const std::time_t times[] = {0, 59, 951782400, 951868799, 1305896709, 1700000000, 4102444799};
  for (const Zone& z : zones) {
    ::setenv("TZ", z.tz, 1);
    ::tzset();
    for (std::time_t t : times) {
      SCOPED_TRACE(std::string(z.tz) + " " + std::to_string(t));
      // Skips times whose local time would fall before the epoch, such as 0 and 59 in the zone 8
      // hours behind.
      if (t + z.offset < 0) continue;
      char out[64];
      std::size_t n = log_stamp(out, t, z.offset);
      // At info level with an empty tag, log_file_line gives only the stamp, so both results must
      // match byte for byte.
      const std::string line = log_file_line(t, kLogInfo, "", "");
      EXPECT_EQ(std::string(out, n), line);
    }
  }
  ::setenv("TZ", "UTC", 1);
  ::tzset();
}

TEST(LogConsoleTest, ErrorsAndDebugGoToStandardError) {
  // Not daemonized, so lines reach the console; verbosity 1 selects the bracketed form.
  state().daemonized = false;
  state().verbosity = 1;
  ::testing::internal::CaptureStdout();
  ::testing::internal::CaptureStderr();
  log_msg(kLogError, "qarvod", "e\n");
  log_msg(kLogWarn, "qarvod", "w\n");
  log_msg(kLogNotice, "qarvod", "n\n");
  log_msg(kLogInfo, "qarvod", "i\n");
  log_msg(kLogDebug, "qarvod", "d\n");
  std::string out = ::testing::internal::GetCapturedStdout();
  std::string err = ::testing::internal::GetCapturedStderr();
  // Reset before the checks, so a failed expectation does not leave verbosity at 1.
  state().verbosity = 0;
  EXPECT_EQ(out, "[  warn :   qarvod] w\n[notice :   qarvod] n\n[  info :   qarvod] i\n");
  EXPECT_EQ(err, "[ error :   qarvod] e\n[ debug :   qarvod] d\n");
}

}  // namespace
}  // namespace qarvo::platform
