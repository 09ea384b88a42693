#include "collect/collector.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <memory>
#include <vector>

#include "admin/settings.h"
#include "collect/framing.h"
#include "common/text.h"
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
constexpr char kUnknownRouter[] =
    "Could not determine site which should receive flows from router %s (not reporting this for 5 "
    "minutes)\n";
constexpr char kTimedOut[] = "(%llx) Client timed out after %u seconds, disconnecting\n";
constexpr char kDisconnected[] = "Client %llx got disconnected\n";
constexpr char kNoSite[] = "No site selected on socket %llx\n";
constexpr char kClientSelect[] = "(%llx) Client select failed\n";
constexpr char kText[] = "%s";
constexpr char kTooManyStreams[] =
    "Too many stream flow clients (%u connected), closed the connection from %s port %u (%llu "
    "refused so far)\n";
}  // namespace msg

namespace {

constexpr std::int64_t kUnknownRouterQuiet = 300;
std::atomic<std::int64_t> g_unknown_reported{-kUnknownRouterQuiet - 1};

// Stream client threads running, and their cap (lowered only by the tests).
std::atomic<unsigned> g_stream_clients{0};
std::atomic<unsigned> g_max_stream_clients{kMaxStreamClients};

void apply_test_settings() {
  if (const char* v = std::getenv("QARVO_TEST_MAX_STREAM_CLIENTS")) {
    const auto n = parse_decimal<unsigned>(v);
    if (n && *n >= 1 && *n <= kMaxStreamClients) g_max_stream_clients = *n;
  }
}

// The exporter of a socket address: the address record (IPv4 mapped) and the stored form.
bool exporter_of(const sockaddr_storage& ss, platform::Address& addr, Exporter& ex) {
  if (ss.ss_family == AF_INET) {
    const auto* in = reinterpret_cast<const sockaddr_in*>(&ss);
    addr = platform::address_from_ipv4(ntohl(in->sin_addr.s_addr));
    ex.port = ntohs(in->sin_port);
  } else if (ss.ss_family == AF_INET6) {
    const auto* in6 = reinterpret_cast<const sockaddr_in6*>(&ss);
    addr = platform::address_from_ipv6(in6->sin6_addr.s6_addr);
    ex.port = ntohs(in6->sin6_port);
  } else {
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
  if (now - last < kUnknownRouterQuiet) return;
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
  void packet(const std::uint8_t* data, std::size_t size) override {
    admin::relay_send(data, size);
    if (own_) own_->store(from_, data, size);
    if (site::everything_list_empty()) return;
    everything_.clear();
    site::sites_acquire_everything(everything_);
    for (const site::SitePtr& s : everything_) {
      SiteFlowPtr sf = site_flow_find(s->id);
      if (sf && sf.get() != own_ && &sf->site() == s.get()) sf->store(from_, data, size);
      site::site_release(s);
    }
    everything_.clear();
  }

 private:
  Exporter from_;
  SiteFlow* own_ = nullptr;
  std::vector<site::SitePtr> everything_;  // reused: grows once
};

// Where the datagrams of one receive batch go. The router look-up is done for the whole batch
// (one router read lock, one reference per distinct site) and each site's collector state is
// found once; each datagram then only picks its site.
class BatchDelivery : public PacketSink {
 public:
  // Looks up the `n` exporters of a batch (the previous batch's sites are let go).
  void prepare(const platform::Address* exporters, std::size_t n) {
    sites_.acquire(exporters, n);
    flows_.clear();
    site_flows_find(sites_.held(), flows_);
    everything_.clear();
    for (const std::uint16_t k : sites_.everything())
      if (flows_[k]) everything_.push_back(flows_[k].get());
  }
  // Drops the batch's states and references.
  void finish() {
    flows_.clear();
    everything_.clear();
    sites_.release();
  }
  // False when datagram i has nowhere to go (no site, and nothing on the everything list).
  bool select(std::size_t i, const Exporter& from) {
    const std::uint16_t k = sites_.site_of(i);
    if (k == site::SiteBatch::kNone && sites_.everything().empty()) return false;
    own_ = k == site::SiteBatch::kNone ? nullptr : flows_[k].get();
    from_ = from;
    return true;
  }
  void packet(const std::uint8_t* data, std::size_t size) override {
    admin::relay_send(data, size);
    if (own_) own_->store(from_, data, size);
    for (SiteFlow* sf : everything_)
      if (sf != own_) sf->store(from_, data, size);
  }

 private:
  site::SiteBatch sites_;
  std::vector<SiteFlowPtr> flows_;     // by index of sites_.held(); null without a state
  std::vector<SiteFlow*> everything_;  // the everything list's states, head first
  Exporter from_;
  SiteFlow* own_ = nullptr;
};

// Reports to the log; the peer's text is made when first asked for.
class LogReport : public FrameReport {
 public:
  void line(int level, const char* fmt, va_list ap) override {
    platform::log_vmsg(level, kLogTag, fmt, ap);
  }
  const char* peer() override {
    if (!named_) {
      platform::address_print(addr_, text_, sizeof text_);
      named_ = true;
    }
    return text_;
  }
  void set(const platform::Address& addr) {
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
  const int n = ::poll(p, platform::stop_wake_fd() >= 0 ? 2 : 1, 1000);
  if (n < 0) return errno == EINTR ? 0 : -1;
  if (n == 0) return 0;
  return (p[0].revents & (POLLIN | POLLERR | POLLHUP)) ? 1 : 0;
}

// One stream connection; `site` carries a reference (or is null with the everything list set).
// The connection was counted in g_stream_clients; it is counted out at the end.
void stream_client(int fd, sockaddr_storage peer, site::SitePtr site) {
  struct CountedOut {
    ~CountedOut() { g_stream_clients.fetch_sub(1); }
  } counted_out;
  platform::Address addr;
  Exporter ex;
  exporter_of(peer, addr, ex);
  LogReport report;
  report.set(addr);
  Delivery delivery;
  SiteFlowPtr own = site ? site_flow_find(site->id) : nullptr;
  if (own && &own->site() != site.get()) own.reset();
  delivery.set(ex, own.get());
  auto framer = std::make_unique<Framer>(report, delivery);
  const auto id = static_cast<unsigned long long>(fd);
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
    const ssize_t n = ::recv(fd, framer->space(), framer->room(), MSG_DONTWAIT);
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) continue;
    if (n <= 0) {
      platform::log_msg(platform::kLogInfo, kLogTag, msg::kDisconnected, id);
      break;
    }
    if (!own && site::everything_list_empty()) {
      platform::log_msg(platform::kLogInfo, kLogTag, msg::kNoSite, id);
      break;
    }
    if (!framer->added(static_cast<std::size_t>(n))) break;
  }
  ::shutdown(fd, SHUT_RDWR);
  ::close(fd);
  own.reset();
  if (site) site::site_release(site);
}

// One datagram or sequenced-packet socket, for every router that sends to it.
void datagram_client(int fd) {
  const std::unique_ptr<std::uint8_t[]> data(new std::uint8_t[kDatagramBatch * kReceiveBufferSize]);
  mmsghdr msgs[kDatagramBatch];
  iovec iov[kDatagramBatch];
  sockaddr_storage peers[kDatagramBatch];
  platform::Address addrs[kDatagramBatch];
  Exporter exporters[kDatagramBatch];
  for (unsigned i = 0; i < kDatagramBatch; ++i) {
    iov[i] = {data.get() + i * kReceiveBufferSize, kReceiveBufferSize};
    msgs[i].msg_hdr = msghdr{};
    msgs[i].msg_hdr.msg_name = &peers[i];
    msgs[i].msg_hdr.msg_iov = &iov[i];
    msgs[i].msg_hdr.msg_iovlen = 1;
  }
  LogReport report;
  BatchDelivery delivery;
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
      // The kernel writes each peer's length and the datagram's; the rest stays as set up.
      for (unsigned i = 0; i < kDatagramBatch; ++i) msgs[i].msg_hdr.msg_namelen = sizeof peers[i];
      const int got = ::recvmmsg(fd, msgs, kDatagramBatch, MSG_DONTWAIT, nullptr);
      if (got <= 0) break;
      const std::uint64_t verbosity = platform::state().verbosity.load(std::memory_order_relaxed);
      const auto n = static_cast<std::size_t>(got);
      for (std::size_t i = 0; i < n; ++i) exporter_of(peers[i], addrs[i], exporters[i]);
      delivery.prepare(addrs, n);
      for (std::size_t i = 0; i < n; ++i) {
        if (!delivery.select(i, exporters[i])) {
          report_unknown_router(addrs[i]);
          continue;
        }
        report.set(addrs[i]);
        // Whatever is left of a datagram after its last whole packet goes with it.
        framer.datagram(static_cast<const std::uint8_t*>(iov[i].iov_base), msgs[i].msg_len,
                        verbosity);
      }
      delivery.finish();
      if (n < kDatagramBatch) break;
    }
    // The socket is drained. While traffic flows, a short pause lets the next datagrams gather
    // (the receive buffer holds far more than arrives meanwhile), so that each wake-up reads
    // batches instead of the one or two datagrams that came since the last.
    const timespec pause{0, kDatagramPauseMicros * 1000};
    (void)::nanosleep(&pause, nullptr);
  }
  ::shutdown(fd, SHUT_RDWR);
  ::close(fd);
}

bool start_client(const char* kind, const platform::Address& addr, std::uint16_t port,
                  std::function<void()> body) {
  char text[platform::kAddressTextMax];
  platform::address_print(addr, text, sizeof text);
  char name[160];
  std::snprintf(name, sizeof name, "RoraruClient (%s %s %u)", text, kind, static_cast<unsigned>(port));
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
  const int want = bytes > 0x7fffffffull ? 0x7fffffff : static_cast<int>(bytes);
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
    return Status(400);
  }
  apply_test_settings();
  for (platform::SocketNode& n : sockets_.nodes())
    raise_receive_buffer(out, static_cast<int>(n.fd), n.family, n.type, n.protocol, rcvbuf);
  const std::pair<const char*, void (Collector::*)()> threads[] = {
      {"FlowCollect", &Collector::flow_collect},
      {"WorkerThread", &Collector::worker_thread},
      {"TimeThread", &Collector::time_thread},
      {"FlowPrefault", &Collector::prefault_thread},
  };
  for (const auto& [name, fn] : threads) {
    platform::ThreadRef t = platform::thread_register(
        &out, name, [this, fn] { (this->*fn)(); }, false);
    if (!t) {
      out.msg(msg::kNoThread);
      return Status(500);
    }
  }
  return kOk;
}

void Collector::flow_collect() {
  while (platform::is_running() && !sockets_.empty()) {
    int err = 0;
    platform::thread_set_state(platform::ThreadState::kSelectWait);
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
          if (errno == EAGAIN || errno == EINTR || errno == ECONNABORTED) continue;
          platform::log_msg(platform::kLogWarn, kLogTag, msg::kAcceptFailed);
          sockets_.close(node);
          continue;
        }
        platform::Address addr;
        Exporter ex;
        exporter_of(peer, addr, ex);
        // Only FlowCollect counts clients in, so the count can't pass the cap between the check
        // and the increment.
        if (g_stream_clients.load() >= g_max_stream_clients.load()) {
          ::close(fd);
          refuse_stream(addr, ex.port);
          continue;
        }
        site::SitePtr site = site::site_acquire_by_router(addr);
        if (!site && site::everything_list_empty()) {
          report_unknown_router(addr);
          ::close(fd);
          continue;
        }
        g_stream_clients.fetch_add(1);
        if (!start_client("STREAM", addr, ex.port, [fd, peer, site] { stream_client(fd, peer, site); })) {
          g_stream_clients.fetch_sub(1);
          ::close(fd);
          if (site) site::site_release(site);
        }
        continue;
      }
      // A datagram socket goes whole to a thread of its own, out of this set.
      const int fd = static_cast<int>(node->fd);
      sockaddr_storage local{};
      socklen_t len = sizeof local;
      (void)::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &len);
      platform::Address addr;
      Exporter ex;
      exporter_of(local, addr, ex);
      const char* kind = type_word(node->type);
      node->fd = -1;
      sockets_.close(node);
      if (!start_client(kind, addr, ex.port, [fd] { datagram_client(fd); })) ::close(fd);
    }
  }
  sockets_.close_all();
}

void Collector::refuse_stream(const platform::Address& addr, std::uint16_t port) {
  ++stream_refused_;
  const std::int64_t now = std::chrono::duration_cast<std::chrono::seconds>(
                               std::chrono::steady_clock::now().time_since_epoch())
                               .count();
  if (stream_refused_ > 1 && now - stream_refusal_logged_ < kStreamRefusalLogSeconds) return;
  stream_refusal_logged_ = now;
  char text[platform::kAddressTextMax];
  platform::address_print(addr, text, sizeof text);
  platform::log_msg(platform::kLogWarn, kLogTag, msg::kTooManyStreams, g_stream_clients.load(), text,
                    static_cast<unsigned>(port), static_cast<unsigned long long>(stream_refused_));
}

void Collector::time_thread() {
  while (platform::is_running()) {
    const std::int64_t now = std::time(nullptr);
    const unsigned threads = platform::state().analysis_threads.load();
    for (const SiteFlowPtr& sf : site_flows_all()) {
      sf->tick(now, threads, rotate_seconds_);
    }
    platform::thread_set_state(platform::ThreadState::kSleeping);
    platform::thread_sleep(static_cast<unsigned>(std::min<std::int64_t>(5, rotate_seconds_)));
    platform::thread_set_state(platform::ThreadState::kRunning);
  }
}

void Collector::worker_thread() {
  while (platform::is_running()) {
    bool worked = false;
    for (const SiteFlowPtr& sf : site_flows_all())
      worked |= sf->work(hook_, platform::is_running());
    if (worked) continue;
    // Every 5 seconds, or at once when a buffer is handed over (a busy site fills a buffer in
    // about a second); a stop is seen within a second.
    platform::thread_set_state(platform::ThreadState::kSleeping);
    for (int i = 0; i < 5 && platform::is_running(); ++i)
      if (wait_for_handover(std::chrono::seconds(1))) break;
    platform::thread_set_state(platform::ThreadState::kRunning);
  }
}

void Collector::prefault_thread() {
  // Faulting pages in is background work, as writing files is: never ahead of a receiver.
  (void)::setpriority(PRIO_PROCESS, static_cast<id_t>(::gettid()), 10);
  while (platform::is_running()) {
    platform::thread_set_state(platform::ThreadState::kSleeping);
    const bool asked = wait_for_prefault_request(std::chrono::seconds(1));
    platform::thread_set_state(platform::ThreadState::kRunning);
    if (!asked) continue;
    for (const SiteFlowPtr& sf : site_flows_all()) (void)sf->prefault();
  }
}

}  // namespace qarvo::collect
