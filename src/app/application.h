// app/application.h: the daemon as one object. It owns what the subsystems need from start-up to
// shutdown (the start-up context, the store's environment, the sessions database, the user list,
// the CLI server's link to the sessions) and brings them up and down in the daemon's fixed order:
// start() runs the start-up steps from the system context to the accept loop (startup.cc, and
// serve.cc for the running daemon), stop() the shutdown sequence (shutdown.cc). Steps before
// (options, -R, daemonizing, signal dispositions) are daemon_main's (daemon.cc).
//
// What stays process-wide, and why (the rest is owned here and passed to who needs it):
//   state (platform/state.h)        the running flag, the wake-up descriptor and the log
//                                   destinations are used by the signal handlers and the log
//                                   writer, which run before and after this object, in any thread.
//   PID file (platform/pidfile.h)   the fatal-signal handler and Terminate remove it.
//   thread registry, process list   threads of every module register from wherever they start,
//                                   and threads the shutdown gave up on use it until the exit.
//   LDB list (store/ldb.h)          every database's last release and the `db` command handlers
//                                   (static menu tables, given only a context) reach it.
//   BDB list (store/period_set.h)   RireduThread and the `db listb` handler walk it; domains
//                                   hold its sets. Closed after the sites, before the LDB list.
//   store environment               read by those handlers and by every database's file paths and
//                                   sorted views; this object installs its own (LdbEnvScope).
//   users, sessions (user/)         reached by command handlers through the static menu tables;
//                                   their lifetime (and the clock and selections they carry) is
//                                   owned here (user::Users, user::Sessions).
//   site table, labels and the port-application table, compressor table, relay socket
//                                   read by command handlers (static tables) and per flow by the
//                                   collector and analysis; opened and closed here, in order.
//   CLI client table (cli_server.cc) client threads may outlive the accept loop.
#pragma once

#include <memory>
#include <optional>

#include "app/cli_server.h"
#include "app/live_analysis.h"
#include "app/options.h"
#include "app/site_parts.h"
#include "app/store_env.h"
#include "collect/collector.h"
#include "common/status.h"
#include "user/session.h"
#include "user/user.h"

namespace qarvo::cli {
class Context;
}

namespace qarvo::app {

class Application {
 public:
  explicit Application(const Options& opt);
  ~Application();
  Application(const Application&) = delete;
  Application& operator=(const Application&) = delete;

  // Start-up from creating the system context to the end of the accept loop; returns the code
  // the shutdown sequence reports (200 after a normal stop).
  Status start();

  // The shutdown sequence (always run after start()): prints `code`, stops, writes the databases,
  // waits for the registered threads and closes every subsystem in order. When threads are still
  // running after the wait, writes the databases and ends the process without freeing anything.
  void stop(Status code);

 private:
  // Saves a leaving client's session through the session module.
  class SessionSaver : public ClientSessions {
   public:
    void client_left(cli::Context& ctx) override;
  };

  Status create_state();    // the LDB list, the state, sessions, users and the Administrative site
  Status open_log();        // log file, base directory, banner
  Status print_help_pages();  // -C
  Status configure();       // PID file, user and group, CPUs, compressors, configuration file
  Status serve();           // the running daemon: var/, CLI endpoints, labels, users, accept loop
  Status start_collector();  // the flow endpoints and the collector's threads

  const Options opt_;
  std::unique_ptr<cli::Context> ctx_;  // the start-up context; reports the shutdown too
  SiteUserLdbEnv ldb_env_;
  std::optional<store::LdbEnvScope> ldb_env_scope_;
  AppSessionSelections session_selections_;  // given to the sessions; outlives them
  std::optional<user::Sessions> sessions_;
  std::optional<user::Users> users_;
  SessionSaver client_sessions_;
  AppSiteParts site_parts_;  // given to the site table; outlives it
  LiveAnalysis live_analysis_;  // the analysis side of the collector
  std::optional<collect::Collector> collector_;  // its threads end before the shutdown frees it
};

}  // namespace qarvo::app
