// platform/signals.h: the daemon's signal dispositions. Handlers do only async-signal-safe work: the
// stop and sync handlers count, record and wake the accept loop, which logs what they recorded
// (report_signals); the fatal handler (SIGSEGV, SIGBUS, SIGILL, SIGFPE) writes one line prepared
// beforehand to the log's descriptors (log_write_fixed) and re-raises the signal with its default
// action. Fatal signals run on an alternate stack of the thread that caught them, so a thread that
// overflowed its stack is reported too; registered threads keep the fault signals unblocked.
// Locks: none (atomics only; preparing the lines takes the log's own).
#pragma once

#include <cstddef>
#include <memory>

namespace qarvo::platform {

inline constexpr unsigned kEmergencySignals = 10;

// Before daemonizing: SIGHUP, SIGINT and SIGTERM go to the stop handler.
void install_stop_handlers();
// After daemonizing: the whole table (stop, sync, fatal, ignored), the calling thread's alternate
// stack, and the prepared lines.
void install_signal_dispositions();

// The stop handler (SIGHUP, SIGINT, SIGTERM): counts the signal, records it for report_signals()
// and requests the stop. Past kEmergencySignals signals it writes "Emergency exit, was signaled
// %u times\n" (level 6) and ends the process with 255 at once. Callable directly by tests.
void stop_signal_handler(int sig);

// Logs what the handlers recorded since the last call: per stop signal, from the sixth on, "Send
// %u more signals for emergency exit\n", then "Received signal %d - shutting down%s (%u/%u)\n";
// per sync request "Received signal %d - syncing databases to disk\n" (level 6). Never from a
// handler: the accept loop calls it each round and the shutdown sequence at its steps.
void report_signals();

// Prepares the lines the handlers write (the emergency exit and one per fatal signal) for the log
// destinations, verbosity and time zone in use now. The accept loop calls it again each round,
// as start-up changes the destinations after the handlers are installed.
void prepare_signal_lines();

// Unblocks SIGSEGV, SIGBUS, SIGILL and SIGFPE for the calling thread (a fault in a thread that
// blocks them kills the process without running the handler).
void unblock_fault_signals() noexcept;

// The calling thread's alternate signal stack for as long as this lives (none when memory is
// short: a fault then is reported unless it was a stack overflow).
class AltSignalStack {
 public:
  AltSignalStack() noexcept;
  ~AltSignalStack();
  AltSignalStack(const AltSignalStack&) = delete;
  AltSignalStack& operator=(const AltSignalStack&) = delete;

 private:
  std::unique_ptr<char[]> stack_;
};

}  // namespace qarvo::platform
