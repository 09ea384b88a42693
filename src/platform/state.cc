/*
 * Holds the single DaemonState as a function-local static, together with the path a signal takes
 * to reach the accept loop. Handlers reach the loop through an eventfd and an atomic sync flag and
 * never through the state mutex. clear_running clears the flag under the mutex and then writes to
 * the same eventfd. free_state marks the state retired before it closes the log file and syslog,
 * so state_if_alive returns null from then on.
 */
#include "platform/state.h"

#include <sys/eventfd.h>
#include <unistd.h>

#include <syslog.h>
#include <unistd.h>

#include <climits>
#include <cstdlib>
#include <cstring>

#include "platform/log.h"
#include "platform/pidfile.h"

namespace qarvo::platform {
namespace msg {
constexpr char kTerminate[] =
    "Terminate() called by %s, unsure of myself as I am in an invalid state, thus just exiting\n";
}  // namespace msg

namespace {
std::atomic<bool> g_freed{false};
}  // namespace

DaemonState& state() {
  static DaemonState s;
  return s;
}

DaemonState* state_if_alive() { return g_freed.load(std::memory_order_acquire) ? nullptr : &state(); }

std::recursive_mutex& state_mutex() {
  static std::recursive_mutex mu;
  return mu;
}

std::string qualify_hostname(std::string host, const char* domain) {
  if (host.find('.') == std::string::npos && domain != nullptr && domain[0] != '\0' &&
      std::strcmp(domain, "(none)") != 0) {
    host += '.';
    host += domain;
  }
  return host;
}

std::string qualified_hostname() {
  char host[256] = {};
  // Asking for one byte less than the buffer holds keeps the name zero-terminated even when
  // gethostname truncates it.
  if (gethostname(host, sizeof host - 1) != 0) return "localhost";
  char domain[256] = {};
  bool known = getdomainname(domain, sizeof domain - 1) == 0;
  return qualify_hostname(host, known ? domain : nullptr);
}

bool init_state() {
  DaemonState& s = state();
  s.start_time = static_cast<std::int64_t>(std::time(nullptr));
  s.hostname = qualified_hostname();
  s.identity = s.hostname;
  char cwd[PATH_MAX];
  if (getcwd(cwd, sizeof cwd) == nullptr) return false;
  s.base_dir = cwd;
  // Re-arms state_if_alive after an earlier free_state.
  g_freed = false;
  return true;
}

void free_state() {
  DaemonState& s = state();
  // The state is marked retired before the log file closes, so state_if_alive already returns null
  // by then.
  g_freed.store(true, std::memory_order_release);
  log_forget_fixed();
  if (s.log_file != nullptr) {
    std::fclose(s.log_file);
    s.log_file = nullptr;
  }
  // exchange makes closelog run only once, even if free_state is called again.
  if (s.syslog_in_use.exchange(false)) closelog();
}

namespace {
// Created before main; never closed. Writing to an eventfd is async-signal-safe.
const int g_stop_fd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);

std::atomic<bool> g_sync_requested{false};

void wake_main_loop() noexcept {
  if (g_stop_fd >= 0) {
    const std::uint64_t one = 1;
    // Adding 1 to the eventfd counter makes it readable for poll; the result is ignored because
    // the handler has nothing to do on failure.
    [[maybe_unused]] ssize_t n = ::write(g_stop_fd, &one, sizeof one);
  }
}
}  // namespace

int stop_wake_fd() noexcept { return g_stop_fd; }

void request_stop_from_signal() noexcept {
  state().running.store(false);
  wake_main_loop();
}

void request_sync_from_signal() noexcept {
  g_sync_requested.store(true);
  wake_main_loop();
}

bool take_sync_request() noexcept { return g_sync_requested.exchange(false); }

void clear_running() {
  {
    std::lock_guard lock(state_mutex());
    state().running = false;
  }
  wake_main_loop();
}

void Terminate(const char* reason) {
  release_pid_file();
  log_msg(kLogError, "qarvod", msg::kTerminate, reason);
  // _Exit skips atexit handlers and static destructors, so no teardown runs on the invalid state.
  std::_Exit(214);
}

}  // namespace qarvo::platform
