// admin/settings.h: daemon-wide settings that need more than a field store: the analysis thread
// count (checked against the online CPUs) and the flow relay socket. Locks: the relay lock guards
// the relay socket; the collector takes it for reading while relaying, a reconfiguration for
// writing. It sits after the state mutex.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "common/status.h"

namespace qarvo::cli {
class Context;
}

namespace qarvo::admin {

inline constexpr char kLogTag[] = "system";
inline constexpr unsigned kMaxAnalysisThreads = 32;

// Sets the analysis threads per run: refused (400) above `online` CPUs (when online > 0) or for 0;
// above 32 lowered to 32. Replies in ctx.
Status set_analysis_threads(cli::Context& ctx, unsigned long long requested, long online);
// The same for the text of a command argument, with the online CPUs of this host.
Status set_analysis_threads(cli::Context& ctx, std::string_view arg);

// Closes any relay, then: "disable"/"none" switch relaying off; anything else is connected as a
// datagram client (default service 2055). 200 or 400, with replies in ctx.
Status relay_configure(cli::Context& ctx, std::string_view target);
void relay_close();
bool relay_active();
// Sends one export packet to the relay, if any: an atomic check first (no lock without a
// relay), then a send that never waits. A full socket drops the packet (counted); any other
// failure logs "Flow Forwarding Failed (size %u), disabling it\n" and turns forwarding off.
void relay_send(const std::uint8_t* data, std::size_t size);
// Packets not forwarded because the relay socket was full.
std::uint64_t relay_drops();

}  // namespace qarvo::admin
