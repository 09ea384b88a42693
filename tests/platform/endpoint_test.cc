/*
 * Tests open_endpoints, which reads a whitespace-separated list of URIs and, in listen mode, adds
 * listening sockets to a SocketSet and returns how many it opened, or, in connect mode, returns
 * one connected descriptor. It also covers the SocketSet calls that follow a listen:
 * wait_readable, accept_on_node, read_node, consume and close, plus the send_text and send_printf
 * helpers on the connecting side. Each test builds its URIs around ports from free_port, then
 * compares the exact report text that open_endpoints left in its output string, with "PORT"
 * substituted. Every node added to a set carries the tag passed as the call's sixth argument.
 */
#include "platform/endpoint.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "platform/line_buffer.h"
#include "platform/socket_send.h"
#include "platform/socket_set.h"

namespace qarvo::platform {
namespace {

// A loopback port that is free for TCP and UDP right now.
int free_port() {
  // The kernel picks a port because sin_port is left at 0; getsockname then reads that choice back
  // into sa.
  for (int tries = 0; tries < 50; ++tries) {
    int t = ::socket(AF_INET, SOCK_STREAM, 0);
    struct sockaddr_in sa {};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof sa;
    ::bind(t, reinterpret_cast<sockaddr*>(&sa), sizeof sa);
    ::getsockname(t, reinterpret_cast<sockaddr*>(&sa), &len);
    // sa now holds the chosen port, so the UDP bind below tries the very same port number.
    int port = ntohs(sa.sin_port);
    int u = ::socket(AF_INET, SOCK_DGRAM, 0);
    bool ok = ::bind(u, reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 0;
    ::close(u);
    ::close(t);
    // Both sockets are closed first, so the port is only free as of this moment, not reserved.
    if (ok) return port;
  }
  // 0 only when all 50 tries found the UDP side of the chosen port taken.
  return 0;
}

// Decides which expected output the SCTP-dependent tests compare against.
bool sctp_available() {
  int fd = ::socket(AF_INET, SOCK_SEQPACKET, IPPROTO_SCTP);
  if (fd < 0) return false;
  ::close(fd);
  return true;
}

// The search resumes after the inserted text, so a replacement that itself contains `from` is
// never replaced again; "PORT:PORT" with "5000" becomes "5000:5000" in two steps.
std::string replace_all(std::string s, const std::string& from, const std::string& to) {
  for (std::size_t p = s.find(from); p != std::string::npos; p = s.find(from, p + to.size()))
    s.replace(p, from.size(), to);
  return s;
}

struct ListenCase {
  const char* uri;       // "PORT" is replaced by a free port
  const char* fallback;  // default service ("PORT" replaced too)
  // Expected return: the number of listeners opened, or -1 when the URI cannot be parsed.
  long result;
  const char* messages;  // exact, "PORT" replaced
};

// Loopback and wildcard listeners on this machine (IPv4 and IPv6; the resolver returns IPv4 first).
const ListenCase kListenCases[] = {
    {"udp://any:PORT", "9", 2,
     "Listening on udp://.:PORT (proto:17, socktype:datagram/2)\n"
     "Listening on udp://[::]:PORT (proto:17, socktype:datagram/2)\n"},
    {"udp://any", "PORT", 2,
     "No service found in URI 'udp://any', defaulting service to 'PORT'\n"
     "Listening on udp://.:PORT (proto:17, socktype:datagram/2)\n"
     "Listening on udp://[::]:PORT (proto:17, socktype:datagram/2)\n"},
    {"tcp://[::1]:PORT", "9084", 1, "Listening on tcp://[::1]:PORT (proto:6, socktype:stream/1)\n"},
    {"tcp4://user@127.0.0.1:PORT", "9084", 1,
     "Listening on tcp://127.0.0.1:PORT (proto:6, socktype:stream/1)\n"},
    {"udp6://[::1]:PORT/bind=[::1]:1", "9", 1,
     "Listening on udp://[::1]:PORT (proto:17, socktype:datagram/2)\n"},
    {"tcp://[::1:PORT", "9084", -1, "Literal IPv6 address was not terminated in 'tcp://[::1:PORT'\n"},
    {"file:///etc/passwd", "9084", -1, "file:// is not supported by connect_client()\n"},
    {"ftp://host:21", "9084", -1, "URI 'ftp://host:21' doesn't contain a valid protocol\n"},
    {"TCP://localhost:PORT", "9084", -1,
     "URI 'TCP://localhost:PORT' doesn't contain a valid protocol\n"},
    {"tcp://:PORT", "9084", -1, "Could not parse host in URI 'tcp://:PORT'\n"},
    {"tcp://localhost:1", "abcdefghijabcdefghijabcdefghijab", -1,
     "Default service name is longer than NI_MAXSERV\n"},
    {"udp://127.0.0.1:PORT/bind=[::1", "9", -1,
     "Could not parse bind host in URI 'udp://127.0.0.1:PORT/bind=[::1'\n"},
    {"udp://127.0.0.1:PORT/bind=127.0.0.1", "9", -1,
     "Could not parse bindservice in URI 'udp://127.0.0.1:PORT/bind=127.0.0.1'\n"},
};

TEST(Endpoint, ListenCasesTable) {
  for (const ListenCase& c : kListenCases) {
    // Each case gets its own port, because the sets of earlier cases are destroyed with their loop
    // iteration.
    std::string port = std::to_string(free_port());
    std::string uri = replace_all(c.uri, "PORT", port);
    std::string fallback = replace_all(c.fallback, "PORT", port);
    SCOPED_TRACE(uri);
    SocketSet set;
    // Prefilled so the later equality shows that open_endpoints replaces the output string instead
    // of appending to it.
    std::string out = "stale text";
    long r = open_endpoints(out, false, uri, fallback.c_str(), &set, 7);
    EXPECT_EQ(r, c.result);
    EXPECT_EQ(out, replace_all(c.messages, "PORT", port));
    // A failed parse adds no nodes; otherwise the set holds exactly as many nodes as were
    // reported.
    EXPECT_EQ(set.nodes().size(), static_cast<std::size_t>(r < 0 ? 0 : r));
    for (const SocketNode& n : set.nodes()) {
      EXPECT_EQ(n.tag, 7u);
      EXPECT_GE(n.fd, 0);
    }
  }
}

TEST(Endpoint, WaitEndsWhenTheWakeDescriptorTurnsReadable) {
  SocketSet set;
  std::string out;
  ASSERT_EQ(open_endpoints(out, false, "tcp://127.0.0.1:" + std::to_string(free_port()), "9084",
                           &set, 1),
            1);
  int pipe_fds[2];
  ASSERT_EQ(::pipe(pipe_fds), 0);
  // The write may land before or after the wait starts; the pipe stays readable either way, so the
  // wait returns at once.
  std::thread waker([&] { ASSERT_EQ(::write(pipe_fds[1], "x", 1), 1); });
  int err = -1;
  // Without the wake-up this would wait for ten minutes and the test would time out.
  std::vector<SocketNode*> ready = set.wait_readable(600 * 1000, &err, pipe_fds[0]);
  waker.join();
  // Zero means the wait itself succeeded; the wake-up is not reported as an error.
  EXPECT_EQ(err, 0);
  EXPECT_TRUE(ready.empty());  // the wake descriptor is not a node
  ::close(pipe_fds[0]);
  ::close(pipe_fds[1]);
}

TEST(Endpoint, AnySchemeOpensEveryTypeAndReportsSctpFailure) {
  std::string port = std::to_string(free_port());
  SocketSet set;
  std::string out;
  // The "any" scheme tries stream, datagram and SCTP sockets over both address families for one
  // port.
  long r = open_endpoints(out, false, "any://any:" + port, "2055", &set, 1);
  std::string expect =
      "Listening on tcp://.:PORT (proto:6, socktype:stream/1)\n"
      "Listening on tcp://[::]:PORT (proto:6, socktype:stream/1)\n"
      "Listening on udp://.:PORT (proto:17, socktype:datagram/2)\n"
      "Listening on udp://[::]:PORT (proto:17, socktype:datagram/2)\n";
  // With SCTP there are six listeners; without it both SCTP socket() calls fail, a summary line
  // follows, and only the four TCP and UDP listeners remain.
  if (sctp_available()) {
    expect +=
        "Listening on sctp://.:PORT (proto:132, socktype:seqpacket/5)\n"
        "Listening on sctp://[::]:PORT (proto:132, socktype:seqpacket/5)\n";
    EXPECT_EQ(r, 6);
  } else {
    std::printf("SCTP sockets are refused by this kernel: checking the failure report only\n");
    expect +=
        "Couldn't socket() on 0.0.0.0 for sctp://.:PORT (seqpacket:5): Socket type not supported "
        "(errno 94)\n"
        "Couldn't socket() on :: for sctp://[::]:PORT (seqpacket:5): Socket type not supported "
        "(errno 94)\n"
        "listen setup: socket error: could not open a socket of any:PORT over AF-unspecified (0) "
        "using protocol: SCTP (132) sockettype: seqpacket (5)\n";
    EXPECT_EQ(r, 4);
  }
  EXPECT_EQ(out, replace_all(expect, "PORT", port));
  // Counting socket types confirms the TCP and UDP listeners are present whichever SCTP branch
  // ran.
  int streams = 0, datagrams = 0;
  for (const SocketNode& n : set.nodes()) {
    streams += n.type == SOCK_STREAM;
    datagrams += n.type == SOCK_DGRAM;
  }
  EXPECT_EQ(streams, 2);
  EXPECT_EQ(datagrams, 2);
}

TEST(Endpoint, SctpOnlyWhenTheKernelHasIt) {
  if (!sctp_available()) {
    GTEST_SKIP() << "SCTP sockets are refused by this kernel";
  }
  std::string port = std::to_string(free_port());
  SocketSet set;
  std::string out;
  EXPECT_EQ(open_endpoints(out, false, "sctp4://127.0.0.1:" + port, "4739", &set, 1), 1);
  EXPECT_EQ(out, "Listening on sctp://127.0.0.1:" + port + " (proto:132, socktype:seqpacket/5)\n");
}

TEST(Endpoint, ListsSumAndBadWordsCountMinusOne) {
  std::string p1 = std::to_string(free_port()), p2 = std::to_string(free_port());
  SocketSet set;
  std::string out;
  // Words may be split by spaces and tabs and wrapped in double quotes; each good URI adds its
  // listener count and the unknown word "bogus" adds -1, so the total is 1 + 1 - 1 while the set
  // still holds two nodes.
  EXPECT_EQ(open_endpoints(out, false, "tcp4://127.0.0.1:" + p1 + " \t\"udp4://127.0.0.1:" + p2 +
                                           "\" bogus",
                           "1", &set, 2),
            1 + 1 - 1);
  EXPECT_EQ(set.nodes().size(), 2u);
  // With no set to receive nodes, the listen call opens nothing and returns 0.
  EXPECT_EQ(open_endpoints(out, false, "tcp4://127.0.0.1:1", "1", nullptr, 2), 0);
}

TEST(Endpoint, ResolverFailureIsReported) {
  SocketSet set;
  std::string out;
  // A resolver failure yields 0, not the -1 used for parse errors.
  EXPECT_EQ(open_endpoints(out, false, "tcp://no-such-host.invalid:1", "1", &set, 0), 0);
  // rfind at position 0 is a starts-with check; the resolver's own error text varies, so only the
  // prefix is compared.
  EXPECT_EQ(out.rfind("listen_server(no-such-host.invalid:1 0 6 1) setup: getaddrinfo error: ", 0),
            0u)
      << out;
}

TEST(Endpoint, UnixTakesOverAnOldSocketFileButNotOtherFiles) {
  char tmpl[] = "/tmp/qarvo-ep-XXXXXX";
  // A private directory, so the socket paths cannot clash with other runs.
  std::string dir = ::mkdtemp(tmpl);
  std::string path = dir + "/cli.sock";
  {
    // A socket file left behind by an earlier daemon.
    int old = ::socket(AF_UNIX, SOCK_DGRAM, 0);
    struct sockaddr_un sa {};
    sa.sun_family = AF_UNIX;
    std::snprintf(sa.sun_path, sizeof sa.sun_path, "%s", path.c_str());
    // Binding creates the socket file on disk, and closing the socket leaves that file behind.
    ASSERT_EQ(::bind(old, reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
    ::close(old);
  }
  SocketSet set;
  std::string out;
  EXPECT_EQ(open_endpoints(out, false, "unix://" + path, "9084", &set, 3), 1);
  EXPECT_EQ(out, "Removing old UNIX socket: " + path + "\nListening on unix://" + path + "\n");
  ASSERT_EQ(set.nodes().size(), 1u);
  EXPECT_EQ(set.nodes().front().family, AF_UNIX);

  std::string conn_out;
  // The second argument true selects connect mode, where the return value is the connected
  // descriptor.
  int fd = open_endpoints(conn_out, true, "unix://" + path, "9084", nullptr, 0);
  EXPECT_GE(fd, 0) << conn_out;
  ASSERT_TRUE(send_text(fd, "datagram"));
  char buf[16] = {};
  // recv works on the listener itself without accept, so this default Unix endpoint is a datagram
  // socket; all 8 bytes of "datagram" arrive in one message.
  EXPECT_EQ(::recv(static_cast<int>(set.nodes().front().fd), buf, sizeof buf, 0), 8);
  ::close(fd);

  std::string plain = dir + "/plain";
  ASSERT_EQ(std::system(("echo keep > " + plain).c_str()), 0);
  out.clear();
  // A regular file at the path is not removed: the bind fails, the call returns 0, and the stat
  // below finds the file untouched.
  EXPECT_EQ(open_endpoints(out, false, "unix://" + plain, "9084", &set, 3), 0);
  EXPECT_EQ(out, "bind setup: socket error: could not bind to UNIX socket with path " + plain + "\n");
  struct stat st {};
  EXPECT_EQ(::stat(plain.c_str(), &st), 0);

  out.clear();
  // An empty path is refused before any socket work, again returning 0.
  EXPECT_EQ(open_endpoints(out, false, "unix://", "9084", &set, 3), 0);
  EXPECT_EQ(out, "listen setup: trying to listen on a unix socket but without a hostname\n");
  out.clear();
  // A failed connect returns -1, unlike the listen failures above, which return 0.
  EXPECT_EQ(open_endpoints(out, true, "unix://" + dir + "/none", "9084", nullptr, 3), -1);
  EXPECT_EQ(out, "Connect: socket error: could not connect to UNIX socket with path " + dir +
                     "/none\n");
  set.close_all();
  ASSERT_EQ(std::system(("rm -rf " + dir).c_str()), 0);
}

// Endpoints that accept clients ask for stream sockets; the same URI makes a datagram socket
// otherwise (flow export).
TEST(Endpoint, UnixSocketTypeIsTheCallersChoice) {
  char tmpl[] = "/tmp/qarvo-ep-XXXXXX";
  const std::string dir = ::mkdtemp(tmpl);
  const std::string path = dir + "/cli.sock";
  struct Case {
    int socktype;
    const char* name;
  } cases[] = {{SOCK_STREAM, "stream"}, {SOCK_DGRAM, "datagram"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SocketSet set;
    std::string out;
    // The optional last argument picks the Unix socket type, for listening and connecting alike.
    ASSERT_EQ(open_endpoints(out, false, "unix://" + path, "9084", &set, 42, c.socktype), 1) << out;
    ASSERT_EQ(set.nodes().size(), 1u);
    SocketNode& listener = set.nodes().front();
    EXPECT_EQ(listener.type, c.socktype);
    int type = 0;
    socklen_t len = sizeof type;
    ASSERT_EQ(::getsockopt(static_cast<int>(listener.fd), SOL_SOCKET, SO_TYPE, &type, &len), 0);
    EXPECT_EQ(type, c.socktype);

    std::string conn_out;
    int fd = static_cast<int>(
        open_endpoints(conn_out, true, "unix://" + path, "9084", nullptr, 0, c.socktype));
    ASSERT_GE(fd, 0) << conn_out;
    // Only stream listeners accept; the client node created by accept_on_node carries tag 42.
    if (c.socktype == SOCK_STREAM) {
      SocketNode* client = accept_on_node(set, listener, 42);
      ASSERT_NE(client, nullptr);
      ASSERT_TRUE(send_text(fd, "pwd\n"));
      LineBuffer in(262144, 131072);
      // read_line returns the line length without the line feed: 3 for "pwd\n".
      EXPECT_EQ(read_line(client->fd, in, true), 3);
      EXPECT_EQ(in.line(), "pwd");
    }
    ::close(fd);
  }
  ASSERT_EQ(std::system(("rm -rf " + dir).c_str()), 0);
}

TEST(Endpoint, ConnectsFirstWorkingUriAndBindsLocally) {
  std::string port = std::to_string(free_port());
  SocketSet set;
  std::string out;
  ASSERT_EQ(open_endpoints(out, false, "tcp4://127.0.0.1:" + port, "1", &set, 42), 1);
  SocketNode& listener = set.nodes().front();

  // Nothing listens on this port, so the first URI in the list fails to connect.
  std::string closed = std::to_string(free_port());
  out.clear();
  int fd = static_cast<int>(open_endpoints(
      out, true, "tcp4://127.0.0.1:" + closed + " tcp4://127.0.0.1:" + port, "1", nullptr, 0));
  ASSERT_GE(fd, 0) << out;
  // The failed attempt leaves one report line and the working one leaves none.
  EXPECT_EQ(out, "connect_client() - failed to connect\n");

  SocketNode* client = accept_on_node(set, listener, 9);
  ASSERT_NE(client, nullptr);
  EXPECT_EQ(client->tag, 9u);
  EXPECT_EQ(client->type, SOCK_STREAM);
  EXPECT_EQ(client->family, AF_INET);
  EXPECT_GT(client->accepted, 0);
  // The accepted descriptor is the newest and highest in the set, and max_fd tracks it.
  EXPECT_EQ(set.max_fd(), client->fd);

  // A formatted send longer than the first formatting buffer arrives whole.
  std::string big(5000, 'z');
  // 5000 'z' bytes plus "-7\n" is 5003 bytes, which the loop below collects.
  ASSERT_TRUE(send_printf(fd, "%s-%d\n", big.c_str(), 7));
  std::string got;
  while (got.size() < big.size() + 3) {
    int err = 0;
    auto ready = set.wait_readable(2000, &err);
    ASSERT_FALSE(ready.empty());
    // read_node appends to the node's buffer and filled count; consume then drops what was copied,
    // so each pass starts with an empty buffer.
    long n = read_node(*client);
    ASSERT_GT(n, 0);
    got.append(reinterpret_cast<char*>(client->buffer), client->filled);
    consume(*client, client->filled);
  }
  EXPECT_EQ(got, big + "-7\n");
  ::close(fd);
  // Once the peer has closed, read_node reports end of file as -1.
  EXPECT_EQ(read_node(*client), -1);  // end of file
  // Closing the client node removes it, leaving only the listener in the set.
  set.close(client);
  EXPECT_EQ(set.nodes().size(), 1u);

  // Bound to a chosen local port.
  std::string local = std::to_string(free_port());
  out.clear();
  fd = static_cast<int>(open_endpoints(
      out, true, "udp4://127.0.0.1:" + port + "/bind=127.0.0.1:" + local, "1", nullptr, 0));
  ASSERT_GE(fd, 0) << out;
  struct sockaddr_in sa {};
  socklen_t len = sizeof sa;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &len);
  EXPECT_EQ(std::to_string(ntohs(sa.sin_port)), local);
  ::close(fd);

  out.clear();
  EXPECT_EQ(connect_client(out, "127.0.0.1", port.c_str(), AF_INET, SOCK_DGRAM, IPPROTO_UDP,
                           "192.0.2.1", "1"),
            -1);
  EXPECT_EQ(out, "connect_client() - Could not bind to host 192.0.2.1service 1\n");
}

}  // namespace
}  // namespace qarvo::platform
