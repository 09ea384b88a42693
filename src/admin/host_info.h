// admin/host_info.h: what the daemon reports about its host ("system show hostinfo"): operating
// system and release (uname), the host's uptime (/proc/uptime), processor count and model
// (/proc/cpuinfo), memory (the Mem lines of /proc/meminfo) and the distribution (the output of
// the fixed command "lsb_release -a").
// Locks: none; every file and program is read afresh on each call.
#pragma once

#include "common/message_sink.h"
#include "common/status.h"

namespace qarvo::admin {

// Prints the host's details as data lines; a file or program that can't be read leaves its lines
// out (uptime: a note in its place). Always 200.
Status host_info_report(MessageSink& ctx);

}  // namespace qarvo::admin
