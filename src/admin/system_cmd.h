// admin/system_cmd.h: the "system" menu: daemon settings (set/get), reports on the daemon and its
// host (show), compressors (misc), file retrieval, rehash and shutdown. The menu tables are in
// system_cmd.cc; the handlers of set, get, show and file in system_set.cc, system_get.cc,
// system_show.cc and system_file.cc (admin/system_handlers.h), the host report in host_info.cc.
// Locks: settings are fields of the process state (platform/state.h, state mutex).
#pragma once

#include <string>

#include "cli/command.h"

namespace qarvo::admin {

extern const cli::Menu kSystemMenu;

// The palette of the user interface: 32 entries of four 24-bit shades (entry 0: greys for
// "other" items).
extern const unsigned kColors[32][4];

// "%s%u days %02u:%02u:%02u\n" for a number of seconds.
std::string uptime_line(const char* prefix, unsigned long long seconds);

// The build information printed by "system show version".
std::string build_information();

}  // namespace qarvo::admin
