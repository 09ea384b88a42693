// app/daemon.h: the daemon's main and what the rest of the program's top shares: its log tag, the
// global site's name, the processor count and the database sync the signals ask for. The parts:
// options.h (command line), root_user.h (-R), process.h (daemonizing, user switch, CPU count),
// application.h (start-up and shutdown in their fixed order), cli_server.h (the accept loop). The
// signal handlers are in platform/signals.h.
#pragma once

#include "platform/version.h"

namespace qarvo::app {

inline constexpr char kLogTag[] = "qarvod";
inline constexpr char kGlobalSite[] = "-qarvo-";

// Runs the whole daemon; returns the process exit status: 0 (normal end, -V, daemon parent),
// 255 (usage, fork failure, -R failure, emergency exit), 214 (Terminate), or the final start-up
// code otherwise. A fatal signal ends the process by that signal, after its log line.
int daemon_main(int argc, char** argv);

// Number of distinct physical packages named by "physical id" lines of a cpuinfo file; 0 when the
// file can't be read or has no such line. Ids above 31 count as id 0.
unsigned count_physical_cpus(const char* cpuinfo_path);

// Writes every database to disk now (SIGUSR1/SIGUSR2 ask for it; the accept loop calls this).
void sync_databases_now();

}  // namespace qarvo::app
