#include "platform/endpoint.h"

#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <utility>

#include "platform/report_buffer.h"
#include "platform/uri.h"
#include "platform/util.h"

namespace qarvo::platform {
namespace msg {
constexpr char kUnixNoPath[] =
    "listen setup: trying to listen on a unix socket but without a hostname\n";
constexpr char kUnixNoSocket[] = "listen setup: socket error: could not open UNIX socket\n";
constexpr char kRemovingOld[] = "Removing old UNIX socket: %s\n";
constexpr char kCantRemoveOld[] = "Couldn't remove old socket file %s\n";
constexpr char kUnixNoBind[] =
    "bind setup: socket error: could not bind to UNIX socket with path %s\n";
constexpr char kListeningUnix[] = "Listening on unix://%s\n";
constexpr char kListenGai[] = "listen_server(%s:%s %u %u %u) setup: getaddrinfo error: %s\n";
constexpr char kStepFailed[] = "Couldn't %s() on %s for %s://%s%s%s:%s (%s:%u)\n";
constexpr char kListening[] = "Listening on %s://%s%s%s:%s (proto:%u, socktype:%s/%u)\n";
constexpr char kListenFailed[] =
    "listen setup: socket error: could not open a socket of %s:%s over %s (%u) using protocol: "
    "%s (%u) sockettype: %s (%u)\n";

constexpr char kConnUnixNoPath[] =
    "Listen setup: trying to listen on a unix socket but without a hostname\n";
constexpr char kConnUnixNoSocket[] = "Listen setup: socket error: could not open UNIX socket\n";
constexpr char kConnUnixFailed[] =
    "Connect: socket error: could not connect to UNIX socket with path %s\n";
constexpr char kConnGai[] = "connect_client(\"%s\":\"%s\") - getaddrinfo error: [%s]\n";
constexpr char kConnNoSocket[] =
    "connect_client() - couldn't get a socket of family %s (%u), type %s (%u), proto %u\n";
constexpr char kConnBindGai[] = "connect_client(%s:%s) - bind getaddrinfo error: %s\n";
constexpr char kConnNoBind[] = "connect_client() - Could not bind to %s%s%s%s\n";
constexpr char kConnFailed[] = "connect_client() - failed to connect\n";
}  // namespace msg

namespace {

using report::append;
using report::append_errno;

constexpr std::size_t kUriWordMax = 255;
constexpr int kBacklog = 128;

const char* scheme_word(int protocol) {
  switch (protocol) {
    case IPPROTO_TCP: return "tcp";
    case IPPROTO_UDP: return "udp";
    case IPPROTO_SCTP: return "sctp";
  }
  return "??";
}

const char* family_name(int family) {
  switch (family) {
    case AF_INET: return "IPv4";
    case AF_INET6: return "IPv6";
  }
  return "AF-unspecified";
}

const char* protocol_name(int protocol) {
  switch (protocol) {
    case IPPROTO_TCP: return "TCP";
    case IPPROTO_UDP: return "UDP";
    case IPPROTO_SCTP: return "SCTP";
  }
  return "unknown";
}

std::string numeric_host(const struct sockaddr* sa, socklen_t len) {
  char host[NI_MAXHOST];
  if (getnameinfo(sa, len, host, sizeof host, nullptr, 0, NI_NUMERICHOST) != 0) return "?";
  return host;
}

void set_common_options(int fd, int family) {
  int one = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEPORT, &one, sizeof one);
  if (family == AF_INET6) ::setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &one, sizeof one);
}

int listen_unix(std::string& out, const char* path, int socktype, SocketSet* set,
                std::uint32_t tag) {
  if (path == nullptr || *path == '\0') {
    out += msg::kUnixNoPath;
    return 0;
  }
  int fd = ::socket(AF_UNIX, socktype | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    out += msg::kUnixNoSocket;
    return 0;
  }
  struct stat st {};
  if (::lstat(path, &st) == 0 && S_ISSOCK(st.st_mode)) {
    append(out, msg::kRemovingOld, path);
    if (::unlink(path) != 0 && errno != ENOENT) append_errno(out, errno, msg::kCantRemoveOld, path);
  }
  struct sockaddr_un sa {};
  sa.sun_family = AF_UNIX;
  if (std::strlen(path) > 107 || std::strlen(path) >= sizeof sa.sun_path) {
    append(out, msg::kUnixNoBind, path);
    ::close(fd);
    return 0;
  }
  std::strcpy(sa.sun_path, path);
  if (::bind(fd, reinterpret_cast<struct sockaddr*>(&sa), sizeof sa) != 0) {
    append(out, msg::kUnixNoBind, path);
    ::close(fd);
    return 0;
  }
  if (socktype != SOCK_DGRAM) ::listen(fd, kBacklog);
  append(out, msg::kListeningUnix, path);
  if (set->add(fd, AF_UNIX, socktype, 0, tag) == nullptr) {
    ::close(fd);
    return 0;
  }
  return 1;
}

}  // namespace

const char* socktype_name(int type) noexcept {
  switch (type) {
    case SOCK_STREAM: return "stream";
    case SOCK_DGRAM: return "datagram";
    case SOCK_SEQPACKET: return "seqpacket";
  }
  return "unknown";
}

long open_endpoints(std::string& messages, bool connect, std::string_view list,
                    const char* default_service, SocketSet* set, std::uint32_t tag,
                    int unix_socktype) {
  messages.clear();
  long total = 0;
  for (std::string word : word_split(list)) {
    if (word.size() > kUriWordMax) word.resize(kUriWordMax);
    Uri u;
    if (!parse_uri(messages, word, default_service, u)) {
      if (!connect) total += -1;
      continue;
    }
    if (u.family == AF_UNIX) u.socktype = unix_socktype;
    const char* host = u.any_host ? nullptr : u.host.c_str();
    if (connect) {
      int fd = connect_client(messages, host, u.service.c_str(), u.family, u.socktype,
                              u.protocol, u.has_bind ? u.bind_host.c_str() : nullptr,
                              u.has_bind ? u.bind_service.c_str() : nullptr);
      if (fd >= 0) return fd;
    } else {
      total += listen_server(messages, host, u.service.c_str(), u.family, u.socktype,
                             u.protocol, set, tag);
    }
  }
  return connect ? -1 : total;
}

int listen_server(std::string& out, const char* host, const char* service, int family,
                  int socktype, int protocol, SocketSet* set, std::uint32_t tag) {
  if (set == nullptr) return 0;
  if (family == AF_UNIX) return listen_unix(out, host, socktype, set, tag);
  if (socktype == 0) {
    return listen_server(out, host, service, family, SOCK_STREAM, IPPROTO_TCP, set, tag) +
           listen_server(out, host, service, family, SOCK_DGRAM, IPPROTO_UDP, set, tag) +
           listen_server(out, host, service, family, SOCK_SEQPACKET, IPPROTO_SCTP, set, tag);
  }
  const char* shown_host = host ? host : "any";
  const bool sctp = protocol == IPPROTO_SCTP;
  struct addrinfo hints {};
  hints.ai_family = family;
  hints.ai_socktype = sctp ? SOCK_STREAM : socktype;
  hints.ai_protocol = sctp ? IPPROTO_TCP : protocol;
  hints.ai_flags = AI_PASSIVE;
  struct addrinfo* res = nullptr;
  if (int r = getaddrinfo(host, service, &hints, &res); r != 0) {
    append(out, msg::kListenGai, shown_host, service ? service : "", static_cast<unsigned>(family),
           static_cast<unsigned>(protocol), static_cast<unsigned>(socktype), gai_strerror(r));
    return 0;
  }
  int opened = 0;
  for (struct addrinfo* ai = res; ai != nullptr; ai = ai->ai_next) {
    const int type = sctp ? SOCK_SEQPACKET : ai->ai_socktype;
    const int proto = sctp ? IPPROTO_SCTP : ai->ai_protocol;
    const bool v6 = ai->ai_family == AF_INET6;
    const char* every = v6 ? "::" : ".";
    const char* h = host ? host : every;
    std::string addr = numeric_host(ai->ai_addr, ai->ai_addrlen);
    const char* step = nullptr;
    int fd = ::socket(ai->ai_family, type | SOCK_CLOEXEC, proto);
    if (fd < 0) {
      step = "socket";
    } else {
      set_common_options(fd, ai->ai_family);
      if (::bind(fd, ai->ai_addr, ai->ai_addrlen) != 0) {
        step = "bind";
      } else if (type != SOCK_DGRAM && ::listen(fd, kBacklog) != 0) {
        step = "listen";
      }
    }
    if (step != nullptr) {
      int err = errno;
      append_errno(out, err, msg::kStepFailed, step, addr.c_str(), scheme_word(proto),
                   v6 ? "[" : "", h, v6 ? "]" : "", service ? service : "", socktype_name(type),
                   static_cast<unsigned>(type));
      if (fd >= 0) ::close(fd);
      continue;
    }
    if (set->add(fd, ai->ai_family, type, proto, tag) == nullptr) {
      ::close(fd);
      continue;
    }
    append(out, msg::kListening, scheme_word(proto), v6 ? "[" : "", h, v6 ? "]" : "",
           service ? service : "", static_cast<unsigned>(proto), socktype_name(type),
           static_cast<unsigned>(type));
    ++opened;
  }
  freeaddrinfo(res);
  if (opened == 0) {
    append(out, msg::kListenFailed, shown_host, service ? service : "", family_name(family),
           static_cast<unsigned>(family), protocol_name(protocol), static_cast<unsigned>(protocol),
           socktype_name(socktype), static_cast<unsigned>(socktype));
  }
  return opened;
}

int connect_client(std::string& out, const char* host, const char* service, int family,
                   int socktype, int protocol, const char* bind_host, const char* bind_service) {
  if (family == AF_UNIX) {
    if (host == nullptr || *host == '\0') {
      out += msg::kConnUnixNoPath;
      return -1;
    }
    int fd = ::socket(AF_UNIX, socktype | SOCK_CLOEXEC, 0);
    if (fd < 0) {
      out += msg::kConnUnixNoSocket;
      return -1;
    }
    struct sockaddr_un sa {};
    sa.sun_family = AF_UNIX;
    if (std::strlen(host) >= sizeof sa.sun_path) {
      append(out, msg::kConnUnixFailed, host);
      ::close(fd);
      return -1;
    }
    std::strcpy(sa.sun_path, host);
    if (::connect(fd, reinterpret_cast<struct sockaddr*>(&sa), sizeof sa) != 0) {
      append(out, msg::kConnUnixFailed, host);
      ::close(fd);
      return -1;
    }
    return fd;
  }
  if (socktype == 0) {
    for (auto [type, proto] : {std::pair{SOCK_STREAM, IPPROTO_TCP}, std::pair{SOCK_DGRAM, IPPROTO_UDP},
                               std::pair{SOCK_SEQPACKET, IPPROTO_SCTP}}) {
      int fd = connect_client(out, host, service, family, type, proto, bind_host, bind_service);
      if (fd >= 0) return fd;
    }
    return -1;
  }
  const bool sctp = protocol == IPPROTO_SCTP;
  struct addrinfo hints {};
  hints.ai_family = family;
  hints.ai_socktype = sctp ? SOCK_STREAM : socktype;
  hints.ai_protocol = sctp ? IPPROTO_TCP : protocol;
  struct addrinfo* res = nullptr;
  if (int r = getaddrinfo(host, service, &hints, &res); r != 0) {
    append(out, msg::kConnGai, host ? host : "", service ? service : "", gai_strerror(r));
    return -1;
  }
  int result = -1;
  for (struct addrinfo* ai = res; ai != nullptr && result < 0; ai = ai->ai_next) {
    const int type = sctp ? SOCK_SEQPACKET : ai->ai_socktype;
    const int proto = sctp ? IPPROTO_SCTP : ai->ai_protocol;
    int fd = ::socket(ai->ai_family, type | SOCK_CLOEXEC, proto);
    if (fd < 0) {
      append_errno(out, errno, msg::kConnNoSocket, ai->ai_family == AF_INET6 ? "IPv6" : "IPv4",
                   static_cast<unsigned>(ai->ai_family), socktype_name(type),
                   static_cast<unsigned>(type), static_cast<unsigned>(proto));
      continue;
    }
    set_common_options(fd, ai->ai_family);
    if (bind_host != nullptr || bind_service != nullptr) {
      const char* bh = bind_host && *bind_host ? bind_host : nullptr;
      const char* bs = bind_service && *bind_service ? bind_service : nullptr;
      struct addrinfo bhints {};
      bhints.ai_family = ai->ai_family;
      bhints.ai_socktype = hints.ai_socktype;
      bhints.ai_protocol = hints.ai_protocol;
      bhints.ai_flags = AI_PASSIVE;
      struct addrinfo* bres = nullptr;
      if (int r = getaddrinfo(bh, bs, &bhints, &bres); r != 0) {
        append(out, msg::kConnBindGai, bh ? bh : "<any>", bs ? bs : "<any>", gai_strerror(r));
        ::close(fd);
        freeaddrinfo(res);
        return -1;
      }
      bool bound = false;
      for (struct addrinfo* b = bres; b != nullptr && !bound; b = b->ai_next) {
        bound = ::bind(fd, b->ai_addr, b->ai_addrlen) == 0;
      }
      freeaddrinfo(bres);
      if (!bound) {
        append(out, msg::kConnNoBind, bh ? "host " : "", bh ? bh : "", bs ? "service " : "",
               bs ? bs : "");
        ::close(fd);
        freeaddrinfo(res);
        return -1;
      }
    }
    if (::connect(fd, ai->ai_addr, ai->ai_addrlen) != 0) {
      out += msg::kConnFailed;
      ::close(fd);
      continue;
    }
    result = fd;
  }
  freeaddrinfo(res);
  return result;
}

}  // namespace qarvo::platform
