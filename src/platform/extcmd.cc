#include "platform/extcmd.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <new>
#include <string>
#include <thread>

#include "platform/child.h"
#include "platform/log.h"
#include "platform/state.h"
#include "platform/threads.h"
#include "platform/util.h"

namespace qarvo::platform {
namespace msg {
constexpr char kNoFork[] = "Could not fork for execution of %s [%d]\n";
constexpr char kNoChdir[] = "Couldn't change directory to %s to exec '%s'\n";
constexpr char kNoLog[] = "Couldn't open log file '%s' for '%s'\n";
constexpr char kNoMemory[] = "Couldn't allocate memory while trying to exec \"%s\"\n";
constexpr char kExecFailed[] = "Exec of '%s' failed\n";
constexpr char kKilled[] =
    "Killed off command which was running more than %u/%u seconds (cmd: %s)\n";
}  // namespace msg

namespace {

// The child of exec_command. Only async-signal-safe calls from here on: the texts were formatted
// before the fork. Failures before the log file is open are written to the daemon's standard
// error; later ones go to the log file.
[[noreturn]] void run_child(const char* command, const char* workdir, const char* log_path,
                            const std::string& no_log_text, const std::string& no_chdir_text,
                            const std::string& exec_failed_text) {
  reset_child_signals();
  ::setsid();
  (void)::nice(19);
  ::close(STDIN_FILENO);
  close_descriptors_from(STDERR_FILENO + 1);
  int log = ::open(log_path, O_WRONLY | O_APPEND | O_CREAT, 0666);
  if (log < 0) {
    (void)!::write(STDERR_FILENO, no_log_text.data(), no_log_text.size());
  } else {
    ::dup2(log, STDOUT_FILENO);
    ::dup2(log, STDERR_FILENO);
    if (log > STDERR_FILENO) ::close(log);
  }
  if (workdir != nullptr && ::chdir(workdir) != 0) {
    (void)!::write(STDERR_FILENO, no_chdir_text.data(), no_chdir_text.size());
    ::_exit(255);
  }
  ::execl("/bin/sh", "sh", "-c", command, static_cast<char*>(nullptr));
  (void)!::write(STDERR_FILENO, exec_failed_text.data(), exec_failed_text.size());
  ::_exit(255);
}

}  // namespace

Status exec_command(MessageSink* ctx, const char* command, unsigned limit_seconds,
                    const char* workdir) {
  std::string log_path = state().base_dir + "/var/log/qarvo.log";
  std::string no_log, no_chdir, exec_failed;
  try {
    no_log = string_printf(msg::kNoLog, log_path.c_str(), command);
    no_chdir = string_printf(msg::kNoChdir, workdir ? workdir : "", command);
    exec_failed = string_printf(msg::kExecFailed, command);
  } catch (...) {
    return kFailed;
  }

  pid_t pid = ::fork();
  if (pid < 0) {
    int err = errno;
    if (ctx) ctx->msg(msg::kNoFork, command, err);
    log_msg(kLogWarn, kThreadLogTag, msg::kNoFork, command, err);
    return kFailed;
  }
  if (pid == 0) run_child(command, workdir, log_path.c_str(), no_log, no_chdir, exec_failed);

  try {
    process_add(pid, command);
  } catch (const std::bad_alloc&) {
    if (ctx) ctx->msg(msg::kNoMemory, command);
    log_msg(kLogWarn, kThreadLogTag, msg::kNoMemory, command);
    ::kill(pid, SIGKILL);
    while (::waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
    }
    return kFailed;
  }
  const auto start = std::chrono::steady_clock::now();
  long long last_kill = -1;
  int status = 0;
  while (true) {
    pid_t r = ::waitpid(pid, &status, WNOHANG);
    if (r == pid) break;
    if (r < 0 && errno != EINTR) {
      status = -1;
      break;
    }
    auto elapsed = std::chrono::duration_cast<std::chrono::seconds>(
                       std::chrono::steady_clock::now() - start)
                       .count();
    if (limit_seconds > 0 && elapsed > static_cast<long long>(limit_seconds) &&
        elapsed != last_kill) {
      ::kill(pid, SIGKILL);
      last_kill = elapsed;
      if (ctx) ctx->msg(msg::kKilled, static_cast<unsigned>(elapsed), limit_seconds, command);
      log_msg(kLogWarn, kThreadLogTag, msg::kKilled, static_cast<unsigned>(elapsed),
              limit_seconds, command);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  process_remove(pid);
  if (status != -1 && WIFEXITED(status) && WEXITSTATUS(status) == 0) return kOk;
  return kRefused;
}

}  // namespace qarvo::platform
