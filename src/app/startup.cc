// Start-up from the system context to the configuration file, in the daemon's fixed order.
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>

#include "admin/compressor.h"
#include "app/application.h"
#include "app/daemon.h"
#include "app/process.h"
#include "cli/context.h"
#include "cli/interpreter.h"
#include "platform/log.h"
#include "platform/pidfile.h"
#include "platform/signals.h"
#include "platform/state.h"
#include "site/site_table.h"
#include "store/ldb.h"
#include "store/period_set.h"
#include "store/stop.h"
#include "user/session_menu.h"
#include "user/user_menu.h"

namespace qarvo::app {

// The program's top uses the platform layer throughout.
using namespace qarvo::platform;

namespace msg {
constexpr char kNoContext[] = "Couldn't initialize initial context\n";
constexpr char kNoInit[] = "Couldn't init()\n";
constexpr char kNoCwd[] = "Couldn't get current working directory\n";
constexpr char kNoSessionDb[] = "Failed to create session DB\n";
constexpr char kNoGlobalUser[] = "Failed to create global user\n";
constexpr char kNoGlobalSite[] = "Failed to create global site\n";
constexpr char kNoLogFile[] = "Couldn't initialize log file %s\n";
constexpr char kNoBaseDir[] = "Couldn't use base directory %s\n";
constexpr char kHostname[] = "My hostname seems to be: %s\n";
constexpr char kConfigFailed[] = "Loading configuration of file %s failed at line %u\n";
}  // namespace msg

Application::Application(const Options& opt) : opt_(opt) {}

Application::~Application() = default;

void Application::SessionSaver::client_left(cli::Context& ctx) { user::session_client_left(ctx); }

Status Application::start() {
  ctx_ = cli::Context::create_system();
  if (!ctx_) {
    std::fprintf(stderr, msg::kNoContext);
    return kFailed;
  }
  if (Status st = create_state(); !st.ok()) return st;
  // A fresh system context for the rest of start-up, with no site selected.
  ctx_ = cli::Context::create_system();
  user::ctx_login_system(*ctx_);
  if (Status st = open_log(); !st.ok()) return st;
  if (opt_.help_pages) return print_help_pages();
  if (Status st = configure(); st.code() != 200) return st;
  return serve();
}

// Creates the process-wide LDB list, installs the store's environment, then the state with the
// sessions database, the System User and the Administrative site.
Status Application::create_state() {
  if (!store::ldb_list_init().ok() || !store::bdb_list_init(ctx_.get()).ok()) {
    ctx_->msg(msg::kNoInit);
    return kFailed;
  }
  ldb_env_scope_.emplace(ldb_env_);
  if (!init_state()) {
    ctx_->msg(msg::kNoCwd);
    return kFailed;
  }
  state().verbosity = opt_.verbosity;
  sessions_.emplace(&session_selections_);
  if (!sessions_->ok()) {
    ctx_->msg(msg::kNoSessionDb);
    return kFailed;
  }
  users_.emplace();
  if (!users_->status().ok()) {
    ctx_->msg(msg::kNoGlobalUser);
    return kFailed;
  }
  if (Status st = site::site_table_init(site_parts_); !st.ok()) {
    ctx_->msg(msg::kNoGlobalSite);
    return st;
  }
  return kOk;
}

// The log file and the base directory, then the banner.
Status Application::open_log() {
  cli::Context& ctx = *ctx_;
  if (!opt_.log_file.empty()) {
    state().log_file = std::fopen(opt_.log_file.c_str(), "ae");
    if (state().log_file == nullptr) {
      ctx.msg_errno(errno, msg::kNoLogFile, opt_.log_file.c_str());
      store::request_stop();
      return kFailed;
    }
    if (opt_.daemonize) reopen_std_streams();
  }
  if (!opt_.base_dir.empty()) {
    char resolved[PATH_MAX];
    if (::realpath(opt_.base_dir.c_str(), resolved) == nullptr || ::chdir(resolved) != 0) {
      ctx.msg_errno(errno, msg::kNoBaseDir, opt_.base_dir.c_str());
      return kFailed;
    }
    state().base_dir = resolved;
  }
  if (!opt_.config_file.empty()) state().config_file = opt_.config_file;

  state().daemonized = opt_.daemonize;
  prepare_signal_lines();  // a fatal signal from here on is written where the log goes
  log_banner();

  return kOk;
}

// -C: the whole help tree into the log (and, not daemonized, onto the standard output).
Status Application::print_help_pages() {
  state().verbosity = 10;
  ctx_->clean_output = true;
  Status st = cli::run_command_line(*ctx_, "fullhelp");
  cli::reply(*ctx_, kLogTag, st);
  return st;
}

// From the PID file to the configuration file; 200 when the daemon may run.
Status Application::configure() {
  cli::Context& ctx = *ctx_;
  if (Status st = take_pid_file(ctx, opt_.pid_file.c_str()); !st.ok()) return st;
  cli::reply(ctx, kLogTag, kOk);

  if (!opt_.user.empty() || !opt_.group.empty()) {
    Status st = switch_user_group(ctx, opt_.user, opt_.group);
    cli::reply(ctx, kLogTag, st);
  }
  set_analysis_thread_count(ctx);
  ctx.msg(msg::kHostname, state().hostname.c_str());
  cli::reply(ctx, kLogTag, kOk);
  {
    Status st = admin::compressor_discover(ctx);
    cli::reply(ctx, kLogTag, st);
  }

  // The configuration file is a list of "system set" commands: run from inside that menu.
  ctx.menu_depth = 0;
  ctx.clean_output = true;
  Status st = cli::run_command_line(ctx, "system set");
  ctx.clean_output = false;
  if (st.code() != 200) return st;
  // An empty configuration file has no lines to run (the file runner refuses empty files).
  struct stat conf {};
  bool empty_config = ::stat(state().config_file.c_str(), &conf) == 0 && S_ISREG(conf.st_mode) && conf.st_size == 0;
  cli::FileRun run = empty_config ? cli::FileRun{kOk, 0} : cli::run_file(ctx, state().config_file, false);
  if (run.status.code() != 200) {
    ctx.msg(msg::kConfigFailed, state().config_file.c_str(), run.failed_line);
    return run.status;
  }
  ctx.cached_comment.clear();
  cli::reply(ctx, kLogTag, kOk);
  return kOk;
}

}  // namespace qarvo::app
