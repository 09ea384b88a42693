// Loops, functions and utility commands over TCP, logged in on the real daemon.
#include <ctime>
#include <memory>
#include <regex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "integration/harness.h"

namespace qarvo::test {
namespace {

// Each test gets a fresh daemon whose root account is made by running qarvod with -R root. The
// password it prints is pulled out of the output and used to log the harness client in, so every
// command in a test runs as root on one connection.
class Scripts : public ::testing::Test {
 protected:
  void SetUp() override {
    RunResult r = run_qarvod({"-R", "root"}, d_.base_dir());
    ASSERT_EQ(r.status, 0) << r.err;
    std::smatch m;
    // The capture group takes everything between the single quotes, so the password can hold any
    // character except a quote.
    ASSERT_TRUE(std::regex_search(r.out, m, std::regex("password for this account is '([^']+)'"))) << r.out;
    ASSERT_TRUE(d_.start()) << d_.log();
    c_ = d_.client();
    Reply login = cmd("session login -qarvo- root " + std::string(m[1]));
    ASSERT_EQ(login.code, 200) << login.text;
  }

  Reply cmd(const std::string& line) {
    auto r = c_->command(line);
    // A missing reply is recorded as a non-fatal failure naming the line. An empty Reply is
    // returned, so the caller's checks fail instead of dereferencing an empty result.
    EXPECT_TRUE(r) << line;
    return r ? *r : Reply{};
  }

  struct Step {
    std::string line;
    int code;
    std::string text;
  };
  // Steps run in order on one connection, so an open loop, a function body or a variable set by
  // one step is seen by the next. SCOPED_TRACE tags any mismatch with its line.
  void steps(const std::vector<Step>& list) {
    for (const Step& s : list) {
      SCOPED_TRACE(s.line);
      Reply r = cmd(s.line);
      EXPECT_EQ(r.code, s.code);
      EXPECT_EQ(r.text, s.text);
    }
  }

  Daemon d_;
  Client* c_ = nullptr;
};

TEST_F(Scripts, LoopsAndOnFail) {
  // Loop lines are only buffered until the closing brace runs them, and the end is exclusive: 0 to
  // 3 by 1 prints 0, 1 and 2, while 3 to 3 prints nothing. With onfail abort, j=0 prints, then 1 /
  // 0 fails and the loop stops with 405 before "printf never" or j=1 can run.
  steps({
      {"loop i 0 1 3", 200, "For loop started: start=0, increase=1, end=3\n"},
      {"{", 200, "Added to loop\n"},
      {"printf $i$", 200, "Added to loop\n"},
      {"}", 200, "0\n1\n2\n"},
      {"loop i 3 1 3", 200, "For loop started: start=3, increase=1, end=3\n"},
      {"{", 200, "Added to loop\n"},
      {"printf $i$", 200, "Added to loop\n"},
      {"}", 200, ""},
      {"loop j 0 1 5", 200, "For loop started: start=0, increase=1, end=5\n"},
      {"set onfail abort", 200, "On Fail for this section is now ABORT\n"},
      {"{", 200, "Added to loop\n"},
      {"printf $j$", 200, "Added to loop\n"},
      {"calculate 1 / 0", 200, "Added to loop\n"},
      {"printf never", 200, "Added to loop\n"},
      {"}", 405, "0\nDivision by zero is not possible\n"},
  });
  Reply two = cmd("cmd argtest a b");
  EXPECT_TRUE(two.multi_line);
}

TEST_F(Scripts, CalculateAndVariables) {
  // 9223372036854775807 + 1 wraps to the 64-bit minimum, but 2^70 and minimum / -1 are refused. An
  // assignment reports the length of its value: 5 for "hello" and 4 for 1024.
  steps({
      {"calculate 9223372036854775807 + 1", 200, "-9223372036854775808\n"},
      {"calculate 2 ^ 70", 405, "Result is too large to fit in a signed 64bit integer\n"},
      {"calculate 5 / 0", 405, "Division by zero is not possible\n"},
      {"calculate -9223372036854775808 / -1", 405, "Result is too large to fit in a signed 64bit integer\n"},
      {"$x$ = \"hello\"", 200, "x now contains 5 chars\n"},
      {"$n$ = calculate 2 ^ 10", 200, "n now contains 4 chars\n"},
      {"listvars", 200, "n\nx\n"},
      {"printf \"$x$ $n$\"", 200, "hello 1024\n"},
  });
}

TEST_F(Scripts, FunctionsStrftimeShell) {
  // Inside the call, $arg0$ is the function name and $arg1$ and $arg2$ are the extra words, so
  // calculate gives 42 + 1 = 43. The printf after the call shows that both still hold 42 and abc.
  steps({
      {"function define greet", 200, "Function started, please provide the body lines\n"},
      {"{", 200, "Added to function\n"},
      {"argtest $arg0$ $arg1$ $arg2$", 200, "Added to function\n"},
      {"calculate $arg1$ + 1", 200, "Added to function\n"},
      {"}", 200, "greet\n"},
      {"function call greet 42 abc", 200, "00: greet\n01: 42\n02: abc\n43\n"},
      {"printf \"$arg1$/$arg2$\"", 200, "42/abc\n"},
      {"function show greet", 200, "function define greet\n{\nargtest $arg0$ $arg1$ $arg2$\ncalculate $arg1$ + 1\n}\n"},
      {"function list", 200, "greet\n"},
      {"strftime %s 86400", 200, "86400\n"},
      {"shell \"echo one; echo two\"", 200, "one\ntwo\n"},
      {"function remove greet", 200, "Function greet has been removed\n"},
      {"function call greet", 404, "No such function greet\n"},
  });
  char year[16];
  std::time_t now = std::time(nullptr);
  std::tm tm{};
  ::localtime_r(&now, &tm);
  // tm_year counts from 1900. Without a time argument, strftime formats the current time, so the
  // expected year is built from local time here.
  std::snprintf(year, sizeof year, "%d\n", tm.tm_year + 1900);
  EXPECT_EQ(cmd("strftime %Y").text, year);
}

}  // namespace
}  // namespace qarvo::test
