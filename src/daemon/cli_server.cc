/*
 * Serves the command-line interface. cli_listen opens the configured endpoints into a socket set.
 * cli_accept_loop runs on the main thread: it waits on that set, accepts stream connections and
 * gives each one its own registered thread. A client thread greets, then polls its socket once a
 * second, running each complete line through the interpreter and replying to each, until the
 * client leaves or asks to close, stays idle too long, or the daemon stops. Process-wide atomics
 * hold the session saver hook and the idle limit.
 */
#include "daemon/cli_server.h"

#include <fcntl.h>
#include <netdb.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>
#include <string>
#include <vector>

#include "cli/context.h"
#include "cli/interpreter.h"
#include "daemon/daemon.h"
#include "daemon/log.h"
#include "daemon/state.h"
#include "daemon/threads.h"

namespace qarvo::daemon {
namespace msg {
constexpr char kCliOpenFailed[] = "Error while trying to open the CLI socket (%s)\n";
constexpr char kSelectFailed[] = "Select failed\n";
constexpr char kOutOfMemory[] = "Out of memory when wanting to accept a client\n";
constexpr char kAcceptFailed[] = "Socket Accept failed\n";
constexpr char kClientName[] = "Client (%s %s %u)";
constexpr char kClientLongName[] = "Client (long)";
constexpr char kGreeting[] = "%s %s based on TORVIK\n";
constexpr char kClientSelectFailed[] = "(%llx/0x%x) Client select failed\n";
constexpr char kClientTimedOut[] =
    "(%llx/0x%x) Client timed out after %u seconds, disconnecting\n";
constexpr char kTimedOutReply[] = "Tschau, connection timed out\n";
constexpr char kClosingReply[] = "Tschau, closing down\n";
constexpr char kText[] = "%s";
}  // namespace msg

namespace {

// Per-connection buffers held by ClientConn: 256 KiB for received bytes and 128 KiB for the line
// given to the interpreter, so each connection costs about 384 KiB before its context.
constexpr std::size_t kReceiveBufferSize = 262144;
constexpr std::size_t kLineBufferSize = 131072;
// Accept waits end every 5 seconds even without traffic, so reaping and sync requests still get
// their turn. Client polls end every second, and each empty poll counts as one idle second.
constexpr int kAcceptWaitMs = 5000;
constexpr int kClientWaitMs = 1000;

// These are atomics because the setters and the threads that read these values can be different
// threads; a null saver means no session is saved.
std::atomic<SessionSaver> g_session_saver{nullptr};
std::atomic<unsigned> g_idle_seconds{kClientIdleSeconds};

// One client connection; owned by its client thread.
struct ClientConn {
  std::vector<char> rbuf = std::vector<char>(kReceiveBufferSize);
  // Count of received bytes at the start of rbuf that are not yet taken as lines. It goes to
  // read_line with rbuf and bounds the newline scan below.
  std::size_t filled = 0;
  std::vector<char> line = std::vector<char>(kLineBufferSize);
  std::unique_ptr<cli::Context> ctx;
};

const char* type_word(int type) {
  switch (type) {
    case SOCK_STREAM: return "STREAM";
    case SOCK_DGRAM: return "DGRAM";
    case SOCK_SEQPACKET: return "SEQPACKET";
  }
  return "UNKNOWN";
}

void save_session(cli::Context& ctx) {
  if (SessionSaver saver = g_session_saver.load()) saver(ctx);
}

// Sends `text` as the reply of `code` in the client's context.
void send_reply(cli::Context& ctx, Status code, const char* text) {
  ctx.data(msg::kText, text);
  cli::reply(ctx, kLogTag, code);
}

void close_client(cli::Context& ctx) {
  // A socket of -1 marks a closed connection. A second call then does nothing, and the client
  // loop, which tests the socket, ends.
  if (ctx.socket < 0) return;
  ::shutdown(static_cast<int>(ctx.socket), SHUT_RDWR);
  ::close(static_cast<int>(ctx.socket));
  ctx.socket = -1;
}

void client_thread(ClientConn& conn) {
  cli::Context& ctx = *conn.ctx;
  const int fd = static_cast<int>(ctx.socket);
  const std::uint32_t tid = current_tid();
  // Clears O_NONBLOCK so replies block until sent; reads stay non-waiting through MSG_DONTWAIT
  // instead.
  if (int fl = ::fcntl(fd, F_GETFL); fl >= 0) ::fcntl(fd, F_SETFL, fl & ~O_NONBLOCK);
  ctx.client_link = cli::socket_link(fd);  // long loops stop when the client has left

  ctx.data(msg::kGreeting, state().hostname.c_str(), kDaemonName);
  cli::reply(ctx, kLogTag, kOk);

  // The limit is read once, so set_client_idle_seconds affects only clients that connect later.
  const unsigned idle_limit = g_idle_seconds.load();
  unsigned idle = 0;
  bool done = false;
  while (!done && ctx.socket >= 0 && is_running()) {
    struct pollfd p = {fd, POLLIN, 0};
    thread_set_state(ThreadState::kSelectWait);
    int r = ::poll(&p, 1, kClientWaitMs);
    thread_set_state(ThreadState::kRunning);
    if (r < 0) {
      if (errno == EINTR) continue;
      log_msg(kLogError, kLogTag, msg::kClientSelectFailed,
                static_cast<unsigned long long>(ctx.socket), tid);
      break;
    }
    if (r == 0) {
      // With the default of 180, idle reaches the limit after 180 empty polls in a row, about
      // three minutes. Any round with input resets it to 0 below, and an interrupted poll never
      // counts.
      if (++idle >= idle_limit) {
        log_msg(kLogWarn, kLogTag, msg::kClientTimedOut,
                static_cast<unsigned long long>(ctx.socket), tid, idle);
        // Saved before the goodbye, so a client that reconnects at once finds its state.
        save_session(ctx);
        send_reply(ctx, kRefused, msg::kTimedOutReply);
        done = true;
      }
      continue;
    }
    // One round: the first read may receive; later ones only take lines already buffered. The
    // socket stays blocking for sends, but reads never wait for the rest of a line.
    for (bool first = true;; first = false) {
      long n = read_line(ctx.socket, conn.rbuf, conn.filled, conn.line, first, MSG_DONTWAIT);
      // A negative result ends the session: it is saved, but no goodbye is sent.
      if (n < 0) {
        save_session(ctx);
        done = true;
        break;
      }
      if (n == 0) {
        // An empty line gets no reply. Lines buffered behind it are run now: waiting for the
        // socket would leave them unanswered until the client sends again.
        if (std::memchr(conn.rbuf.data(), '\n', conn.filled) != nullptr) continue;
        break;
      }
      std::string_view line(conn.line.data(), static_cast<std::size_t>(n));
      thread_set_activity(line);
      Status st = cli::run_line(ctx, line);
      thread_set_activity(std::nullopt);
      cli::reply(ctx, kLogTag, st);
      if (st == kCloseConnection) {
        save_session(ctx);
        done = true;
        break;
      }
    }
    idle = 0;
  }
  // Only a daemon stop that ended the loop earns the closing reply; timeouts and close requests
  // have already set done.
  if (!done && ctx.socket >= 0 && !is_running()) {
    save_session(ctx);
    send_reply(ctx, kRefused, msg::kClosingReply);
  }
  close_client(ctx);
}

// Builds the thread name from the peer: numeric host and port for IPv4 and IPv6. Any other family
// leaves an empty host and port 0, as in "Client ( STREAM 0)". A name that does not fit 1024 bytes
// becomes "Client (long)".
std::string client_name(const struct sockaddr_storage& peer, socklen_t len, int type) {
  char host[NI_MAXHOST] = "";
  char serv[NI_MAXSERV] = "0";
  if (peer.ss_family == AF_INET || peer.ss_family == AF_INET6) {
    getnameinfo(reinterpret_cast<const struct sockaddr*>(&peer), len, host, sizeof host, serv,
                sizeof serv, NI_NUMERICHOST | NI_NUMERICSERV);
  }
  char name[1024];
  int n = std::snprintf(name, sizeof name, msg::kClientName, host, type_word(type),
                        static_cast<unsigned>(std::strtoul(serv, nullptr, 10)));
  if (n < 0 || static_cast<std::size_t>(n) >= sizeof name) return msg::kClientLongName;
  return name;
}

// "30" gives 30. "0", "180", a non-number or an overflowing value give 0, which the caller treats
// as no override.
unsigned idle_from_environment() {
  const char* v = std::getenv("QARVO_TEST_CLIENT_IDLE");
  if (v == nullptr) return 0;
  unsigned long s = std::strtoul(v, nullptr, 10);
  return s >= 1 && s < kClientIdleSeconds ? static_cast<unsigned>(s) : 0;
}

}  // namespace

void set_session_saver(SessionSaver saver) { g_session_saver = saver; }

void set_client_idle_seconds(unsigned seconds) {
  // Zero restores the 180-second default rather than disconnecting at once.
  g_idle_seconds = seconds == 0 ? kClientIdleSeconds : seconds;
}

Status cli_listen(cli::Context& ctx, SocketSet& set) {
  std::string url = state().cli_url;
  std::string messages;
  (void)open_endpoints(messages, false, url, "9084", &set, kCliTag);
  if (!messages.empty()) ctx.msg(msg::kText, messages.c_str());
  // Success is judged by whether any socket ended up in set, not by the result of open_endpoints;
  // its messages are passed on either way.
  if (set.empty()) {
    ctx.msg(msg::kCliOpenFailed, url.c_str());
    return kFailed;
  }
  return kOk;
}

void cli_accept_loop(SocketSet& set) {
  if (unsigned s = idle_from_environment()) set_client_idle_seconds(s);
  for (SocketNode& n : set.nodes()) {
    // Listening sockets become non-blocking, so accept4 returns an error instead of blocking when
    // a ready connection has gone before it is taken.
    int fl = ::fcntl(static_cast<int>(n.fd), F_GETFL);
    if (fl >= 0) ::fcntl(static_cast<int>(n.fd), F_SETFL, fl | O_NONBLOCK);
  }
  // A connection object kept between rounds. It is allocated only when needed, reused when accept
  // fails, and handed to the client thread once a connection is accepted.
  std::shared_ptr<ClientConn> spare;
  bool stop = false;
  while (!stop && is_running()) {
    int err = 0;
    thread_set_state(ThreadState::kSelectWait);
    std::vector<SocketNode*> ready = set.wait_readable(kAcceptWaitMs, &err, stop_wake_fd());
    thread_set_state(ThreadState::kRunning);
    if (err == EINTR) continue;
    if (err != 0) {
      log_msg(kLogError, kLogTag, msg::kSelectFailed);
      break;
    }
    if (!is_running()) break;
    // Database sync requests are served here, on the main thread, between waits.
    if (take_sync_request()) sync_databases_now();
    // A wake-up left over from a stop that was taken back (only tests do that): consume it so
    // the wait doesn't spin.
    if (std::uint64_t n = 0; ready.empty()) (void)!::read(stop_wake_fd(), &n, sizeof n);
    thread_reap();
    for (SocketNode* node : ready) {
      if (node->type == SOCK_DGRAM) {
        // Nothing to accept on a datagram endpoint: drop the datagram so the wait doesn't spin.
        char drop[1];
        (void)::recv(static_cast<int>(node->fd), drop, sizeof drop, MSG_DONTWAIT);
        continue;
      }
      if (!spare) {
        try {
          spare = std::make_shared<ClientConn>();
        } catch (const std::bad_alloc&) {
          log_msg(kLogError, kLogTag, msg::kOutOfMemory);
          request_stop();
          stop = true;
          break;
        }
      }
      // Each accept attempt gets a fresh context, which replaces one left over from an earlier
      // failed accept.
      spare->ctx = cli::Context::create_plain();
      struct sockaddr_storage peer {};
      socklen_t len = sizeof peer;
      int fd = ::accept4(static_cast<int>(node->fd), reinterpret_cast<struct sockaddr*>(&peer),
                         &len, SOCK_CLOEXEC);
      if (fd < 0) {
        log_errno(kLogWarn, kLogTag, errno, msg::kAcceptFailed);
        continue;
      }
      spare->ctx->socket = fd;
      // Moving leaves spare empty, so the next connection allocates its own. The lambda's copy of
      // conn keeps the buffers and the context alive for the thread.
      std::shared_ptr<ClientConn> conn = std::move(spare);
      ThreadRef t = thread_register(
          nullptr, client_name(peer, len, node->type), [conn] { client_thread(*conn); }, true);
      // When no thread could be registered, the socket is closed here, because no client loop will
      // close it.
      if (!t) close_client(*conn->ctx);
    }
  }
  set.close_all();
}

}  // namespace qarvo::daemon
