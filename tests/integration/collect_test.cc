// The flow collector end to end: routers send export packets over UDP and TCP to the daemon's
// flow endpoint; the packets land in their site's buffers (`system show buffers`) and, at
// shutdown, in its flow files, which qarvo-flowdump reads.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "common/bytes.h"
#include "flow/flow_file.h"
#include "integration/harness.h"

namespace qarvo::test {
namespace {

namespace fs = std::filesystem;
using Bytes = std::vector<std::uint8_t>;

// Each test packet carries 30 records. That makes 24 + 30 × 48 = 1464 bytes on the wire.
constexpr std::size_t kFlowsPerPacket = 30;
constexpr std::size_t kPacketSize = 24 + kFlowsPerPacket * 48;  // 1464
// The bytes one stored packet takes up in a site buffer: 1464 + 23 = 1487. This matches the filled
// column that BuffersListing checks after one packet.
constexpr std::size_t kStored = kPacketSize + 23;

// A NetFlow 5 packet of `records` flows (the header may claim `count`), with sane times.
Bytes v5_packet(std::uint32_t seq, std::size_t records = kFlowsPerPacket,
                std::uint16_t count = kFlowsPerPacket) {
  // Buffer size follows `records`, while the header count comes from `count`. Passing a count that
  // differs from the record number builds a packet whose length does not match its header.
  Bytes b(24 + records * 48, 0);
  put_be16(&b[0], 5);
  put_be16(&b[2], count);
  put_be32(&b[4], 100000);  // uptime in ms
  put_be32(&b[8], static_cast<std::uint32_t>(std::time(nullptr)));
  // The flow sequence goes up by 30 per packet, as if no flow were lost between packets.
  put_be32(&b[16], seq * kFlowsPerPacket);
  for (std::size_t i = 0; i < records; ++i) {
    std::uint8_t* r = &b[24 + i * 48];
    put_be32(r + 0, 0x0a000001 + static_cast<std::uint32_t>(i));  // 10.0.0.x
    put_be32(r + 4, 0xc0000201);                                   // 192.0.2.1
    put_be32(r + 16, 2);                                           // packets
    put_be32(r + 20, 200);                                         // octets
    put_be32(r + 24, 99000);                                       // first
    put_be32(r + 28, 99500);                                       // last
    put_be16(r + 32, static_cast<std::uint16_t>(1024 + i));
    put_be16(r + 34, 80);
    // In the NetFlow 5 record, offset 38 holds the IP protocol, and 6 is TCP.
    r[38] = 6;
  }
  return b;
}

sockaddr_in loopback(std::uint16_t port) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return a;
}

// A UDP "router" on 127.0.0.1 (or another loopback address).
class UdpRouter {
 public:
  // Binds to port 0 on `source`, so the kernel picks a free port. getsockname then reads that port
  // back, and stored entries are later checked against it.
  explicit UdpRouter(std::uint16_t port, std::uint32_t source = INADDR_LOOPBACK)
      : to_(loopback(port)) {
    fd_ = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in local = loopback(0);
    local.sin_addr.s_addr = htonl(source);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&local), sizeof local);
    socklen_t len = sizeof local;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&local), &len);
    port_ = ntohs(local.sin_port);
  }
  ~UdpRouter() { ::close(fd_); }
  bool send(const Bytes& b) {
    return ::sendto(fd_, b.data(), b.size(), 0, reinterpret_cast<const sockaddr*>(&to_), sizeof to_) ==
           static_cast<ssize_t>(b.size());
  }
  std::uint16_t port() const { return port_; }

 private:
  int fd_ = -1;
  sockaddr_in to_;
  std::uint16_t port_ = 0;
};

// Returns the connected socket, or -1 if connect fails. When `local_port` is given, it receives
// the client's own port so log lines and stored entries can be matched to this connection.
int tcp_connect(std::uint16_t port, std::uint16_t* local_port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a = loopback(port);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    ::close(fd);
    return -1;
  }
  sockaddr_in local{};
  socklen_t len = sizeof local;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &len);
  if (local_port) *local_port = ntohs(local.sin_port);
  return fd;
}

// Loops until every byte is written, because a stream send may take only part of the buffer.
// MSG_NOSIGNAL makes a closed peer show up as a failed send, with no SIGPIPE.
bool send_all(int fd, const Bytes& b) {
  std::size_t at = 0;
  while (at < b.size()) {
    const ssize_t n = ::send(fd, b.data() + at, b.size() - at, MSG_NOSIGNAL);
    if (n <= 0) return false;
    at += static_cast<std::size_t>(n);
  }
  return true;
}

std::size_t count_of(const std::string& text, const std::string& what) {
  std::size_t n = 0;
  // The search restarts one byte after each hit, so overlapping occurrences are counted too.
  for (std::size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

// Runs qarvo-flowdump -q on the files; its standard error.
std::string flowdump(const std::vector<std::string>& files, const std::string& dir) {
  // qarvo-flowdump is expected to sit next to the daemon binary.
  const std::string tool = (fs::path(QARVOD_BINARY).parent_path() / "qarvo-flowdump").string();
  const std::string err_path = dir + "/flowdump.err";
  const pid_t pid = ::fork();
  // In the child, stderr goes to the file and stdout is discarded. Status 127 marks an exec that
  // failed. The parent requires exit status 0 and returns what the tool wrote to stderr.
  if (pid == 0) {
    const int fd = ::open(err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    const int null = ::open("/dev/null", O_WRONLY);
    ::dup2(fd, 2);
    ::dup2(null, 1);
    std::vector<char*> argv;
    argv.push_back(const_cast<char*>(tool.c_str()));
    argv.push_back(const_cast<char*>("-q"));
    for (const std::string& f : files) argv.push_back(const_cast<char*>(f.c_str()));
    argv.push_back(nullptr);
    ::execv(tool.c_str(), argv.data());
    ::_exit(127);
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  return read_file(err_path);
}

// Each test gets its own daemon with a root user, already logged in. The helpers below send
// commands on that session and read the site buffers and flow files back.
class Collect : public ::testing::Test {
 protected:
  void start(DaemonOptions opt = {}) {
    d_ = std::make_unique<Daemon>(std::move(opt));
    ASSERT_FALSE(d_->make_root_user().empty());
    ASSERT_TRUE(d_->start()) << d_->log();
    ASSERT_TRUE(d_->login_root()) << d_->log();
  }
  Reply cmd(const std::string& line) {
    auto r = d_->command(line);
    EXPECT_TRUE(r) << line;
    return r ? *r : Reply{};
  }
  void make_site(const std::string& name, const std::string& routers) {
    ASSERT_EQ(cmd("site new " + name).code, 200);
    ASSERT_EQ(cmd("site select " + name).code, 200);
    if (!routers.empty()) {
      ASSERT_EQ(cmd("site set routers " + routers).code, 200) << routers;
    }
  }
  // Bytes filled in both buffers of the site, from the listing.
  std::uint64_t filled(const std::string& name) {
    const Reply r = cmd("system show buffers");
    std::uint64_t total = 0;
    bool ours = false;
    for (const std::string& line : r.lines) {
      if (line.size() < 16 || line.find(" | ") != 14) continue;
      const std::string first = line.substr(0, 14);
      if (first.find_first_not_of(" L") != std::string::npos)
        ours = first.substr(first.find_first_not_of(' ')) == name;
      if (!ours) continue;
      // "| size | filled |"
      const std::size_t bar2 = line.find('|', 16);
      const std::size_t bar3 = line.find('|', bar2 + 1);
      const std::size_t bar4 = line.find('|', bar3 + 1);
      total += std::stoull(line.substr(bar3 + 1, bar4 - bar3 - 1));
    }
    return total;
  }
  // Waits (bounded) until the site's buffers hold `bytes`.
  bool wait_filled(const std::string& name, std::uint64_t bytes) {
    for (int i = 0; i < 400; ++i) {
      if (filled(name) >= bytes) return filled(name) == bytes;
      std::this_thread::sleep_for(std::chrono::milliseconds(25));
    }
    return false;
  }
  bool wait_log(const std::string& text) {
    for (int i = 0; i < 400; ++i) {
      if (d_->log().find(text) != std::string::npos) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(25));
    }
    return false;
  }
  // Sorted so the files are read in a fixed order.
  std::vector<std::string> flow_files(const std::string& site) {
    std::vector<std::string> out;
    for (const auto& e : fs::directory_iterator(d_->path("var/sites/" + site + "/flow")))
      out.push_back(e.path().string());
    std::sort(out.begin(), out.end());
    return out;
  }
  // The entries of the site's flow files, each checked to come from 127.0.0.1:port.
  std::size_t stored_entries(const std::string& site, std::uint16_t port) {
    std::size_t n = 0;
    for (const std::string& f : flow_files(site)) {
      const std::string data = read_file(f);
      flow::FlowEntryReader r({reinterpret_cast<const std::uint8_t*>(data.data()), data.size()});
      flow::FlowEntry e;
      while (r.next(e) == flow::EntryStatus::kOk) {
        const std::uint8_t mapped[16] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff, 127, 0, 0, 1};
        EXPECT_EQ(e.family, 6);
        EXPECT_EQ(std::memcmp(e.exporter.data(), mapped, 16), 0);
        EXPECT_EQ(e.port, port);
        EXPECT_EQ(e.packet.size(), kPacketSize);
        ++n;
      }
      EXPECT_EQ(r.position(), data.size()) << f;
    }
    return n;
  }

  std::unique_ptr<Daemon> d_;
};

TEST_F(Collect, UdpDatagramsLandInTheRouterSitesFlowFiles) {
  start();
  make_site("acme", "127.0.0.1");
  // The second site's routers lie in a range outside loopback. None of the packets may reach it,
  // so it must get neither buffer bytes nor files.
  make_site("other", "192.0.2.0/24");
  constexpr std::size_t kPackets = 40;
  UdpRouter router(d_->flow_port());
  for (std::uint32_t i = 0; i < kPackets; ++i) ASSERT_TRUE(router.send(v5_packet(i)));
  ASSERT_TRUE(wait_filled("acme", kPackets * kStored)) << filled("acme") << "\n" << d_->log();
  EXPECT_EQ(filled("other"), 0u);
  EXPECT_EQ(d_->stop(), 0);
  EXPECT_EQ(stored_entries("acme", router.port()), kPackets);
  EXPECT_TRUE(flow_files("other").empty());
  const std::string summary = flowdump(flow_files("acme"), d_->base_dir());
  // 40 packets × 30 records makes "1200 flows, " in the summary.
  EXPECT_NE(summary.find(std::to_string(kPackets * kFlowsPerPacket) + " flows, "), std::string::npos)
      << summary;
}

TEST_F(Collect, TcpStreamPacketsLandInTheFlowFiles) {
  start();
  make_site("acme", "127.0.0.1");
  std::uint16_t port = 0;
  const int fd = tcp_connect(d_->flow_port(), &port);
  ASSERT_GE(fd, 0);
  // Two packets in one write, then one packet in two halves, then seven more.
  Bytes two = v5_packet(0);
  const Bytes second = v5_packet(1);
  two.insert(two.end(), second.begin(), second.end());
  ASSERT_TRUE(send_all(fd, two));
  const Bytes third = v5_packet(2);
  ASSERT_TRUE(send_all(fd, Bytes(third.begin(), third.begin() + 700)));
  // Filled must equal exactly two packets while the third is only 700 bytes in. A half packet
  // therefore must not be stored early.
  ASSERT_TRUE(wait_filled("acme", 2 * kStored)) << d_->log();
  ASSERT_TRUE(send_all(fd, Bytes(third.begin() + 700, third.end())));
  for (std::uint32_t i = 3; i < 10; ++i) ASSERT_TRUE(send_all(fd, v5_packet(i)));
  ASSERT_TRUE(wait_filled("acme", 10 * kStored)) << d_->log();
  ::close(fd);
  EXPECT_EQ(d_->stop(), 0);
  EXPECT_EQ(stored_entries("acme", port), 10u);
  const std::string summary = flowdump(flow_files("acme"), d_->base_dir());
  // 10 packets × 30 records gives 300 flows.
  EXPECT_NE(summary.find("300 flows, "), std::string::npos) << summary;
}

TEST_F(Collect, EverythingSitesGetEveryPacketToo) {
  start();
  make_site("acme", "127.0.0.1");
  // A site whose routers are "everything" gets a copy of every packet, in addition to the site
  // that matches the router's address.
  make_site("all", "everything");
  UdpRouter router(d_->flow_port());
  for (std::uint32_t i = 0; i < 5; ++i) ASSERT_TRUE(router.send(v5_packet(i)));
  ASSERT_TRUE(wait_filled("acme", 5 * kStored)) << d_->log();
  ASSERT_TRUE(wait_filled("all", 5 * kStored)) << d_->log();
}

TEST_F(Collect, BuffersListing) {
  start();
  Reply r = cmd("system show buffers");
  EXPECT_EQ(r.code, 300);
  EXPECT_NE(r.text.find("No sites defined\n"), std::string::npos) << r.text;
  make_site("acme", "127.0.0.1");
  // A buffer size of 16 appears as 16777216 bytes, that is 16 × 1048576, in both buffer rows.
  ASSERT_EQ(cmd("site set flowbuffersize 16").code, 200);
  r = cmd("system show buffers");
  EXPECT_EQ(r.code, 200);
  ASSERT_EQ(r.lines.size(), 3u) << r.text;
  EXPECT_EQ(r.lines[0], "site           | id A | size       | filled     | mode         | L | tag");
  const std::string name0 = "          acme | 00   |   16777216 |          0 | idle         |   | " +
                            d_->base_dir() + "/var/sites/acme/flow/";
  const std::string name1 = "               | 01   |   16777216 |          0 | idle         |   | " +
                            d_->base_dir() + "/var/sites/acme/flow/";
  EXPECT_EQ(r.lines[1].rfind(name0, 0), 0u) << r.lines[1];
  EXPECT_EQ(r.lines[2].rfind(name1, 0), 0u) << r.lines[2];
  EXPECT_EQ(r.lines[1].substr(r.lines[1].size() - 5), ".flow");
  UdpRouter router(d_->flow_port());
  ASSERT_TRUE(router.send(v5_packet(0)));
  ASSERT_TRUE(wait_filled("acme", kStored));
  r = cmd("system show buffers");
  ASSERT_EQ(r.lines.size(), 3u) << r.text;
  // After one packet, buffer 00 holds 1487 bytes (kStored) and is in collecting mode.
  EXPECT_NE(r.lines[1].find("|       1487 | collecting   |"), std::string::npos) << r.lines[1];
}

TEST_F(Collect, BadDatagramIsDroppedWithTheDropLine) {
  start();
  make_site("acme", "127.0.0.1");
  UdpRouter router(d_->flow_port());
  // This datagram holds 29 records but its header claims 30: 24 + 29 × 48 = 1416 bytes were
  // received against 1464 calculated. That difference is the reason in the logged DROP line.
  ASSERT_TRUE(router.send(v5_packet(0, 29, 30)));
  // A 20-byte datagram and then a good one: the good one is stored whole.
  const Bytes cut = v5_packet(1);
  // A 20-byte piece is shorter than the 24-byte header. Only one DROP line may appear, and
  // wait_filled's exact match shows that only the packet sent after it was stored.
  ASSERT_TRUE(router.send(Bytes(cut.begin(), cut.begin() + 20)));
  ASSERT_TRUE(router.send(v5_packet(2)));
  ASSERT_TRUE(wait_filled("acme", kStored)) << d_->log();
  EXPECT_NE(d_->log().find("DROP(01/20): 127.0.0.1 : NetFlow 5 (5) containing 30 Records, received "
                           "length: 1416 bytes, calculated length: 1464 bytes\n"),
            std::string::npos)
      << d_->log();
  EXPECT_EQ(d_->log().find("DROP(02/20)"), std::string::npos);
}

TEST_F(Collect, UnknownRouterIsReportedOnceInFiveMinutes) {
  start();
  UdpRouter router(d_->flow_port());
  const std::string message =
      "Could not determine site which should receive flows from router 127.0.0.1 (not reporting "
      "this for 5 minutes)\n";
  ASSERT_TRUE(router.send(v5_packet(0)));
  ASSERT_TRUE(wait_log(message)) << d_->log();
  ASSERT_TRUE(router.send(v5_packet(1)));
  ASSERT_TRUE(router.send(v5_packet(2)));
  // The socket's datagrams are handled in order: once a packet from 127.0.0.2, sent after those
  // two, is stored by its own site, the two have been handled (and not stored: no site yet).
  make_site("marker", "127.0.0.2");
  UdpRouter second(d_->flow_port(), INADDR_LOOPBACK + 1);
  ASSERT_TRUE(second.send(v5_packet(9)));
  ASSERT_TRUE(wait_filled("marker", kStored)) << d_->log();
  // A site for the router now: the next packet is stored, the two before were not.
  make_site("acme", "127.0.0.1");
  ASSERT_TRUE(router.send(v5_packet(3)));
  ASSERT_TRUE(wait_filled("acme", kStored)) << d_->log();
  EXPECT_EQ(count_of(d_->log(), message), 1u) << d_->log();
}

TEST_F(Collect, RefusingRelayIsTurnedOffAndCollectionGoesOn) {
  start();
  make_site("acme", "127.0.0.1");
  // The relay target is a free port with nothing listening. The forwarding error is therefore
  // expected to be logged once, after which forwarding is switched off.
  const std::uint16_t closed = free_port();
  ASSERT_EQ(cmd("system set flowrelay udp://127.0.0.1:" + std::to_string(closed)).code, 200);
  UdpRouter router(d_->flow_port());
  for (std::uint32_t i = 0; i < 6; ++i) {
    ASSERT_TRUE(router.send(v5_packet(i)));
    // Waiting after each packet makes sure each one is handled before the next. All six must be
    // stored even though forwarding failed.
    ASSERT_TRUE(wait_filled("acme", (i + 1) * kStored)) << d_->log();
  }
  EXPECT_EQ(count_of(d_->log(), "Flow Forwarding Failed (size 1464), disabling it\n"), 1u) << d_->log();
}

TEST_F(Collect, RelayGetsEveryStoredPacket) {
  start();
  make_site("acme", "127.0.0.1");
  const int relay = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  sockaddr_in a = loopback(0);
  ASSERT_EQ(::bind(relay, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  socklen_t len = sizeof a;
  ::getsockname(relay, reinterpret_cast<sockaddr*>(&a), &len);
  ASSERT_EQ(cmd("system set flowrelay udp://127.0.0.1:" + std::to_string(ntohs(a.sin_port))).code, 200);
  UdpRouter router(d_->flow_port());
  for (std::uint32_t i = 0; i < 3; ++i) ASSERT_TRUE(router.send(v5_packet(i)));
  for (std::uint32_t i = 0; i < 3; ++i) {
    pollfd p{relay, POLLIN, 0};
    ASSERT_EQ(::poll(&p, 1, 10000), 1);
    std::uint8_t buf[2048];
    const ssize_t n = ::recv(relay, buf, sizeof buf, 0);
    // The forwarded datagram must be exactly one whole packet, 1464 bytes.
    ASSERT_EQ(n, static_cast<ssize_t>(kPacketSize));
    // The packet as sent; only its clock field (offset 8) was made at another second.
    Bytes want = v5_packet(i);
    std::memcpy(want.data() + 8, buf + 8, 4);
    EXPECT_EQ(Bytes(buf, buf + n), want) << i;
  }
  ::close(relay);
}

TEST_F(Collect, StreamClientsSendingRubbishAreDisconnected) {
  start();
  make_site("acme", "127.0.0.1");
  struct Case {
    const char* what;
    Bytes data;
    std::string line;
  };
  // With 1300 records claimed, the header promises 24 + 1300 × 48 = 62424 bytes. Only 61441 are
  // sent, which is one byte more than 60 × 1024, and the log line calls that 60kb of junk.
  Bytes junk = v5_packet(0, 0, 1300);  // promises 62424 bytes
  junk.resize(61441);
  // The version field reads 3, a version this endpoint rejects. The log line lists the 30 bytes in
  // hex.
  Bytes unknown(30, 0x22);
  unknown[0] = 0;
  unknown[1] = 3;
  std::string hex = "00 03 ";
  for (int i = 2; i < 30; ++i) hex += "22 ";
  const Case cases[] = {
      {"junk", junk, "Received 60kb of junk from 127.0.0.1, disconnecting it\n"},
      {"unknown", unknown,
       "127.0.0.1 : Closing connection, unknown \"NetFlow\" received, length = 30, first bytes: " + hex +
           "\n"},
  };
  for (const Case& c : cases) {
    const int fd = tcp_connect(d_->flow_port(), nullptr);
    ASSERT_GE(fd, 0);
    ASSERT_TRUE(send_all(fd, c.data)) << c.what;
    pollfd p{fd, POLLIN, 0};
    ASSERT_EQ(::poll(&p, 1, 10000), 1) << c.what;
    char b[16];
    // recv returns 0 or an error once the daemon has closed the connection. After the close, the
    // matching log line must appear.
    EXPECT_LE(::recv(fd, b, sizeof b, 0), 0) << c.what;
    ::close(fd);
    EXPECT_TRUE(wait_log(c.line)) << c.what << "\n" << d_->log();
  }
  // Neither bad stream may leave anything in the site's buffers.
  EXPECT_EQ(filled("acme"), 0u);
}

// True when the daemon closes `fd` within `ms` (bytes before the close are not expected).
bool closed_by_peer(int fd, int ms) {
  pollfd p{fd, POLLIN, 0};
  if (::poll(&p, 1, ms) != 1) return false;
  char b[16];
  return ::recv(fd, b, sizeof b, MSG_DONTWAIT) <= 0;
}

TEST_F(Collect, StreamClientsPastTheCapAreRefused) {
  DaemonOptions opt;
  // This variable sets the stream client cap to 3 for this daemon only.
  opt.environment = {"QARVO_TEST_MAX_STREAM_CLIENTS=3"};
  start(std::move(opt));
  make_site("acme", "127.0.0.1");
  std::vector<int> fds;
  std::size_t stored = 0;
  // Each one is connected and delivering before the next connects, so all three are counted in.
  for (int i = 0; i < 3; ++i) {
    const int fd = tcp_connect(d_->flow_port(), nullptr);
    ASSERT_GE(fd, 0);
    fds.push_back(fd);
    ASSERT_TRUE(send_all(fd, v5_packet(static_cast<std::uint32_t>(stored))));
    ASSERT_TRUE(wait_filled("acme", ++stored * kStored)) << d_->log();
  }
  std::uint16_t extra_port = 0;
  const int extra = tcp_connect(d_->flow_port(), &extra_port);
  ASSERT_GE(extra, 0);
  // The fourth connection is accepted by TCP and then closed by the daemon. The log gives the
  // connection's port and the number refused so far.
  EXPECT_TRUE(closed_by_peer(extra, 10000));
  ::close(extra);
  EXPECT_TRUE(wait_log("Too many stream flow clients (3 connected), closed the connection from "
                       "127.0.0.1 port " + std::to_string(extra_port) + " (1 refused so far)\n"))
      << d_->log();
  // The admitted ones go on delivering.
  for (const int fd : fds) ASSERT_TRUE(send_all(fd, v5_packet(static_cast<std::uint32_t>(stored++))));
  ASSERT_TRUE(wait_filled("acme", stored * kStored)) << d_->log();
  // One leaving frees its place (its thread counts it out just after logging the disconnect).
  ::close(fds[0]);
  fds.erase(fds.begin());
  ASSERT_TRUE(wait_log("got disconnected\n")) << d_->log();
  int next = -1;
  // The freed place may not be free yet when the disconnect is logged. Each attempt the daemon
  // closes within 200 ms is dropped and tried again, up to 50 times.
  for (int tries = 0; tries < 50 && next < 0; ++tries) {
    next = tcp_connect(d_->flow_port(), nullptr);
    ASSERT_GE(next, 0);
    if (closed_by_peer(next, 200)) {
      ::close(next);
      next = -1;
    }
  }
  ASSERT_GE(next, 0) << d_->log();
  fds.push_back(next);
  ASSERT_TRUE(send_all(next, v5_packet(static_cast<std::uint32_t>(stored++))));
  ASSERT_TRUE(wait_filled("acme", stored * kStored)) << d_->log();
  for (const int fd : fds) ::close(fd);
  EXPECT_EQ(d_->stop(), 0);
  std::size_t entries = 0;
  for (const std::string& f : flow_files("acme")) {
    const std::string data = read_file(f);
    flow::FlowEntryReader r({reinterpret_cast<const std::uint8_t*>(data.data()), data.size()});
    flow::FlowEntry e;
    while (r.next(e) == flow::EntryStatus::kOk) ++entries;
  }
  // After stop, the flow files must hold one entry for every packet counted in `stored`: 3 at
  // first, 3 more, then 1.
  EXPECT_EQ(entries, stored);
}

TEST_F(Collect, ReceiveBufferSettingAppliesWhenTheEndpointsOpen) {
  DaemonOptions opt;
  opt.config_lines = {"flow_rcvbuf 3145728"};
  start(std::move(opt));
  Reply r = cmd("system get flow_rcvbuf");
  EXPECT_EQ(r.code, 200);
  EXPECT_NE(r.text.find("3145728\n"), std::string::npos) << r.text;
  // The log lines show that the setting was applied to the socket when the endpoint opened.
  EXPECT_NE(d_->log().find(" to 3145728\n"), std::string::npos) << d_->log();
  EXPECT_NE(d_->log().find("Changed Receive Socket Buffer size of 0x"), std::string::npos);
  r = cmd("system set flow_rcvbuf 100");
  // 100 bytes falls outside the accepted range of 65536 to 1073741824 and is refused with code
  // 400. A value inside the range is accepted.
  EXPECT_EQ(r.code, 400);
  EXPECT_NE(r.text.find("Invalid flow receive buffer size '100' (65536 to 1073741824 bytes are accepted)"),
            std::string::npos)
      << r.text;
  r = cmd("system set flow_rcvbuf 16777216");
  EXPECT_EQ(r.code, 200);
  EXPECT_NE(cmd("system get flow_rcvbuf").text.find("16777216\n"), std::string::npos);
}

}  // namespace
}  // namespace qarvo::test
