// platform/uri.h: the endpoint URI syntax. Owns the scheme table ("tcp://", "udp4://", "sctp6://",
// "unix://", "any://", ...) and the parser that turns one URI ("tcp://localhost:9084",
// "unix:///path", "udp://host:port/bind=addr:port") into family, socket type, protocol, host,
// service and an optional local bind address. Opening sockets from URIs is platform/endpoint.h.
// Locks: none; the scheme table is constant.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace qarvo::platform {

inline constexpr std::size_t kMaxServiceLen = 31;  // NI_MAXSERV - 1
inline constexpr std::size_t kHostBufferSize = 1025;

// One parsed URI. For "unix://" host is the socket path.
struct Uri {
  int family = 0;
  int socktype = 0;  // 0: the "all"/"any" schemes (stream, datagram and seqpacket)
  int protocol = 0;
  std::string host;
  bool any_host = false;  // the host "any": every local address
  std::string service;
  bool has_bind = false;
  std::string bind_host;
  std::string bind_service;
};
// Parses one URI; warnings and errors are appended to `messages`. False when it can't be used.
bool parse_uri(std::string& messages, std::string_view text, const char* default_service, Uri& out);

}  // namespace qarvo::platform
