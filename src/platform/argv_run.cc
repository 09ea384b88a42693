/*
 * Runs an external program from an argument vector without a shell and waits for it. run_argv
 * resolves the program with find_system_program, prepares every descriptor and message text before
 * fork, and hands them to run_child in a ChildPlan. The child redirects, limits itself and execs.
 * The parent registers the pid with process_add, polls waitpid with a growing pause, kills the
 * child past the time limit and then calls process_remove. create_output_file gives callers a
 * freshly created file to pass as an output descriptor.
 */
#include "platform/argv_run.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <new>
#include <thread>

#include "platform/child.h"
#include "platform/log.h"
#include "platform/state.h"
#include "platform/threads.h"
#include "platform/util.h"

namespace qarvo::platform {
namespace msg {
constexpr char kNoProgram[] = "Could not find program %s\n";
constexpr char kNoFork[] = "Could not fork for execution of %s [%d]\n";
constexpr char kNoChdir[] = "Couldn't change directory to %s to exec '%s'\n";
constexpr char kNoLog[] = "Couldn't open log file '%s' for '%s'\n";
constexpr char kNoMemory[] = "Couldn't allocate memory while trying to exec \"%s\"\n";
constexpr char kExecFailed[] = "Exec of '%s' failed\n";
constexpr char kKilled[] =
    "Killed off command which was running more than %u/%u seconds (cmd: %s)\n";
}  // namespace msg

namespace {

bool is_executable_file(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(path.c_str(), X_OK) == 0;
}

// A descriptor above standard error, so that the child's dup2 onto 0..2 never closes a source;
// the copy is close-on-exec like the original.
UniqueFd above_stderr(int fd) { return UniqueFd(::fcntl(fd, F_DUPFD_CLOEXEC, STDERR_FILENO + 1)); }

// Everything the child needs, prepared before the fork: the child only makes async-signal-safe
// calls.
struct ChildPlan {
  const char* program;
  char* const* argv;
  const char* workdir;  // null: stay
  int in, out, err;     // all above standard error
  std::uint64_t max_file_bytes;
  // Formatted in the parent; after fork the child writes its own copy of these strings with
  // write(2).
  const std::string* no_chdir_text;
  const std::string* exec_failed_text;
};

[[noreturn]] void run_child(const ChildPlan& p) {
  reset_child_signals();
  ::setsid();
  (void)::nice(19);
  // The dup2 calls must precede close_descriptors_from, which would otherwise close the plan's
  // sources, and chdir, so its message reaches the chosen standard error; every failure exits with
  // 255.
  if (::dup2(p.in, STDIN_FILENO) < 0 || ::dup2(p.out, STDOUT_FILENO) < 0 ||
      ::dup2(p.err, STDERR_FILENO) < 0) {
    ::_exit(255);
  }
  close_descriptors_from(STDERR_FILENO + 1);
  if (p.max_file_bytes > 0) {
    struct rlimit rl {};
    // Soft and hard limits both, so the program cannot raise them again; 0 leaves the limit alone.
    rl.rlim_cur = rl.rlim_max = static_cast<rlim_t>(p.max_file_bytes);
    (void)::setrlimit(RLIMIT_FSIZE, &rl);
  }
  if (p.workdir != nullptr && ::chdir(p.workdir) != 0) {
    (void)!::write(STDERR_FILENO, p.no_chdir_text->data(), p.no_chdir_text->size());
    ::_exit(255);
  }
  ::execv(p.program, p.argv);
  (void)!::write(STDERR_FILENO, p.exec_failed_text->data(), p.exec_failed_text->size());
  ::_exit(255);
}

}  // namespace

std::optional<std::string> find_system_program(std::string_view name) {
  if (name.empty() || name.find('\0') != std::string_view::npos) return std::nullopt;
  // A name with a slash is taken only as an absolute path; relative paths are refused rather than
  // resolved against the working directory.
  if (name.find('/') != std::string_view::npos) {
    std::string path(name);
    if (name.front() == '/' && is_executable_file(path)) return path;
    return std::nullopt;
  }
  if (name == "." || name == "..") return std::nullopt;
  // Only the fixed system directories are searched, in order, and PATH is never read; the first
  // executable regular file wins.
  for (const char* dir : kSystemBinDirs) {
    std::string path = std::string(dir) + "/" + std::string(name);
    if (is_executable_file(path)) return path;
  }
  return std::nullopt;
}

UniqueFd create_output_file(const std::string& dir, std::string_view name) {
  // The name must be one path component. O_EXCL and O_NOFOLLOW make an existing file or a symbolic
  // link fail instead of being reused.
  if (name.empty() || name.find('/') != std::string_view::npos || name == "." || name == "..") {
    errno = EINVAL;
    return UniqueFd();
  }
  UniqueFd d(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!d) return UniqueFd();
  return UniqueFd(::openat(d.get(), std::string(name).c_str(),
                           O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
}

ArgvResult run_argv(MessageSink* ctx, const ArgvCommand& cmd) {
  ArgvResult result;
  std::string text = cmd.display;  // the command as listed and reported
  // Without a display text the arguments are joined by single spaces, e.g. {"ls","-l"} gives "ls
  // -l".
  for (std::size_t i = 0; cmd.display.empty() && i < cmd.argv.size(); ++i) {
    if (i > 0) text += ' ';
    text += cmd.argv[i];
  }
  const std::optional<std::string> program =
      cmd.argv.empty() ? std::nullopt : find_system_program(cmd.argv[0]);
  if (!program) {
    const char* name = cmd.argv.empty() ? "" : cmd.argv[0].c_str();
    if (ctx) ctx->msg(msg::kNoProgram, name);
    result.status = kNotFound;
    return result;
  }
  // An argument holding a NUL would be cut short by exec: refuse rather than run something else.
  for (const std::string& a : cmd.argv) {
    if (a.find('\0') != std::string::npos) {
      if (ctx) ctx->msg(msg::kExecFailed, text.c_str());
      result.status = kRefused;
      return result;
    }
  }

  std::vector<char*> argv;
  argv.reserve(cmd.argv.size() + 1);
  for (const std::string& a : cmd.argv) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);

  const std::string log_path = state().base_dir + "/var/log/qarvo.log";
  UniqueFd log;
  // The log is opened only when the caller leaves one of the two outputs unset; if it cannot be
  // opened, /dev/null takes its place.
  if (cmd.stdout_fd < 0 || cmd.stderr_fd < 0) {
    log.reset(::open(log_path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0666));
    if (!log) {
      log_msg(kLogWarn, kThreadLogTag, msg::kNoLog, log_path.c_str(), text.c_str());
      log.reset(::open("/dev/null", O_WRONLY | O_CLOEXEC));
    }
  }
  UniqueFd in(::open("/dev/null", O_RDONLY | O_CLOEXEC));
  // Copies above standard error keep a caller descriptor such as 1 or 2 from being overwritten by
  // an earlier dup2 in the child.
  UniqueFd in_fd = in ? above_stderr(in.get()) : UniqueFd();
  UniqueFd out_fd = above_stderr(cmd.stdout_fd >= 0 ? cmd.stdout_fd : log.get());
  UniqueFd err_fd = above_stderr(cmd.stderr_fd >= 0 ? cmd.stderr_fd : log.get());
  std::string no_chdir, exec_failed;
  try {
    // Formatted before fork, so the child needs no allocation; a throw here returns the default
    // result without running anything.
    no_chdir = string_printf(msg::kNoChdir, cmd.workdir.c_str(), text.c_str());
    exec_failed = string_printf(msg::kExecFailed, text.c_str());
  } catch (...) {
    return result;
  }
  if (!in_fd || !out_fd || !err_fd) {
    const int err = errno;
    if (ctx) ctx->msg(msg::kNoFork, text.c_str(), err);
    log_msg(kLogWarn, kThreadLogTag, msg::kNoFork, text.c_str(), err);
    return result;
  }
  const ChildPlan plan{.program = program->c_str(),
                       .argv = argv.data(),
                       .workdir = cmd.workdir.empty() ? nullptr : cmd.workdir.c_str(),
                       .in = in_fd.get(),
                       .out = out_fd.get(),
                       .err = err_fd.get(),
                       .max_file_bytes = cmd.max_file_bytes,
                       .no_chdir_text = &no_chdir,
                       .exec_failed_text = &exec_failed};

  const pid_t pid = ::fork();
  if (pid < 0) {
    const int err = errno;
    if (ctx) ctx->msg(msg::kNoFork, text.c_str(), err);
    log_msg(kLogWarn, kThreadLogTag, msg::kNoFork, text.c_str(), err);
    return result;
  }
  if (pid == 0) run_child(plan);
  // The parent drops its duplicates once the child has its own.
  in_fd.reset();
  out_fd.reset();
  err_fd.reset();

  try {
    process_add(pid, text);
  } catch (const std::bad_alloc&) {
    if (ctx) ctx->msg(msg::kNoMemory, text.c_str());
    log_msg(kLogWarn, kThreadLogTag, msg::kNoMemory, text.c_str());
    ::kill(pid, SIGKILL);
    while (::waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
    }
    return result;
  }
  const auto start = std::chrono::steady_clock::now();
  long long last_kill = -1;
  int status = 0;
  bool reaped = false;
  // Short commands end within milliseconds: poll often at first, then every 200 ms.
  auto pause = std::chrono::milliseconds(2);
  while (true) {
    const pid_t r = ::waitpid(pid, &status, WNOHANG);
    if (r == pid) {
      reaped = true;
      break;
    }
    // Any other waitpid error ends the wait with reaped false, leaving exit_code and signal as
    // they were.
    if (r < 0 && errno != EINTR) break;
    const long long elapsed =
        std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - start)
            .count();
    // elapsed counts whole seconds and must exceed the limit, so a 10-second limit first kills at
    // 11 seconds; last_kill repeats SIGKILL at most once per new second until the child is reaped.
    // A limit of 0 never kills.
    if (cmd.limit_seconds > 0 && elapsed > static_cast<long long>(cmd.limit_seconds) &&
        elapsed != last_kill) {
      ::kill(pid, SIGKILL);
      last_kill = elapsed;
      result.killed = true;
      if (ctx)
        ctx->msg(msg::kKilled, static_cast<unsigned>(elapsed), cmd.limit_seconds, text.c_str());
      log_msg(kLogWarn, kThreadLogTag, msg::kKilled, static_cast<unsigned>(elapsed),
              cmd.limit_seconds, text.c_str());
    }
    std::this_thread::sleep_for(pause);
    pause = std::min(pause * 2, std::chrono::milliseconds(200));
  }
  process_remove(pid);
  if (reaped && WIFEXITED(status)) {
    result.exit_code = WEXITSTATUS(status);
  } else if (reaped && WIFSIGNALED(status)) {
    result.signal = WTERMSIG(status);
  }
  // The status follows exit_code alone: kOk only when it is 0.
  result.status = result.exit_code == 0 ? kOk : kRefused;
  return result;
}

}  // namespace qarvo::platform
