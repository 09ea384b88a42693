/*
 * Receives flow packets from routers on the endpoints of a URL and delivers them to sites. start
 * opens the sockets, raises their receive buffers and starts three threads. flow_collect waits on
 * the sockets: it gives each accepted stream connection a thread of its own and hands each
 * datagram or sequenced-packet socket whole to another thread. Those client threads feed bytes to
 * a Framer whose packets reach a Delivery. time_thread ticks every SiteFlow and wakes
 * worker_thread when one has handed a buffer over, and worker_thread runs their work until the
 * daemon stops.
 */
#include "collect/collector.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <memory>
#include <vector>

#include "admin/settings.h"
#include "collect/framing.h"
#include "platform/address.h"
#include "platform/endpoint.h"
#include "platform/log.h"
#include "platform/state.h"
#include "platform/threads.h"
#include "site/site_cmd.h"
#include "site/site_routers.h"

namespace qarvo::collect {
namespace msg {
constexpr char kRcvbufChanged[] = "Changed Receive Socket Buffer size of 0x%llx to %u\n";
constexpr char kRcvbufFailed[] =
    "Couldn't set Receive Buffer Size (SO_RCVBUF) on socket 0x%llx (%u:%u:%u)\n";
constexpr char kRcvbufAlready[] = "Receive Socket Buffer size of 0x%llx was already %u\n";
constexpr char kOpenFailed[] = "Error while trying to open the socket (%s)\n";
constexpr char kSelectFailed[] = "Select failed\n";
constexpr char kAcceptFailed[] = "Accept failed\n";
constexpr char kNoThread[] = "Could not create a new thread\n";
// The five minutes in this text match kUnknownRouterQuiet.
constexpr char kUnknownRouter[] =
    "Could not determine site which should receive flows from router %s (not reporting this for 5 "
    "minutes)\n";
constexpr char kTimedOut[] = "(%llx) Client timed out after %u seconds, disconnecting\n";
constexpr char kDisconnected[] = "Client %llx got disconnected\n";
constexpr char kNoSite[] = "No site selected on socket %llx\n";
constexpr char kClientSelect[] = "(%llx) Client select failed\n";
constexpr char kText[] = "%s";
}  // namespace msg

namespace {

// Seconds between two reports of a router with no site; one shared timestamp covers all routers.
constexpr std::int64_t kUnknownRouterQuiet = 300;
// Starts more than one quiet period back, so the first unknown router is logged at once.
std::atomic<std::int64_t> g_unknown_reported{-kUnknownRouterQuiet - 1};

// The exporter of a socket address: the address record (IPv4 mapped) and the stored form.
bool exporter_of(const sockaddr_storage& ss, platform::Address& addr, Exporter& ex) {
  // IPv4 peers are stored in the mapped form of the address record, so one 16-byte field serves
  // both families.
  if (ss.ss_family == AF_INET) {
    const auto* in = reinterpret_cast<const sockaddr_in*>(&ss);
    addr = platform::address_from_ipv4(ntohl(in->sin_addr.s_addr));
    ex.port = ntohs(in->sin_port);
  } else if (ss.ss_family == AF_INET6) {
    const auto* in6 = reinterpret_cast<const sockaddr_in6*>(&ss);
    addr = platform::address_from_ipv6(in6->sin6_addr.s6_addr);
    ex.port = ntohs(in6->sin6_port);
  } else {
    // Any other family gives the default address record, port 0 and a false result.
    addr = platform::Address{};
    ex.port = 0;
    std::memcpy(ex.address, addr.addr, 16);
    return false;
  }
  std::memcpy(ex.address, addr.addr, 16);
  return true;
}

void report_unknown_router(const platform::Address& addr) {
  const std::int64_t now = std::time(nullptr);
  std::int64_t last = g_unknown_reported.load(std::memory_order_relaxed);
  // Within 300 seconds of the last report nothing is logged; with last at 1000 and now at 1200,
  // 200 < 300 and the call returns.
  if (now - last < kUnknownRouterQuiet) return;
  // Only the thread whose compare-exchange replaces the value it read writes the line, so racing
  // client threads log once per period.
  if (!g_unknown_reported.compare_exchange_strong(last, now)) return;
  char text[platform::kAddressTextMax];
  platform::address_print(addr, text, sizeof text);
  platform::log_msg(platform::kLogWarn, kLogTag, msg::kUnknownRouter, text);
}

// Where a client's packets go: its router's site (may be none), every site on the everything
// list, and the relay.
class Delivery : public PacketSink {
 public:
  void set(const Exporter& from, SiteFlow* own) {
    from_ = from;
    own_ = own;
  }
  // Each packet goes first to the relay, then to the router's own site flow, then to every site on
  // the everything list.
  void packet(const std::uint8_t* data, std::size_t size) override {
    admin::relay_send(data, size);
    if (own_) own_->store(from_, data, size);
    // Testing the list first avoids taking references when no site wants everything.
    if (site::everything_list_empty()) return;
    everything_.clear();
    site::sites_acquire_everything(everything_);
    for (const site::SitePtr& s : everything_) {
      SiteFlowPtr sf = site_flow_find(s->id);
      // A flow is skipped when it is the own flow, so a site on both paths stores the packet once,
      // and when its site is a different object from the listed one with the same id.
      if (sf && sf.get() != own_ && &sf->site() == s.get()) sf->store(from_, data, size);
      // Each reference taken by sites_acquire_everything is released here, once per entry.
      site::site_release(s);
    }
    everything_.clear();
  }

 private:
  Exporter from_;
  SiteFlow* own_ = nullptr;
  std::vector<site::SitePtr> everything_;  // reused: grows once
};

// Reports to the log; the peer's text is made when first asked for.
class LogReport : public FrameReport {
 public:
  void line(int level, const char* fmt, va_list ap) override {
    platform::log_vmsg(level, kLogTag, fmt, ap);
  }
  const char* peer() override {
    // The address text is printed only when a report line asks for the peer, and it stays cached
    // until set receives a different address.
    if (!named_) {
      platform::address_print(addr_, text_, sizeof text_);
      named_ = true;
    }
    return text_;
  }
  void set(const platform::Address& addr) {
    // An equal address keeps the cached text; a new one marks it stale.
    if (!(addr == addr_) || !named_) {
      addr_ = addr;
      named_ = false;
    }
  }

 private:
  platform::Address addr_;
  bool named_ = false;
  char text_[platform::kAddressTextMax] = {};
};

const char* type_word(int type) {
  switch (type) {
    case SOCK_STREAM: return "STREAM";
    case SOCK_DGRAM: return "DGRAM";
    case SOCK_SEQPACKET: return "SEQPACKET";
    default: return "UNKNOWN";
  }
}

// Waits up to a second for `fd` or a stop: 1 readable, 0 time-out or stop, -1 failure.
int wait_second(int fd) {
  struct pollfd p[2] = {{fd, POLLIN, 0}, {platform::stop_wake_fd(), POLLIN, 0}};
  // The stop wake descriptor is polled too when it exists, so a shutdown ends the wait early and
  // yields 0.
  const int n = ::poll(p, platform::stop_wake_fd() >= 0 ? 2 : 1, 1000);
  // An interrupted poll counts as a quiet second, not a failure.
  if (n < 0) return errno == EINTR ? 0 : -1;
  if (n == 0) return 0;
  // Errors and hang-ups count as readable, so the following recv meets them and ends the client.
  return (p[0].revents & (POLLIN | POLLERR | POLLHUP)) ? 1 : 0;
}

// One stream connection; `site` carries a reference (or is null with the everything list set).
void stream_client(int fd, sockaddr_storage peer, site::SitePtr site) {
  platform::Address addr;
  Exporter ex;
  exporter_of(peer, addr, ex);
  LogReport report;
  report.set(addr);
  Delivery delivery;
  SiteFlowPtr own = site ? site_flow_find(site->id) : nullptr;
  // A flow found by id that belongs to another site object is dropped, so packets reach only the
  // acquired site's flow.
  if (own && &own->site() != site.get()) own.reset();
  delivery.set(ex, own.get());
  // recv below reads straight into the framer's space() and room().
  auto framer = std::make_unique<Framer>(report, delivery);
  const auto id = static_cast<unsigned long long>(fd);
  // quiet counts one-second waits in a row without data; after kStreamTimeoutSeconds of them the
  // client is dropped.
  unsigned quiet = 0;
  while (platform::is_running()) {
    const int w = wait_second(fd);
    if (w < 0) {
      platform::log_msg(platform::kLogWarn, kLogTag, msg::kClientSelect, id);
      break;
    }
    if (w == 0) {
      if (++quiet >= kStreamTimeoutSeconds) {
        platform::log_msg(platform::kLogInfo, kLogTag, msg::kTimedOut, id, kStreamTimeoutSeconds);
        break;
      }
      continue;
    }
    quiet = 0;
    // MSG_DONTWAIT keeps a wake-up without data from blocking; EAGAIN and EINTR just go back to
    // waiting.
    const ssize_t n = ::recv(fd, framer->space(), framer->room(), MSG_DONTWAIT);
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) continue;
    // A return of 0 means the peer closed; any other error also ends the connection.
    if (n <= 0) {
      platform::log_msg(platform::kLogInfo, kLogTag, msg::kDisconnected, id);
      break;
    }
    // With no own flow and no everything list the data has nowhere to go, so the connection ends.
    if (!own && site::everything_list_empty()) {
      platform::log_msg(platform::kLogInfo, kLogTag, msg::kNoSite, id);
      break;
    }
    if (!framer->added(static_cast<std::size_t>(n))) break;
  }
  ::shutdown(fd, SHUT_RDWR);
  ::close(fd);
  // The flow pointer is dropped before the site reference that flow_collect handed over is
  // released; a null site means none was taken.
  own.reset();
  if (site) site::site_release(site);
}

// One datagram or sequenced-packet socket, for every router that sends to it.
void datagram_client(int fd) {
  // Each batch slot has its own kReceiveBufferSize region, so one recvmmsg call can fill up to
  // kDatagramBatch datagrams.
  const std::unique_ptr<std::uint8_t[]> data(new std::uint8_t[kDatagramBatch * kReceiveBufferSize]);
  mmsghdr msgs[kDatagramBatch];
  iovec iov[kDatagramBatch];
  sockaddr_storage peers[kDatagramBatch];
  LogReport report;
  Delivery delivery;
  Framer framer(report, delivery);
  const auto id = static_cast<unsigned long long>(fd);
  while (platform::is_running()) {
    const int w = wait_second(fd);
    if (w < 0) {
      platform::log_msg(platform::kLogWarn, kLogTag, msg::kClientSelect, id);
      break;
    }
    if (w == 0) continue;
    for (;;) {
      // The headers are rebuilt every round because recvmmsg overwrites msg_namelen and msg_len.
      for (unsigned i = 0; i < kDatagramBatch; ++i) {
        iov[i] = {data.get() + i * kReceiveBufferSize, kReceiveBufferSize};
        msgs[i].msg_hdr = msghdr{};
        msgs[i].msg_hdr.msg_name = &peers[i];
        msgs[i].msg_hdr.msg_namelen = sizeof peers[i];
        msgs[i].msg_hdr.msg_iov = &iov[i];
        msgs[i].msg_hdr.msg_iovlen = 1;
        msgs[i].msg_len = 0;
      }
      // Zero or an error, EAGAIN included, ends the draining loop and returns to waiting.
      const int got = ::recvmmsg(fd, msgs, kDatagramBatch, MSG_DONTWAIT, nullptr);
      if (got <= 0) break;
      // Verbosity is read once per batch and passed to the framer for each datagram.
      const std::uint64_t verbosity = platform::state().verbosity.load(std::memory_order_relaxed);
      for (int i = 0; i < got; ++i) {
        platform::Address addr;
        Exporter ex;
        exporter_of(peers[i], addr, ex);
        // Each datagram is routed by its own sender, so one socket serves many routers; the site
        // reference is released after that datagram.
        site::SitePtr site = site::site_acquire_by_router(addr);
        if (!site && site::everything_list_empty()) {
          report_unknown_router(addr);
          continue;
        }
        SiteFlowPtr own = site ? site_flow_find(site->id) : nullptr;
        if (own && &own->site() != site.get()) own.reset();
        // The delivery targets and the report's peer are reset for each datagram before framing.
        delivery.set(ex, own.get());
        report.set(addr);
        // Whatever is left of a datagram after its last whole packet goes with it.
        framer.datagram(iov[i].iov_base ? static_cast<const std::uint8_t*>(iov[i].iov_base) : nullptr,
                        msgs[i].msg_len, verbosity);
        own.reset();
        if (site) site::site_release(site);
      }
      // A short batch means the socket is drained; a full one may leave more, so it reads again
      // before polling.
      if (static_cast<unsigned>(got) < kDatagramBatch) break;
    }
  }
  ::shutdown(fd, SHUT_RDWR);
  ::close(fd);
}

bool start_client(const char* kind, const platform::Address& addr, std::uint16_t port,
                  std::function<void()> body) {
  char text[platform::kAddressTextMax];
  platform::address_print(addr, text, sizeof text);
  char name[160];
  // The name carries the peer text, kind and port; snprintf cuts it to fit 160 bytes.
  std::snprintf(name, sizeof name, "RoraruClient (%s %s %u)", text, kind, static_cast<unsigned>(port));
  // On false the caller still owns the descriptor and any site reference and releases them.
  if (platform::thread_register(nullptr, name, std::move(body), false)) return true;
  platform::log_msg(platform::kLogError, kLogTag, msg::kNoThread);
  return false;
}

}  // namespace

void raise_receive_buffer(MessageSink& out, int fd, int family, int type, int protocol,
                          std::uint64_t bytes) {
  int have = 0;
  socklen_t len = sizeof have;
  const auto id = static_cast<unsigned long long>(fd);
  // Sizes above INT_MAX are capped, since the option takes an int.
  const int want = bytes > 0x7fffffffull ? 0x7fffffff : static_cast<int>(bytes);
  // A buffer already at least as large as wanted is left alone, such as 4 MiB held when 2 MiB is
  // asked.
  if (::getsockopt(fd, SOL_SOCKET, SO_RCVBUF, &have, &len) == 0 && have >= want) {
    out.msg(msg::kRcvbufAlready, id, static_cast<unsigned>(have));
    return;
  }
  // The forced form passes the system's cap when the daemon may; else the plain one.
  if (::setsockopt(fd, SOL_SOCKET, SO_RCVBUFFORCE, &want, sizeof want) == 0 ||
      ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &want, sizeof want) == 0) {
    out.msg(msg::kRcvbufChanged, id, static_cast<unsigned>(want));
  } else {
    out.msg(msg::kRcvbufFailed, id, static_cast<unsigned>(family), static_cast<unsigned>(type),
            static_cast<unsigned>(protocol));
  }
}

Status Collector::start(MessageSink& out, const std::string& url, std::uint64_t rcvbuf) {
  std::string messages;
  (void)platform::open_endpoints(messages, false, url, kDefaultFlowService, &sockets_, 0);
  if (!messages.empty()) out.msg(msg::kText, messages.c_str());
  if (sockets_.empty()) {
    out.msg(msg::kOpenFailed, url.c_str());
    // With no socket at all, start fails with 400 before any thread begins.
    return Status(400);
  }
  for (platform::SocketNode& n : sockets_.nodes())
    raise_receive_buffer(out, static_cast<int>(n.fd), n.family, n.type, n.protocol, rcvbuf);
  // WorkerThread before TimeThread, which wakes it after handing a buffer over.
  const std::pair<const char*, void (Collector::*)()> threads[] = {
      {"FlowCollect", &Collector::flow_collect},
      {"WorkerThread", &Collector::worker_thread},
      {"TimeThread", &Collector::time_thread},
  };
  for (const auto& [name, fn] : threads) {
    platform::ThreadRef t = platform::thread_register(
        &out, name, [this, fn] { (this->*fn)(); }, false);
    if (!t) {
      out.msg(msg::kNoThread);
      // A failed start returns 500; threads started earlier in the list are not stopped here.
      return Status(500);
    }
    // Only the worker's thread reference is kept, for time_thread to wake.
    if (fn == &Collector::worker_thread) worker_ = std::move(t);
  }
  return kOk;
}

void Collector::flow_collect() {
  // The loop ends on shutdown or once every socket has been closed or handed to a client thread.
  while (platform::is_running() && !sockets_.empty()) {
    int err = 0;
    platform::thread_set_state(platform::ThreadState::kSelectWait);
    // Waits up to five seconds; the stop wake descriptor ends the wait early.
    const std::vector<platform::SocketNode*> ready =
        sockets_.wait_readable(5000, &err, platform::stop_wake_fd());
    platform::thread_set_state(platform::ThreadState::kRunning);
    if (err == EINTR) continue;
    if (err != 0) {
      platform::log_msg(platform::kLogError, kLogTag, msg::kSelectFailed);
      break;
    }
    for (platform::SocketNode* node : ready) {
      if (node->type == SOCK_STREAM) {
        sockaddr_storage peer{};
        socklen_t len = sizeof peer;
        const int fd = ::accept4(static_cast<int>(node->fd), reinterpret_cast<sockaddr*>(&peer), &len,
                                 SOCK_CLOEXEC);
        if (fd < 0) {
          // Passing accept failures skip this socket for the round; any other failure closes the
          // listening socket.
          if (errno == EAGAIN || errno == EINTR || errno == ECONNABORTED) continue;
          platform::log_msg(platform::kLogWarn, kLogTag, msg::kAcceptFailed);
          sockets_.close(node);
          continue;
        }
        platform::Address addr;
        Exporter ex;
        exporter_of(peer, addr, ex);
        site::SitePtr site = site::site_acquire_by_router(addr);
        // A connection from a router without a site is closed at once unless some site takes
        // everything.
        if (!site && site::everything_list_empty()) {
          report_unknown_router(addr);
          ::close(fd);
          continue;
        }
        // The lambda carries the site reference into the client thread, which releases it; if the
        // thread cannot start, the reference is released here.
        if (!start_client("STREAM", addr, ex.port, [fd, peer, site] { stream_client(fd, peer, site); })) {
          ::close(fd);
          if (site) site::site_release(site);
        }
        continue;
      }
      // A datagram socket goes whole to a thread of its own, out of this set.
      const int fd = static_cast<int>(node->fd);
      // The local address names the thread, since a datagram socket has no single peer.
      sockaddr_storage local{};
      socklen_t len = sizeof local;
      (void)::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &len);
      platform::Address addr;
      Exporter ex;
      exporter_of(local, addr, ex);
      const char* kind = type_word(node->type);
      // The node gives up its descriptor before it leaves the set; the descriptor now belongs to
      // the datagram thread.
      node->fd = -1;
      sockets_.close(node);
      if (!start_client(kind, addr, ex.port, [fd] { datagram_client(fd); })) ::close(fd);
    }
  }
  // Sockets still in the set are closed when the loop ends.
  sockets_.close_all();
}

void Collector::time_thread() {
  while (platform::is_running()) {
    const std::int64_t now = std::time(nullptr);
    // The analysis thread count is read every round, so a change applies at the next tick.
    const unsigned threads = platform::state().analysis_threads.load();
    bool handed = false;
    for (const SiteFlowPtr& sf : site_flows_all()) {
      sf->tick(now, threads, rotate_seconds_);
      // One flow whose handed_over() is zero or more is enough to wake the worker.
      handed |= sf->handed_over() >= 0;
    }
    if (handed && worker_) platform::thread_wake(*worker_);
    platform::thread_set_state(platform::ThreadState::kSleeping);
    // Sleeps five seconds, or the rotation period if shorter, so a 2-second rotation is ticked
    // every 2 seconds.
    platform::thread_sleep(static_cast<unsigned>(std::min<std::int64_t>(5, rotate_seconds_)));
    platform::thread_set_state(platform::ThreadState::kRunning);
  }
}

void Collector::worker_thread() {
  while (platform::is_running()) {
    bool worked = false;
    for (const SiteFlowPtr& sf : site_flows_all())
      worked |= sf->work(hook_, platform::is_running());
    // Busy rounds repeat without sleeping; idle ones sleep until time_thread wakes the thread or
    // five seconds pass.
    if (worked) continue;
    platform::thread_set_state(platform::ThreadState::kSleeping);
    platform::thread_sleep(5);
    platform::thread_set_state(platform::ThreadState::kRunning);
  }
}

}  // namespace qarvo::collect
