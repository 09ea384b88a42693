#include <signal.h>

#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "cli/interpreter.h"

namespace qarvo::cli {
namespace {

// `cmd shell` run from a thread set up like a daemon thread (all signals blocked, SIGPIPE
// ignored): the command sees neither.
TEST(Shell, ChildStartsWithSignalsReset) {
  struct sigaction ign {}, old {};
  ign.sa_handler = SIG_IGN;
  sigemptyset(&ign.sa_mask);
  sigaction(SIGPIPE, &ign, &old);
  int code = 0;
  std::string text;
  std::thread t([&] {
    sigset_t all;
    sigfillset(&all);
    pthread_sigmask(SIG_BLOCK, &all, nullptr);
    auto ctx = create_plain_context();
    ctx->rights = kRightLoggedIn | kRightAdmin | kRightRoot;
    code = run_line(*ctx, "cmd shell \"grep -E '^Sig(Blk|Ign)' /proc/self/status\"").code();
    text = ctx->output();
  });
  t.join();
  sigaction(SIGPIPE, &old, nullptr);
  EXPECT_EQ(code, 200);
  EXPECT_EQ(text, "SigBlk:\t0000000000000000\nSigIgn:\t0000000000000000\n");
}

}  // namespace
}  // namespace qarvo::cli
