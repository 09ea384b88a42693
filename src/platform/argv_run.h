// platform/argv_run.h: starting a program with an argument vector, never through a shell. The
// program is an absolute path or a bare name looked up in the system's bin directories only (not
// the daemon's PATH), so no outside string is ever parsed by a shell or finds a program elsewhere.
// Like the external command runner (platform/extcmd.h) the child runs in its own session at nice
// 19, is listed in the process list while it runs and is killed when it overruns its time limit;
// unlike it, the caller chooses where standard output goes (a file the daemon opened itself),
// standard input is /dev/null and standard error goes to var/log/qarvo.log below the base
// directory. The calling thread blocks until the program has ended. No locks of its own.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/message_sink.h"
#include "common/status.h"
#include "common/unique_fd.h"

namespace qarvo::platform {

// The directories a bare program name is looked up in, in this order.
inline constexpr const char* kSystemBinDirs[] = {"/usr/local/sbin", "/usr/local/bin", "/usr/sbin",
                                                 "/usr/bin",        "/sbin",          "/bin"};

// The program `name` names: itself when it is an absolute path to an executable regular file; for
// a bare name (no "/") the first executable regular file "<dir>/<name>" of kSystemBinDirs; nullopt
// otherwise (a relative path with a "/" is never accepted).
std::optional<std::string> find_system_program(std::string_view name);

struct ArgvCommand {
  std::vector<std::string> argv;     // argv[0]: the program (see find_system_program)
  std::string workdir;               // empty: the daemon's working directory
  int stdout_fd = -1;                // the child's standard output; -1: the log file
  int stderr_fd = -1;                // the child's standard error; -1: the log file
  unsigned limit_seconds = 0;        // 0: no time limit
  std::uint64_t max_file_bytes = 0;  // a file size limit for the child (RLIMIT_FSIZE); 0: none
  std::string display;               // the command as listed and reported; empty: argv joined
};

struct ArgvResult {
  Status status{500};   // 200: exited with 0; 400: another exit status or a signal; 404: no
                        // such program; 500: could not be started
  int exit_code = -1;   // the exit status when it exited, else -1
  int signal = 0;       // the signal that ended it, else 0
  bool killed = false;  // killed for overrunning its time limit
};

// Runs `cmd` and waits for it. The kill after the time limit is reported to `ctx` (when given)
// and the log (level 4); a log file that can't be opened is logged ("Couldn't open log file '%s'
// for '%s'\n") and the child writes to /dev/null instead. Messages: "Could not find program %s\n"
// (404), "Could not fork for execution of %s [%d]\n" (500), "Couldn't change directory to %s to
// exec '%s'\n" and "Exec of '%s' failed\n" (written by the child to its standard error; 400).
ArgvResult run_argv(MessageSink* ctx, const ArgvCommand& cmd);

// Creates `name` inside the directory `dir` for writing: it must not exist yet and is never
// reached through a symbolic link (O_EXCL, O_NOFOLLOW; mode 0600). Invalid with errno set on
// failure, also when `name` holds a "/".
UniqueFd create_output_file(const std::string& dir, std::string_view name);

}  // namespace qarvo::platform
