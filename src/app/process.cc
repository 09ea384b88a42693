/*
 * Carries out the daemon's start-up steps on its own process: detaching from the terminal,
 * pointing the standard streams at /dev/null, dropping to another user and group, and sizing the
 * analysis thread pool from the processor count. Each step reports through the start-up context,
 * except daemonize, which logs directly. switch_user_group reads the PID file descriptor from the
 * platform layer and changes its owner before giving up privileges. The thread sizing writes the
 * thread count into the shared state through the settings module.
 */
#include "app/process.h"

#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "admin/settings.h"
#include "app/daemon.h"
#include "cli/context.h"
#include "common/text.h"
#include "platform/io.h"
#include "platform/log.h"
#include "platform/pidfile.h"
#include "platform/state.h"

namespace qarvo::app {

// The program's top uses the platform layer throughout.
using namespace qarvo::platform;

namespace msg {
constexpr char kForkFailed[] = "Couldn't fork for daemonization\n";
constexpr char kNoSuchUser[] = "No such user %s\n";
constexpr char kNoSuchGroup[] = "No such group %s\n";
constexpr char kSameGroup[] = "Already running as Group ID %u\n";
constexpr char kSwitchedGroup[] = "Switched Group ID to %u\n";
constexpr char kGroupFailed[] = "Could not switch from %u to Group ID %u\n";
constexpr char kUserFailed[] = "Could not switch from %u to user %s (%u)\n";
constexpr char kSwitchedUser[] = "Switched user to %s (%u)\n";
constexpr char kSameUser[] = "Already running as User ID %u\n";
constexpr char kPhysicalCpus[] = "System indicates %u Physical CPU%s in the system\n";
constexpr char kOnlineCpus[] = "System indicates %u Online CPU%s in the system\n";
constexpr char kUsingThreads[] = "Using %u analysis thread%s\n";
constexpr char kNoCpuInfo[] =
    "No system information about CPU count available, defaulting to %u threads for analysis\n";
}  // namespace msg

void daemonize() {
  // Flushing before the fork keeps buffered output from being written twice, once by the parent
  // and once by the child.
  std::fflush(stdout);
  std::fflush(stderr);
  pid_t pid = ::fork();
  if (pid < 0) {
    log_errno(kLogError, kLogTag, errno, msg::kForkFailed);
    std::exit(255);
  }
  // The parent leaves with _Exit so it runs no exit handlers and flushes nothing; the child goes
  // on and calls setsid to start a new session with no controlling terminal.
  if (pid > 0) std::_Exit(0);
  ::setsid();
}

void reopen_std_streams() {
  int in = ::open("/dev/null", O_RDONLY);
  int out = ::open("/dev/null", O_WRONLY);
  if (in >= 0) {
    ::dup2(in, STDIN_FILENO);
    // If a standard stream was already closed, open can hand back that very number; it is then
    // kept open rather than closed.
    if (in != STDIN_FILENO) ::close(in);
  }
  if (out >= 0) {
    ::dup2(out, STDOUT_FILENO);
    ::dup2(out, STDERR_FILENO);
    if (out != STDOUT_FILENO && out != STDERR_FILENO) ::close(out);
  }
}

Status switch_user_group(cli::Context& ctx, const std::string& user, const std::string& group) {
  // Without a user or group name the current ids stay, and both switch steps below only report
  // "Already running".
  uid_t uid = ::getuid();
  gid_t gid = ::getgid();
  std::string user_name;
  char buf[4096];
  if (!user.empty()) {
    struct passwd pw {}, *found = nullptr;
    if (getpwnam_r(user.c_str(), &pw, buf, sizeof buf, &found) != 0 || found == nullptr) {
      ctx.msg(msg::kNoSuchUser, user.c_str());
      return kRefused;
    }
    uid = pw.pw_uid;
    gid = pw.pw_gid;
    // The name is copied out now because the group lookup below reuses buf, which holds the
    // strings pw points into.
    user_name = pw.pw_name;
  }
  if (!group.empty()) {
    struct group gr {}, *found = nullptr;
    if (getgrnam_r(group.c_str(), &gr, buf, sizeof buf, &found) != 0 || found == nullptr) {
      ctx.msg(msg::kNoSuchGroup, group.c_str());
      return kRefused;
    }
    gid = gr.gr_gid;
  }
  // The PID file is handed over while the process still has the rights to do so; a failed fchown
  // is ignored.
  if (pid_file_fd() >= 0) (void)::fchown(pid_file_fd(), uid, gid);

  bool group_ok = true;
  // The group is switched before the user, because after setuid to an unprivileged user setgid
  // would no longer be permitted. A failed group switch does not stop the user step; it only makes
  // the result kRefused at the end.
  if (gid == ::getgid()) {
    ctx.msg(msg::kSameGroup, static_cast<unsigned>(gid));
  } else if (::setgid(gid) == 0) {
    ctx.msg(msg::kSwitchedGroup, static_cast<unsigned>(gid));
  } else {
    ctx.msg_errno(errno, msg::kGroupFailed, static_cast<unsigned>(::getgid()), static_cast<unsigned>(gid));
    group_ok = false;
  }
  if (uid != ::getuid()) {
    unsigned from = static_cast<unsigned>(::getuid());
    if (::setuid(uid) != 0) {
      ctx.msg_errno(errno, msg::kUserFailed, from, user_name.c_str(), static_cast<unsigned>(uid));
      return kRefused;
    }
    ctx.msg(msg::kSwitchedUser, user_name.c_str(), static_cast<unsigned>(uid));
  } else {
    ctx.msg(msg::kSameUser, static_cast<unsigned>(uid));
  }
  return group_ok ? kOk : kRefused;
}

unsigned count_physical_cpus(const char* cpuinfo_path) {
  auto file = platform::LineReader::open(cpuinfo_path, 2047);
  if (!file) return 0;
  // One flag per package id. Ids of 32 or more are counted as id 0. For example, lines "physical
  // id : 0" and "physical id : 1" repeated for every core give a count of 2.
  bool seen[32] = {};
  while (file->next()) {
    const char* line = file->line().c_str();
    if (!istarts_with(line, "physical id")) continue;
    const char* colon = std::strchr(line, ':');
    if (colon == nullptr) continue;
    const unsigned long id = parse_decimal_lenient<unsigned long>(colon + 1).value;
    seen[id < 32 ? id : 0] = true;
  }
  unsigned count = 0;
  for (bool s : seen) count += s ? 1 : 0;
  return count;
}

void set_analysis_thread_count(cli::Context& ctx) {
  // When /proc/cpuinfo can't be read or has no "physical id" lines, the count falls back to the
  // online processors.
  unsigned count = count_physical_cpus("/proc/cpuinfo");
  if (count > 0) {
    ctx.msg(msg::kPhysicalCpus, count, count == 1 ? "" : "s");
  } else {
    long online = ::sysconf(_SC_NPROCESSORS_ONLN);
    count = online > 0 ? static_cast<unsigned>(online) : 0;
    ctx.msg(msg::kOnlineCpus, count, count == 1 ? "" : "s");
  }
  if (count >= 1) {
    // For example, 4 packages but 2 online CPUs ask for 2 threads. The online count is passed
    // along to the settings call as well.
    long online = ::sysconf(_SC_NPROCESSORS_ONLN);
    // More packages than online CPUs can't happen on a sane host; never ask for more threads.
    unsigned wanted = (online > 0 && count > static_cast<unsigned>(online)) ? static_cast<unsigned>(online) : count;
    (void)admin::set_analysis_threads(ctx, wanted, online);
    // The message shows the value the state holds after the call, not the value asked for.
    unsigned n = state().analysis_threads.load();
    ctx.msg(msg::kUsingThreads, n, n == 1 ? "" : "s");
  } else {
    // With no count, the thread count already in the state is left unchanged and only reported.
    ctx.msg(msg::kNoCpuInfo, state().analysis_threads.load());
  }
}

}  // namespace qarvo::app
