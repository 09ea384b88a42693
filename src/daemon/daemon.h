// daemon/daemon.h: the daemon's main: options, start-up, the accept loop and shutdown.
#pragma once

namespace qarvo::daemon {

// Runs the whole daemon; returns the process exit status.
int daemon_main(int argc, char** argv);

}  // namespace qarvo::daemon
