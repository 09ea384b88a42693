// The harness's reply reader against a scripted peer: every reply form the daemon sends.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "integration/harness.h"

namespace qarvo::test {
namespace {

// Accepts one connection, sends the greeting, then answers the n-th line with replies[n].
class ScriptedPeer {
 public:
  // Binds to port 0 and reads back the kernel's choice before starting the thread, so port() is
  // valid once the constructor returns; listen runs first, so a connect made right away is queued
  // for accept.
  explicit ScriptedPeer(std::vector<std::string> replies) : replies_(std::move(replies)) {
    listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    ::bind(listener_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    ::listen(listener_, 1);
    ::getsockname(listener_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    thread_ = std::thread([this] { serve(); });
  }
  ~ScriptedPeer() {
    ::shutdown(listener_, SHUT_RDWR);  // wakes an accept that never got its connection
    // Joined before the close so serve() no longer uses listener_.
    thread_.join();
    ::close(listener_);
  }
  std::uint16_t port() const { return port_; }

 private:
  // Reads each request byte by byte up to '\n' before sending its reply, so replies go out
  // strictly one per line received; the gathered text is never looked at. After the last reply the
  // connection is shut down, which wait_closed and the truncated-reply test rely on.
  void serve() {
    int fd = ::accept(listener_, nullptr, nullptr);
    if (fd < 0) return;
    send_all(fd, "200 host QARVOd based on TORVIK\n");
    std::string pending;
    for (const std::string& reply : replies_) {
      char c;
      while (::recv(fd, &c, 1, 0) == 1 && c != '\n') pending += c;
      send_all(fd, reply);
    }
    ::shutdown(fd, SHUT_RDWR);
    ::close(fd);
  }
  static void send_all(int fd, const std::string& s) {
    std::size_t done = 0;
    while (done < s.size()) {
      ssize_t n = ::send(fd, s.data() + done, s.size() - done, MSG_NOSIGNAL);
      if (n <= 0) return;
      done += static_cast<std::size_t>(n);
    }
  }
  std::vector<std::string> replies_;
  int listener_ = -1;
  std::uint16_t port_ = 0;
  std::thread thread_;
};

TEST(HarnessTest, ReadsEveryReplyForm) {
  // Twelve bytes with a NUL, a line feed and a fake "200 OK" line, so only a reader that takes the
  // body by its size returns it whole; the explicit length keeps the NUL.
  const std::string binary("\x00\x01\n\x02 200 OK\n", 12);
  // Entries answer the commands a to f in order; "200 " has no line end and exercises the 300 ms
  // quiet wait in read_line.
  ScriptedPeer peer({
      "200 one line\n",
      "200 ",
      "201 3\nfirst\n\nthird\n200 OK\n",
      "401 2\nbad\nworse\n404 OK\n",
      "202 12 application/binary\n" + binary + "200 OK\n",
      "666 Tschau\n",
  });
  auto c = Client::connect(peer.port());
  ASSERT_TRUE(c);
  EXPECT_EQ(c->greeting().code, 200);
  EXPECT_EQ(c->greeting().text, "host QARVOd based on TORVIK\n");

  auto r = c->command("a");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->code, 200);
  EXPECT_EQ(r->text, "one line\n");
  EXPECT_EQ(r->lines, std::vector<std::string>{"one line"});

  r = c->command("b");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->code, 200);
  // An unterminated empty reply: no text and no lines.
  EXPECT_EQ(r->text, "");
  EXPECT_TRUE(r->lines.empty());

  r = c->command("c");
  ASSERT_TRUE(r);
  EXPECT_TRUE(r->multi_line);
  // The block's code comes from its closing OK line, not from the 201.
  EXPECT_EQ(r->code, 200);
  EXPECT_EQ(r->lines, (std::vector<std::string>{"first", "", "third"}));
  EXPECT_EQ(r->text, "first\n\nthird\n");

  r = c->command("d");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->code, 404);
  EXPECT_EQ(r->lines, (std::vector<std::string>{"bad", "worse"}));

  r = c->command("e");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->code, 202);
  EXPECT_EQ(r->binary, binary);
  EXPECT_EQ(r->media_type, "application/binary");

  r = c->command("f");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->code, 666);
  EXPECT_EQ(r->text, "Tschau\n");
  EXPECT_TRUE(c->wait_closed());
}

TEST(HarnessTest, TruncatedRepliesAreNoReplies) {
  ScriptedPeer peer({"201 3\nonly one\n"});
  auto c = Client::connect(peer.port());
  ASSERT_TRUE(c);
  // Three lines are promised, but only one arrives before the peer closes, so the whole reply is
  // nullopt rather than partial.
  EXPECT_FALSE(c->command("x", std::chrono::seconds(5)).has_value());
}

}  // namespace
}  // namespace qarvo::test
