// The shutdown sequence: the one place that states the order in which the daemon stops.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <mutex>

#include "admin/labels.h"
#include "admin/settings.h"
#include "app/application.h"
#include "app/daemon.h"
#include "cli/context.h"
#include "cli/interpreter.h"
#include "common/text.h"
#include "platform/log.h"
#include "platform/pidfile.h"
#include "platform/signals.h"
#include "platform/state.h"
#include "platform/threads.h"
#include "site/site_conf.h"
#include "site/site_table.h"
#include "store/ldb.h"
#include "store/period_set.h"
#include "store/stop.h"

namespace qarvo::app {

// The program's top uses the platform layer throughout.
using namespace qarvo::platform;

namespace msg {
constexpr char kShutdownCode[] = "Shut down with code %d\n";
constexpr char kThreadsLeft[] =
    "Threads were still running, exiting without freeing the shared state\n";
}  // namespace msg

void Application::stop(Status code) {
  cli::Context* ctx = ctx_.get();
  report_signals();
  if (ctx) cli::reply(*ctx, kLogTag, code);
  store::request_stop();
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
    site::sites_close_all(state().base_dir);
    site::site_table_clear();
    users_.reset();
    sessions_.reset();
    admin::labels_close();
  }
  store::bdb_close_all();
  store::ldb_close_all();
  // The last databases wrote their files with the environment's paths: only now let it go.
  ldb_env_scope_.reset();
  free_state();
  release_pid_file();
  if (ctx) {
    ctx->msg(msg::kShutdownCode, code.code());
    cli::reply(*ctx, kLogTag, code);
  }
  ctx_.reset();
}

}  // namespace qarvo::app
