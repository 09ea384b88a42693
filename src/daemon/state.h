// daemon/state.h: the process-wide daemon state. Locks: the state mutex (recursive: stop requests
// may come from code that already holds it) guards the running flag's clearing and teardown.
#pragma once

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <ctime>
#include <mutex>
#include <string>

namespace qarvo::daemon {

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
  std::atomic<std::uint32_t> cycle_time{300};
  std::atomic<bool> syslog_in_use{false};
  std::FILE* log_file = nullptr;  // guarded by the log writer's lock
};

// The one process-wide state; always valid (created on first use, defaults as above).
DaemonState& state();
std::recursive_mutex& state_mutex();

// Clears the running flag (after syncing all databases); idempotent, any thread.
void request_stop();
inline bool is_running() { return state().running.load(std::memory_order_relaxed); }

// Fatal programming or storage error: removes the PID file, logs the reason and exits with 214.
[[noreturn]] void Terminate(const char* reason);

}  // namespace qarvo::daemon
