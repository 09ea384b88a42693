#include "platform/endpoint.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <new>

#include "common/text.h"
#include "platform/io.h"
#include "platform/log.h"
#include "platform/util.h"

namespace qarvo::platform {
namespace msg {
// Texts either appended to the caller's message string or logged; those with printf conversions
// are filled in by append or append_errno.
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

constexpr char kNoNodeMemory[] = "Couldn't allocate memory for socketnode\n";
constexpr char kAcceptFailed[] = "Couldn't accept a new client with tag %u\n";
constexpr char kBufferOverflow[] =
    "Buffer almost flowed over without receiving a newline (filled=%llu, rbuflen=%llu)\n";
constexpr char kLineOverflow[] =
    "Line Buffer almost flowed over without receiving a newline (filled=%llu, rbuflen=%llu)\n";
constexpr char kNodeOverflow[] = "Buffer almost flowed over\n";
constexpr char kNoFormatMemory[] = "Could not allocate enough memory for formatting string\n";
}  // namespace msg

namespace {

// take_host rejects a host of this many characters or more.
constexpr std::size_t kHostMax = kHostBufferSize - 1;  // 1024
constexpr std::size_t kUnixPathMax = 1023;
constexpr std::size_t kUriWordMax = 255;
constexpr int kBacklog = 128;
// Reads stop this many bytes short of a buffer's capacity.
constexpr std::size_t kReadReserve = 10;
// A line buffer's first allocation, and the most it keeps once it has drained.
constexpr std::size_t kFirstLineBuffer = 2048;
constexpr std::size_t kKeptLineBuffer = 16384;

// One accepted URI prefix and the socket parameters it implies; AF_UNSPEC lets getaddrinfo return
// both IPv4 and IPv6 addresses.
struct Scheme {
  std::string_view prefix;
  int family;
  int socktype;  // 0: stream, datagram and seqpacket
  int protocol;
};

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

void append(std::string& out, const char* fmt, ...) __attribute__((format(printf, 2, 3)));
void append(std::string& out, const char* fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  out += string_vprintf(fmt, ap);
  va_end(ap);
}

// As append, with the last character replaced by ": ", the error text and " (errno %d)\n".
void append_errno(std::string& out, int err, const char* fmt, ...)
    __attribute__((format(printf, 3, 4)));
void append_errno(std::string& out, int err, const char* fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  std::string text = string_vprintf(fmt, ap);
  va_end(ap);
  // Drops the message's final newline so the error text lands inside the line, e.g. "Couldn't
  // bind() on ...)\n" becomes "Couldn't bind() on ...): <strerror text> (errno N)\n".
  if (!text.empty()) text.pop_back();
  out += text;
  append(out, ": %s (errno %d)\n", std::strerror(err), err);
}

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

// The address as numeric text for messages; "?" when getnameinfo fails.
std::string numeric_host(const struct sockaddr* sa, socklen_t len) {
  char host[NI_MAXHOST];
  if (getnameinfo(sa, len, host, sizeof host, nullptr, 0, NI_NUMERICHOST) != 0) return "?";
  return host;
}

// Address and port reuse let the daemon rebind at once after a restart; IPV6_V6ONLY keeps an IPv6
// wildcard socket from also claiming IPv4, so the separate IPv4 address from the same getaddrinfo
// list can be bound as its own socket.
void set_common_options(int fd, int family) {
  int one = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEPORT, &one, sizeof one);
  if (family == AF_INET6) ::setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &one, sizeof one);
}

// The host part at the start of `rest`: "[literal]" or the text up to ':' or '/'. Sets `used` to
// the characters taken. False (with its message) when the literal is not closed, the host is too
// long or empty.
enum class HostError { kNone, kUnterminated, kTooLong, kEmpty };
// Worked cases: "[::1]:25" gives host "::1" with used 5; "mail:25/x" gives host "mail" with used
// 4; "[]" yields kEmpty.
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
  if (host.size() >= kHostMax) return HostError::kTooLong;
  if (host.empty()) return HostError::kEmpty;
  return HostError::kNone;
}

// Returns the number of sockets opened, 0 or 1, with its messages in `out`; `path` is the URI's
// host text.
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
  // A socket file left at the path would make bind fail, so it is unlinked first; any other kind
  // of file stays in place.
  if (::lstat(path, &st) == 0 && S_ISSOCK(st.st_mode)) {
    append(out, msg::kRemovingOld, path);
    if (::unlink(path) != 0 && errno != ENOENT) append_errno(out, errno, msg::kCantRemoveOld, path);
  }
  struct sockaddr_un sa {};
  sa.sun_family = AF_UNIX;
  // The path and its terminating NUL must fit in sun_path.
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
  // Datagram sockets have no connection queue, so only stream and seqpacket sockets listen.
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

// ---- socket sets

SocketSet::~SocketSet() { close_all(); }

// Appends a node for `fd` and raises max_fd_ as needed; on allocation failure it logs and returns
// null, and the caller still owns and must close the descriptor, as every caller here does.
SocketNode* SocketSet::add(int fd, int family, int type, int protocol, std::uint32_t tag) {
  SocketNode* node = nullptr;
  try {
    node = &nodes_.emplace_back();
  } catch (const std::bad_alloc&) {
    log_msg(kLogError, kCommonLogTag, msg::kNoNodeMemory);
    return nullptr;
  }
  node->tag = tag;
  node->family = static_cast<std::uint16_t>(family);
  node->type = static_cast<std::uint16_t>(type);
  node->protocol = static_cast<std::uint16_t>(protocol);
  node->fd = fd;
  if (fd > max_fd_) max_fd_ = fd;
  return node;
}

// Shuts down both directions before closing, removes the node by address and recomputes max_fd_;
// `node` must not be used afterwards.
void SocketSet::close(SocketNode* node) {
  if (node == nullptr) return;
  if (node->fd >= 0) {
    ::shutdown(static_cast<int>(node->fd), SHUT_RDWR);
    ::close(static_cast<int>(node->fd));
    node->fd = -1;
  }
  nodes_.remove_if([&](const SocketNode& n) { return &n == node; });
  recompute_max();
}

// Each close removes the front node, so the loop ends when the set is empty.
void SocketSet::close_all() {
  while (!nodes_.empty()) close(&nodes_.front());
}

void SocketSet::recompute_max() {
  // -1 stands for an empty set.
  max_fd_ = -1;
  for (const SocketNode& n : nodes_) max_fd_ = std::max(max_fd_, n.fd);
}

// pollfd entries are built parallel to `index`, skipping closed nodes. The wake descriptor goes
// last, beyond index's end, so it interrupts the wait but is never returned: a wakeup or a timeout
// yields an empty list with *err 0, a poll failure an empty list with *err set to errno. Any
// revents, including hang-up or error, counts as ready so closed peers are noticed.
std::vector<SocketNode*> SocketSet::wait_readable(int timeout_ms, int* err, int wake_fd) {
  std::vector<struct pollfd> fds;
  std::vector<SocketNode*> index;
  for (SocketNode& n : nodes_) {
    if (n.fd < 0) continue;
    fds.push_back({static_cast<int>(n.fd), POLLIN, 0});
    index.push_back(&n);
  }
  if (wake_fd >= 0) fds.push_back({wake_fd, POLLIN, 0});  // last, past the end of index
  std::vector<SocketNode*> ready;
  if (err) *err = 0;
  int r = ::poll(fds.data(), fds.size(), timeout_ms);
  if (r < 0) {
    if (err) *err = errno;
    return ready;
  }
  for (std::size_t i = 0; i < index.size() && r > 0; ++i) {
    if (fds[i].revents != 0) ready.push_back(index[i]);
  }
  return ready;
}

// ---- URIs

bool parse_uri(std::string& out, std::string_view text, const char* default_service, Uri& u) {
  // The default service is checked before anything else, because it may be copied into u.service
  // further down.
  if (default_service != nullptr && std::strlen(default_service) > kMaxServiceLen) {
    out += msg::kDefaultServiceTooLong;
    return false;
  }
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
  // Reset so that no field from an earlier parse survives.
  u = Uri{};
  u.family = scheme->family;
  u.socktype = scheme->socktype;
  u.protocol = scheme->protocol;
  std::string_view rest = text.substr(scheme->prefix.size());
  std::size_t at = rest.find('@');
  if (at != std::string_view::npos && at < rest.find('/')) rest.remove_prefix(at + 1);

  // For unix the whole remainder, slashes included, is the socket path; no service or bind part is
  // parsed.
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
  // "any", in any letter case, makes open_endpoints pass a null host, which getaddrinfo treats as
  // the wildcard address.
  u.any_host = iequals(u.host, "any");
  rest.remove_prefix(used);

  bool have_service = false;
  // E.g. ":smtp/bind=..." gives service "smtp". Without a '/', the service is cut to
  // kMaxServiceLen - 1 characters; when the '/' comes at kMaxServiceLen or later, the service is
  // dropped and the default applies.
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
  // The message is appended even though parsing goes on and succeeds; without a default the
  // service is the empty string.
  if (!have_service) {
    const char* def = default_service ? default_service : "";
    append(out, msg::kNoService, whole.c_str(), def);
    u.service = def;
  }

  // "bind=" is searched anywhere after the host, e.g. ":25/bind=[::1]:2525" gives bind host "::1"
  // and bind service "2525"; the bind service runs up to the next '/', and a bind host that isn't
  // followed by ':' fails the whole URI.
  std::size_t bind = rest.find("bind=");
  if (bind != std::string_view::npos) {
    std::string_view b = rest.substr(bind + 5);
    std::size_t bused = 0;
    if (take_host(b, u.bind_host, bused) != HostError::kNone) {
      append(out, msg::kBadBindHost, whole.c_str());
      return false;
    }
    b.remove_prefix(bused);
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

// When listening, returns the sockets opened minus one for each word that didn't parse, e.g. one
// bad word plus a good one that opened 2 sockets gives 1. When connecting, returns the first
// descriptor connected and -1 when none was; unparsable words are skipped. Words longer than 255
// characters are cut before parsing.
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
    // The unix scheme's socket type comes from the caller, not the scheme table.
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

// ---- listening and connecting

int listen_server(std::string& out, const char* host, const char* service, int family,
                  int socktype, int protocol, SocketSet* set, std::uint32_t tag) {
  // Without a set nothing could hold the sockets, so nothing is opened.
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
  // SCTP addresses are looked up as TCP streams; the socket itself is then made SCTP seqpacket for
  // each address below.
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
  // Every returned address is tried; one that fails at socket, bind or listen is reported with its
  // errno and skipped.
  for (struct addrinfo* ai = res; ai != nullptr; ai = ai->ai_next) {
    const int type = sctp ? SOCK_SEQPACKET : ai->ai_socktype;
    const int proto = sctp ? IPPROTO_SCTP : ai->ai_protocol;
    const bool v6 = ai->ai_family == AF_INET6;
    // Only shown in messages: "::" or "." stands for a wildcard host.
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
      // errno is copied at once, before any formatting call can change it.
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
  // The summary is added only when no address gave a socket.
  if (opened == 0) {
    append(out, msg::kListenFailed, shown_host, service ? service : "", family_name(family),
           static_cast<unsigned>(family), protocol_name(protocol), static_cast<unsigned>(protocol),
           socktype_name(socktype), static_cast<unsigned>(socktype));
  }
  return opened;
}

// Returns a connected descriptor, which the caller owns, or -1 with messages in `out`; for
// AF_UNIX, `host` is the socket path.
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
  // Addresses are tried in getaddrinfo's order until one connects.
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
    // The local address is bound before connecting; empty strings count as unspecified. The lookup
    // uses the current target's family, so an IPv6 target gets an IPv6 local address. A failed
    // bind lookup or bind ends the whole call with -1 instead of moving to the next target
    // address.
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
    // For UDP, connect only fixes the default peer, so it succeeds without any reply from that
    // peer.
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

// The client node inherits the listener's family, type and protocol, and its accept time is stored
// in seconds since the epoch.
SocketNode* accept_on_node(SocketSet& set, SocketNode& listener, std::uint32_t tag) {
  int fd = ::accept4(static_cast<int>(listener.fd), nullptr, nullptr, SOCK_CLOEXEC);
  if (fd < 0) {
    log_msg(kLogError, kCommonLogTag, msg::kAcceptFailed, tag);
    return nullptr;
  }
  SocketNode* node = set.add(fd, listener.family, listener.type, listener.protocol, tag);
  if (node == nullptr) {
    ::close(fd);
    return nullptr;
  }
  node->accepted = static_cast<std::int64_t>(std::time(nullptr));
  return node;
}

// ---- reading

bool LineBuffer::has_line() const {
  // Only the bytes not yet handed out, from taken_ to filled_, are searched.
  return filled_ > taken_ && std::memchr(data_.data() + taken_, '\n', filled_ - taken_) != nullptr;
}

void LineBuffer::clear() {
  // Swapping with an empty vector releases the memory, which resize(0) would keep.
  std::vector<char>().swap(data_);
  filled_ = 0;
  taken_ = 0;
  line_ = {};
}

// Moves the unread bytes to the front so reads can append again. A buffer drained to empty that
// has grown past kKeptLineBuffer is freed, e.g. one at 32768 bytes restarts at 2048 on its next
// grow.
void LineBuffer::drop_taken() {
  line_ = {};
  if (taken_ == 0) return;
  std::memmove(data_.data(), data_.data() + taken_, filled_ - taken_);
  filled_ -= taken_;
  taken_ = 0;
  if (filled_ == 0 && data_.size() > kKeptLineBuffer) std::vector<char>().swap(data_);
}

bool LineBuffer::grow() {
  // Doubling from kFirstLineBuffer up to capacity_, e.g. 2048, 4096, 8192; false when already at
  // that cap or when the allocation fails.
  std::size_t size = std::min(capacity_, std::max(kFirstLineBuffer, data_.size() * 2));
  if (size <= data_.size()) return false;
  try {
    data_.resize(size);
  } catch (const std::bad_alloc&) {
    return false;
  }
  return true;
}

// Returns the line's length without its '\n' or a trailing '\r' and makes line_ view it; 0 when no
// full line is there yet (may_read false or EAGAIN); -1 on end of stream, error or overflow, and
// overflow also clears the buffer. The previous line is discarded first, so line_ lasts only until
// the next call.
long read_line(std::int64_t fd, LineBuffer& b, bool may_read, int recv_flags) {
  b.drop_taken();
  if (fd < 0) {
    b.clear();
    return -1;
  }
  // E.g. a capacity_ of 8192 allows at most 8182 buffered bytes without a newline.
  const std::size_t limit = b.capacity_ > kReadReserve ? b.capacity_ - kReadReserve : 0;
  // A line already buffered by an earlier read is served before reading anything more.
  char* lf = b.filled_ == 0 ? nullptr
                            : static_cast<char*>(std::memchr(b.data_.data(), '\n', b.filled_));
  while (lf == nullptr) {
    if (b.filled_ >= limit) {
      log_msg(kLogError, kCommonLogTag, msg::kBufferOverflow,
              static_cast<unsigned long long>(b.filled_),
              static_cast<unsigned long long>(b.capacity_));
      b.clear();
      return -1;
    }
    if (!may_read) return 0;
    // The buffer grows only once its current size, or the limit, is full.
    if (b.filled_ >= std::min(b.data_.size(), limit) && !b.grow()) {
      b.clear();
      return -1;
    }
    const std::size_t room = std::min(b.data_.size(), limit) - b.filled_;
    ssize_t n = ::recv(static_cast<int>(fd), b.data_.data() + b.filled_, room, recv_flags);
    if (n == 0) return -1;
    if (n < 0) {
      if (errno == EINTR) continue;
      return errno == EAGAIN || errno == EWOULDBLOCK ? 0 : -1;
    }
    // Only the newly received bytes are searched, since earlier ones held no newline.
    lf = static_cast<char*>(
        std::memchr(b.data_.data() + b.filled_, '\n', static_cast<std::size_t>(n)));
    b.filled_ += static_cast<std::size_t>(n);
  }
  std::size_t len = static_cast<std::size_t>(lf - b.data_.data());
  const std::size_t consumed = len + 1;
  // A CRLF ending loses its '\r' as well; `consumed` still counts both bytes.
  if (len > 0 && b.data_[len - 1] == '\r') --len;
  if (len >= b.line_max_) {
    log_msg(kLogError, kCommonLogTag, msg::kLineOverflow, static_cast<unsigned long long>(len),
            static_cast<unsigned long long>(b.line_max_));
    b.clear();
    return -1;
  }
  b.line_ = std::string_view(b.data_.data(), len);
  b.taken_ = consumed;
  ++b.lines_;
  return static_cast<long>(len);
}

// A single non-blocking receive that appends to node.buffer; returns the bytes read, 0 when none
// were waiting, -1 on end of stream, error or a full buffer.
long read_node(SocketNode& node) {
  if (node.fd < 0) return -1;
  const std::size_t limit = kNodeBufferSize - kReadReserve;
  if (node.filled >= limit) {
    log_msg(kLogError, kCommonLogTag, msg::kNodeOverflow);
    return -1;
  }
  ssize_t n;
  do {
    n = ::recv(static_cast<int>(node.fd), node.buffer + node.filled, limit - node.filled,
               MSG_DONTWAIT);
  } while (n < 0 && errno == EINTR);
  if (n == 0) return -1;
  if (n < 0) return errno == EAGAIN || errno == EWOULDBLOCK ? 0 : -1;
  node.filled += static_cast<std::uint64_t>(n);
  return n;
}

// Drops the first n bytes and keeps the rest at the front; an n of filled or more empties the
// buffer.
void consume(SocketNode& node, std::size_t n) {
  if (n >= node.filled) {
    node.filled = 0;
    return;
  }
  std::memmove(node.buffer, node.buffer + n, node.filled - n);
  node.filled -= n;
}

// ---- sending

bool send_text(std::int64_t fd, std::string_view text) {
  // A closed node's descriptor (negative) sends nothing and reports false.
  return fd >= 0 && send_all(static_cast<int>(fd), text);
}

// Formats like printf and sends all of the text; an allocation failure while formatting is logged
// and reported as false.
bool send_printf(std::int64_t fd, const char* fmt, ...) {
  std::string text;
  try {
    va_list ap;
    va_start(ap, fmt);
    text = string_vprintf(fmt, ap);
    va_end(ap);
  } catch (const std::bad_alloc&) {
    log_msg(kLogError, kCommonLogTag, msg::kNoFormatMemory);
    return false;
  }
  return send_text(fd, text);
}

}  // namespace qarvo::platform
