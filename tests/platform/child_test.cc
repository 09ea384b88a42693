#include "platform/child.h"

#include <signal.h>
#include <stdlib.h>
#include <sys/wait.h>

#include <fstream>
#include <functional>
#include <iterator>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "platform/extcmd.h"
#include "platform/state.h"
#include "platform/util.h"

namespace qarvo::platform {
namespace {

// Runs `body` on a thread set up the way daemon threads are: every signal blocked, and SIGPIPE
// and SIGTERM ignored process-wide, as the daemon does (the old dispositions come back after).
void on_blocked_thread(const std::function<void()>& body) {
  struct sigaction ign {}, old_pipe {}, old_term {};
  ign.sa_handler = SIG_IGN;
  sigemptyset(&ign.sa_mask);
  sigaction(SIGPIPE, &ign, &old_pipe);
  sigaction(SIGTERM, &ign, &old_term);
  std::thread t([&] {
    sigset_t all;
    sigfillset(&all);
    pthread_sigmask(SIG_BLOCK, &all, nullptr);
    body();
  });
  t.join();
  sigaction(SIGPIPE, &old_pipe, nullptr);
  sigaction(SIGTERM, &old_term, nullptr);
}

// What the child reports: its blocked and ignored masks from /proc.
constexpr char kProbe[] = "grep -E '^Sig(Blk|Ign)' /proc/self/status";

std::string read_all(std::FILE* f) {
  std::string out;
  char buf[256];
  while (std::fgets(buf, sizeof buf, f) != nullptr) out += buf;
  return out;
}

TEST(CommandReader, ChildStartsWithSignalsReset) {
  std::string out;
  int status = -2;
  on_blocked_thread([&] {
    CommandReader r;
    ASSERT_TRUE(r.open(kProbe));
    out = read_all(r.stream());
    status = r.close();
  });
  EXPECT_EQ(out, "SigBlk:\t0000000000000000\nSigIgn:\t0000000000000000\n");
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

TEST(CommandReader, ReportsExitStatusAndReopens) {
  CommandReader r;
  EXPECT_EQ(r.stream(), nullptr);
  EXPECT_EQ(r.close(), -1);
  ASSERT_TRUE(r.open("echo one; exit 3"));
  EXPECT_EQ(read_all(r.stream()), "one\n");
  int status = r.close();
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 3);
  EXPECT_EQ(r.stream(), nullptr);
  // Opening again while open waits for the first command.
  ASSERT_TRUE(r.open("echo two"));
  ASSERT_TRUE(r.open("echo three"));
  EXPECT_EQ(read_all(r.stream()), "three\n");
}

// A descriptor the daemon opened without close-on-exec (an output file, say) does not reach the
// command: it sees standard input, output and error only.
TEST(CommandReader, ChildGetsNoDescriptorAboveStandardError) {
  char path[] = "/tmp/qarvo-leak-XXXXXX";
  const int leaky = ::mkstemp(path);  // no close-on-exec
  ASSERT_GE(leaky, 3);
  CommandReader r;
  ASSERT_TRUE(r.open("ls -l /proc/$$/fd/"));
  const std::string out = read_all(r.stream());
  r.close();
  ::close(leaky);
  ::unlink(path);
  EXPECT_NE(out.find(" 1 -> pipe:"), std::string::npos) << out;  // the listing itself worked
  EXPECT_EQ(out.find(path), std::string::npos) << out;
}

TEST(CommandReader, UnreadOutputDoesNotHangClose) {
  int status = -2;
  on_blocked_thread([&] {
    CommandReader r;
    ASSERT_TRUE(r.open("exec yes"));
    status = r.close();
  });
  // The reader is gone, so the writer dies of SIGPIPE instead of ignoring it and looping.
  ASSERT_TRUE(WIFSIGNALED(status));
  EXPECT_EQ(WTERMSIG(status), SIGPIPE);
}

TEST(ExecCommand, ChildStartsWithSignalsReset) {
  char tmpl[] = "/tmp/qarvo_child_XXXXXX";
  ASSERT_NE(::mkdtemp(tmpl), nullptr);
  const std::string base = tmpl;
  ASSERT_EQ(make_directories((base + "/var/log/").c_str(), 0700), 0);
  const std::string saved = state().base_dir;
  state().base_dir = base;
  int code = 0;
  on_blocked_thread([&] { code = exec_command(nullptr, kProbe, 10).code(); });
  state().base_dir = saved;
  std::ifstream in(base + "/var/log/qarvo.log");
  const std::string log((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  remove_tree(base.c_str());
  EXPECT_EQ(code, 200);
  EXPECT_EQ(log, "SigBlk:\t0000000000000000\nSigIgn:\t0000000000000000\n");
}

}  // namespace
}  // namespace qarvo::platform
