// The daemon's main: the steps before the application exists (options, -R, daemonizing, signal
// dispositions), then the application's start and stop.
#include "app/daemon.h"

#include <cerrno>
#include <cstdlib>
#include <ctime>

#include "app/application.h"
#include "app/options.h"
#include "app/process.h"
#include "app/root_user.h"
#include "platform/signals.h"

namespace qarvo::app {

int daemon_main(int argc, char** argv) {
  errno = 0;
  platform::install_stop_handlers();
  std::srand(static_cast<unsigned>(std::time(nullptr) + 42));

  Options opt;
  if (int status = parse_options(argc, argv, opt); status >= 0) return status;
  if (opt.create_root) return create_root_user_in(opt.base_dir, opt.root_user);
  if (opt.help_pages) opt.daemonize = false;
  if (opt.daemonize) {
    daemonize();
    reopen_std_streams();
  }
  platform::install_signal_dispositions();

  Application app(opt);
  const Status code = app.start();
  app.stop(code);
  return code.code() == 200 ? 0 : code.code();
}

}  // namespace qarvo::app
