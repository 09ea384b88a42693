// app/options.h: the daemon's command line (-c -C -d -f -D -g -u -L -P -R -s -v -V), the usage
// text and the banner. Parsing only records what was asked; the application acts on it.
#pragma once

#include <string>

namespace qarvo::app {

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

// The two banner lines (level 5, tag "qarvod").
void log_banner();

// Parses argv into `opt` (every option with a value keeps the last one given) and sets the state's
// verbosity. Returns -1 to go on, otherwise the exit status to end with: 0 after -V (printed on
// the standard output), 255 after the usage text (-h, -?, an unknown option).
int parse_options(int argc, char** argv, Options& opt);

}  // namespace qarvo::app
