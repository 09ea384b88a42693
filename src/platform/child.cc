/*
 * Prepares freshly forked children for exec and runs a shell command whose standard output the
 * parent reads through a pipe. CommandReader::open forks; the child resets its signals, puts the
 * pipe's write end on standard output, closes every higher descriptor and execs "/bin/sh -c"; the
 * parent keeps the read end as a stdio stream plus the pid. close() must follow each successful
 * open(), from the destructor if not before, so that the child is reaped.
 */
#include "platform/child.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>

namespace qarvo::platform {

void reset_child_signals() noexcept {
  // Dispositions first: once the mask is empty, a pending signal must not reach a daemon handler.
  struct sigaction dfl {};
  dfl.sa_handler = SIG_DFL;
  sigemptyset(&dfl.sa_mask);
  for (int sig = 1; sig < NSIG; ++sig) {
    if (sig == SIGKILL || sig == SIGSTOP) continue;
    (void)::sigaction(sig, &dfl, nullptr);  // fails harmlessly for signals the C library keeps
  }
  sigset_t none;
  sigemptyset(&none);
  (void)::sigprocmask(SIG_SETMASK, &none, nullptr);
}

void close_descriptors_from(int first) noexcept {
  // close_range closes the whole range in one call; when it fails, each descriptor is closed one
  // by one up to the soft RLIMIT_NOFILE, or up to 65536 when that limit is unlimited or can't be
  // read.
  if (::close_range(static_cast<unsigned>(first), ~0U, 0) == 0) return;
  struct rlimit rl {};
  const rlim_t max = ::getrlimit(RLIMIT_NOFILE, &rl) == 0 && rl.rlim_cur != RLIM_INFINITY
                         ? rl.rlim_cur
                         : 65536;
  for (rlim_t fd = static_cast<rlim_t>(first); fd < max; ++fd) ::close(static_cast<int>(fd));
}

bool CommandReader::open(const char* command) noexcept {
  // A stream that is still open is closed and its child reaped first, so one reader never tracks
  // two children.
  close();
  int fds[2];
  // Both ends are close-on-exec; the child's dup2 copy on standard output loses that flag, so the
  // command keeps only fd 1.
  if (::pipe2(fds, O_CLOEXEC) != 0) return false;
  const pid_t pid = ::fork();
  if (pid < 0) {
    const int err = errno;
    ::close(fds[0]);
    ::close(fds[1]);
    errno = err;
    return false;
  }
  if (pid == 0) {
    // Only async-signal-safe calls in here.
    reset_child_signals();
    // dup2 onto itself would leave close-on-exec set and fd 1 would vanish at exec, so the flag is
    // cleared instead.
    if (fds[1] == STDOUT_FILENO) {
      (void)::fcntl(STDOUT_FILENO, F_SETFD, 0);
    } else if (::dup2(fds[1], STDOUT_FILENO) < 0) {
      ::_exit(127);
    }
    close_descriptors_from(STDERR_FILENO + 1);
    ::execl("/bin/sh", "sh", "-c", command, static_cast<char*>(nullptr));
    ::_exit(127);
  }
  ::close(fds[1]);
  stream_ = ::fdopen(fds[0], "r");
  if (stream_ == nullptr) {
    const int err = errno;
    ::close(fds[0]);
    // The child already runs, so it is reaped here to avoid a zombie; errno is saved because
    // waitpid may overwrite it.
    while (::waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
    }
    errno = err;
    return false;
  }
  pid_ = pid;
  return true;
}

int CommandReader::close() noexcept {
  if (stream_ == nullptr) return -1;
  std::fclose(stream_);
  stream_ = nullptr;
  int status = -1;
  // waitpid is retried on EINTR; any other failure reports -1 instead of a wait status.
  while (::waitpid(pid_, &status, 0) < 0) {
    if (errno != EINTR) {
      status = -1;
      break;
    }
  }
  pid_ = -1;
  return status;
}

}  // namespace qarvo::platform
