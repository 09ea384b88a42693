// platform/extcmd.h: the external command runner. Every program the daemon starts runs through
// here: in its own session at nice 19, with its output appended to var/log/qarvo.log below the
// base directory, listed in the process list while it runs, and killed when it overruns its time
// limit. The calling thread blocks until the command has ended. No locks of its own (the process
// list is kept by the thread registry).
#pragma once

#include "common/message_sink.h"
#include "common/status.h"

namespace qarvo::platform {

// Runs `command` with "/bin/sh -c", in `workdir` when one is given. A `limit_seconds` of 0 means
// no limit; otherwise, once more seconds than the limit have passed, the command is sent SIGKILL
// (again each second until it is gone) and the kill is reported to `ctx` (when given) and the log.
// Returns 200 when the command exited with status 0, 400 when it exited otherwise or was ended by
// a signal, 500 when it could not be started.
Status exec_command(MessageSink* ctx, const char* command, unsigned limit_seconds,
                    const char* workdir = nullptr);

}  // namespace qarvo::platform
