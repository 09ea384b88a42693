/*
 * Validates and stores the analysis thread count, and owns the one socket that forwards received
 * flows to another collector. The thread count is checked against the online CPUs, capped at
 * kMaxAnalysisThreads and written to the process state. The relay socket lives in file-scope
 * globals: relay_configure and relay_close replace it under the exclusive lock, relay_send uses it
 * under the shared lock, and an atomic flag lets relay_send skip all locking while no relay is
 * set. A hard send error makes relay_send give up its shared lock, take the exclusive one, and
 * close the socket only if it is still the one that failed.
 */
#include "admin/settings.h"

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <shared_mutex>
#include <string>

#include "cli/context.h"
#include "common/text.h"
#include "platform/endpoint.h"
#include "platform/log.h"
#include "platform/uri.h"
#include "platform/state.h"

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
constexpr char kRelayFailedSend[] = "Flow Forwarding Failed (size %u), disabling it\n";
}  // namespace msg

namespace {

// Many senders may hold this lock at once; configuring, closing and the failure path take it
// exclusively, so a socket is never closed while a send on it is in progress.
std::shared_mutex g_relay_mu;
int g_relay_fd = -1;                  // guarded by g_relay_mu
// Cleared before the socket is closed and set only after g_relay_fd is stored; a stale true costs
// only a lock, because relay_send checks g_relay_fd again under the lock.
std::atomic<bool> g_relay_on{false};  // g_relay_fd >= 0; read without the lock per packet
std::atomic<std::uint64_t> g_relay_drops{0};

}  // namespace

// The CPU check comes before the cap and the zero check. Requested 40 with 64 CPUs online passes,
// is lowered to 32 and stored; 40 with 8 online is refused. An online count of 0 or less skips the
// CPU check.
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
  platform::state().analysis_threads = static_cast<std::uint32_t>(requested);
  ctx.msg(msg::kThreadsNow, static_cast<unsigned>(requested));
  return kOk;
}

Status set_analysis_threads(cli::Context& ctx, std::string_view arg) {
  // Text that parse_decimal rejects is refused with the argument echoed back.
  const auto n = parse_decimal<unsigned long long>(arg);
  if (!n) {
    // A string_view need not end in a NUL, so it is copied before being passed to %s.
    const std::string text(arg);
    ctx.msg(msg::kThreadsInvalid, text.c_str());
    return kRefused;
  }
  // sysconf returns -1 when it cannot tell, and the overload above then skips the CPU check.
  return set_analysis_threads(ctx, *n, ::sysconf(_SC_NPROCESSORS_ONLN));
}

namespace {

// The target is only ever connected (as a datagram client), never listened on.
int connect_relay(std::string_view target) {
  std::string messages;
  platform::Uri uri;
  // The service "2055" is used when the target names none; the parse and connect messages
  // collected in `messages` are not shown to the client.
  if (!platform::parse_uri(messages, target, "2055", uri)) return -1;
  // A local (AF_UNIX) socket takes protocol 0, every other family UDP; a bind address or service
  // is passed only when the URI gives a non-empty one.
  return platform::connect_client(messages, uri.host.c_str(), uri.service.c_str(), uri.family, SOCK_DGRAM,
                                uri.family == AF_UNIX ? 0 : IPPROTO_UDP,
                                uri.has_bind && !uri.bind_host.empty() ? uri.bind_host.c_str() : nullptr,
                                uri.has_bind && !uri.bind_service.empty() ? uri.bind_service.c_str() : nullptr);
}

}  // namespace

Status relay_configure(cli::Context& ctx, std::string_view target) {
  std::unique_lock lock(g_relay_mu);
  // The old relay is always dropped first, so a failed or "disable" reconfiguration leaves
  // forwarding off.
  g_relay_on = false;
  if (g_relay_fd >= 0) {
    ::close(g_relay_fd);
    g_relay_fd = -1;
  }
  const std::string shown(target);
  if (iequals(target, "disable") || iequals(target, "none")) {
    ctx.msg(msg::kRelayOff);
    return kOk;
  }
  int fd = connect_relay(target);
  if (fd < 0) {
    ctx.msg(msg::kRelayFailed, shown.c_str());
    return kRefused;
  }
  // The descriptor is stored before the flag is set, so a sender that sees the flag also finds a
  // valid socket under the lock.
  g_relay_fd = fd;
  g_relay_on = true;
  ctx.msg(msg::kRelayOn, shown.c_str());
  return kOk;
}

void relay_close() {
  std::unique_lock lock(g_relay_mu);
  g_relay_on = false;
  if (g_relay_fd >= 0) ::close(g_relay_fd);
  g_relay_fd = -1;
}

bool relay_active() {
  std::shared_lock lock(g_relay_mu);
  return g_relay_fd >= 0;
}

void relay_send(const std::uint8_t* data, std::size_t size) {
  // Relaxed load: while forwarding is off, each packet costs one atomic read and no lock.
  if (!g_relay_on.load(std::memory_order_relaxed)) return;
  int failed_fd = -1;
  {
    std::shared_lock lock(g_relay_mu);
    if (g_relay_fd < 0) return;
    // MSG_DONTWAIT keeps the collector from blocking on a slow relay, and MSG_NOSIGNAL turns a
    // closed peer into an error instead of SIGPIPE.
    if (::send(g_relay_fd, data, size, MSG_NOSIGNAL | MSG_DONTWAIT) >= 0) return;
    if (errno == EAGAIN || errno == EWOULDBLOCK || errno == ENOBUFS || errno == EINTR) {
      // The relay is slow: this packet is not forwarded, nothing waits for it.
      g_relay_drops.fetch_add(1, std::memory_order_relaxed);
      return;
    }
    // A shared lock cannot be upgraded, so the failing descriptor is remembered and the shared
    // lock is released before the exclusive one is taken.
    failed_fd = g_relay_fd;
  }
  std::unique_lock lock(g_relay_mu);
  // If the relay was closed or replaced between the two locks, or another sender already closed
  // it, the current socket is left alone.
  if (g_relay_fd != failed_fd) return;  // reconfigured meanwhile
  platform::log_msg(platform::kLogError, kLogTag, msg::kRelayFailedSend, static_cast<unsigned>(size));
  ::close(g_relay_fd);
  g_relay_fd = -1;
  g_relay_on = false;
}

std::uint64_t relay_drops() { return g_relay_drops.load(std::memory_order_relaxed); }

}  // namespace qarvo::admin
