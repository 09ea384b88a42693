/*
 * Death tests for the stop-signal handler. Each call logs a counted shutdown line, and the
 * eleventh call ends the process with code 255. Ten calls only clear the running flag. Each test
 * runs in a child process whose standard error the death test matches against a pattern.
 */
#include <signal.h>
#include <unistd.h>

#include <cstdio>

#include <gtest/gtest.h>

#include "daemon/daemon.h"
#include "daemon/state.h"

namespace qarvo::daemon {
namespace {

// Log lines go to standard error through the log file, which is what a death test can read.
void log_to_stderr() {
  // The log stream wraps a duplicate of descriptor 2, so closing the stream leaves stderr itself
  // open.
  state().log_file = fdopen(dup(2), "w");
  state().daemonized = true;
}

TEST(StopSignalDeathTest, EleventhSignalEndsAtOnce) {
  // The threadsafe style re-executes the test binary for the child instead of only forking.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // The eleventh call takes the emergency exit, so the child never reaches _Exit(0). The pattern
  // tracks the count, with the "more signals" reminder falling to 0 by the tenth call.
  EXPECT_EXIT(
      {
        log_to_stderr();
        for (int i = 0; i < 11; ++i) stop_signal_handler(SIGTERM);
        std::_Exit(0);
      },
      ::testing::ExitedWithCode(255),
      "Received signal 15 - shutting down \\(1/10\\).*"
      "Received signal 15 - shutting down again \\(2/10\\).*"
      "Send 4 more signals for emergency exit.*"
      "Received signal 15 - shutting down again \\(6/10\\).*"
      "Send 0 more signals for emergency exit.*"
      "Emergency exit, was signaled 10 times");
}

TEST(StopSignalDeathTest, TenSignalsOnlyStop) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // Exit code 7 shows that the child survived ten signals with is_running() false; 1 would mean it
  // was still running, and 255 an emergency exit.
  EXPECT_EXIT(
      {
        log_to_stderr();
        for (int i = 0; i < 10; ++i) stop_signal_handler(SIGINT);
        std::_Exit(is_running() ? 1 : 7);
      },
      ::testing::ExitedWithCode(7), "Received signal 2 - shutting down again \\(10/10\\)");
}

}  // namespace
}  // namespace qarvo::daemon
