#include "platform/pidfile.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "platform/log.h"

namespace qarvo::platform {
namespace msg {
constexpr char kCantOpen[] = "Couldn't open PID file (%s)\n";
constexpr char kLocked[] = "PIDfile %s locked, is another %s still running?\n";
constexpr char kStored[] = "PID stored and locked in %s\n";
constexpr char kCleanup[] = "Could not clean up PID file %s\n";
}  // namespace msg

namespace {
// Plain storage so that Terminate can release the file from any context.
int g_fd = -1;
char g_path[4096];
}  // namespace

Status take_pid_file(MessageSink& ctx, const char* path) {
  // Never through a link: a PID file replaced by a link (or a hard link to another file) would
  // have the daemon truncate and write a file of someone else's choosing.
  int fd = ::open(path, O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW | O_NOCTTY, 0640);
  if (fd < 0) {
    ctx.msg_errno(errno, msg::kCantOpen, path);
    return kFailed;
  }
  struct stat st {};
  const int bad = ::fstat(fd, &st) != 0   ? errno
                  : !S_ISREG(st.st_mode)  ? EINVAL
                  : st.st_nlink != 1      ? EMLINK
                                          : 0;
  if (bad != 0) {
    ctx.msg_errno(bad, msg::kCantOpen, path);
    ::close(fd);
    return kFailed;
  }
  if (::lockf(fd, F_TLOCK, 0) != 0) {
    ctx.msg(msg::kLocked, path, "QARVOd");
    ::close(fd);
    return kFailed;
  }
  char text[32];
  int n = std::snprintf(text, sizeof text, "%ld\n", static_cast<long>(::getpid()));
  if (::ftruncate(fd, 0) != 0 || ::pwrite(fd, text, static_cast<std::size_t>(n), 0) != n) {
    int err = errno;
    ctx.msg_errno(err, msg::kCantOpen, path);
    ::close(fd);
    return kFailed;
  }
  g_fd = fd;
  std::snprintf(g_path, sizeof g_path, "%s", path);
  ctx.msg(msg::kStored, path);
  return kOk;
}

void release_pid_file() {
  if (g_fd < 0) return;
  int fd = g_fd;
  g_fd = -1;
  // Unlink before dropping the lock, so a daemon starting right now can't lose its new file.
  if (::unlink(g_path) != 0 && errno != ENOENT) log_errno(kLogError, "qarvod", errno, msg::kCleanup, g_path);
  (void)::lockf(fd, F_ULOCK, 0);
  ::close(fd);
  g_path[0] = '\0';
}

void unlink_pid_file_from_signal() noexcept {
  if (g_fd >= 0 && g_path[0] != '\0') (void)::unlink(g_path);
}

int pid_file_fd() { return g_fd; }

}  // namespace qarvo::platform
