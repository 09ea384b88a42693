// What a logged-in client can make the daemon do over TCP: where `set output` writes, how deep
// assignments nest, how large variables and replies grow, and what a loop does once its client
// has gone.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>

#include <chrono>
#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "integration/harness.h"

namespace qarvo::test {
namespace {

using std::chrono::steady_clock;

constexpr char kNoRoom[] = "Out of buffer space for handling variable\n";

// A daemon with root logged in on the first connection and a plain user "dave".
class ClientLimits : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(d_.make_root_user().empty());
    ASSERT_TRUE(d_.start()) << d_.log();
    root_ = d_.client();
    ASSERT_TRUE(d_.login_root());
    ASSERT_EQ(cmd(*root_, "user new dave").code, 200);
    ASSERT_EQ(cmd(*root_, "user set password first").code, 200);
  }

  Reply cmd(Client& c, const std::string& line,
            std::chrono::milliseconds timeout = std::chrono::seconds(20)) {
    auto r = c.command(line, timeout);
    EXPECT_TRUE(r) << line;
    return r ? *r : Reply{};
  }

  std::unique_ptr<Client> login_dave() {
    auto c = d_.connect();
    EXPECT_TRUE(c);
    if (c) {
      EXPECT_EQ(cmd(*c, "session login -qarvo- dave first").code, 200);
    }
    return c;
  }

  // Asks root for the thread list until pred holds for it or 20 seconds have passed.
  template <typename Pred>
  bool threads_until(Pred pred) {
    const auto deadline = steady_clock::now() + std::chrono::seconds(20);
    while (steady_clock::now() < deadline) {
      if (pred(cmd(*root_, "system show threads").text)) return true;
    }
    return false;
  }

  Daemon d_;
  Client* root_ = nullptr;
};

TEST_F(ClientLimits, UserOutputFileStaysInItsOwnDirectory) {
  auto dave = login_dave();
  ASSERT_TRUE(dave);
  const std::string config = read_file(d_.path("etc/qarvo.conf"));
  ASSERT_FALSE(config.empty());
  for (const std::string& name : {std::string("etc/qarvo.conf"), std::string("../../../etc/qarvo.conf"),
                                  d_.path("etc/qarvo.conf"), std::string("..")}) {
    SCOPED_TRACE(name);
    Reply r = cmd(*dave, "set output " + name);
    EXPECT_EQ(r.code, 400);
    EXPECT_EQ(r.text, "Couldn't open file " + name + ": Permission denied (errno 13)\n");
  }
  EXPECT_EQ(read_file(d_.path("etc/qarvo.conf")), config);

  Reply r = cmd(*dave, "set output report.txt");
  EXPECT_EQ(r.code, 200);
  EXPECT_EQ(r.text, "Outputting to file report.txt\n");
  ASSERT_TRUE(dave->send_line("printf hello"));  // its reply goes to the file
  r = cmd(*dave, "set output session");
  EXPECT_EQ(r.code, 200);
  EXPECT_EQ(r.text, "Outputting to session\n");
  EXPECT_EQ(read_file(d_.path("var/output/dave/report.txt")), "hello\n");
  struct stat st {};
  ASSERT_EQ(::stat(d_.path("var/output/dave").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  ASSERT_EQ(::stat(d_.path("var/output/dave/report.txt").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST_F(ClientLimits, OutputFileIsNotInheritedByShellCommands) {
  ASSERT_EQ(cmd(*root_, "set output fds.txt").code, 200);
  ASSERT_TRUE(root_->send_line("cmd shell \"ls -l /proc/self/fd/\""));
  Reply r = cmd(*root_, "set output session");
  EXPECT_EQ(r.text, "Outputting to session\n");
  const std::string listing = read_file(d_.path("var/output/root/fds.txt"));
  EXPECT_NE(listing.find(" 1 -> "), std::string::npos) << listing;  // the command did run
  EXPECT_EQ(listing.find("fds.txt"), std::string::npos) << listing;
}

TEST_F(ClientLimits, AssignmentWhoseValueAssignsIsStopped) {
  // v holds "$" and then "@@v:1@@", "@@v:2@@", ...: "@@v:k@@" becomes "$" after k expansions,
  // so every level of the line below unpacks one more assignment. 5000 levels used to overflow
  // the client thread's stack and kill the daemon.
  constexpr unsigned kLevels = 5000;
  std::string lines = "$", line = "$a$ = ";
  for (unsigned k = 1; k < kLevels; ++k) {
    const std::string dollar = "@@v:" + std::to_string(k) + "@@";
    lines += "\n" + dollar;
    line += dollar + "a" + dollar + " = ";
  }
  line += "\"x\"";
  write_file(d_.path("levels.txt"), lines);
  ASSERT_EQ(cmd(*root_, "cmd load v " + d_.path("levels.txt")).code, 200);
  Reply r = cmd(*root_, line);
  EXPECT_EQ(r.code, 500);
  EXPECT_EQ(r.text, "Loops, functions and command files are nested too deeply (more than 32 levels)\n");
  r = cmd(*root_, "cmd printf alive");
  EXPECT_EQ(r.text, "alive\n");
}

TEST_F(ClientLimits, GrowingVariablesAndRepliesStopAtTheirLimits) {
  auto dave = login_dave();
  ASSERT_TRUE(dave);
  ASSERT_EQ(cmd(*dave, "$a$ = \"xxxxxxxxxxxxxxxx\"").code, 200);
  // Each line doubles the variable: 16 doublings reach 1 MiB, the 17th is refused.
  unsigned doublings = 0;
  Reply r;
  while (doublings < 20) {
    r = cmd(*dave, "$a$ = \"$a$$a$\"");
    if (r.code != 200) break;
    ++doublings;
  }
  EXPECT_EQ(doublings, 16u);
  EXPECT_EQ(r.code, 407);
  EXPECT_EQ(r.text, kNoRoom);
  EXPECT_EQ(cmd(*dave, "argtest @@a@@").text, "00: 1\n");

  // A loop printing it 100 times is past the 64 MiB of one reply.
  for (const char* line : {"loop i 0 1 100", "{", "printf $a$"}) ASSERT_EQ(cmd(*dave, line).code, 200) << line;
  // Building these replies takes long under the thread checker: give them time.
  constexpr auto kLong = std::chrono::seconds(240);
  r = cmd(*dave, "}", kLong);
  EXPECT_EQ(r.code, 500);
  EXPECT_EQ(r.text, "Reply too large (more than 67108864 bytes)\n");
  EXPECT_FALSE(r.multi_line);

  // In JSON mode past 128 MB: an error document, never a cut one with 200.
  ASSERT_EQ(cmd(*dave, "set jsonmode on").code, 200);
  r = cmd(*dave, R"({"id":7,"cmd":["loop i 0 1 200","{","printf $a$","}"]})", kLong);
  EXPECT_EQ(r.code, 500);
  EXPECT_EQ(r.text, "{\"r\":[\"Reply too large (more than 134217728 bytes)\n\"], \"s\": 500}\n");
  r = cmd(*dave, R"({"id":8,"cmd":["printf ok"]})");
  EXPECT_EQ(r.code, 200);
  EXPECT_EQ(r.text, "{\"r\":[\n{\"r\":[\"ok\"], \"s\": 200}\n],\n\"id\":8, \"s\":200}\n");
}

TEST_F(ClientLimits, LoopStopsWhenItsClientLeaves) {
  auto dave = login_dave();
  ASSERT_TRUE(dave);
  struct sockaddr_in local {};
  socklen_t len = sizeof local;
  ASSERT_EQ(::getsockname(dave->fd(), reinterpret_cast<struct sockaddr*>(&local), &len), 0);
  const std::string thread = "Client (127.0.0.1 STREAM " + std::to_string(ntohs(local.sin_port)) + ")";
  // Clean output keeps the loop's reply empty, so only the disconnect can end it early.
  ASSERT_TRUE(dave->send_raw("set cleanoutput on\nloop i 0 1 4000000000\n{\n$m$ = \"1\"\n}\n"));
  EXPECT_TRUE(threads_until([&](const std::string& list) {
    // The thread's activity is one of the loop's lines while the loop runs.
    const std::size_t at = list.find(thread);
    if (at == std::string::npos) return false;
    const std::string row = list.substr(at, list.find('\n', at) - at);
    return row.find("$m$") != std::string::npos || row.find("(})") != std::string::npos;
  })) << "the loop did not start";
  dave.reset();
  EXPECT_TRUE(threads_until([&](const std::string& list) { return list.find(thread) == std::string::npos; }))
      << "the loop kept running after its client left";
}

}  // namespace
}  // namespace qarvo::test
