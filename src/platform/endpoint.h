// platform/endpoint.h: opening sockets from endpoint lists. Every socket of the daemon is opened
// from an endpoint list in the URI syntax of platform/uri.h ("tcp://localhost:9084",
// "any://any:2055 any://any:4739"): listening sockets join a socket set (platform/socket_set.h),
// a connecting walk returns the first connected descriptor. Reports, warnings and errors go into
// a message buffer (a std::string) that the caller prints or logs.
// Locks: none. The functions touch only the set they are given, which belongs to the calling
// thread; name resolution (getaddrinfo) runs without any lock held.
#pragma once

#include <sys/socket.h>

#include <cstdint>
#include <string>
#include <string_view>

#include "platform/socket_set.h"

namespace qarvo::platform {

// Opens every URI of a blank- or tab-separated list (double quotes group). Messages (reports,
// warnings, errors) are appended to `messages`, which is cleared first. Listening: the sum of the
// per-URI results (sockets opened; -1 for a URI that could not be parsed). Connecting: the first
// connected descriptor, or -1. `default_service` is used for URIs without a port.
// "unix://" URIs make sockets of `unix_socktype`: datagrams for flow export (the default), stream
// for endpoints that accept clients, such as the CLI.
long open_endpoints(std::string& messages, bool connect, std::string_view list,
                    const char* default_service, SocketSet* set, std::uint32_t tag,
                    int unix_socktype = SOCK_DGRAM);

// Opens listening sockets for host (null: every address) and service; for a socket type of 0
// (the "all" schemes) stream/TCP, datagram/UDP and seqpacket/SCTP each. Returns the number of
// sockets added to the set (0 on failure or without a set).
int listen_server(std::string& messages, const char* host, const char* service, int family,
                  int socktype, int protocol, SocketSet* set, std::uint32_t tag);

// Connects to host and service (family AF_UNIX: host is the socket path), optionally bound to a
// local bind host and/or service first. Returns the connected descriptor (close-on-exec) or -1.
int connect_client(std::string& messages, const char* host, const char* service, int family,
                   int socktype, int protocol, const char* bind_host = nullptr,
                   const char* bind_service = nullptr);

// Names used in reports: "stream", "datagram", "seqpacket" or "unknown".
const char* socktype_name(int type) noexcept;

}  // namespace qarvo::platform
