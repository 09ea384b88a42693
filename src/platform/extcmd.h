// platform/extcmd.h: the external command runner for command lines: "/bin/sh -c" through the
// argument-vector runner (platform/argv_run.h): in its own session at nice 19, standard input
// /dev/null, its output appended to var/log/qarvo.log below the base directory, listed in the
// process list while it runs, and killed when it overruns its time limit. The calling thread
// blocks until the command has ended. No locks of its own (the process list is kept by the thread
// registry). Never put a name from outside into such a line: run the program with run_argv.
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
