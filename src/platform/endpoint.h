// platform/endpoint.h: network endpoints. Every socket of the daemon is opened from an endpoint
// list in one URI syntax ("tcp://localhost:9084", "any://any:2055 any://any:4739",
// "unix:///path", "udp://host:port/bind=addr:port"); listening sockets and accepted connections
// live as nodes of a socket set that one select loop waits on. Also the line reader that cuts
// command lines out of a byte stream, and send helpers that never raise SIGPIPE.
// Locks: none. A socket set belongs to the one thread that runs its loop; sends on a socket are
// done by the thread that owns the connection.
#pragma once

#include <poll.h>
#include <sys/socket.h>
#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <list>
#include <string>
#include <string_view>
#include <vector>

namespace qarvo::platform {

inline constexpr std::size_t kNodeBufferSize = 8192;
inline constexpr std::size_t kMaxServiceLen = 31;  // NI_MAXSERV - 1
inline constexpr std::size_t kHostBufferSize = 1025;

struct SocketNode {
  std::uint32_t tag = 0;
  std::int64_t accepted = 0;  // Unix time, accepted nodes only
  std::uint16_t family = 0;
  std::uint16_t type = 0;
  std::uint16_t protocol = 0;
  std::int64_t fd = -1;      // -1 once closed
  std::uint64_t filled = 0;  // bytes waiting in buffer
  std::uint8_t buffer[kNodeBufferSize];
};

// The sockets one loop waits on. Nodes keep their addresses while they are in the set.
class SocketSet {
 public:
  SocketSet() = default;
  SocketSet(const SocketSet&) = delete;
  SocketSet& operator=(const SocketSet&) = delete;
  ~SocketSet();  // closes every node

  std::list<SocketNode>& nodes() { return nodes_; }
  const std::list<SocketNode>& nodes() const { return nodes_; }
  std::int64_t max_fd() const { return max_fd_; }
  bool empty() const { return nodes_.empty(); }

  // Adds a node for an existing descriptor (the set then owns it). Null when memory runs out
  // ("Couldn't allocate memory for socketnode\n" at level 3; the descriptor is left open).
  SocketNode* add(int fd, int family, int type, int protocol, std::uint32_t tag);
  // Shuts both directions down, closes and removes the node.
  void close(SocketNode* node);
  void close_all();
  // Waits up to timeout_ms for readable nodes (poll: no descriptor limit). Returns the readable
  // nodes; an empty result on time-out; `err` receives errno when the wait itself failed
  // (EINTR included), else 0.
  // Waits until a node is readable, the time-out passes, or `wake_fd` (when >= 0) turns readable;
  // returns the readable nodes (none for a wake-up or time-out).
  std::vector<SocketNode*> wait_readable(int timeout_ms, int* err, int wake_fd = -1);

 private:
  void recompute_max();
  std::list<SocketNode> nodes_;
  std::int64_t max_fd_ = -1;
};

// One parsed URI. For "unix://" host is the socket path.
struct Uri {
  int family = 0;
  int socktype = 0;  // 0: the "all"/"any" schemes (stream, datagram and seqpacket)
  int protocol = 0;
  std::string host;
  bool any_host = false;  // the host "any": every local address
  std::string service;
  bool has_bind = false;
  std::string bind_host;
  std::string bind_service;
};
// Parses one URI; warnings and errors are appended to `messages`. False when it can't be used.
bool parse_uri(std::string& messages, std::string_view text, const char* default_service, Uri& out);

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

// Accepts one connection on a listening node and adds a node for it with the listener's family,
// type and protocol, the given tag and the current time. Null on failure ("Couldn't accept a new
// client with tag %u\n" at level 3, tag "common").
SocketNode* accept_on_node(SocketSet& set, SocketNode& listener, std::uint32_t tag);

// The receive side of a line-oriented connection. Bytes wait here until read_line() cuts a line
// out. The buffer starts empty and doubles (from 2 KiB) up to `capacity` bytes only while a line
// is longer than what it holds, and is given back when it drains after a long line, so an idle
// connection costs next to nothing. Lines of `line_max` bytes or more are refused.
class LineBuffer {
 public:
  LineBuffer(std::size_t capacity, std::size_t line_max)
      : capacity_(capacity), line_max_(line_max) {}

  // The line read_line() returned last, without its line end; valid until the next call.
  std::string_view line() const { return line_; }
  // Bytes waiting behind the last line.
  std::size_t filled() const { return filled_ - taken_; }
  // Whether a whole line is waiting behind the last one.
  bool has_line() const;
  // Lines cut out so far (empty ones included).
  std::uint64_t lines() const { return lines_; }
  // Bytes allocated right now.
  std::size_t allocated() const { return data_.size(); }
  void clear();

 private:
  friend long read_line(std::int64_t fd, LineBuffer& buf, bool may_read, int recv_flags);
  void drop_taken();
  bool grow();

  std::vector<char> data_;
  std::size_t filled_ = 0;  // bytes in data_, the last line included
  std::size_t taken_ = 0;   // bytes of the last line with its line feed, dropped at the next read
  std::string_view line_;
  std::uint64_t lines_ = 0;
  const std::size_t capacity_;
  const std::size_t line_max_;
};

// Reads one line into buf.line(). While no line feed is buffered and `may_read` is set, it
// receives more (recv with `recv_flags`, the buffer holding at most capacity - 10 bytes). The line
// loses its line feed and a carriage return before it. Returns the line length, 0 when no line is
// there yet (or would block, or the line is empty), -1 when the peer closed, on a receive error,
// on a closed socket (fd -1), and when the buffer fills up without a line feed ("Buffer almost
// flowed over without receiving a newline (filled=%llu, rbuflen=%llu)\n") or the line is too long
// ("Line Buffer almost flowed over without receiving a newline (filled=%llu, rbuflen=%llu)\n");
// both logged at level 3, the buffered bytes dropped.
long read_line(std::int64_t fd, LineBuffer& buf, bool may_read, int recv_flags = 0);

// Receives into the node's buffer, keeping the fill count below 8182 ("Buffer almost flowed
// over\n" at level 3 and -1 otherwise). Returns the bytes received, 0 when none (would block),
// -1 on end of file or error.
long read_node(SocketNode& node);
// Drops the first n buffered bytes of the node, moving the rest to the front.
void consume(SocketNode& node, std::size_t n);

// Sends all of text with MSG_NOSIGNAL; false when the socket failed.
bool send_text(std::int64_t fd, std::string_view text);
bool send_printf(std::int64_t fd, const char* fmt, ...) __attribute__((format(printf, 2, 3)));

// Names used in reports: "stream", "datagram", "seqpacket" or "unknown"; "TCP", "UDP", "SCTP".
const char* socktype_name(int type) noexcept;

}  // namespace qarvo::platform
