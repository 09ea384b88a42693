// platform/socket_set.h: socket sets. Owns the nodes of the listening sockets and accepted
// connections that one loop waits on (poll), each with the caller's tag, its socket's family,
// type and protocol, and a receive buffer of its own; also accepting on a listening node and
// reading into a node's buffer. Sockets are opened into a set by platform/endpoint.h.
// Locks: none. A socket set belongs to the one thread that runs its loop; that thread adds and
// removes the nodes.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <list>
#include <vector>

namespace qarvo::platform {

inline constexpr std::size_t kNodeBufferSize = 8192;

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

// Accepts one connection on a listening node and adds a node for it with the listener's family,
// type and protocol, the given tag and the current time. Null on failure ("Couldn't accept a new
// client with tag %u\n" at level 3, tag "common").
SocketNode* accept_on_node(SocketSet& set, SocketNode& listener, std::uint32_t tag);

// Receives into the node's buffer, keeping the fill count below 8182 ("Buffer almost flowed
// over\n" at level 3 and -1 otherwise). Returns the bytes received, 0 when none (would block),
// -1 on end of file or error.
long read_node(SocketNode& node);
// Drops the first n buffered bytes of the node, moving the rest to the front.
void consume(SocketNode& node, std::size_t n);

}  // namespace qarvo::platform
