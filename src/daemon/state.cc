/*
 * Creates the daemon state and its recursive mutex on first use. request_stop clears the running
 * flag under that mutex, and Terminate logs and exits with 214.
 */
#include "daemon/state.h"

#include <cstdlib>

#include "daemon/log.h"

namespace qarvo::daemon {

DaemonState& state() {
  static DaemonState s;
  return s;
}

std::recursive_mutex& state_mutex() {
  static std::recursive_mutex mu;
  return mu;
}

void request_stop() {
  std::lock_guard lock(state_mutex());
  state().running = false;
}

void Terminate(const char* reason) {
  log_msg(kLogError, "qarvod",
          "Terminate() called by %s, unsure of myself as I am in an invalid state, thus just exiting\n",
          reason);
  std::_Exit(214);
}

}  // namespace qarvo::daemon
