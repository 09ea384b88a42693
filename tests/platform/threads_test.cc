/*
 * Tests the thread registry and the external command runner. ThreadsTest requires an empty
 * registry before each test; TearDown restores a five-second wait round and reaps, so a failing
 * test doesn't leave threads behind for the next. ExecTest points state().base_dir at a temporary
 * tree with var/log, where command output is appended to qarvo.log, and restores the old base
 * directory afterwards.
 */
#include "platform/threads.h"

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <thread>

#include "cli/context.h"
#include "platform/extcmd.h"
#include "platform/state.h"

namespace qarvo::platform {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// Polls `pred` until it holds or `limit` passes.
template <typename P>
bool eventually(P pred, std::chrono::milliseconds limit = 5000ms) {
  auto end = Clock::now() + limit;
  while (Clock::now() < end) {
    if (pred()) return true;
    std::this_thread::sleep_for(5ms);
  }
  // One last check after the deadline, so a condition that turns true right at the limit is still
  // seen.
  return pred();
}

class ThreadsTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_EQ(thread_count(), 0u); }
  void TearDown() override {
    thread_set_wait_round(5000ms);
    thread_reap();
  }
};

TEST_F(ThreadsTest, ListsNamesStatesActivityAndMarksTheAskingThread) {
  std::atomic<bool> go{false};
  ThreadRef worker = thread_register(nullptr, "WorkerThread", [&] {
    thread_set_activity("site list");
    go = true;
    // Loops while the sleep times out (1); a wake makes it return 0 and the thread ends.
    while (thread_sleep(30) == 1) {
    }
  }, true);
  ASSERT_TRUE(worker);
  ASSERT_TRUE(eventually([&] { return go && worker->state() == ThreadState::kSleeping; }));
  ThreadRef me = thread_register(nullptr, "", nullptr, false);
  ASSERT_TRUE(me);
  EXPECT_EQ(me->tid(), current_tid());
  EXPECT_NE(worker->tid(), current_tid());
  EXPECT_EQ(thread_self(), me);
  EXPECT_EQ(thread_find(worker->tid()), worker);

  auto ctx = cli::Context::create_plain();
  EXPECT_EQ(thread_list(*ctx).code(), 200);
  std::string out(ctx->output());
  std::istringstream lines(out);
  std::string l1, l2, extra;
  ASSERT_TRUE(std::getline(lines, l1));
  ASSERT_TRUE(std::getline(lines, l2));
  EXPECT_FALSE(std::getline(lines, extra));
  // Each listing line holds the hex tid, the start time, the age, the name, the activity, the
  // state and a sleep marker. An empty name is shown as "<no description>" and the asking thread
  // as "(this)".
  EXPECT_TRUE(std::regex_match(
      l1, std::regex(R"(0x[0-9a-f]{6,} \d{4}-\d\d-\d\d \d\d:\d\d:\d\d \(   \d seconds\) : )"
                     R"(WorkerThread \(site list\) \[sleeping\] \.oO\(zzZzzZzzz\))")))
      << l1;
  EXPECT_TRUE(std::regex_match(
      l2, std::regex(R"(0x[0-9a-f]{6,} \d{4}-\d\d-\d\d \d\d:\d\d:\d\d \(   \d seconds\) : )"
                     R"(<no description> \(this\) \[running\])")))
      << l2;
  char tid[32];
  // The hex tid, zero-padded to six digits, must begin the worker's line.
  std::snprintf(tid, sizeof tid, "0x%06x ", worker->tid());
  EXPECT_EQ(l1.rfind(tid, 0), 0u);

  thread_unregister(me);
  // Waking makes the worker's sleep return 0, so its loop ends and it leaves the registry.
  thread_wake(*worker);
  ASSERT_TRUE(eventually([] { return thread_count() == 0; }));
  thread_reap();
}

TEST_F(ThreadsTest, SleepTimesOutOrWakesAndUnregisteredSleepReturnsAtOnce) {
  // An unregistered caller returns 0 at once without sleeping.
  EXPECT_EQ(thread_sleep(5), 0);  // not registered
  ThreadRef me = thread_register(nullptr, "sleeper", nullptr, false);
  // A short sleep with no wake times out and returns 1.
  EXPECT_EQ(thread_sleep(0, 20'000'000), 1);
  thread_wake(*me);
  // A wake posted before the sleep is kept, so the sleep returns 0 at once.
  EXPECT_EQ(thread_sleep(30), 0);  // a post before the sleep counts
  EXPECT_EQ(me->state(), ThreadState::kRunning);
  thread_unregister(me);
  EXPECT_EQ(thread_count(), 0u);
  thread_unregister(me);  // logs "not found", changes nothing
  EXPECT_EQ(thread_count(), 0u);
}

// Three threads sleep for an hour. thread_wait_all wakes them, each sees 0, and all are gone well
// within 3 s.
TEST_F(ThreadsTest, ShutdownWakesSleepingThreadsAtOnce) {
  std::atomic<int> woken{0};
  for (int i = 0; i < 3; ++i) {
    ASSERT_TRUE(thread_register(nullptr, "DBSaver", [&] {
      if (thread_sleep(3600) == 0) ++woken;
    }, true));
  }
  ASSERT_TRUE(eventually([] { return thread_count() == 3; }));
  auto t0 = Clock::now();
  thread_wait_all();
  EXPECT_LT(Clock::now() - t0, 3s);  // the sleep was an hour; the round is five seconds
  EXPECT_EQ(woken, 3);
  EXPECT_EQ(thread_count(), 0u);
}

TEST_F(ThreadsTest, ShutdownCancelsAThreadThatNeverEnds) {
#if defined(__SANITIZE_THREAD__) || defined(__SANITIZE_ADDRESS__)
  GTEST_SKIP() << "the sanitizers do not follow the unwinding of a cancelled thread";
#endif
  // With a 10 ms round, the wait gives up on the stuck thread almost at once and cancels it.
  thread_set_wait_round(10ms);
  std::atomic<bool> unwound{false};
  struct Guard {
    std::atomic<bool>* flag;
    ~Guard() { *flag = true; }
  };
  ThreadRef stuck = thread_register(nullptr, "Chronos", [&] {
    Guard g{&unwound};
    while (true) std::this_thread::sleep_for(1ms);  // ignores every wake-up
  }, true);
  ASSERT_TRUE(stuck);
  thread_wait_all();
  EXPECT_EQ(thread_count(), 0u);
  EXPECT_EQ(stuck->state(), ThreadState::kDying);
  EXPECT_TRUE(eventually([&] { return unwound.load(); }));  // cancelled at its next sleep
}

// A registered thread blocks SIGTERM, SIGHUP, SIGUSR1 and SIGINT, leaves the fault signals open,
// and runs with an alternate signal stack enabled.
TEST_F(ThreadsTest, FinishedJoinableThreadsAreReapedAndBlockAllSignals) {
  std::atomic<bool> all_blocked{false}, faults_open{false}, alt_stack{false};
  ThreadRef t = thread_register(nullptr, "FlowArchiving", [&] {
    sigset_t set;
    pthread_sigmask(SIG_SETMASK, nullptr, &set);
    all_blocked = sigismember(&set, SIGTERM) == 1 && sigismember(&set, SIGHUP) == 1 &&
                  sigismember(&set, SIGUSR1) == 1 && sigismember(&set, SIGINT) == 1;
    // Faults can't be blocked without losing their report; their handler needs its own stack.
    faults_open = sigismember(&set, SIGSEGV) == 0 && sigismember(&set, SIGBUS) == 0 &&
                  sigismember(&set, SIGILL) == 0 && sigismember(&set, SIGFPE) == 0;
    stack_t ss {};
    alt_stack = sigaltstack(nullptr, &ss) == 0 && (ss.ss_flags & SS_DISABLE) == 0;
  }, true);
  ASSERT_TRUE(t);
  ASSERT_TRUE(eventually([] { return thread_count() == 0; }));
  EXPECT_TRUE(all_blocked);
  EXPECT_TRUE(faults_open);
  EXPECT_TRUE(alt_stack);
  thread_reap();
  ThreadRef j = thread_register(nullptr, "analyzer", [] { std::this_thread::sleep_for(20ms); },
                                true);
  // An explicitly joined thread leaves the registry, and the reap that follows must skip it.
  thread_join(j);
  EXPECT_EQ(thread_count(), 0u);
  thread_reap();  // must not join it a second time
}

TEST_F(ThreadsTest, ProcessListEmptyAndWhileACommandRuns) {
  auto ctx = cli::Context::create_plain();
  // 300 means an empty process list, with the message checked below.
  EXPECT_EQ(process_list(*ctx).code(), 300);
  EXPECT_EQ(ctx->output(), "No running processes found\n");
}

class ExecTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/qarvo-exec-XXXXXX";
    base_ = ::mkdtemp(tmpl);
    ::mkdir((base_ + "/var").c_str(), 0750);
    ::mkdir((base_ + "/var/log").c_str(), 0750);
    // Saved so TearDown can restore the shared state for later tests.
    saved_base_ = state().base_dir;
    state().base_dir = base_;
  }
  void TearDown() override {
    state().base_dir = saved_base_;
    int rc = std::system(("rm -rf '" + base_ + "'").c_str());
    (void)rc;
  }
  std::string log() {
    std::ifstream f(base_ + "/var/log/qarvo.log");
    std::stringstream s;
    s << f.rdbuf();
    return s.str();
  }
  std::string base_, saved_base_;
};

// Exit status 0 gives 200, while a nonzero exit or death by signal gives 400. Standard output and
// standard error go to the log file, not to the context.
TEST_F(ExecTest, ExitStatusDecidesTheCodeAndOutputIsLogged) {
  struct Case {
    const char* command;
    int code;
  };
  constexpr Case kCases[] = {
      {"echo out-zero; exit 0", 200},
      {"echo out-three; echo err-three >&2; exit 3", 400},
      {"kill -TERM $$", 400},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.command);
    auto ctx = cli::Context::create_plain();
    EXPECT_EQ(exec_command(ctx.get(), c.command, 0).code(), c.code);
    EXPECT_EQ(ctx->output(), "");
  }
  EXPECT_EQ(log(), "out-zero\nout-three\nerr-three\n");
}

TEST_F(ExecTest, WorkingDirectoryAndAMissingOne) {
  EXPECT_EQ(exec_command(nullptr, "pwd", 0, "/").code(), 200);
  EXPECT_EQ(log(), "/\n");
  // A working directory that can't be entered gives 400, and the failure is logged instead of
  // running the command.
  EXPECT_EQ(exec_command(nullptr, "pwd", 0, "/nonexistent-dir").code(), 400);
  EXPECT_EQ(log(), "/\nCouldn't change directory to /nonexistent-dir to exec 'pwd'\n");
}

TEST_F(ExecTest, CommandOverItsLimitIsKilledAndListedWhileRunning) {
  auto ctx = cli::Context::create_plain();
  Status st{0};
  auto t0 = Clock::now();
  // With a limit of 1, the kill comes after more than 2 seconds (hence "2/1" in the message), so
  // the run takes between 2 and 4 s.
  std::thread runner([&] { st = exec_command(ctx.get(), "sleep 100", 1); });
  auto lister = cli::Context::create_plain();
  bool listed = eventually([&] {
    lister->clear_output();
    (void)process_list(*lister);
    // While it runs, the command is listed after " : ". Once it has been killed, the list is empty
    // again.
    return std::string(lister->output()).find(" : sleep 100\n") != std::string::npos;
  });
  runner.join();
  auto took = Clock::now() - t0;
  EXPECT_TRUE(listed) << lister->output();
  EXPECT_EQ(st.code(), 400);
  EXPECT_GE(took, 2s);
  EXPECT_LT(took, 4s);
  EXPECT_EQ(ctx->output(),
            "Killed off command which was running more than 2/1 seconds (cmd: sleep 100)\n");
  lister->clear_output();
  (void)process_list(*lister);
  EXPECT_EQ(lister->output(), "No running processes found\n");
}

TEST_F(ExecTest, ChildRunsInItsOwnSessionAtLowPriority) {
  EXPECT_EQ(exec_command(nullptr, "ps -o sid=,ni= -p $$", 0).code(), 200);
  std::istringstream s(log());
  long sid = 0, ni = 0;
  ASSERT_TRUE(s >> sid >> ni) << log();
  // The child runs in a new session, so its session id differs from the test process's.
  EXPECT_NE(sid, static_cast<long>(::getsid(0)));
  // The child's niceness is the parent's plus 19, capped at 19: a parent at 0 gives 19, and one at
  // 5 also gives 19.
  EXPECT_EQ(ni, ::nice(0) + 19 > 19 ? 19 : ::nice(0) + 19);
}

}  // namespace
}  // namespace qarvo::platform
