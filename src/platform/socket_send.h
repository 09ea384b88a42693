// platform/socket_send.h: sending on a connected socket. Every send uses MSG_NOSIGNAL, so a peer
// that went away never raises SIGPIPE, and loops until the whole text is out.
// Locks: none. Sends on a socket are done by the thread that owns the connection.
#pragma once

#include <cstdint>
#include <string_view>

namespace qarvo::platform {

// Sends all of text with MSG_NOSIGNAL; false when the socket failed.
bool send_text(std::int64_t fd, std::string_view text);
bool send_printf(std::int64_t fd, const char* fmt, ...) __attribute__((format(printf, 2, 3)));

}  // namespace qarvo::platform
