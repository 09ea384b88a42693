// The running daemon: its directories, the CLI endpoints, labels, templates and users, then the
// accept loop until a stop. Also the database sync that signals ask for.
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <string>

#include "admin/labels.h"
#include "app/application.h"
#include "app/cli_server.h"
#include "app/daemon.h"
#include "cli/context.h"
#include "cli/interpreter.h"
#include "common/text.h"
#include "flow/netflow.h"
#include "platform/endpoint.h"
#include "platform/log.h"
#include "platform/state.h"
#include "platform/threads.h"
#include "store/ldb.h"
#include "store/period_set.h"
#include "site/site_conf.h"
#include "user/user.h"

namespace qarvo::app {

// The program's top uses the platform layer throughout.
using namespace qarvo::platform;

namespace msg {
constexpr char kNoMainThread[] = "Could not register main thread, aborting\n";
constexpr char kNoSyncContext[] = "Couldn't create a new context for loading\n";
constexpr char kDirTooLong[] = "Couldn't make directory %s, directory name too long\n";
constexpr char kMkdirFailed[] = "Couldn't make %s directory\n";
constexpr char kRunning[] = "Running as PID %u\n";
constexpr char kLoadingLabels[] = "Loading definition files...\n";
constexpr char kLabelsLoaded[] = "Loading definition files (done, %u)...\n";
constexpr char kLoadingSites[] = "Loading sites...\n";
constexpr char kSitesLoaded[] = "Loading sites (done, %u)...\n";
}  // namespace msg

namespace {

std::string locked_copy_flow_url() {
  std::lock_guard lock(state_mutex());
  return state().flow_url;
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

}  // namespace

Status Application::serve() {
  cli::Context& ctx = *ctx_;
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
  // A site whose configuration fails is unloaded; start-up goes on with the others.
  ctx.msg(msg::kLoadingSites);
  unsigned sites_loaded = 0;
  const Status sites_st = site::sites_load_all(ctx, state().base_dir, sites_loaded);
  ctx.msg(msg::kSitesLoaded, static_cast<unsigned>(sites_st.code()));
  cli::reply(ctx, kLogTag, sites_st);
  // The period databases rotate from here on (its first round cycles what the sites opened).
  cli::reply(ctx, kLogTag, store::riredu_thread_start(&ctx));
  st = user::users_load(&ctx, state().base_dir);
  cli::reply(ctx, kLogTag, st);
  if (st.code() >= 200 && st.code() <= 399) {
    st = start_collector();
    cli::reply(ctx, kLogTag, st);
  }
  if (st.code() >= 200 && st.code() <= 399) {
    log_msg(kLogNotice, kLogTag, msg::kRunning, static_cast<unsigned>(::getpid()));
    cli_accept_loop(cli_sockets, client_sessions_);
    st = kOk;
  }
  thread_unregister(main_thread);
  return st;
}

Status Application::start_collector() {
  const std::string url = locked_copy_flow_url();
  collector_.emplace(live_analysis_);
  // Test hook: buffers rotate after this many seconds (1 to 300) instead of five minutes, so a
  // test sees its flows analysed in seconds.
  if (const char* v = std::getenv("QARVO_TEST_ROTATE_SECONDS")) {
    const unsigned long s = parse_decimal_lenient<unsigned long>(v).value;
    if (s >= 1 && s <= 300) collector_->set_rotate_seconds(static_cast<std::int64_t>(s));
  }
  return collector_->start(*ctx_, url, state().flow_rcvbuf.load());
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
