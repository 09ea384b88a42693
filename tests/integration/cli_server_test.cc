// The command-line endpoint on the real daemon: greeting, line handling, idle time-out, closing.
#include <arpa/inet.h>
#include <signal.h>
#include <sys/stat.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <memory>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "integration/harness.h"

namespace qarvo::test {
namespace {

using namespace std::chrono_literals;

// Builds the host name the greeting is expected to carry. The buffers are zero-filled and at most
// size-1 bytes are written, so each stays terminated. A name that already has a dot is used as is.
// Otherwise the system's domain name is appended, unless that domain is empty or reads "(none)".
std::string expected_hostname() {
  char host[256] = {};
  ::gethostname(host, sizeof host - 1);
  std::string name = host;
  if (name.find('.') == std::string::npos) {
    char domain[256] = {};
    if (::getdomainname(domain, sizeof domain - 1) == 0 && domain[0] != '\0' &&
        std::string(domain) != "(none)") {
      name += ".";
      name += domain;
    }
  }
  return name;
}

// The greeting must be a single line with code 200 that names the host. Six further clients each
// get their own greeting.
TEST(CliServerTest, GreetsEveryClientAndServesThemAtOnce) {
  Daemon d;
  ASSERT_TRUE(d.start()) << d.log();
  const Reply& g = d.client()->greeting();
  EXPECT_EQ(g.code, 200);
  EXPECT_EQ(g.text, expected_hostname() + " QARVOd based on TORVIK\n");
  EXPECT_FALSE(g.multi_line);

  std::vector<std::unique_ptr<Client>> clients;
  for (int i = 0; i < 6; ++i) {
    clients.push_back(d.connect());
    ASSERT_TRUE(clients.back()) << i;
    EXPECT_EQ(clients.back()->greeting().code, 200);
  }
  // Every client sends before any reply is read, so the daemon holds six requests at once and must
  // answer each of them.
  for (auto& c : clients) ASSERT_TRUE(c->send_line("pwd"));
  for (auto& c : clients) {
    auto r = c->read_reply();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->code, 200);
    EXPECT_EQ(r->text, "main\n");
  }
  EXPECT_EQ(d.stop(), 0);
}

// A line may arrive in pieces and may end in CR LF, and one send may carry several lines; each
// complete line gets exactly one reply, in order.
TEST(CliServerTest, LinesSplitAcrossSendsCrLfAndSeveralPerSend) {
  Daemon d;
  ASSERT_TRUE(d.start()) << d.log();
  Client* c = d.client();
  ASSERT_TRUE(c->send_raw("pw"));
  ::usleep(100000);
  // The 100 ms pause before this send makes "pw" and "d\r\n" very likely to arrive as separate
  // reads, so the daemon has to join them into one line.
  ASSERT_TRUE(c->send_raw("d\r\n"));
  auto r = c->read_reply();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->code, 200);
  EXPECT_EQ(r->text, "main\n");

  // An empty line ends a round without a reply; the line after it is answered.
  ASSERT_TRUE(c->send_raw("\npwd\n"));
  r = c->read_reply();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->text, "main\n");

  // Two lines in one send give two replies in the order sent: first pwd, then 404 for the unknown
  // command.
  ASSERT_TRUE(c->send_raw("pwd\nnosuchcommand\n"));
  r = c->read_reply();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->text, "main\n");
  r = c->read_reply();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->code, 404);
  EXPECT_EQ(d.stop(), 0);
}

TEST(CliServerTest, ExitClosesTheConnection) {
  Daemon d;
  ASSERT_TRUE(d.start()) << d.log();
  // exit is answered with the unusual code 666 and its own text before the daemon closes the
  // socket.
  auto r = d.client()->command("exit");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->code, 666);
  EXPECT_EQ(r->text, "Tschau\n");
  EXPECT_TRUE(d.client()->wait_closed());
  EXPECT_EQ(d.stop(), 0);
}

// A second client connects before the flood so the test can show that only the flooding connection
// is dropped.
TEST(CliServerTest, OverlongLineWithoutLineFeedDisconnects) {
  Daemon d;
  ASSERT_TRUE(d.start()) << d.log();
  auto other = d.connect();
  ASSERT_TRUE(other);
  // 262134 bytes without a line feed is 10 bytes short of the 262144-byte read buffer. The logged
  // message reports those two figures as filled and rbuflen.
  ASSERT_TRUE(d.client()->send_raw(std::string(262134, 'x')));
  EXPECT_TRUE(d.client()->wait_closed());
  EXPECT_NE(d.log().find("Buffer almost flowed over without receiving a newline (filled=262134, "
                         "rbuflen=262144)\n"),
            std::string::npos)
      << d.log();
  auto r = other->command("pwd");  // the other client is unaffected
  ASSERT_TRUE(r);
  EXPECT_EQ(r->text, "main\n");
  EXPECT_EQ(d.stop(), 0);
}

TEST(CliServerTest, StopSaysGoodbyeToConnectedClients) {
  Daemon d;
  ASSERT_TRUE(d.start()) << d.log();
  auto second = d.connect();
  ASSERT_TRUE(second);
  ::kill(d.pid(), SIGTERM);
  for (Client* c : {d.client(), second.get()}) {
    auto r = c->read_reply(10s);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->code, 400);
    EXPECT_EQ(r->text, "Tschau, closing down\n");
    EXPECT_TRUE(c->wait_closed());
  }
  auto status = d.wait_exit(15s);
  ASSERT_TRUE(status);
  EXPECT_EQ(*status, 0);
  // The absence of "Was still running" in the log shows that nothing was left running when the
  // daemon stopped.
  EXPECT_EQ(d.log().find("Was still running"), std::string::npos) << d.log();
}

TEST(CliServerTest, SyncSignalIsCarriedOutAndTheDaemonGoesOn) {
  Daemon d;
  ASSERT_TRUE(d.start()) << d.log();
  // SIGUSR1 asks for a database sync. The log is polled for up to 100 × 100 ms (10 s) for the
  // "done" line, and afterwards the CLI must still answer.
  ASSERT_EQ(::kill(d.pid(), SIGUSR1), 0);
  bool synced = false;
  for (int i = 0; i < 100 && !synced; ++i) {
    synced = d.log().find("Synchronizing all the LDB's - done") != std::string::npos;
    if (!synced) std::this_thread::sleep_for(100ms);
  }
  EXPECT_TRUE(synced) << d.log();
  EXPECT_NE(d.log().find("Received signal 10 - syncing databases to disk\n"), std::string::npos);
  auto r = d.client()->command("pwd");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->text, "main\n");
  EXPECT_EQ(d.stop(), 0);
}

// Returns the local port of a connected socket in host byte order. The thread listing shows each
// client by that port, so the test can tell the two connections apart.
std::uint16_t local_port(int fd) {
  struct sockaddr_in sa {};
  socklen_t len = sizeof sa;
  ::getsockname(fd, reinterpret_cast<struct sockaddr*>(&sa), &len);
  return ntohs(sa.sin_port);
}

TEST(CliServerTest, ThreadListingNamesClientsAndMarksTheAskingOne) {
  Daemon d;
  // Running the binary with -R root creates the root account and prints its password in quotes;
  // the regex captures that password for the login.
  RunResult made = run_qarvod({"-R", "root"}, d.base_dir());
  ASSERT_EQ(made.status, 0) << made.err;
  std::smatch m;
  ASSERT_TRUE(std::regex_search(made.out, m, std::regex("password for this account is '([^']+)'")));
  const std::string password = m[1];
  ASSERT_TRUE(d.start()) << d.log();
  auto idle = d.connect();
  ASSERT_TRUE(idle);
  Client& c = *d.client();
  auto r = c.command("session login -qarvo- root " + password);
  ASSERT_TRUE(r);
  ASSERT_EQ(r->code, 200);

  r = c.command("system show threads");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->code, 200);
  // Every listed line must start with this stamp: a hex id of at least six digits, a date and
  // time, and an uptime in seconds.
  const std::string stamp = R"(0x[0-9a-f]{6,} \d{4}-\d\d-\d\d \d\d:\d\d:\d\d \( *\d+ seconds\) : )";
  const std::string me = "Client \\(127\\.0\\.0\\.1 STREAM " + std::to_string(local_port(c.fd())) +
                         "\\) \\(system show threads\\) \\(this\\) \\[running\\]";
  const std::string other = "Client \\(127\\.0\\.0\\.1 STREAM " +
                            std::to_string(local_port(idle->fd())) +
                            "\\) \\[selectwait\\] \\.oO\\(zzZzzZzzz\\)";
  int main_lines = 0, my_lines = 0, other_lines = 0;
  for (const std::string& line : r->lines) {
    SCOPED_TRACE(line);
    EXPECT_TRUE(std::regex_search(line, std::regex("^" + stamp)));
    // The boolean results are added as 0 or 1. Exactly one line may be the main thread, one may be
    // the asking client marked "(this) [running]", and one may be the idle client waiting in
    // select.
    main_lines += std::regex_search(line, std::regex("^" + stamp + "QARVOd \\[(selectwait|running)\\]"));
    my_lines += std::regex_match(line, std::regex(stamp + me));
    other_lines += std::regex_match(line, std::regex(stamp + other));
  }
  EXPECT_EQ(main_lines, 1) << r->text;
  EXPECT_EQ(my_lines, 1) << r->text;
  EXPECT_EQ(other_lines, 1) << r->text;

  r = c.command("system show processes");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->text, "No running processes found\n");
  EXPECT_EQ(d.stop(), 0);
}

// The configuration names two CLI endpoints and both are broken. Start-up must fail with the code
// and messages for each, and must never reach "Running as PID".
TEST(CliServerTest, NoUsableCliEndpointStopsStartUp) {
  std::string base = make_temp_dir();
  ::mkdir((base + "/etc").c_str(), 0750);
  ::mkdir((base + "/var").c_str(), 0750);
  write_file(base + "/etc/qarvo.conf", "cli_url tcp://[::1:9084 bogus://x\n");
  RunResult r = run_qarvod({"-f", "-D", base}, base);
  std::string all = r.out + r.err;
  // 500 & 0xff is 244, the value a process exit status can carry.
  EXPECT_EQ(r.status, 500 & 0xff) << all;  // the exit status is the code, cut to 8 bits
  EXPECT_NE(all.find("Literal IPv6 address was not terminated in 'tcp://[::1:9084'"),
            std::string::npos)
      << all;
  EXPECT_NE(all.find("URI 'bogus://x' doesn't contain a valid protocol"), std::string::npos);
  EXPECT_NE(all.find("Error while trying to open the CLI socket (tcp://[::1:9084 bogus://x)"),
            std::string::npos);
  EXPECT_EQ(all.find("Running as PID"), std::string::npos);
  remove_tree(base);
}

// The idle limit is shortened through the environment variable only tests set.
class IdleTimeout : public ::testing::Test {
 protected:
  // The overwrite flag is 1, so a value left over from elsewhere is replaced. TearDown removes the
  // variable so later tests get the normal idle limit.
  void SetUp() override { ::setenv("QARVO_TEST_CLIENT_IDLE", "2", 1); }
  void TearDown() override { ::unsetenv("QARVO_TEST_CLIENT_IDLE"); }
};

TEST_F(IdleTimeout, IdleClientGetsTheTimeOutReply) {
  Daemon d;
  ASSERT_TRUE(d.start()) << d.log();
  auto r = d.client()->read_reply(10s);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->code, 400);
  EXPECT_EQ(r->text, "Tschau, connection timed out\n");
  EXPECT_TRUE(d.client()->wait_closed());
  EXPECT_NE(d.log().find("Client timed out after 2 seconds, disconnecting\n"), std::string::npos)
      << d.log();
  EXPECT_EQ(d.stop(), 0);
}

// A client that times out keeps its session. Resuming it by id on a new connection brings back the
// menu position the client had reached.
TEST_F(IdleTimeout, TimedOutClientsSessionIsSavedAndResumes) {
  Daemon d;
  ASSERT_FALSE(d.make_root_user().empty());
  ASSERT_TRUE(d.start()) << d.log();
  Client& c = *d.client();
  ASSERT_TRUE(d.login_root(&c));
  auto r = c.command("session get sessionid");
  ASSERT_TRUE(r);
  ASSERT_EQ(r->lines.size(), 1u);
  const std::string sid = r->lines[0];
  // Entering the system menu moves the position away from main, so the later pwd can prove the
  // saved state came back. The read that follows waits out the 2-second idle limit.
  r = c.command("system");  // a menu position that only the saved session knows
  ASSERT_TRUE(r);
  r = c.read_reply(10s);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->text, "Tschau, connection timed out\n");

  auto again = d.connect();
  ASSERT_TRUE(again);
  r = again->command("session resume " + sid);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->code, 200) << r->text;
  r = again->command("pwd");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->text, "main > system\n");
  EXPECT_EQ(d.stop(), 0);
}

}  // namespace
}  // namespace qarvo::test
