/*
 * Logs the program name and version at notice level and returns 0.
 */
#include "daemon/daemon.h"

#include "daemon/log.h"

namespace qarvo::daemon {

int daemon_main(int, char**) {
  log_msg(kLogNotice, "qarvod", "%s %s\n", "Qarvo", "4.1.1.5");
  return 0;
}

}  // namespace qarvo::daemon
