/*
 * Keeps a registry of the daemon's threads and a list of child processes, both as globals that are
 * never freed and sit behind shared mutexes. thread_register creates a ThreadRecord, starts
 * thread_main under the registry's write lock and waits for the new thread's id before it lists
 * the record as running; thread_main runs the body, logs any exception from it and unregisters
 * itself. Joinable threads that end move to the finished list, where thread_reap or thread_join
 * joins them; the claimed flag makes sure each handle is detached or joined only once.
 * thread_sleep waits on a per-record semaphore that thread_wake and thread_wait_all post, and
 * thread_wait_all gives the other threads several rounds to end before it cancels the rest.
 */
#include "platform/threads.h"

#include <signal.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <cxxabi.h>
#include <list>
#include <shared_mutex>
#include <thread>
#include <vector>

#include "platform/log.h"
#include "platform/signals.h"

namespace qarvo::platform {
namespace msg {
constexpr char kNoMemory[] = "[%s] Couldn't allocate memory for a new thread... aborting\n";
constexpr char kNoThread[] = "[%s] Couldn't create thread... aborting\n";
constexpr char kNotFound[] = "Thread 0x%x not found\n";
constexpr char kSigmask[] = "pthread_sigmask() returned %d\n";
constexpr char kNightmare[] =
    "Couldn't find my thread (%x) while trying to sleep! What a nightmare!\n";
constexpr char kGivingUp[] = "Exiting even though some threads were not finished yet!\n";
constexpr char kStillRunning[] = " Was still running: 0x%x \"%s\" [%s]\n";
constexpr char kThreadLine[] =
    "0x%06x %4u-%02u-%02u %02u:%02u:%02u (%4llu seconds) : %s%s%s%s%s [%s]%s\n";
constexpr char kProcessLine[] =
    "0x%x %4u-%02u-%02u %02u:%02u:%02u (%4llu seconds) : %s\n";
constexpr char kNoProcesses[] = "No running processes found\n";
constexpr char kBodyThrew[] = "Thread \"%s\" stopped by an exception: %s\n";
}  // namespace msg

// Private access to a record's fields for the registry functions below.
struct ThreadAccess {
  static pthread_t& handle(ThreadRecord& r) { return r.handle_; }
  static bool& created(ThreadRecord& r) { return r.created_; }
  static bool& claimed(ThreadRecord& r) { return r.claimed_; }
  static std::function<void()>& body(ThreadRecord& r) { return r.body_; }
  static std::mutex& mu(ThreadRecord& r) { return r.mu_; }
  static ThreadState& state(ThreadRecord& r) { return r.state_; }
  static std::optional<std::string>& activity(ThreadRecord& r) { return r.activity_; }
  static std::counting_semaphore<>& wake(ThreadRecord& r) { return r.wake_; }
  static std::binary_semaphore& ready(ThreadRecord& r) { return r.ready_; }
  static void set_tid(ThreadRecord& r, std::uint32_t tid) {
    r.tid_.store(tid, std::memory_order_release);
  }
};

namespace {

using A = ThreadAccess;

// running holds every live registered thread and finished holds the joinable ones that ended and
// still need a join; round_ms is the length of one wait_round.
struct Registry {
  std::shared_mutex mu;
  std::list<ThreadRef> running;   // guarded by mu, in registration order
  std::list<ThreadRef> finished;  // guarded by mu, most recent first
  std::atomic<long long> round_ms{5000};
};

Registry& registry() {
  // Never destroyed: detached or cancelled threads may still use it while the process exits.
  static Registry* r = new Registry;
  return *r;
}

struct ProcessRecord {
  pid_t pid;
  std::string command;
  std::int64_t started;
};

struct ProcessList {
  std::shared_mutex mu;
  std::list<ProcessRecord> list;  // guarded by mu
};

ProcessList& processes() {
  static ProcessList* p = new ProcessList;  // never destroyed, as the registry
  return *p;
}

std::int64_t now_seconds() { return static_cast<std::int64_t>(std::time(nullptr)); }

void* thread_main(void* arg) {
  ThreadRef rec;
  {
    // The heap ThreadRef from thread_register is taken over here, so the record stays alive for
    // the whole thread even if the creator drops its own copy.
    std::unique_ptr<ThreadRef> owned(static_cast<ThreadRef*>(arg));
    rec = std::move(*owned);
  }

  sigset_t all;
  sigfillset(&all);
  // Every asynchronous signal is blocked for this thread, so such signals go to threads that leave
  // them unblocked.
  if (int r = pthread_sigmask(SIG_BLOCK, &all, nullptr); r != 0) {
    log_msg(kLogError, kThreadLogTag, msg::kSigmask, r);
  }
  // Faults can't be blocked (the kernel would kill the process unreported); their handler runs
  // on this thread's own alternate stack, so a stack overflow here is reported as well.
  unblock_fault_signals();
  // Lives until thread_main returns, so it covers the whole body.
  AltSignalStack alt_stack;
  A::set_tid(*rec, current_tid());
  // Lets thread_register continue. The tid is stored first, so thread_find can match this thread
  // as soon as the record is listed.
  A::ready(*rec).release();
  // The creator holds the write lock until the record is on the running list.
  { std::unique_lock lock(registry().mu); }

  try {
    A::body(*rec)();
  } catch (abi::__forced_unwind&) {
    throw;  // cancellation: whoever cancelled unregisters the record
  } catch (const std::exception& e) {
    // An exception that ends the body is logged with the thread's name, and the thread then
    // unregisters as it would after a normal return.
    log_msg(kLogError, kThreadLogTag, msg::kBodyThrew, rec->name().c_str(), e.what());
  } catch (...) {
    log_msg(kLogError, kThreadLogTag, msg::kBodyThrew, rec->name().c_str(), "unknown");
  }
  A::body(*rec) = nullptr;  // drop what the body captured while the thread still runs
  // A joinable, unclaimed record goes to finished. If thread_cancel already took the record off,
  // this only logs "not found".
  thread_unregister(rec);
  return nullptr;
}

// Removes `rec` from the running list; the caller holds the write lock. False when not there.
bool take_off_running(Registry& reg, const ThreadRecord* rec) {
  auto it = std::find_if(reg.running.begin(), reg.running.end(),
                         [&](const ThreadRef& r) { return r.get() == rec; });
  if (it == reg.running.end()) return false;
  reg.running.erase(it);
  return true;
}

// Each post is counted by the semaphore, so a thread that is not sleeping now returns at once from
// its next thread_sleep.
void post_all_but(std::uint32_t self) {
  std::shared_lock lock(registry().mu);
  for (const ThreadRef& r : registry().running) {
    if (r->tid() != self) A::wake(*r).release();
  }
}

// A copy taken under the read lock, so callers can use the records without holding the lock.
std::vector<ThreadRef> others(std::uint32_t self) {
  std::vector<ThreadRef> out;
  std::shared_lock lock(registry().mu);
  for (const ThreadRef& r : registry().running) {
    if (r->tid() != self) out.push_back(r);
  }
  return out;
}

// Waits one round, returning early when no other thread is registered any more.
void wait_round(std::uint32_t self) {
  auto deadline = std::chrono::steady_clock::now() +
                  std::chrono::milliseconds(registry().round_ms.load());
  // Checks every 20 ms; with the default 5000 ms round that is up to 250 checks.
  while (std::chrono::steady_clock::now() < deadline) {
    if (others(self).empty()) return;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

void local_time(std::int64_t t, struct tm* out) {
  time_t tt = static_cast<time_t>(t);
  // localtime_r, because thread_list and process_list hold only shared locks and can run at the
  // same time.
  localtime_r(&tt, out);
}

}  // namespace

// started_ is the Unix time at creation; thread_list shows it as the start time and derives the
// age from it.
ThreadRecord::ThreadRecord(std::string name, bool join_at_exit)
    : name_(std::move(name)), started_(now_seconds()), join_at_exit_(join_at_exit) {}

// Read under the record's own mutex, which thread_set_state, thread_sleep and thread_cancel also
// take to write it.
ThreadState ThreadRecord::state() const {
  std::lock_guard lock(mu_);
  return state_;
}

std::optional<std::string> ThreadRecord::activity() const {
  std::lock_guard lock(mu_);
  return activity_;
}

const char* thread_state_name(ThreadState s) noexcept {
  switch (s) {
    case ThreadState::kDying: return "dying";
    case ThreadState::kRunning: return "running";
    case ThreadState::kSleeping: return "sleeping";
    case ThreadState::kSelectWait: return "selectwait";
    case ThreadState::kIoRead: return "ioread";
  }
  // Reached only for a value outside the named enumerators.
  return "unknown";
}

// The kernel thread id, not the pthread handle; thread_find and every self-lookup match on it.
std::uint32_t current_tid() noexcept { return static_cast<std::uint32_t>(::syscall(SYS_gettid)); }

ThreadRef thread_register(MessageSink* ctx, std::string_view name, std::function<void()> body,
                          bool join_at_exit) {
  std::string n(name);
  ThreadRef rec;
  try {
    // Any failure to allocate is reported to ctx when one is given and logged, and null is
    // returned.
    rec = std::make_shared<ThreadRecord>(n, join_at_exit);
  } catch (...) {
    if (ctx) ctx->msg(msg::kNoMemory, n.c_str());
    log_msg(kLogWarn, kThreadLogTag, msg::kNoMemory, n.c_str());
    return nullptr;
  }
  Registry& reg = registry();
  // The write lock is held through creation and the push below, so thread_main's empty lock
  // section can't finish before the record is on the running list.
  std::unique_lock lock(reg.mu);
  // With no body, the calling thread registers itself under its current tid and nothing is
  // started.
  if (body) {
    A::body(*rec) = std::move(body);
    auto arg = std::make_unique<ThreadRef>(rec);
    // The new thread starts with every signal blocked; it blocks them again itself.
    sigset_t all, old;
    sigfillset(&all);
    // Because everything is blocked around pthread_create, the new thread inherits a full mask and
    // no signal lands on it before thread_main sets its own; the caller's old mask is then
    // restored.
    pthread_sigmask(SIG_BLOCK, &all, &old);
    int r = pthread_create(&A::handle(*rec), nullptr, thread_main, arg.get());
    pthread_sigmask(SIG_SETMASK, &old, nullptr);
    // On failure, arg still owns its ThreadRef and frees it, and the record was never listed.
    if (r != 0) {
      lock.unlock();
      if (ctx) ctx->msg(msg::kNoThread, n.c_str());
      log_msg(kLogWarn, kThreadLogTag, msg::kNoThread, n.c_str());
      return nullptr;
    }
    arg.release();  // now owned by the new thread
    A::created(*rec) = true;
    // A thread that nobody will join is detached at once and marked claimed, so neither
    // thread_join nor thread_reap touches its handle.
    if (!join_at_exit) {
      pthread_detach(A::handle(*rec));
      A::claimed(*rec) = true;
    }
    // Waiting while the write lock is held can't deadlock, because thread_main releases ready
    // before it tries to take that lock.
    A::ready(*rec).acquire();  // its id is stored before it goes on the list
  } else {
    A::set_tid(*rec, current_tid());
  }
  reg.running.push_back(rec);
  return rec;
}

void thread_unregister(const ThreadRef& rec) {
  if (!rec) return;
  Registry& reg = registry();
  std::unique_lock lock(reg.mu);
  // A record can be missing when thread_cancel took it off first or when it is unregistered twice;
  // that is logged at warning level.
  if (!take_off_running(reg, rec.get())) {
    lock.unlock();
    log_msg(kLogWarn, kThreadLogTag, msg::kNotFound, rec->tid());
    return;
  }
  // Only threads that were started, are joinable and are not claimed still need a pthread_join, so
  // only those go to finished.
  if (A::created(*rec) && rec->join_at_exit() && !A::claimed(*rec)) {
    reg.finished.push_front(rec);
  }
}

void thread_reap() {
  std::list<ThreadRef> done;
  {
    std::unique_lock lock(registry().mu);
    // Taking the list and marking it claimed under the lock means each handle is joined once, and
    // the joins run outside the lock, where the joined threads can finish thread_unregister.
    done.swap(registry().finished);
    for (const ThreadRef& r : done) A::claimed(*r) = true;
  }
  for (const ThreadRef& r : done) pthread_join(A::handle(*r), nullptr);
}

void thread_join(const ThreadRef& rec) {
  // Self-registered records and failed creations have no handle to join.
  if (!rec || !A::created(*rec)) return;
  {
    std::unique_lock lock(registry().mu);
    if (A::claimed(*rec)) return;  // detached, or joined elsewhere
    A::claimed(*rec) = true;
    // Taken off finished so that thread_reap won't join it a second time.
    registry().finished.remove(rec);
  }
  // The join runs outside the lock because the target must take the registry's write lock in
  // thread_unregister before it can end.
  pthread_join(A::handle(*rec), nullptr);
}

bool thread_cancel(const ThreadRef& rec) {
  if (!rec) return false;
  {
    std::lock_guard lock(A::mu(*rec));
    // Marked dying first, whether or not the cancel below succeeds.
    A::state(*rec) = ThreadState::kDying;
  }
  if (!A::created(*rec)) return false;
  {
    std::unique_lock lock(registry().mu);
    // A failed pthread_cancel leaves the record listed and returns false.
    if (pthread_cancel(A::handle(*rec)) != 0) return false;
    // Delisted here because a cancelled thread rethrows the forced unwind in thread_main and never
    // reaches thread_unregister.
    take_off_running(registry(), rec.get());
    registry().finished.remove(rec);
    // It may never reach a cancellation point; nobody waits for it.
    if (!A::claimed(*rec)) {
      A::claimed(*rec) = true;
      pthread_detach(A::handle(*rec));
    }
  }
  return true;
}

ThreadRef thread_find(std::uint32_t tid) {
  std::shared_lock lock(registry().mu);
  for (const ThreadRef& r : registry().running) {
    if (r->tid() == tid) return r;
  }
  return nullptr;
}

ThreadRef thread_self() { return thread_find(current_tid()); }

void thread_set_state(ThreadState s) {
  // Threads that are not in the registry are ignored, here and in thread_set_activity.
  if (ThreadRef me = thread_self()) {
    std::lock_guard lock(A::mu(*me));
    A::state(*me) = s;
  }
}

void thread_set_activity(std::optional<std::string_view> text) {
  if (ThreadRef me = thread_self()) {
    std::lock_guard lock(A::mu(*me));
    if (text) {
      A::activity(*me) = std::string(*text);
    } else {
      A::activity(*me).reset();
    }
  }
}

int thread_sleep(unsigned seconds, long nanoseconds) {
  ThreadRef me = thread_self();
  if (!me) {
    log_msg(kLogError, kThreadLogTag, msg::kNightmare, current_tid());
    return 0;
  }
  // Whole seconds in the nanoseconds carry over. Example: 2 s and 1,500,000,000 ns become 3 s and
  // 500,000,000 ns; a negative remainder counts as zero.
  seconds += static_cast<unsigned>(nanoseconds / 1000000000L);
  nanoseconds %= 1000000000L;
  if (nanoseconds < 0) nanoseconds = 0;
  {
    std::lock_guard lock(A::mu(*me));
    A::state(*me) = ThreadState::kSleeping;
  }
  bool woken = A::wake(*me).try_acquire_for(std::chrono::seconds(seconds) +
                                            std::chrono::nanoseconds(nanoseconds));
  {
    std::lock_guard lock(A::mu(*me));
    // Only a sleeping state is put back to running, so a kDying set by thread_cancel in the
    // meantime stays.
    if (A::state(*me) == ThreadState::kSleeping) A::state(*me) = ThreadState::kRunning;
  }
  // 0 means the thread was woken by a post and 1 means the time ran out; an unregistered caller
  // also gets 0, without sleeping.
  return woken ? 0 : 1;
}

void thread_wake(ThreadRecord& rec) { A::wake(rec).release(); }

std::size_t thread_count() {
  std::shared_lock lock(registry().mu);
  return registry().running.size();
}

void thread_set_wait_round(std::chrono::milliseconds round) {
  // The value is read at the start of each wait_round, so shorter rounds make thread_wait_all give
  // up sooner.
  registry().round_ms = round.count();
}

// With the default 5000 ms round, the caller waits at most 22 rounds, about 110 s, before it
// cancels anything: one round after the first post, up to 20 more each followed by a post, and a
// final one. Each round ends early once no other thread is registered.
bool thread_wait_all() {
  const std::uint32_t self = current_tid();
  post_all_but(self);
  wait_round(self);
  for (int round = 0; round < 20 && !others(self).empty(); ++round) {
    wait_round(self);
    post_all_but(self);
  }
  bool all_ended = true;
  if (!others(self).empty()) {
    wait_round(self);
    std::vector<ThreadRef> left = others(self);
    if (!left.empty()) {
      all_ended = false;
      log_msg(kLogWarn, kThreadLogTag, msg::kGivingUp);
      for (const ThreadRef& r : left) {
        log_msg(kLogWarn, kThreadLogTag, msg::kStillRunning, r->tid(), r->name().c_str(),
                thread_state_name(r->state()));
        // Each thread still listed is logged with its name and state and then cancelled;
        // cancelling detaches it, so thread_reap below won't wait for it.
        thread_cancel(r);
      }
    }
  }
  // Joins the joinable threads that ended during the rounds.
  thread_reap();
  return all_ended;
}

Status thread_list(MessageSink& ctx) {
  const std::uint32_t self = current_tid();
  const std::int64_t now = now_seconds();
  // Each record's mutex is taken while the read lock is held, so a row's state and activity are
  // read together.
  std::shared_lock lock(registry().mu);
  for (const ThreadRef& r : registry().running) {
    std::lock_guard rlock(A::mu(*r));
    struct tm tm {};
    local_time(r->started(), &tm);
    const std::optional<std::string>& act = A::activity(*r);
    ThreadState st = A::state(*r);
    // If the clock was set back, the age would be negative, so it is shown as 0.
    std::int64_t age = now - r->started();
    // In each row, an empty name prints "<no description>", the caller's own row is marked "
    // (this)", and any state other than running adds the sleeping tail.
    ctx.data(msg::kThreadLine, r->tid(), static_cast<unsigned>(tm.tm_year + 1900),
             static_cast<unsigned>(tm.tm_mon + 1), static_cast<unsigned>(tm.tm_mday),
             static_cast<unsigned>(tm.tm_hour), static_cast<unsigned>(tm.tm_min),
             static_cast<unsigned>(tm.tm_sec), static_cast<unsigned long long>(age < 0 ? 0 : age),
             r->name().empty() ? "<no description>" : r->name().c_str(), act ? " (" : "",
             act ? act->c_str() : "", act ? ")" : "", r->tid() == self ? " (this)" : "",
             thread_state_name(st), st != ThreadState::kRunning ? " .oO(zzZzzZzzz)" : "");
  }
  return kOk;
}

void process_add(pid_t pid, std::string_view command) {
  ProcessList& p = processes();
  std::unique_lock lock(p.mu);
  p.list.push_back({pid, std::string(command), now_seconds()});
}

void process_remove(pid_t pid) {
  ProcessList& p = processes();
  std::unique_lock lock(p.mu);
  // Removes every entry with that pid; an unknown pid changes nothing.
  p.list.remove_if([&](const ProcessRecord& r) { return r.pid == pid; });
}

Status process_list(MessageSink& ctx) {
  ProcessList& p = processes();
  const std::int64_t now = now_seconds();
  std::shared_lock lock(p.mu);
  if (p.list.empty()) {
    ctx.msg(msg::kNoProcesses);
    // An empty list sends the message and reports kNotDone instead of kOk.
    return kNotDone;
  }
  for (const ProcessRecord& r : p.list) {
    struct tm tm {};
    local_time(r.started, &tm);
    std::int64_t age = now - r.started;
    ctx.data(msg::kProcessLine, static_cast<unsigned>(r.pid),
             static_cast<unsigned>(tm.tm_year + 1900), static_cast<unsigned>(tm.tm_mon + 1),
             static_cast<unsigned>(tm.tm_mday), static_cast<unsigned>(tm.tm_hour),
             static_cast<unsigned>(tm.tm_min), static_cast<unsigned>(tm.tm_sec),
             static_cast<unsigned long long>(age < 0 ? 0 : age), r.command.c_str());
  }
  return kOk;
}

}  // namespace qarvo::platform
