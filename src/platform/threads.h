// platform/threads.h: the thread registry and the list of running external commands. Every thread
// of the daemon is made or registered here, so it can be listed, woken, waited for at shutdown
// and, as a last resort, cancelled. Threads the registry creates block every signal but the
// faults (SIGSEGV, SIGBUS, SIGILL, SIGFPE), so that signals reach the main thread, and have an
// alternate signal stack for the fault handler.
// Locks: the registry lock (read-write) guards the running and finished lists; a record's own
// mutex guards its state and activity and is only taken inside the registry lock or alone,
// never the other way round. The process list has a read-write lock of its own. Both come after
// every lock of the other modules (nothing is called out while they are held).
#pragma once

#include <pthread.h>
#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <semaphore>
#include <string>
#include <string_view>

#include "common/message_sink.h"
#include "common/status.h"

namespace qarvo::platform {

inline constexpr char kThreadLogTag[] = "thread";

enum class ThreadState : std::uint64_t {
  kDying = 0,
  kRunning = 1,
  kSleeping = 2,
  kSelectWait = 3,
  kIoRead = 4,
};
// "dying", "running", "sleeping", "selectwait", "ioread" ("unknown" otherwise).
const char* thread_state_name(ThreadState s) noexcept;

class ThreadRecord {
 public:
  ThreadRecord(std::string name, bool join_at_exit);
  ThreadRecord(const ThreadRecord&) = delete;
  ThreadRecord& operator=(const ThreadRecord&) = delete;

  const std::string& name() const { return name_; }
  std::uint32_t tid() const { return tid_.load(std::memory_order_acquire); }
  std::int64_t started() const { return started_; }
  bool join_at_exit() const { return join_at_exit_; }
  ThreadState state() const;
  std::optional<std::string> activity() const;

 private:
  friend struct ThreadAccess;
  const std::string name_;
  const std::int64_t started_;
  const bool join_at_exit_;
  std::atomic<std::uint32_t> tid_{0};
  pthread_t handle_{};
  bool created_ = false;  // the registry made the thread (handle_ is valid)
  bool claimed_ = false;  // someone joins or detached it; guarded by the registry lock
  std::function<void()> body_;
  mutable std::mutex mu_;
  ThreadState state_ = ThreadState::kRunning;  // guarded by mu_
  std::optional<std::string> activity_;         // guarded by mu_
  std::counting_semaphore<> wake_{0};
  std::binary_semaphore ready_{0};  // the new thread has stored its id
};

using ThreadRef = std::shared_ptr<ThreadRecord>;

// Registers a thread. With a body, a new thread is created that blocks all signals, runs the body
// and unregisters itself; without one, the calling thread is registered. With join_at_exit the
// record goes to the finished list when the thread ends (reaped by thread_reap(), or joined by
// thread_join()); otherwise a created thread is detached. Returns null on failure, with
// "[%s] Couldn't create thread... aborting\n" in `ctx` (when given) and the log.
ThreadRef thread_register(MessageSink* ctx, std::string_view name, std::function<void()> body,
                          bool join_at_exit);
// Removes a record from the running list ("Thread 0x%x not found\n" at level 4 when it is not
// there); with join_at_exit and a created thread, it moves to the front of the finished list.
void thread_unregister(const ThreadRef& rec);
// Joins and frees every record on the finished list.
void thread_reap();
// Waits for one created join-at-exit thread to end and joins it (instead of thread_reap()).
void thread_join(const ThreadRef& rec);
// Marks the thread dying and cancels it; on success it is unregistered (and detached).
bool thread_cancel(const ThreadRef& rec);

ThreadRef thread_find(std::uint32_t tid);
// The calling thread's own record, or null when it is not registered.
ThreadRef thread_self();
std::uint32_t current_tid() noexcept;

void thread_set_state(ThreadState s);
// Sets (a copy of) the calling thread's activity text; nullopt clears it.
void thread_set_activity(std::optional<std::string_view> text);

// Sleeps on the calling thread's semaphore. Returns 1 when the time ran out and 0 when the thread
// was woken (or is not registered: "Couldn't find my thread (%x) while trying to sleep! What a
// nightmare!\n" at level 3).
int thread_sleep(unsigned seconds, long nanoseconds = 0);
void thread_wake(ThreadRecord& rec);

// Number of records on the running list.
std::size_t thread_count();

// Shutdown: wakes every other registered thread and waits for them in rounds (5 seconds each,
// returning early once none is left), gives up after 20 rounds, names and cancels the ones still
// there, then reaps the finished list. True when every thread ended by itself; false when some
// had to be cancelled (they may still run: a thread runs on until its next cancellation point).
bool thread_wait_all();
// Test hook: the length of one waiting round of thread_wait_all() (5 seconds by default).
void thread_set_wait_round(std::chrono::milliseconds round);

// "system show threads": one line per registered thread; 200.
Status thread_list(MessageSink& ctx);

// Running external commands (kept by the command runner).
void process_add(pid_t pid, std::string_view command);
void process_remove(pid_t pid);
// "system show processes": one line per running command (200), or "No running processes found\n"
// and 300 when none runs.
Status process_list(MessageSink& ctx);

}  // namespace qarvo::platform
