// platform/state.h: the process-wide daemon state. Locks: the state mutex (recursive: stop requests
// may come from code that already holds it; signal handlers never take it) guards the running flag's clearing and teardown; it comes before every other lock.
#pragma once

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <ctime>
#include <mutex>
#include <string>

namespace qarvo::platform {

struct DaemonState {
  std::int64_t start_time = 0;
  std::string identity;
  std::string hostname;
  std::string config_file = "etc/qarvo.conf";
  std::string base_dir;
  std::string cli_url = "tcp://localhost:9084";
  std::string flow_url = "any://any:2055 any://any:4739";
  std::atomic<bool> daemonized{false};
  std::atomic<bool> running{true};
  std::atomic<std::uint64_t> verbosity{0};
  std::atomic<std::uint32_t> analysis_threads{1};
  std::atomic<bool> syslog_in_use{false};
  std::FILE* log_file = nullptr;  // set at start-up before any thread exists; closed by free_state()
  // Daemon settings (system set); the strings above and below are written under the state mutex.
  std::string language = "en_US";           // the Administrative site's language
  std::atomic<int> cycle_source{0};         // 0 system clock, 1 time found in flow files
  std::atomic<bool> site_list{true};        // whether "site list" is allowed
  std::atomic<std::uint32_t> threshold_port_all{0};
  std::atomic<bool> syncing{false};         // databases are being synchronised
  // Receive buffer of the flow sockets in bytes, applied when the flow endpoints open.
  std::atomic<std::uint64_t> flow_rcvbuf{0x200000};
};

// The one process-wide state; always valid (created on first use, defaults as above).
DaemonState& state();
// The state while it is in use; null once free_state() ran (the log writer then uses syslog).
DaemonState* state_if_alive();
// Fills in the start time, host name and identity and the base directory (the working directory).
// Returns false when the working directory can't be determined.
bool init_state();
// Closes the log file and syslog and retires the state (end of the shutdown sequence).
void free_state();
std::recursive_mutex& state_mutex();

// Clears the running flag under the state mutex and wakes the accept loop; idempotent, any
// thread. The daemon's stop request writes the databases first (store::request_stop); this is
// its last step, which the platform owns because the flag is part of the process state.
void clear_running();
inline bool is_running() { return state().running.load(std::memory_order_relaxed); }
// A descriptor that turns readable once a stop has been requested, so a loop waiting in poll()
// can end at once instead of at its next time-out.
int stop_wake_fd() noexcept;

// For signal handlers: only async-signal-safe work here (a handler may interrupt a thread that
// holds a database lock). A stop clears the running flag and wakes the accept loop; the shutdown
// sequence syncs the databases. A sync request is taken and carried out by the accept loop.
void request_stop_from_signal() noexcept;
void request_sync_from_signal() noexcept;
bool take_sync_request() noexcept;

// The fully qualified host name: gethostname, plus "." and the domain name when the name holds no
// dot and the domain name is known (not "(none)").
std::string qualified_hostname();
// The rule behind it: `domain` is the domain name, or null when asking for it failed.
std::string qualify_hostname(std::string host, const char* domain);

// Fatal programming or storage error: removes the PID file, logs the reason and exits with 214.
[[noreturn]] void Terminate(const char* reason);

}  // namespace qarvo::platform
