#include "admin/settings.h"

#include <netdb.h>
#include <strings.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <shared_mutex>
#include <string>

#include "cli/context.h"
#include "daemon/state.h"

namespace qarvo::admin {
namespace msg {
constexpr char kThreadsInvalid[] = "Invalid Analyzer Thread Count '%s' given (has to be a minimum of 1\n";
constexpr char kThreadsCpus[] = "System indicates that %u CPUs are online but requested thread count is %u\n";
constexpr char kThreadsZero[] =
    "Threads per analyze can't be %u, only 1 and positive integers with a maximum of %u is accepted\n";
constexpr char kThreadsNow[] = "Threads per analyze is now %u\n";
constexpr char kRelayOff[] = "Disabled forwarding of flows\n";
constexpr char kRelayOn[] = "Successfully setup forwarding of flows toward %s\n";
constexpr char kRelayFailed[] = "Failed to setup flow forwarding toward %s\n";
}  // namespace msg

namespace {

std::shared_mutex g_relay_mu;
int g_relay_fd = -1;  // guarded by g_relay_mu

}  // namespace

Status set_analysis_threads(cli::Context& ctx, unsigned long long requested, long online) {
  if (online > 0 && static_cast<unsigned long long>(online) < requested) {
    ctx.msg(msg::kThreadsCpus, static_cast<unsigned>(online), static_cast<unsigned>(requested));
    return kRefused;
  }
  if (requested > kMaxAnalysisThreads) requested = kMaxAnalysisThreads;
  if (requested == 0) {
    ctx.msg(msg::kThreadsZero, 0u, kMaxAnalysisThreads);
    return kRefused;
  }
  daemon::state().analysis_threads = static_cast<std::uint32_t>(requested);
  ctx.msg(msg::kThreadsNow, static_cast<unsigned>(requested));
  return kOk;
}

Status set_analysis_threads(cli::Context& ctx, std::string_view arg) {
  std::string text(arg);
  char* end = nullptr;
  errno = 0;
  unsigned long long n = std::strtoull(text.c_str(), &end, 10);
  if (text.empty() || text[0] < '0' || text[0] > '9' || *end != '\0' || errno != 0) {
    ctx.msg(msg::kThreadsInvalid, text.c_str());
    return kRefused;
  }
  return set_analysis_threads(ctx, n, ::sysconf(_SC_NPROCESSORS_ONLN));
}

// Connects a datagram socket to "udp://host:port", "udp4://", "udp6://" or a bare "host[:port]".
// The full endpoint syntax is the endpoint module's; only the datagram schemes make sense here.
static int connect_datagram(std::string_view target) {
  std::string rest(target);
  int family = AF_UNSPEC;
  for (auto [scheme, fam] : {std::pair{"udp://", AF_UNSPEC}, std::pair{"udp4://", AF_INET},
                             std::pair{"udp6://", AF_INET6}}) {
    if (rest.rfind(scheme, 0) == 0) {
      rest.erase(0, std::strlen(scheme));
      family = fam;
      break;
    }
  }
  if (rest.find("://") != std::string::npos) return -1;
  std::string host, service = "2055";
  if (!rest.empty() && rest[0] == '[') {
    std::size_t close = rest.find(']');
    if (close == std::string::npos) return -1;
    host = rest.substr(1, close - 1);
    rest.erase(0, close + 1);
    if (!rest.empty() && rest[0] == ':') service = rest.substr(1);
  } else {
    std::size_t colon = rest.find(':');
    host = rest.substr(0, colon);
    if (colon != std::string::npos) service = rest.substr(colon + 1);
  }
  std::size_t slash = service.find('/');
  if (slash != std::string::npos) service.resize(slash);
  if (host.empty() || service.empty()) return -1;
  addrinfo hints{};
  hints.ai_family = family;
  hints.ai_socktype = SOCK_DGRAM;
  addrinfo* res = nullptr;
  if (getaddrinfo(host.c_str(), service.c_str(), &hints, &res) != 0) return -1;
  int fd = -1;
  for (addrinfo* ai = res; ai != nullptr && fd < 0; ai = ai->ai_next) {
    fd = ::socket(ai->ai_family, ai->ai_socktype | SOCK_CLOEXEC, ai->ai_protocol);
    if (fd >= 0 && ::connect(fd, ai->ai_addr, ai->ai_addrlen) != 0) {
      ::close(fd);
      fd = -1;
    }
  }
  freeaddrinfo(res);
  return fd;
}

Status relay_configure(cli::Context& ctx, std::string_view target) {
  std::unique_lock lock(g_relay_mu);
  if (g_relay_fd >= 0) {
    ::close(g_relay_fd);
    g_relay_fd = -1;
  }
  const std::string shown(target);
  if (strcasecmp(shown.c_str(), "disable") == 0 || strcasecmp(shown.c_str(), "none") == 0) {
    ctx.msg(msg::kRelayOff);
    return kOk;
  }
  int fd = connect_datagram(target);
  if (fd < 0) {
    ctx.msg(msg::kRelayFailed, shown.c_str());
    return kRefused;
  }
  g_relay_fd = fd;
  ctx.msg(msg::kRelayOn, shown.c_str());
  return kOk;
}

void relay_close() {
  std::unique_lock lock(g_relay_mu);
  if (g_relay_fd >= 0) ::close(g_relay_fd);
  g_relay_fd = -1;
}

bool relay_active() {
  std::shared_lock lock(g_relay_mu);
  return g_relay_fd >= 0;
}

void relay_send(const std::uint8_t* data, std::size_t size) {
  std::shared_lock lock(g_relay_mu);
  if (g_relay_fd >= 0) (void)::send(g_relay_fd, data, size, MSG_NOSIGNAL | MSG_DONTWAIT);
}

}  // namespace qarvo::admin
