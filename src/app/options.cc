/*
 * Reads the daemon's command line into Options with getopt, and prints the banner, the version and
 * the usage text. parse_options returns -1 when start-up should go on, after copying the verbosity
 * into the shared state. It returns 0 after -V, and 255 after -h or an unknown option; the caller
 * exits with either status. usage logs the banner, then the unknown option if there is one, then
 * the option list.
 */
#include "app/options.h"

#include <getopt.h>

#include <cstdio>

#include "app/daemon.h"
#include "platform/log.h"
#include "platform/state.h"
#include "platform/version.h"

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
}  // namespace msg

namespace {

void usage(const char* program, int option) {
  log_banner();
  if (option != 'h' && option != '?') log_msg(kLogInfo, kLogTag, msg::kUnknownOption, option);
  log_msg(kLogInfo, kLogTag, msg::kUsageHead, program);
  log_msg(kLogInfo, kLogTag, "\n");
  for (const char* line : msg::kUsageLines) log_msg(kLogInfo, kLogTag, "%s", line);
}

}  // namespace

void log_banner() {
  log_msg(kLogNotice, kLogTag, msg::kBanner1, kProduct, kVersion);
  log_msg(kLogNotice, kLogTag, msg::kBanner2, kDaemonName, kRelease);
}

int parse_options(int argc, char** argv, Options& opt) {
  // opterr 0 stops getopt from printing its own error, so usage reports it instead; resetting
  // optind restarts the scan even if getopt already ran.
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
      // -s sets the level back to zero, so a later -v counts up from there again.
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
  // Reached only when no option ended the parse; logging reads the verbosity from the shared
  // state.
  state().verbosity = opt.verbosity;
  return -1;
}

}  // namespace qarvo::app
