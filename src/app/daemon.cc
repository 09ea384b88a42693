#include "app/daemon.h"

#include <fcntl.h>
#include <getopt.h>
#include <grp.h>
#include <poll.h>
#include <pwd.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdarg>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <memory>
#include <string>
#include <string_view>

#include "admin/compressor.h"
#include "admin/labels.h"
#include "admin/settings.h"
#include "cli/context.h"
#include "cli/interpreter.h"
#include "common/text.h"
#include "app/cli_server.h"
#include "platform/endpoint.h"
#include "platform/io.h"
#include "platform/log.h"
#include "platform/pidfile.h"
#include "platform/signals.h"
#include "platform/state.h"
#include "app/store_env.h"
#include "flow/netflow.h"
#include "platform/threads.h"
#include "site/site_table.h"
#include "store/ldb.h"
#include "user/password.h"
#include "user/session.h"
#include "user/session_menu.h"
#include "user/user_menu.h"
#include "user/user.h"

namespace qarvo::app {

// The program's top uses the platform layer throughout.
using namespace qarvo::platform;

namespace msg {
constexpr char kBanner1[] = "%s %s\n";
constexpr char kBanner2[] = "%s %s based on TORVIK\n";
constexpr char kUnknownOption[] = "Unknown option '%c'\n\n";
constexpr char kUsageHead[] = "%s [opts]\n";
constexpr const char* kUsageLines[] = {
    "-c <config>    Specify an alternate configuration file\n",
    "-C             Output all the help pages\n",
    "-d             Daemonize\n",
    "-f             Don't daemonize\n",
    "-L <file>      Set the Log filename to use for logging\n",
    "-P <file>      Set the PID filename\n",
    "-R <username>  Create a new root user with given name and a random password\n",
    "-V             Show version information and abort\n",
    "-v             Verbosely log messages, multiple for more verbosity\n",
    "-s             Only log important messages (reset verbose to off)\n",
};
constexpr char kForkFailed[] = "Couldn't fork for daemonization\n";
constexpr char kNoContext[] = "Couldn't initialize initial context\n";
constexpr char kNoInit[] = "Couldn't init()\n";
constexpr char kNoCwd[] = "Couldn't get current working directory\n";
constexpr char kNoSessionDb[] = "Failed to create session DB\n";
constexpr char kNoGlobalUser[] = "Failed to create global user\n";
constexpr char kNoGlobalSite[] = "Failed to create global site\n";
constexpr char kNoMainThread[] = "Could not register main thread, aborting\n";
constexpr char kNoSyncContext[] = "Couldn't create a new context for loading\n";
constexpr char kNoLogFile[] = "Couldn't initialize log file %s\n";
constexpr char kNoBaseDir[] = "Couldn't use base directory %s\n";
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
constexpr char kHostname[] = "My hostname seems to be: %s\n";
constexpr char kDirTooLong[] = "Couldn't make directory %s, directory name too long\n";
constexpr char kMkdirFailed[] = "Couldn't make %s directory\n";
constexpr char kRunning[] = "Running as PID %u\n";
constexpr char kLoadingLabels[] = "Loading definition files...\n";
constexpr char kLabelsLoaded[] = "Loading definition files (done, %u)...\n";
constexpr char kShutdownCode[] = "Shut down with code %d\n";
constexpr char kConfigFailed[] = "Loading configuration of file %s failed at line %u\n";
constexpr char kThreadsLeft[] =
    "Threads were still running, exiting without freeing the shared state\n";
// Root-user creation
constexpr char kUserNameTooLong[] = "Could not create filename for storing the user profile\n";
constexpr char kUserExists[] = "File for user '%s' named '%s' already exists, not overriding\n";
constexpr char kNoPassword[] = "Could not generate a random password\n";
constexpr char kUserOpenFailed[] = "Couldn't open '%s' for creating user '%s' (errno %d)\n";
constexpr char kNoDirName[] =
    "Could not create directory name for fixing users directory permissions\n";
constexpr char kFileStatFailed[] = "Could not figure out file permissions of %s (errno %d)\n";
constexpr char kDirStatFailed[] = "Could not figure out directory permissions of %s (errno %d)\n";
constexpr char kChownFailed[] = "Could not change file ownership of '%s' to %u (errno %d)\n";
constexpr char kUserCreated[] = "User '%s' successfully created in file '%s'\n";
constexpr char kPasswordIs[] = "The password for this account is '%s'\n";
}  // namespace msg

namespace {

struct Options {
  std::string config_file;
  std::string base_dir;
  std::string group;
  std::string user;
  std::string log_file;
  std::string pid_file = "var/qarvod.pid";
  std::string root_user;
  bool create_root = false;
  bool help_pages = false;
  bool daemonize = true;
  unsigned verbosity = 0;
};

// ---------------------------------------------------------------------------------------------
// Command line

void log_banner() {
  log_msg(kLogNotice, kLogTag, msg::kBanner1, kProduct, kVersion);
  log_msg(kLogNotice, kLogTag, msg::kBanner2, kDaemonName, kRelease);
}

void usage(const char* program, int option) {
  log_banner();
  if (option != 'h' && option != '?') log_msg(kLogInfo, kLogTag, msg::kUnknownOption, option);
  log_msg(kLogInfo, kLogTag, msg::kUsageHead, program);
  log_msg(kLogInfo, kLogTag, "\n");
  for (const char* line : msg::kUsageLines) log_msg(kLogInfo, kLogTag, "%s", line);
}

// Parses argv; returns -1 to go on, otherwise the exit status to end with.
int parse_options(int argc, char** argv, Options& opt) {
  opterr = 0;
  optind = 1;
  int c;
  while ((c = getopt(argc, argv, "c:CdfD:g:u:L:P:R:svVh?")) != -1) {
    switch (c) {
      case 'c': opt.config_file = optarg; break;
      case 'C': opt.help_pages = true; break;
      case 'd': opt.daemonize = true; break;
      case 'f': opt.daemonize = false; break;
      case 'D': opt.base_dir = optarg; break;
      case 'g': opt.group = optarg; break;
      case 'u': opt.user = optarg; break;
      case 'L': opt.log_file = optarg; break;
      case 'P': opt.pid_file = optarg; break;
      case 'R':
        opt.create_root = true;
        opt.root_user = optarg;
        break;
      case 's': opt.verbosity = 0; break;
      case 'v': ++opt.verbosity; break;
      case 'V':
        std::printf("Product: %s\n", kProduct);
        std::printf("Version: %s\n", kVersion);
        std::printf("Release: %s\n", kRelease);
        std::fflush(stdout);
        return 0;
      case 'h': usage(argv[0], 'h'); return 255;
      default:
        // getopt answers '?' both for "-?" and for an unknown option (then named by optopt).
        usage(argv[0], (c == '?' && optopt != 0 && optopt != '?') ? optopt : c);
        return 255;
    }
  }
  state().verbosity = opt.verbosity;
  return -1;
}

// ---------------------------------------------------------------------------------------------
// Root-user creation

// Messages of the user-name rules, for the console.
class StderrSink : public MessageSink {
 public:
  void vprint(bool, const char* fmt, va_list ap) override __attribute__((format(printf, 3, 0))) {
    std::vfprintf(stderr, fmt, ap);
  }
};

bool valid_user_name(const std::string& name) {
  StderrSink sink;
  return user::check_user_name(&sink, name).ok();
}

// Gives the new file the owner of its directory, so a root-run -R leaves a file the daemon's own
// user can read.
bool fix_user_file_owner(const char* path) {
  char dir[1024];
  int n = std::snprintf(dir, sizeof dir, "%s", path);
  char* slash = std::strrchr(dir, '/');
  if (n < 0 || static_cast<std::size_t>(n) >= sizeof dir || slash == nullptr) {
    std::fprintf(stderr, msg::kNoDirName);
    return false;
  }
  *slash = '\0';
  struct stat fst {}, dst {};
  if (::stat(path, &fst) != 0) {
    std::fprintf(stderr, msg::kFileStatFailed, path, errno);
    return false;
  }
  if (::stat(dir, &dst) != 0) {
    std::fprintf(stderr, msg::kDirStatFailed, dir, errno);
    return false;
  }
  if (fst.st_uid == dst.st_uid) return true;
  if (::chown(path, dst.st_uid, dst.st_gid) != 0) {
    std::fprintf(stderr, msg::kChownFailed, path, static_cast<unsigned>(dst.st_uid), errno);
    return false;
  }
  return true;
}

// ---------------------------------------------------------------------------------------------
// Start-up steps

bool daemonize() {
  std::fflush(stdout);
  std::fflush(stderr);
  pid_t pid = ::fork();
  if (pid < 0) {
    log_errno(kLogError, kLogTag, errno, msg::kForkFailed);
    std::exit(255);
  }
  if (pid > 0) std::_Exit(0);
  ::setsid();
  return true;
}

void reopen_std_streams() {
  int in = ::open("/dev/null", O_RDONLY);
  int out = ::open("/dev/null", O_WRONLY);
  if (in >= 0) {
    ::dup2(in, STDIN_FILENO);
    if (in != STDIN_FILENO) ::close(in);
  }
  if (out >= 0) {
    ::dup2(out, STDOUT_FILENO);
    ::dup2(out, STDERR_FILENO);
    if (out != STDOUT_FILENO && out != STDERR_FILENO) ::close(out);
  }
}

Status switch_user_group(cli::Context& ctx, const std::string& user, const std::string& group) {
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
  if (pid_file_fd() >= 0) (void)::fchown(pid_file_fd(), uid, gid);

  bool group_ok = true;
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

void set_analysis_thread_count(cli::Context& ctx) {
  unsigned count = count_physical_cpus("/proc/cpuinfo");
  if (count > 0) {
    ctx.msg(msg::kPhysicalCpus, count, count == 1 ? "" : "s");
  } else {
    long online = ::sysconf(_SC_NPROCESSORS_ONLN);
    count = online > 0 ? static_cast<unsigned>(online) : 0;
    ctx.msg(msg::kOnlineCpus, count, count == 1 ? "" : "s");
  }
  if (count >= 1) {
    long online = ::sysconf(_SC_NPROCESSORS_ONLN);
    // More packages than online CPUs can't happen on a sane host; never ask for more threads.
    unsigned wanted = (online > 0 && count > static_cast<unsigned>(online)) ? static_cast<unsigned>(online) : count;
    (void)admin::set_analysis_threads(ctx, wanted, online);
    unsigned n = state().analysis_threads.load();
    ctx.msg(msg::kUsingThreads, n, n == 1 ? "" : "s");
  } else {
    ctx.msg(msg::kNoCpuInfo, state().analysis_threads.load());
  }
}

Status make_var_dirs(cli::Context& ctx) {
  for (const char* dir : {"var", "var/log", "var/jobs"}) {
    char path[PATH_MAX];
    int n = std::snprintf(path, sizeof path, "%s/%s/", state().base_dir.c_str(), dir);
    if (n < 0 || static_cast<std::size_t>(n) >= sizeof path) {
      ctx.msg(msg::kDirTooLong, dir);
      return kRefused;
    }
    if (::mkdir(path, 0750) != 0 && errno != EEXIST) {
      ctx.msg_errno(errno, msg::kMkdirFailed, path);
      return kRefused;
    }
  }
  return kOk;
}

// Start-up step 18: brings the services up, serves until a stop, brings them down.
Status run_daemon(cli::Context& ctx) {
  if (Status st = make_var_dirs(ctx); !st.ok()) return st;
  ThreadRef main_thread = thread_register(&ctx, kDaemonName, nullptr, false);
  if (!main_thread) {
    ctx.msg(msg::kNoMainThread);
    return kFailed;
  }
  SocketSet cli_sockets;
  if (Status cli_st = cli_listen(ctx, cli_sockets); !cli_st.ok()) {
    thread_unregister(main_thread);
    return cli_st;
  }
  cli::reply(ctx, kLogTag, kOk);
  // A broken label file is reported; start-up goes on without the labels from there on.
  ctx.msg(msg::kLoadingLabels);
  const Status labels_st = admin::labels_load(ctx, state().base_dir);
  ctx.msg(msg::kLabelsLoaded, static_cast<unsigned>(labels_st.code()));
  cli::reply(ctx, kLogTag, labels_st);
  Status st = flow::build_aggregation_templates();
  if (st.code() < 200 || st.code() > 399) {
    thread_unregister(main_thread);
    return st;
  }
  st = user::users_load(&ctx, state().base_dir);
  cli::reply(ctx, kLogTag, st);
  if (st.code() >= 200 && st.code() <= 399) {
    log_msg(kLogNotice, kLogTag, msg::kRunning, static_cast<unsigned>(::getpid()));
    cli_accept_loop(cli_sockets);
    st = kOk;
  }
  thread_unregister(main_thread);
  return st;
}

// Start-up steps 5 to 18; returns the code the shutdown sequence reports.
Status start_up(const Options& opt, std::unique_ptr<cli::Context>& ctx) {
  ctx = cli::Context::create_system();
  if (!ctx) {
    std::fprintf(stderr, msg::kNoContext);
    return kFailed;
  }
  if (!store::ldb_list_init().ok()) {
    ctx->msg(msg::kNoInit);
    return kFailed;
  }
  store::set_ldb_env(&daemon_ldb_env());
  if (!init_state()) {
    ctx->msg(msg::kNoCwd);
    return kFailed;
  }
  state().verbosity = opt.verbosity;
  set_sync_hook([] {
    state().syncing = true;
    (void)store::ldb_sync_all(nullptr);
    state().syncing = false;
  });
  if (!user::sessions_open()) {
    ctx->msg(msg::kNoSessionDb);
    return kFailed;
  }
  set_session_saver(&user::session_save);
  if (!user::users_init().ok()) {
    ctx->msg(msg::kNoGlobalUser);
    return kFailed;
  }
  if (Status st = site::site_table_init(); !st.ok()) {
    ctx->msg(msg::kNoGlobalSite);
    return st;
  }
  ctx = cli::Context::create_system();
  user::ctx_login_system(*ctx);

  if (!opt.log_file.empty()) {
    state().log_file = std::fopen(opt.log_file.c_str(), "ae");
    if (state().log_file == nullptr) {
      ctx->msg_errno(errno, msg::kNoLogFile, opt.log_file.c_str());
      request_stop();
      return kFailed;
    }
    if (opt.daemonize) reopen_std_streams();
  }
  if (!opt.base_dir.empty()) {
    char resolved[PATH_MAX];
    if (::realpath(opt.base_dir.c_str(), resolved) == nullptr || ::chdir(resolved) != 0) {
      ctx->msg_errno(errno, msg::kNoBaseDir, opt.base_dir.c_str());
      return kFailed;
    }
    state().base_dir = resolved;
  }
  if (!opt.config_file.empty()) state().config_file = opt.config_file;

  state().daemonized = opt.daemonize;
  prepare_signal_lines();  // a fatal signal from here on is written where the log goes
  log_banner();

  if (opt.help_pages) {
    state().verbosity = 10;
    ctx->clean_output = true;
    Status st = cli::run_command_line(*ctx, "fullhelp");
    cli::reply(*ctx, kLogTag, st);
    return st;
  }

  if (Status st = take_pid_file(*ctx, opt.pid_file.c_str()); !st.ok()) return st;
  cli::reply(*ctx, kLogTag, kOk);

  if (!opt.user.empty() || !opt.group.empty()) {
    Status st = switch_user_group(*ctx, opt.user, opt.group);
    cli::reply(*ctx, kLogTag, st);
  }
  set_analysis_thread_count(*ctx);
  ctx->msg(msg::kHostname, state().hostname.c_str());
  cli::reply(*ctx, kLogTag, kOk);
  {
    Status st = admin::compressor_discover(*ctx);
    cli::reply(*ctx, kLogTag, st);
  }

  // The configuration file is a list of "system set" commands: run from inside that menu.
  ctx->menu_depth = 0;
  ctx->clean_output = true;
  Status st = cli::run_command_line(*ctx, "system set");
  ctx->clean_output = false;
  if (st.code() != 200) return st;
  // An empty configuration file has no lines to run (the file runner refuses empty files).
  struct stat conf {};
  bool empty_config = ::stat(state().config_file.c_str(), &conf) == 0 && S_ISREG(conf.st_mode) && conf.st_size == 0;
  cli::FileRun run = empty_config ? cli::FileRun{kOk, 0} : cli::run_file(*ctx, state().config_file, false);
  if (run.status.code() != 200) {
    ctx->msg(msg::kConfigFailed, state().config_file.c_str(), run.failed_line);
    return run.status;
  }
  ctx->cached_comment.clear();
  cli::reply(*ctx, kLogTag, kOk);

  return run_daemon(*ctx);
}

void shut_down(Status code, cli::Context* ctx) {
  report_signals();
  if (ctx) cli::reply(*ctx, kLogTag, code);
  request_stop();
  (void)store::ldb_sync_all(nullptr);
  // Test hook: shorter waiting rounds (1 to 5000 ms), so a test reaches the give-up in seconds.
  if (const char* v = std::getenv("QARVO_TEST_WAIT_ROUND_MS")) {
    const unsigned long ms = parse_decimal_lenient<unsigned long>(v).value;
    if (ms >= 1 && ms <= 5000) thread_set_wait_round(std::chrono::milliseconds(ms));
  }
  const bool all_ended = thread_wait_all();
  report_signals();
  if (!all_ended) {
    // A cancelled thread runs on until its next cancellation point and may still use users,
    // sessions, sites or labels: write the databases and leave without freeing any of it.
    log_msg(kLogWarn, kLogTag, msg::kThreadsLeft);
    (void)store::ldb_sync_all(nullptr);
    release_pid_file();
    if (ctx) {
      ctx->msg(msg::kShutdownCode, code.code());
      cli::reply(*ctx, kLogTag, code);
    }
    std::fflush(nullptr);
    std::_Exit(code.code() == 200 ? 0 : code.code());
  }
  {
    std::lock_guard lock(state_mutex());
    admin::relay_close();
    site::site_table_clear();
    user::users_clear();
    user::sessions_close();
    admin::labels_close();
  }
  store::ldb_close_all();
  free_state();
  release_pid_file();
  if (ctx) {
    ctx->msg(msg::kShutdownCode, code.code());
    cli::reply(*ctx, kLogTag, code);
  }
}

}  // namespace

unsigned count_physical_cpus(const char* cpuinfo_path) {
  auto file = platform::LineReader::open(cpuinfo_path, 2047);
  if (!file) return 0;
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

int create_root_user(const std::string& name) {
  if (!valid_user_name(name)) return 255;
  char path[1024];
  int n = std::snprintf(path, sizeof path, "users/%s", name.c_str());
  if (n < 0 || static_cast<std::size_t>(n) >= sizeof path) {
    std::fprintf(stderr, msg::kUserNameTooLong);
    return 255;
  }
  struct stat st {};
  if (::lstat(path, &st) == 0) {
    std::fprintf(stderr, msg::kUserExists, name.c_str(), path);
    return 255;
  }
  std::string password = user::random_password(16);
  char hash[256];
  if (!user::password_hash(nullptr, 'a', password, hash, sizeof hash).ok()) {
    std::fprintf(stderr, msg::kNoPassword);
    return 255;
  }
  // O_EXCL: never write through a file (or link) that appeared since the check above.
  int fd = ::open(path, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd < 0) {
    int err = errno;
    if (err == EEXIST) {
      std::fprintf(stderr, msg::kUserExists, name.c_str(), path);
    } else {
      std::fprintf(stderr, msg::kUserOpenFailed, path, name.c_str(), err);
    }
    return 255;
  }
  (void)::fchmod(fd, 0600);
  char text[2048];
  int len = std::snprintf(text, sizeof text,
                          "name \"%s\"\npassword \"%s\"\nfullname \"%s\"\nsites \"@%s \"\n"
                          "login_created \"%u\"\ncanexpirepassword no\n",
                          name.c_str(), hash, name.c_str(), kGlobalSite,
                          static_cast<unsigned>(std::time(nullptr)));
  bool written = len > 0 && ::write(fd, text, static_cast<std::size_t>(len)) == len;
  int err = errno;
  ::close(fd);
  if (!written) {
    std::fprintf(stderr, msg::kUserOpenFailed, path, name.c_str(), err);
    ::unlink(path);
    return 255;
  }
  if (!fix_user_file_owner(path)) return 255;
  std::printf(msg::kUserCreated, name.c_str(), path);
  std::printf(msg::kPasswordIs, password.c_str());
  std::fflush(stdout);
  return 0;
}

int daemon_main(int argc, char** argv) {
  errno = 0;
  install_stop_handlers();
  std::srand(static_cast<unsigned>(std::time(nullptr) + 42));

  Options opt;
  if (int status = parse_options(argc, argv, opt); status >= 0) return status;
  if (opt.create_root) {
    if (!opt.base_dir.empty() && ::chdir(opt.base_dir.c_str()) != 0) {
      std::fprintf(stderr, msg::kNoBaseDir, opt.base_dir.c_str());
      return 255;
    }
    return create_root_user(opt.root_user);
  }
  if (opt.help_pages) opt.daemonize = false;
  if (opt.daemonize) {
    daemonize();
    reopen_std_streams();
  }
  install_signal_dispositions();

  std::unique_ptr<cli::Context> ctx;
  Status code = start_up(opt, ctx);
  shut_down(code, ctx.get());
  ctx.reset();
  return code.code() == 200 ? 0 : code.code();
}

void sync_databases_now() {
  if (auto ctx = cli::Context::create_system()) {
    state().syncing = true;
    Status st = store::ldb_sync_all(ctx.get());
    state().syncing = false;
    cli::reply(*ctx, kLogTag, st);
  } else {
    log_msg(kLogError, kLogTag, msg::kNoSyncContext);
  }
}

}  // namespace qarvo::app
