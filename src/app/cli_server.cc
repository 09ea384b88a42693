#include "app/cli_server.h"

#include <fcntl.h>
#include <netdb.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <new>
#include <optional>
#include <string>
#include <vector>

#include "cli/context.h"
#include "cli/interpreter.h"
#include "common/text.h"
#include "app/daemon.h"
#include "platform/endpoint.h"
#include "platform/line_buffer.h"
#include "platform/log.h"
#include "platform/signals.h"
#include "platform/state.h"
#include "platform/threads.h"
#include "store/stop.h"

namespace qarvo::app {

// The program's top uses the platform layer throughout.
using namespace qarvo::platform;

namespace msg {
constexpr char kCliOpenFailed[] = "Error while trying to open the CLI socket (%s)\n";
constexpr char kSelectFailed[] = "Select failed\n";
constexpr char kOutOfMemory[] = "Out of memory when wanting to accept a client\n";
constexpr char kAcceptFailed[] = "Socket Accept failed\n";
constexpr char kTooMany[] = "500 Too many connections\n";
constexpr char kRefusedClient[] =
    "Too many connections, refused a client from %s (%llu refused so far)\n";
constexpr char kClientName[] = "Client (%s %s %u)";
constexpr char kClientLongName[] = "Client (long)";
constexpr char kGreeting[] = "%s %s based on TORVIK\n";
constexpr char kClientSelectFailed[] = "(%llx/0x%x) Client select failed\n";
constexpr char kClientTimedOut[] =
    "(%llx/0x%x) Client timed out after %u seconds, disconnecting\n";
constexpr char kClientSendTimedOut[] =
    "(%llx/0x%x) Client did not take its reply within %u seconds, disconnecting\n";
constexpr char kTimedOutReply[] = "Tschau, connection timed out\n";
constexpr char kClosingReply[] = "Tschau, closing down\n";
constexpr char kText[] = "%s";
}  // namespace msg

namespace {

constexpr std::size_t kReceiveBufferSize = 262144;
constexpr std::size_t kLineBufferSize = 131072;
constexpr int kAcceptWaitMs = 5000;
constexpr int kClientWaitMs = 1000;
constexpr int kBackoffFirstMs = 50;
constexpr int kBackoffMaxMs = 2000;
// After a stop: how long clients may take to say good-bye, and how long one may sit in a send
// meanwhile before its socket is cut.
constexpr int kDrainMs = 3000;
constexpr int kDrainSendMs = 500;
constexpr int kRefusalLogSeconds = 10;
constexpr char kUnixPeer[] = "unix";

// Why the server cut a client's socket.
enum Cut : int { kNotCut = 0, kCutDeadline = 1, kCutStop = 2 };

// Settings, fixed before the first client thread starts (tests change them through the
// environment).
std::atomic<unsigned> g_idle_seconds{kClientIdleSeconds};
std::atomic<unsigned> g_send_seconds{kClientSendSeconds};
std::atomic<unsigned> g_max_clients{kMaxClients};
std::atomic<unsigned> g_max_per_peer{kMaxClientsPerPeer};
std::string g_fault_line;

std::int64_t steady_ms() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

// One client connection; owned by its client thread (before that, by the accept loop). The
// destructor leaves the client table and closes the socket, on every path out of the thread.
struct ClientConn {
  ClientConn(int socket, std::string peer_address, ClientSessions& client_sessions)
      : fd(socket), peer(std::move(peer_address)), sessions(client_sessions) {}
  ~ClientConn();
  ClientConn(const ClientConn&) = delete;
  ClientConn& operator=(const ClientConn&) = delete;

  const int fd;
  const std::string peer;  // numeric address, or "unix"
  ClientSessions& sessions;
  bool admitted = false;   // counted in the client table
  LineBuffer in{kReceiveBufferSize, kLineBufferSize};
  std::unique_ptr<cli::Context> ctx;
  std::atomic<std::int64_t> sending_since{0};  // steady ms when the reply being sent began
  std::atomic<int> cut{kNotCut};
};

// The open connections, for the limits, the send deadline and the stop. Sockets are shut down
// and closed under the lock, so a cut never hits a descriptor number that was reused.
class ClientTable {
 public:
  // Counts `c` in; false (nothing counted) when a limit is reached.
  bool admit(ClientConn& c) {
    std::lock_guard lock(mu_);
    unsigned& from_peer = per_peer_[c.peer];
    if (conns_.size() >= g_max_clients.load() || from_peer >= g_max_per_peer.load()) {
      if (from_peer == 0) per_peer_.erase(c.peer);
      return false;
    }
    try {
      conns_.push_back(&c);
    } catch (const std::bad_alloc&) {
      if (from_peer == 0) per_peer_.erase(c.peer);
      return false;
    }
    ++from_peer;
    c.admitted = true;
    return true;
  }

  void close(ClientConn& c) {
    std::lock_guard lock(mu_);
    if (c.admitted) {
      conns_.erase(std::remove(conns_.begin(), conns_.end(), &c), conns_.end());
      auto it = per_peer_.find(c.peer);
      if (it != per_peer_.end() && --it->second == 0) per_peer_.erase(it);
      c.admitted = false;
    }
    ::shutdown(c.fd, SHUT_RDWR);
    ::close(c.fd);
  }

  // Cuts the sockets of clients that have been in one send for `limit_ms` or longer.
  void cut_sending(std::int64_t limit_ms, Cut why) {
    const std::int64_t now = steady_ms();
    std::lock_guard lock(mu_);
    for (ClientConn* c : conns_) {
      const std::int64_t since = c->sending_since.load();
      if (since != 0 && now - since >= limit_ms) cut_locked(*c, why);
    }
  }

  void cut_all(Cut why) {
    std::lock_guard lock(mu_);
    for (ClientConn* c : conns_) cut_locked(*c, why);
  }

  std::size_t size() const {
    std::lock_guard lock(mu_);
    return conns_.size();
  }

 private:
  static void cut_locked(ClientConn& c, Cut why) {
    int expected = kNotCut;
    if (c.cut.compare_exchange_strong(expected, why)) ::shutdown(c.fd, SHUT_RDWR);
  }

  mutable std::mutex mu_;
  std::vector<ClientConn*> conns_;            // guarded by mu_
  std::map<std::string, unsigned> per_peer_;  // guarded by mu_
};

ClientTable& clients() {
  static ClientTable* table = new ClientTable;  // never destroyed: client threads may outlive main
  return *table;
}

ClientConn::~ClientConn() {
  if (ctx) ctx->socket = -1;
  clients().close(*this);
}

const char* type_word(int type) {
  switch (type) {
    case SOCK_STREAM: return "STREAM";
    case SOCK_DGRAM: return "DGRAM";
    case SOCK_SEQPACKET: return "SEQPACKET";
  }
  return "UNKNOWN";
}

// Sends the context's reply of `code`. False when the client is gone, did not take the reply in
// time (logged), or the stop cut its socket.
bool send_now(ClientConn& conn, Status code) {
  conn.sending_since.store(steady_ms());
  const bool sent = cli::reply(*conn.ctx, kLogTag, code);
  const int err = errno;
  conn.sending_since.store(0);
  if (!sent) {
    const int why = conn.cut.load();
    if (why == kCutDeadline || (why == kNotCut && (err == EAGAIN || err == EWOULDBLOCK))) {
      log_msg(kLogWarn, kLogTag, msg::kClientSendTimedOut, static_cast<unsigned long long>(conn.fd),
              current_tid(), g_send_seconds.load());
    }
  }
  return sent;
}

bool send_text_reply(ClientConn& conn, Status code, const char* text) {
  conn.ctx->data(msg::kText, text);
  return send_now(conn, code);
}

// Disconnects an idle client (or one whose line never ends) with the time-out reply.
void time_out(ClientConn& conn, unsigned seconds) {
  log_msg(kLogWarn, kLogTag, msg::kClientTimedOut, static_cast<unsigned long long>(conn.fd),
          current_tid(), seconds);
  // Saved before the goodbye, so a client that reconnects at once finds its state.
  conn.sessions.client_left(*conn.ctx);
  send_text_reply(conn, kRefused, msg::kTimedOutReply);
}

void client_thread(ClientConn& conn) {
  cli::Context& ctx = *conn.ctx;
  const int fd = conn.fd;
  if (int fl = ::fcntl(fd, F_GETFL); fl >= 0) ::fcntl(fd, F_SETFL, fl & ~O_NONBLOCK);
  ctx.client_link = cli::socket_link(fd);  // long loops stop when the client has left
  // Each blocked send gives up after the deadline; the accept loop also cuts a reply that takes
  // longer in all (a client reading a byte now and then).
  struct timeval send_limit {static_cast<time_t>(g_send_seconds.load()), 0};
  ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &send_limit, sizeof send_limit);

  std::string host;
  {
    std::lock_guard lock(state_mutex());
    host = state().hostname;
  }
  ctx.data(msg::kGreeting, host.c_str(), kDaemonName);
  bool done = !send_now(conn, kOk);

  const unsigned idle_limit = g_idle_seconds.load();
  unsigned idle = 0;
  std::int64_t partial_since = -1;  // when the unfinished line waiting began; -1: none
  while (!done && is_running()) {
    const std::uint64_t lines_before = conn.in.lines();
    struct pollfd p[2] = {{fd, POLLIN, 0}, {stop_wake_fd(), POLLIN, 0}};
    thread_set_state(ThreadState::kSelectWait);
    int r = ::poll(p, p[1].fd >= 0 ? 2 : 1, kClientWaitMs);
    thread_set_state(ThreadState::kRunning);
    if (r < 0) {
      if (errno == EINTR) continue;
      log_msg(kLogError, kLogTag, msg::kClientSelectFailed, static_cast<unsigned long long>(fd),
              current_tid());
      break;
    }
    if (!is_running()) break;
    if (r == 0) {
      if (++idle >= idle_limit) {
        time_out(conn, idle);
        done = true;
      }
    } else if (p[0].revents != 0) {
      // One round: the first read may receive; later ones only take lines already buffered. The
      // socket stays blocking for sends, but reads never wait for the rest of a line.
      for (bool first = true;; first = false) {
        long n = read_line(fd, conn.in, first, MSG_DONTWAIT);
        if (n < 0) {
          conn.sessions.client_left(ctx);
          done = true;
          break;
        }
        if (n == 0) {
          // An empty line gets no reply. Lines buffered behind it are run now: waiting for the
          // socket would leave them unanswered until the client sends again.
          if (conn.in.has_line()) continue;
          break;
        }
        const std::string_view line = conn.in.line();
        if (!g_fault_line.empty() && line == g_fault_line) throw std::bad_alloc();
        thread_set_activity(line);
        Status st = cli::run_line(ctx, line);
        thread_set_activity(std::nullopt);
        if (!send_now(conn, st)) {
          conn.sessions.client_left(ctx);
          done = true;
          break;
        }
        if (st == kCloseConnection) {
          conn.sessions.client_left(ctx);
          done = true;
          break;
        }
      }
      idle = 0;
    }
    // A line that never ends is idleness too: its age counts from the round that began it.
    if (!done) {
      const std::int64_t now = steady_ms();
      if (conn.in.filled() == 0) {
        partial_since = -1;
      } else if (partial_since < 0 || conn.in.lines() != lines_before) {
        partial_since = now;
      }
      if (partial_since >= 0 &&
          now - partial_since >= static_cast<std::int64_t>(idle_limit) * 1000) {
        time_out(conn, static_cast<unsigned>((now - partial_since) / 1000));
        done = true;
      }
    }
  }
  if (!done && !is_running()) {
    conn.sessions.client_left(ctx);
    send_text_reply(conn, kRefused, msg::kClosingReply);
  }
}

std::string peer_host(const struct sockaddr_storage& peer, socklen_t len, unsigned* port) {
  char host[NI_MAXHOST] = "";
  char serv[NI_MAXSERV] = "0";
  if (peer.ss_family == AF_INET || peer.ss_family == AF_INET6) {
    getnameinfo(reinterpret_cast<const struct sockaddr*>(&peer), len, host, sizeof host, serv,
                sizeof serv, NI_NUMERICHOST | NI_NUMERICSERV);
  }
  *port = parse_decimal<unsigned>(serv).value_or(0);
  return host;
}

std::string client_name(const std::string& host, int type, unsigned port) {
  char name[1024];
  int n = std::snprintf(name, sizeof name, msg::kClientName, host.c_str(), type_word(type), port);
  if (n < 0 || static_cast<std::size_t>(n) >= sizeof name) return msg::kClientLongName;
  return name;
}

unsigned seconds_from_environment(const char* name, unsigned below) {
  const char* v = std::getenv(name);
  if (v == nullptr) return 0;
  const unsigned long s = parse_decimal_lenient<unsigned long>(v).value;
  return s >= 1 && s < below ? static_cast<unsigned>(s) : 0;
}

void apply_test_settings() {
  if (unsigned s = seconds_from_environment("QARVO_TEST_CLIENT_IDLE", kClientIdleSeconds)) {
    set_client_idle_seconds(s);
  }
  if (unsigned s = seconds_from_environment("QARVO_TEST_CLIENT_SEND", kClientSendSeconds)) {
    g_send_seconds = s;
  }
  if (const char* v = std::getenv("QARVO_TEST_MAX_CLIENTS")) {
    unsigned total = 0, per_peer = 0;
    if (std::sscanf(v, "%u/%u", &total, &per_peer) == 2 && total >= 1 && total <= kMaxClients &&
        per_peer >= 1 && per_peer <= kMaxClientsPerPeer) {
      g_max_clients = total;
      g_max_per_peer = per_peer;
    }
  }
  if (const char* v = std::getenv("QARVO_TEST_CLIENT_FAULT")) g_fault_line = v;
}

// Turns a connection away past the limits with one line; the caller closes it. Logged once in
// kRefusalLogSeconds at most.
void refuse(int fd, const std::string& peer) {
  static std::uint64_t refused = 0;
  static std::int64_t last_logged = 0;
  (void)!::send(fd, msg::kTooMany, sizeof msg::kTooMany - 1, MSG_DONTWAIT | MSG_NOSIGNAL);
  ++refused;
  const std::int64_t now = steady_ms();
  if (last_logged == 0 || now - last_logged >= kRefusalLogSeconds * 1000) {
    last_logged = now;
    log_msg(kLogWarn, kLogTag, msg::kRefusedClient, peer.c_str(),
            static_cast<unsigned long long>(refused));
  }
}

enum class Accepted { kNone, kClient, kOutOfDescriptors, kOutOfMemory };

// Accepts one connection on `node` and starts its client thread. `err` receives errno when the
// process ran out of descriptors.
Accepted accept_one(SocketNode& node, ClientSessions& sessions, int* err) {
  struct sockaddr_storage addr {};
  socklen_t len = sizeof addr;
  int fd = ::accept4(static_cast<int>(node.fd), reinterpret_cast<struct sockaddr*>(&addr), &len,
                     SOCK_CLOEXEC);
  if (fd < 0) {
    const int e = errno;
    switch (e) {
      case EAGAIN:
#if EWOULDBLOCK != EAGAIN
      case EWOULDBLOCK:
#endif
      case EINTR:
      case ECONNABORTED:
        return Accepted::kNone;
      case EMFILE:
      case ENFILE:
      case ENOBUFS:
      case ENOMEM:
        *err = e;
        return Accepted::kOutOfDescriptors;
    }
    log_errno(kLogWarn, kLogTag, e, msg::kAcceptFailed);
    return Accepted::kNone;
  }
  unsigned port = 0;
  std::string host = peer_host(addr, len, &port);
  std::shared_ptr<ClientConn> conn;
  try {
    conn = std::make_shared<ClientConn>(fd, host.empty() ? kUnixPeer : host, sessions);
  } catch (const std::bad_alloc&) {
    ::close(fd);
    return Accepted::kOutOfMemory;
  }
  if (!clients().admit(*conn)) {
    refuse(fd, conn->peer);
    return Accepted::kClient;  // closed with conn
  }
  try {
    conn->ctx = cli::Context::create_plain();
  } catch (const std::bad_alloc&) {
    return Accepted::kOutOfMemory;
  }
  conn->ctx->socket = fd;
  // The thread owns the connection from here; if it can't start, the connection closes here.
  (void)thread_register(nullptr, client_name(host, node.type, port),
                        [conn] { client_thread(*conn); }, true);
  return Accepted::kClient;
}

// After the stop: lets clients say good-bye, cutting those stuck in a send, and at the end cuts
// every socket still open, so that a client thread busy in a command finds its socket gone
// instead of blocking in a send.
void drain_clients() {
  const std::int64_t end = steady_ms() + kDrainMs;
  while (clients().size() > 0 && steady_ms() < end) {
    clients().cut_sending(kDrainSendMs, kCutStop);
    ::poll(nullptr, 0, 20);
  }
  clients().cut_all(kCutStop);
}

}  // namespace

void set_client_idle_seconds(unsigned seconds) {
  g_idle_seconds = seconds == 0 ? kClientIdleSeconds : seconds;
}

Status cli_listen(cli::Context& ctx, SocketSet& set) {
  std::string url;
  {
    std::lock_guard lock(state_mutex());
    url = state().cli_url;
  }
  std::string messages;
  (void)open_endpoints(messages, false, url, "9084", &set, kCliTag, SOCK_STREAM);
  if (!messages.empty()) ctx.msg(msg::kText, messages.c_str());
  if (set.empty()) {
    ctx.msg(msg::kCliOpenFailed, url.c_str());
    return kFailed;
  }
  return kOk;
}

void cli_accept_loop(SocketSet& set, ClientSessions& sessions) {
  apply_test_settings();
  for (SocketNode& n : set.nodes()) {
    int fl = ::fcntl(static_cast<int>(n.fd), F_GETFL);
    if (fl >= 0) ::fcntl(static_cast<int>(n.fd), F_SETFL, fl | O_NONBLOCK);
  }
  // Waits short enough to cut a stalled send near its deadline.
  const int wait_ms =
      std::max(200, std::min(kAcceptWaitMs, static_cast<int>(g_send_seconds.load() * 1000 / 2)));
  int backoff_ms = 0;  // > 0: out of descriptors, accepting paused
  std::int64_t lines_prepared = 0;
  while (is_running()) {
    if (const std::int64_t now = steady_ms(); now - lines_prepared >= 1000) {
      prepare_signal_lines();  // the log destinations and the time zone may have changed
      lines_prepared = now;
    }
    std::vector<SocketNode*> ready;
    thread_set_state(ThreadState::kSelectWait);
    if (backoff_ms > 0) {
      struct pollfd p = {stop_wake_fd(), POLLIN, 0};
      (void)::poll(&p, 1, backoff_ms);
      for (SocketNode& n : set.nodes()) {
        if (n.type != SOCK_DGRAM) ready.push_back(&n);
      }
    } else {
      int err = 0;
      ready = set.wait_readable(wait_ms, &err, stop_wake_fd());
      if (err == EINTR) {
        thread_set_state(ThreadState::kRunning);
        continue;
      }
      if (err != 0) {
        thread_set_state(ThreadState::kRunning);
        log_msg(kLogError, kLogTag, msg::kSelectFailed);
        break;
      }
    }
    thread_set_state(ThreadState::kRunning);
    // While running, a wake-up is a sync request (or a stop that was taken back, which only
    // tests do): consume it, or this wait and the clients' would spin.
    if (std::uint64_t n = 0; is_running()) (void)!::read(stop_wake_fd(), &n, sizeof n);
    report_signals();
    if (!is_running()) break;
    if (take_sync_request()) sync_databases_now();
    thread_reap();
    clients().cut_sending(static_cast<std::int64_t>(g_send_seconds.load()) * 1000, kCutDeadline);
    int exhausted = 0;  // errno of running out of descriptors
    for (SocketNode* node : ready) {
      if (node->type == SOCK_DGRAM) {
        // Nothing to accept on a datagram endpoint: drop the datagram so the wait doesn't spin.
        char drop[1];
        (void)::recv(static_cast<int>(node->fd), drop, sizeof drop, MSG_DONTWAIT);
        continue;
      }
      if (accept_one(*node, sessions, &exhausted) == Accepted::kOutOfMemory) {
        log_msg(kLogError, kLogTag, msg::kOutOfMemory);
        store::request_stop();
        break;
      }
    }
    if (exhausted == 0) {
      backoff_ms = 0;
    } else {
      // The pending connection keeps the socket readable: waiting on it again would spin. Logged
      // once when accepting stalls, not at every retry.
      if (backoff_ms == 0) log_errno(kLogWarn, kLogTag, exhausted, msg::kAcceptFailed);
      backoff_ms = backoff_ms == 0 ? kBackoffFirstMs : std::min(backoff_ms * 2, kBackoffMaxMs);
    }
  }
  set.close_all();
  drain_clients();
  report_signals();
}

}  // namespace qarvo::app
