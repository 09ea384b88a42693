/*
 * Keeps the sockets that one loop polls in a std::list of SocketNode, so a node's address stays
 * fixed while other nodes come and go. add and accept_on_node put descriptors in, close shuts one
 * down and unlinks it, and max_fd_ is recomputed after every removal. wait_readable builds a
 * pollfd array in list order, plus an optional wake descriptor, and maps the ready entries back to
 * nodes. read_node appends to a node's own buffer and consume drops the bytes a parser has used.
 */
#include "platform/socket_set.h"

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <new>

#include "platform/log.h"
#include "platform/util.h"

namespace qarvo::platform {
namespace msg {
constexpr char kNoNodeMemory[] = "Couldn't allocate memory for socketnode\n";
constexpr char kAcceptFailed[] = "Couldn't accept a new client with tag %u\n";
constexpr char kNodeOverflow[] = "Buffer almost flowed over\n";
}  // namespace msg

namespace {

// Bytes of a node's buffer that a read leaves free.
constexpr std::size_t kReadReserve = 10;

}  // namespace

SocketSet::~SocketSet() { close_all(); }

SocketNode* SocketSet::add(int fd, int family, int type, int protocol, std::uint32_t tag) {
  SocketNode* node = nullptr;
  try {
    // emplace_back on a std::list never moves existing nodes, so pointers handed out earlier stay
    // valid.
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

void SocketSet::close(SocketNode* node) {
  if (node == nullptr) return;
  if (node->fd >= 0) {
    ::shutdown(static_cast<int>(node->fd), SHUT_RDWR);
    ::close(static_cast<int>(node->fd));
    node->fd = -1;
  }
  // Nodes are removed by address, so the pointer is dangling after this; a node that is not in the
  // set only has its descriptor shut down and closed.
  nodes_.remove_if([&](const SocketNode& n) { return &n == node; });
  recompute_max();
}

void SocketSet::close_all() {
  while (!nodes_.empty()) close(&nodes_.front());
}

void SocketSet::recompute_max() {
  max_fd_ = -1;
  for (const SocketNode& n : nodes_) max_fd_ = std::max(max_fd_, n.fd);
}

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
  // Only the first index.size() entries are nodes; the wake descriptor sits past them and is never
  // reported, so a wake-up alone gives an empty result with err set to 0.
  for (std::size_t i = 0; i < index.size() && r > 0; ++i) {
    if (fds[i].revents != 0) ready.push_back(index[i]);
  }
  return ready;
}

SocketNode* accept_on_node(SocketSet& set, SocketNode& listener, std::uint32_t tag) {
  // SOCK_CLOEXEC keeps accepted descriptors out of any program the daemon executes.
  int fd = ::accept4(static_cast<int>(listener.fd), nullptr, nullptr, SOCK_CLOEXEC);
  if (fd < 0) {
    log_msg(kLogError, kCommonLogTag, msg::kAcceptFailed, tag);
    return nullptr;
  }
  SocketNode* node = set.add(fd, listener.family, listener.type, listener.protocol, tag);
  // The set did not take the descriptor, so it is closed here instead of leaking.
  if (node == nullptr) {
    ::close(fd);
    return nullptr;
  }
  node->accepted = static_cast<std::int64_t>(std::time(nullptr));
  return node;
}

long read_node(SocketNode& node) {
  if (node.fd < 0) return -1;
  // Example: with 8192 bytes and a reserve of 10, receives stop at 8182 buffered bytes; a node
  // that already holds that many is refused without a receive.
  const std::size_t limit = kNodeBufferSize - kReadReserve;
  if (node.filled >= limit) {
    log_msg(kLogError, kCommonLogTag, msg::kNodeOverflow);
    return -1;
  }
  ssize_t n;
  // A receive interrupted by a signal is retried. MSG_DONTWAIT makes an empty socket fail with
  // EAGAIN, which is reported as 0 below.
  do {
    n = ::recv(static_cast<int>(node.fd), node.buffer + node.filled, limit - node.filled,
               MSG_DONTWAIT);
  } while (n < 0 && errno == EINTR);
  // A zero-byte receive means the peer closed its side.
  if (n == 0) return -1;
  if (n < 0) return errno == EAGAIN || errno == EWOULDBLOCK ? 0 : -1;
  node.filled += static_cast<std::uint64_t>(n);
  return n;
}

void consume(SocketNode& node, std::size_t n) {
  // Consuming as much as is buffered, or more, just empties the buffer. Example: with 100 bytes
  // filled and n of 30, 70 bytes move to the front and filled becomes 70.
  if (n >= node.filled) {
    node.filled = 0;
    return;
  }
  std::memmove(node.buffer, node.buffer + n, node.filled - n);
  node.filled -= n;
}

}  // namespace qarvo::platform
