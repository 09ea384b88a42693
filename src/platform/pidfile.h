// platform/pidfile.h: the PID file, locked with lockf for the life of the process so that a second
// daemon on the same file refuses to start. One per process; not thread-safe (start-up and the
// final shutdown, or Terminate, use it).
#pragma once

#include "common/message_sink.h"
#include "common/status.h"

namespace qarvo::platform {

// Opens (creating with mode 0640) and locks `path`, writes "<pid>\n" at its start and keeps it
// open. 200, or 500 after a message in ctx: can't open (also when `path` is a symbolic link, not
// a regular file, or a file with more than one link: the daemon never writes through those), or
// locked by another process.
Status take_pid_file(MessageSink& ctx, const char* path);

// Unlocks, closes and removes the PID file; does nothing unless it is held. Safe to call twice.
void release_pid_file();

// For the fatal-signal handler: removes the PID file's name, nothing else (async-signal-safe).
void unlink_pid_file_from_signal() noexcept;

// The open PID file's descriptor, -1 when none (for changing its owner).
int pid_file_fd();

}  // namespace qarvo::platform
