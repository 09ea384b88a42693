/*
 * Installs the daemon's signal dispositions and keeps handlers to async-signal-safe work. Stop
 * signals record themselves in atomics and request a stop, sync signals request a sync, and fault
 * signals write lines prepared ahead by prepare_signal_lines, unlink the PID file's name and
 * re-raise with the default action. report_signals, called from normal code, turns the recorded
 * stops into log lines. The fixed lines are prepared before the handlers that write them are
 * installed.
 */
#include "platform/signals.h"

#include <signal.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <new>

#include "platform/version.h"
#include "platform/log.h"
#include "platform/pidfile.h"
#include "platform/state.h"

namespace qarvo::platform {

// Stop and sync reports are the daemon's own lines.
constexpr char kLogTag[] = "qarvod";
namespace msg {
constexpr char kEmergency[] = "Emergency exit, was signaled %u times\n";
constexpr char kMoreSignals[] = "Send %u more signals for emergency exit\n";
constexpr char kShuttingDown[] = "Received signal %d - shutting down%s (%u/%u)\n";
constexpr char kSyncing[] = "Received signal %d - syncing databases to disk\n";
constexpr char kIllegalInstruction[] =
    "Illegal Processor Instruction caught, %s was compiled with \"%s\", check if the installed "
    "processor matches these options and contact your supplier\n";
constexpr char kSegmentationFault[] = "Segmentation fault caught (signal %d), exiting\n";
constexpr char kBusError[] = "Bus error caught (signal %d), exiting\n";
constexpr char kArithmeticError[] = "Arithmetic exception caught (signal %d), exiting\n";
}  // namespace msg

namespace {

constexpr std::size_t kAltStackSize = 65536;

// Slots of the fixed log lines.
constexpr unsigned kEmergencySlot = 0;
struct FatalSignal {
  int sig;
  unsigned slot;
};
// Slots 1 to 4 hold the fault lines; slot 0 is the emergency line, and all of them are below
// kFixedLines.
constexpr FatalSignal kFatalSignals[] = {
    {SIGILL, 1}, {SIGBUS, 2}, {SIGSEGV, 3}, {SIGFPE, 4}};

// What the stop handler saw, one entry per counted signal; sig 0 until the entry is complete.
struct StopRecord {
  // sig is stored after again, so a reader that sees a non-zero sig also sees that entry's again.
  std::atomic<int> sig{0};
  std::atomic<bool> again{false};
};
std::atomic<unsigned> g_signal_count{0};
StopRecord g_stops[kEmergencySignals];
// How many entries report_signals has logged; each call resumes there, so each stop is logged
// once.
std::atomic<unsigned> g_stops_reported{0};
std::atomic<int> g_sync_signal{0};

// The main thread's alternate stack (threads made by the registry have their own).
alignas(16) char g_main_alt_stack[kAltStackSize];

void set_handler(int sig, void (*handler)(int), int flags = 0) {
  struct sigaction sa {};
  sa.sa_handler = handler;
  sa.sa_flags = flags;
  sigemptyset(&sa.sa_mask);
  sigaction(sig, &sa, nullptr);
}

void stop_handler(int sig) { stop_signal_handler(sig); }

void sync_handler(int sig) {
  // The signal is ignored while the handler runs, so a repeat arriving meanwhile is discarded
  // rather than left pending; the handler is put back at the end.
  set_handler(sig, SIG_IGN);
  g_sync_signal.store(sig);
  request_sync_from_signal();  // the accept loop syncs: a handler must not take database locks
  set_handler(sig, sync_handler);
}

void fatal_handler(int sig) {
  for (const FatalSignal& f : kFatalSignals) {
    if (f.sig == sig) log_write_fixed(f.slot);
  }
  // Only the name goes; the lock is released by the kernel when the process dies.
  unlink_pid_file_from_signal();
  // Blocked while this handler runs: the default action comes as soon as it returns (a fault
  // that returns to its instruction faults again, also into the default action).
  set_handler(sig, SIG_DFL);
  raise(sig);
}

void use_alt_stack(void* base, std::size_t size) noexcept {
  stack_t ss {};
  ss.ss_sp = base;
  ss.ss_size = size;
  ss.ss_flags = 0;
  (void)sigaltstack(&ss, nullptr);
}

}  // namespace

void stop_signal_handler(int sig) {
  set_handler(sig, SIG_IGN);
  // The first stop signal gives count 1 and fills g_stops[0]. Once count passes kEmergencySignals,
  // the prepared emergency line is written and _Exit(255) ends the process without running any
  // cleanup.
  const unsigned count = ++g_signal_count;
  if (count > kEmergencySignals) {
    log_write_fixed(kEmergencySlot);
    std::_Exit(255);
  }
  StopRecord& r = g_stops[count - 1];
  // again is true when is_running() was already false, and is printed as " again".
  r.again.store(!is_running());
  r.sig.store(sig);
  request_stop_from_signal();
  set_handler(sig, stop_handler);
}

void report_signals() {
  for (unsigned i = g_stops_reported.load(); i < kEmergencySignals; ++i) {
    const int sig = g_stops[i].sig.load();
    // An entry still being filled ends the loop; the next call picks it up.
    if (sig == 0) break;
    const unsigned count = i + 1;
    // From the sixth stop on, this warns how many more signals force the emergency exit.
    if (count > 5) log_msg(kLogWarn, kLogTag, msg::kMoreSignals, kEmergencySignals - count);
    log_msg(kLogNotice, kLogTag, msg::kShuttingDown, sig, g_stops[i].again.load() ? " again" : "",
            count, kEmergencySignals);
    g_stops_reported.store(count);
  }
  // exchange clears the flag, so sync signals arriving between two calls give one line with the
  // latest signal number.
  if (const int sig = g_sync_signal.exchange(0); sig != 0) {
    log_msg(kLogInfo, kLogTag, msg::kSyncing, sig);
  }
}

void prepare_signal_lines() {
  char text[512];
  std::snprintf(text, sizeof text, msg::kEmergency, kEmergencySignals);
  log_prepare_fixed(kEmergencySlot, kLogInfo, kLogTag, text);
  for (const FatalSignal& f : kFatalSignals) {
    switch (f.sig) {
      case SIGILL:
        std::snprintf(text, sizeof text, msg::kIllegalInstruction, kDaemonName, "-march=i686");
        break;
      case SIGBUS: std::snprintf(text, sizeof text, msg::kBusError, f.sig); break;
      case SIGSEGV: std::snprintf(text, sizeof text, msg::kSegmentationFault, f.sig); break;
      default: std::snprintf(text, sizeof text, msg::kArithmeticError, f.sig); break;
    }
    log_prepare_fixed(f.slot, kLogError, kLogTag, text);
  }
}

void install_stop_handlers() {
  for (int sig : {SIGHUP, SIGTERM, SIGINT}) set_handler(sig, stop_handler);
}

void install_signal_dispositions() {
  prepare_signal_lines();
  use_alt_stack(g_main_alt_stack, sizeof g_main_alt_stack);
  install_stop_handlers();
  for (int sig : {SIGUSR1, SIGUSR2}) set_handler(sig, sync_handler);
  // SA_ONSTACK runs the fault handlers on the alternate stack, so a fault caused by an exhausted
  // stack can still be handled.
  for (const FatalSignal& f : kFatalSignals) set_handler(f.sig, fatal_handler, SA_ONSTACK);
  for (int sig : {SIGABRT, SIGPIPE, SIGTSTP, SIGTTIN, SIGTTOU}) set_handler(sig, SIG_IGN);
  unblock_fault_signals();
}

void unblock_fault_signals() noexcept {
  sigset_t faults;
  sigemptyset(&faults);
  for (const FatalSignal& f : kFatalSignals) sigaddset(&faults, f.sig);
  (void)pthread_sigmask(SIG_UNBLOCK, &faults, nullptr);
}

// nothrow: a failed allocation leaves the thread without an alternate stack instead of throwing.
AltSignalStack::AltSignalStack() noexcept : stack_(new (std::nothrow) char[kAltStackSize]) {
  if (stack_) use_alt_stack(stack_.get(), kAltStackSize);
}

AltSignalStack::~AltSignalStack() {
  if (!stack_) return;
  // The stack is disabled in the body, before the member frees its memory, so the kernel never
  // points at freed memory.
  stack_t ss {};
  ss.ss_flags = SS_DISABLE;
  (void)sigaltstack(&ss, nullptr);
}

}  // namespace qarvo::platform
