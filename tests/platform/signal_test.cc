#include "platform/signals.h"

#include <signal.h>
#include <unistd.h>

#include <cstdio>

#include <gtest/gtest.h>

#include "platform/state.h"
#include "platform/threads.h"

namespace qarvo::platform {
namespace {

// Log lines go to standard error through the log file, which is what a death test can read.
void log_to_stderr() {
  state().log_file = fdopen(dup(2), "w");
  state().daemonized = true;
  prepare_signal_lines();
}

TEST(StopSignalDeathTest, EleventhSignalEndsAtOnce) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        log_to_stderr();
        for (int i = 0; i < 11; ++i) {
          stop_signal_handler(SIGTERM);
          report_signals();
        }
        std::_Exit(0);
      },
      ::testing::ExitedWithCode(255),
      "Received signal 15 - shutting down \\(1/10\\).*"
      "Received signal 15 - shutting down again \\(2/10\\).*"
      "Send 4 more signals for emergency exit.*"
      "Received signal 15 - shutting down again \\(6/10\\).*"
      "Send 0 more signals for emergency exit.*"
      "info qarvod: Emergency exit, was signaled 10 times");
}

// The handler only counts and records: the lines come from whoever reports them (the accept
// loop), in the order the signals came, however many arrived in between.
TEST(StopSignalDeathTest, HandlerRecordsAndTheReportLogs) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        log_to_stderr();
        stop_signal_handler(SIGTERM);
        std::fputs("handled\n", stderr);
        for (int i = 0; i < 9; ++i) stop_signal_handler(SIGINT);
        report_signals();
        report_signals();  // nothing new
        std::_Exit(is_running() ? 1 : 7);
      },
      ::testing::ExitedWithCode(7),
      "^handled\n"
      "[0-9]+ [-0-9_:]+ notice qarvod: Received signal 15 - shutting down \\(1/10\\)\n"
      ".*Received signal 2 - shutting down again \\(5/10\\)\n"
      "[^\n]*Send 4 more signals for emergency exit\n"
      ".*Received signal 2 - shutting down again \\(10/10\\)\n$");
}

struct FatalCase {
  int sig;
  const char* line;
};
constexpr FatalCase kFatalCases[] = {
    {SIGSEGV, "error qarvod: Segmentation fault caught \\(signal 11\\), exiting\n"},
    {SIGBUS, "error qarvod: Bus error caught \\(signal 7\\), exiting\n"},
    {SIGFPE, "error qarvod: Arithmetic exception caught \\(signal 8\\), exiting\n"},
    {SIGILL, "error qarvod: Illegal Processor Instruction caught, QARVOd was compiled with "
             "\"-march=i686\", check if the installed processor matches these options and "
             "contact your supplier\n"},
};

// Each fault is logged as what it is, and the process then dies of it (default action).
TEST(FatalSignalDeathTest, LoggedAsWhatItIsThenDefaultAction) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  for (const FatalCase& c : kFatalCases) {
    SCOPED_TRACE(c.sig);
    EXPECT_EXIT(
        {
          log_to_stderr();
          install_signal_dispositions();
          raise(c.sig);
          std::_Exit(0);
        },
        ::testing::KilledBySignal(c.sig), std::string("^[0-9]+ [-0-9_:]+ ") + c.line + "$");
  }
}

volatile int g_never = -1;

// Deep enough to run out of any stack; the depth test keeps the compiler from proving the
// recursion endless.
int recurse(int depth) {
  volatile char pad[4096];
  pad[0] = static_cast<char>(depth);
  if (depth == g_never) return 0;
  return recurse(depth + 1) + pad[0];
}

// A stack overflow (the handler can't run on the exhausted stack) is reported, on the main thread
// and on a thread of the registry, which blocks every other signal.
TEST(FatalSignalDeathTest, StackOverflowIsLogged) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        log_to_stderr();
        install_signal_dispositions();
        std::_Exit(recurse(0));
      },
      ::testing::KilledBySignal(SIGSEGV), "Segmentation fault caught \\(signal 11\\), exiting\n");
  EXPECT_EXIT(
      {
        log_to_stderr();
        install_signal_dispositions();
        ThreadRef t = thread_register(nullptr, "deep", [] { std::_Exit(recurse(0)); }, true);
        thread_join(t);
        std::_Exit(0);
      },
      ::testing::KilledBySignal(SIGSEGV), "Segmentation fault caught \\(signal 11\\), exiting\n");
}

}  // namespace
}  // namespace qarvo::platform
