#include "platform/extcmd.h"

#include "platform/argv_run.h"

namespace qarvo::platform {

Status exec_command(MessageSink* ctx, const char* command, unsigned limit_seconds,
                    const char* workdir) {
  ArgvCommand cmd;
  cmd.argv = {"/bin/sh", "-c", command};
  cmd.display = command;
  if (workdir != nullptr) cmd.workdir = workdir;
  cmd.limit_seconds = limit_seconds;
  const ArgvResult r = run_argv(ctx, cmd);
  // A shell that could not be found counts as a start that failed.
  return r.status.code() == kNotFound.code() ? kFailed : r.status;
}

}  // namespace qarvo::platform
