/*
 * Turns one endpoint URI into a Uri. The scheme prefix picks family, socket type and protocol from
 * a constant table, and an optional user part ending in '@' is dropped. The rest is read either as
 * a UNIX socket path, or as a host, an optional ':service' and an optional 'bind=host:service'.
 * Errors and warnings are appended to the caller's string through report::append. A missing
 * service only warns and falls back to the default, and take_host reads both the main host and the
 * bind host.
 */
#include "common/text.h"
#include "platform/uri.h"

#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>
#include <cstring>

#include "platform/report_buffer.h"

namespace qarvo::platform {
namespace msg {
constexpr char kDefaultServiceTooLong[] = "Default service name is longer than NI_MAXSERV\n";
constexpr char kFileRefused[] = "file:// is not supported by connect_client()\n";
constexpr char kNoProtocol[] = "URI '%s' doesn't contain a valid protocol\n";
constexpr char kUnixPathTooLong[] = "UNIX path is too long\n";
constexpr char kLiteralOpen[] = "Literal IPv6 address was not terminated in '%s'\n";
constexpr char kHostTooLong[] = "Hostname too long in %s (%u/%u)\n";
constexpr char kBadHost[] = "Could not parse host in URI '%s'\n";
constexpr char kNoService[] = "No service found in URI '%s', defaulting service to '%s'\n";
constexpr char kBadBindHost[] = "Could not parse bind host in URI '%s'\n";
constexpr char kBadBindService[] = "Could not parse bindservice in URI '%s'\n";
}  // namespace msg

namespace {

using report::append;

// Hosts of 1024 characters or more are refused, so at most 1023 reach a buffer of kHostBufferSize.
constexpr std::size_t kHostMax = kHostBufferSize - 1;  // 1024
constexpr std::size_t kUnixPathMax = 1023;

struct Scheme {
  std::string_view prefix;
  int family;
  int socktype;  // 0: stream, datagram and seqpacket
  int protocol;
};

// Every prefix ends in "://", so no prefix is the start of another and at most one of them
// matches.
constexpr Scheme kSchemes[] = {
    {"tcp://", AF_UNSPEC, SOCK_STREAM, IPPROTO_TCP},
    {"tcps://", AF_UNSPEC, SOCK_STREAM, IPPROTO_TCP},
    {"tcp4://", AF_INET, SOCK_STREAM, IPPROTO_TCP},
    {"tcp6://", AF_INET6, SOCK_STREAM, IPPROTO_TCP},
    {"udp://", AF_UNSPEC, SOCK_DGRAM, IPPROTO_UDP},
    {"udp4://", AF_INET, SOCK_DGRAM, IPPROTO_UDP},
    {"udp6://", AF_INET6, SOCK_DGRAM, IPPROTO_UDP},
    {"sctp://", AF_UNSPEC, SOCK_SEQPACKET, IPPROTO_SCTP},
    {"sctp4://", AF_INET, SOCK_SEQPACKET, IPPROTO_SCTP},
    {"sctp6://", AF_INET6, SOCK_SEQPACKET, IPPROTO_SCTP},
    {"unix://", AF_UNIX, SOCK_DGRAM, 0},
    {"all://", AF_UNSPEC, 0, 0},
    {"any://", AF_UNSPEC, 0, 0},
    {"all4://", AF_INET, 0, 0},
    {"any4://", AF_INET, 0, 0},
    {"all6://", AF_INET6, 0, 0},
    {"any6://", AF_INET6, 0, 0},
};

// The host part at the start of `rest`: "[literal]" or the text up to ':' or '/'. Sets `used` to
// the characters taken. False (with its message) when the literal is not closed, the host is too
// long or empty.
enum class HostError { kNone, kUnterminated, kTooLong, kEmpty };
// Example: "[::1]:80" gives the host "::1" with used 5, and "host:80/x" gives "host" with used 4.
// The brackets are not part of the host.
HostError take_host(std::string_view rest, std::string& host, std::size_t& used) {
  if (!rest.empty() && rest[0] == '[') {
    std::size_t close = rest.find(']');
    if (close == std::string_view::npos) return HostError::kUnterminated;
    host = std::string(rest.substr(1, close - 1));
    used = close + 1;
  } else {
    std::size_t end = rest.find_first_of(":/");
    if (end == std::string_view::npos) end = rest.size();
    host = std::string(rest.substr(0, end));
    used = end;
  }
  // Checked after extraction, so an empty literal "[]" and text starting with ':' or '/' both end
  // as kEmpty.
  if (host.size() >= kHostMax) return HostError::kTooLong;
  if (host.empty()) return HostError::kEmpty;
  return HostError::kNone;
}

}  // namespace

bool parse_uri(std::string& out, std::string_view text, const char* default_service, Uri& u) {
  // Checked first, so the default always fits the service length rule used below.
  if (default_service != nullptr && std::strlen(default_service) > kMaxServiceLen) {
    out += msg::kDefaultServiceTooLong;
    return false;
  }
  // Makes a terminated copy for the %s in messages, since text is a string_view.
  std::string whole(text);
  const Scheme* scheme = nullptr;
  for (const Scheme& s : kSchemes) {
    if (text.substr(0, s.prefix.size()) == s.prefix) {
      scheme = &s;
      break;
    }
  }
  if (scheme == nullptr) {
    if (text.substr(0, 7) == "file://") {
      out += msg::kFileRefused;
    } else {
      append(out, msg::kNoProtocol, whole.c_str());
    }
    return false;
  }
  // The Uri is cleared only once a scheme has matched. A refused scheme leaves the caller's Uri as
  // it was.
  u = Uri{};
  u.family = scheme->family;
  u.socktype = scheme->socktype;
  u.protocol = scheme->protocol;
  std::string_view rest = text.substr(scheme->prefix.size());
  std::size_t at = rest.find('@');
  if (at != std::string_view::npos && at < rest.find('/')) rest.remove_prefix(at + 1);

  if (scheme->family == AF_UNIX) {
    if (rest.size() > kUnixPathMax) {
      out += msg::kUnixPathTooLong;
      return false;
    }
    u.host = std::string(rest);
    return true;
  }

  std::size_t used = 0;
  switch (take_host(rest, u.host, used)) {
    case HostError::kNone: break;
    case HostError::kUnterminated:
      append(out, msg::kLiteralOpen, whole.c_str());
      return false;
    case HostError::kTooLong:
      append(out, msg::kHostTooLong, whole.c_str(), static_cast<unsigned>(u.host.size()),
             static_cast<unsigned>(kHostMax));
      return false;
    case HostError::kEmpty:
      append(out, msg::kBadHost, whole.c_str());
      return false;
  }
  u.any_host = iequals(u.host, "any");
  rest.remove_prefix(used);

  bool have_service = false;
  if (!rest.empty() && rest[0] == ':') {
    std::string_view svc = rest.substr(1);
    std::size_t slash = svc.find('/');
    if (slash == std::string_view::npos) {
      // Too long at the end: cut to what a service name can hold.
      u.service = std::string(svc.substr(0, std::min(svc.size(), kMaxServiceLen - 1)));
      have_service = true;
    } else if (slash < kMaxServiceLen) {
      u.service = std::string(svc.substr(0, slash));
      have_service = true;
    }
    // else: too long before a '/': dropped, the default applies
  }
  // Without a service, the default is used ("" when none was given) and a warning is appended.
  // Parsing still goes on and can succeed.
  if (!have_service) {
    const char* def = default_service ? default_service : "";
    append(out, msg::kNoService, whole.c_str(), def);
    u.service = def;
  }

  std::size_t bind = rest.find("bind=");
  if (bind != std::string_view::npos) {
    std::string_view b = rest.substr(bind + 5);
    std::size_t bused = 0;
    if (take_host(b, u.bind_host, bused) != HostError::kNone) {
      append(out, msg::kBadBindHost, whole.c_str());
      return false;
    }
    b.remove_prefix(bused);
    // A bind host must be followed by ':' and a service. That service runs to the next '/' or the
    // end.
    if (b.empty() || b[0] != ':') {
      append(out, msg::kBadBindService, whole.c_str());
      return false;
    }
    b.remove_prefix(1);
    u.bind_service = std::string(b.substr(0, b.find('/')));
    u.has_bind = true;
  }
  return true;
}

}  // namespace qarvo::platform
