// app/process.h: what the daemon does to its own process at start-up: leaving the terminal,
// reopening the standard streams, switching user and group, and sizing the analysis from the
// processor count. Messages go to the start-up context (and from there to the log).
#pragma once

#include <string>

#include "common/status.h"

namespace qarvo::cli {
class Context;
}

namespace qarvo::app {

// fork; the parent exits with status 0, the child calls setsid. A failed fork logs "Couldn't fork
// for daemonization\n" with the error and exits with status 255.
void daemonize();

// Standard input (read) and standard output and error (write) on "/dev/null".
void reopen_std_streams();

// Switches to `user` (its primary group unless `group` names one) and/or `group`; the open PID
// file is given to the new owner first. 200 when the group step succeeded or was not needed and
// the user step did not fail; 400 otherwise (each step reports in `ctx`).
Status switch_user_group(cli::Context& ctx, const std::string& user, const std::string& group);

// Counts the processors (physical packages, else the online ones) and sets the analysis thread
// count from it, reporting each step in `ctx`.
void set_analysis_thread_count(cli::Context& ctx);

}  // namespace qarvo::app
