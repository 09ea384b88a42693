// The command-line endpoint under careless or hostile clients: connection limits, clients that
// don't read or never end a line, client threads that fail, running out of descriptors, the unix
// socket endpoint, fatal signals, and what commands and the PID file may reach.
#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "integration/harness.h"

namespace qarvo::test {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// Polls `cond` every 50 ms until it holds or `limit` has passed.
template <class F>
bool eventually(F cond, std::chrono::milliseconds limit = 20s) {
  const auto end = Clock::now() + limit;
  while (!cond()) {
    if (Clock::now() >= end) return false;
    std::this_thread::sleep_for(50ms);
  }
  return true;
}

std::size_t count_of(const std::string& text, const std::string& what) {
  std::size_t n = 0;
  for (std::size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

// A TCP connection to 127.0.0.1:port from `source` (an address of the loopback network), with a
// small receive buffer when `rcvbuf` is set; -1 on failure.
int raw_connect(std::uint16_t port, const char* source = "127.0.0.1", int rcvbuf = 0) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  if (rcvbuf > 0) ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &rcvbuf, sizeof rcvbuf);
  sockaddr_in from{};
  from.sin_family = AF_INET;
  ::inet_pton(AF_INET, source, &from.sin_addr);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  to.sin_port = htons(port);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&from), sizeof from) != 0 ||
      ::connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// Everything received until the peer closes; nullopt when it did not close within `timeout`.
std::optional<std::string> read_until_closed(int fd, std::chrono::milliseconds timeout = 10s) {
  const auto end = Clock::now() + timeout;
  std::string got;
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - Clock::now()).count();
    if (left <= 0) return std::nullopt;
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(left)) <= 0) return std::nullopt;
    char buf[4096];
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n == 0 || (n < 0 && errno == ECONNRESET)) return got;
    if (n < 0) return std::nullopt;
    got.append(buf, static_cast<std::size_t>(n));
  }
}

// Sends `line` over and over without reading anything, until the daemon stops taking more (no
// progress for a second) or 64 MiB went out. The replies pile up in the daemon's send.
void flood_without_reading(int fd, const std::string& line) {
  std::string chunk;
  while (chunk.size() < 65536) chunk += line + "\n";
  ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
  std::size_t total = 0;
  while (total < (64u << 20)) {
    ssize_t n = ::send(fd, chunk.data(), chunk.size(), MSG_NOSIGNAL);
    if (n > 0) {
      total += static_cast<std::size_t>(n);
      continue;
    }
    if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK) return;
    pollfd p{fd, POLLOUT, 0};
    if (::poll(&p, 1, 1000) == 0) return;  // the daemon has stopped reading
  }
}

class ScopedFd {
 public:
  explicit ScopedFd(int fd) : fd_(fd) {}
  ~ScopedFd() {
    if (fd_ >= 0) ::close(fd_);
  }
  int get() const { return fd_; }

 private:
  int fd_;
};

TEST(CliServerLimits, UnixSocketEndpointServesClientsLikeTcp) {
  DaemonOptions opt;
  opt.write_config = false;
  opt.wait_for_cli = false;
  Daemon d(opt);
  const std::string sock = d.path("var/cli.sock");
  write_file(d.path("etc/qarvo.conf"), "cli_url unix://" + sock + "\nflow_url udp://127.0.0.1:" +
                                           std::to_string(free_port()) + "\n");
  ASSERT_TRUE(d.start()) << d.log();
  EXPECT_NE(d.log().find("Listening on unix://" + sock + "\n"), std::string::npos) << d.log();

  auto first = Client::connect_unix(sock);
  ASSERT_TRUE(first) << d.log();
  EXPECT_EQ(first->greeting().code, 200);
  auto second = Client::connect_unix(sock);
  ASSERT_TRUE(second);
  auto r = first->command("pwd");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->text, "main\n");
  r = second->command("exit");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->code, 666);
  EXPECT_TRUE(second->wait_closed());
  EXPECT_EQ(d.stop(), 0);
}

// Past the limit overall or from one address, a connection gets the one line and is closed; the
// clients already there are unaffected, and a freed place can be taken again.
TEST(CliServerLimits, ConnectionsAreLimitedOverallAndPerAddress) {
  DaemonOptions opt;
  opt.environment = {"QARVO_TEST_MAX_CLIENTS=3/2"};
  Daemon d(opt);
  ASSERT_TRUE(d.start()) << d.log();  // one client from 127.0.0.1
  auto second = d.connect();
  ASSERT_TRUE(second);

  struct Case {
    const char* source;
    bool admitted;
  } cases[] = {
      {"127.0.0.1", false},  // a third from the same address
      {"127.0.0.2", true},   // another address: the third overall
      {"127.0.0.3", false},  // a fourth overall
  };
  std::vector<std::unique_ptr<ScopedFd>> open;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.source);
    auto fd = std::make_unique<ScopedFd>(raw_connect(d.cli_port(), c.source));
    ASSERT_GE(fd->get(), 0);
    if (c.admitted) {
      char buf[256] = {};
      pollfd p{fd->get(), POLLIN, 0};
      ASSERT_EQ(::poll(&p, 1, 10000), 1);
      ASSERT_GT(::recv(fd->get(), buf, sizeof buf - 1, 0), 0);
      EXPECT_EQ(std::string(buf).rfind("200 ", 0), 0u) << buf;
      open.push_back(std::move(fd));
    } else {
      auto got = read_until_closed(fd->get());
      ASSERT_TRUE(got);
      EXPECT_EQ(*got, "500 Too many connections\n");
    }
  }
  EXPECT_NE(
      d.log().find("Too many connections, refused a client from 127.0.0.1 (1 refused so far)"),
      std::string::npos)
      << d.log();
  auto r = second->command("pwd");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->text, "main\n");

  second.reset();
  std::unique_ptr<Client> again;
  EXPECT_TRUE(eventually([&] { return (again = d.connect()) != nullptr; }));
  EXPECT_EQ(d.stop(), 0);
}

// A client that sends commands and never reads its replies is cut once a reply has waited for the
// send deadline; the others go on.
TEST(CliServerLimits, ClientThatDoesNotReadIsDisconnectedAtTheSendDeadline) {
  DaemonOptions opt;
  opt.environment = {"QARVO_TEST_CLIENT_SEND=2"};
  Daemon d(opt);
  ASSERT_TRUE(d.start()) << d.log();
  ScopedFd greedy(raw_connect(d.cli_port(), "127.0.0.1", 4096));
  ASSERT_GE(greedy.get(), 0);
  flood_without_reading(greedy.get(), "fullhelp");
  EXPECT_TRUE(eventually([&] {
    return d.log().find("Client did not take its reply within 2 seconds, disconnecting\n") !=
           std::string::npos;
  })) << d.log();
  EXPECT_TRUE(read_until_closed(greedy.get(), 20s));
  auto r = d.command("pwd");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->text, "main\n");
  EXPECT_EQ(d.stop(), 0);
}

// The stop does not wait for a client blocked in a send: it ends in seconds, without cancelling
// threads, long before the send deadline.
TEST(CliServerLimits, StopDoesNotHangOnAClientBlockedInSend) {
  Daemon d;
  ASSERT_TRUE(d.start()) << d.log();
  ScopedFd greedy(raw_connect(d.cli_port(), "127.0.0.1", 4096));
  ASSERT_GE(greedy.get(), 0);
  flood_without_reading(greedy.get(), "fullhelp");
  auto good = d.connect();
  ASSERT_TRUE(good);
  ASSERT_EQ(::kill(d.pid(), SIGTERM), 0);
  auto r = good->read_reply(10s);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->text, "Tschau, closing down\n");
  auto status = d.wait_exit(15s);
  ASSERT_TRUE(status) << d.log();
  EXPECT_EQ(*status, 0);
  EXPECT_EQ(d.log().find("Was still running"), std::string::npos) << d.log();
}

class ShortIdle : public ::testing::Test {
 protected:
  void SetUp() override { ::setenv("QARVO_TEST_CLIENT_IDLE", "2", 1); }
  void TearDown() override { ::unsetenv("QARVO_TEST_CLIENT_IDLE"); }
};

// Bytes that trickle in without ever ending a line don't keep the connection: the partial line
// times out like an idle client.
TEST_F(ShortIdle, LineThatNeverEndsTimesOut) {
  Daemon d;
  ASSERT_TRUE(d.start()) << d.log();
  Client& c = *d.client();
  std::atomic<bool> stop{false};
  std::thread trickle([&] {
    for (int i = 0; i < 60 && !stop; ++i) {
      if (!c.send_raw("x")) return;
      std::this_thread::sleep_for(250ms);
    }
  });
  auto r = c.read_reply(12s);
  stop = true;
  trickle.join();
  ASSERT_TRUE(r) << d.log();
  EXPECT_EQ(r->code, 400);
  EXPECT_EQ(r->text, "Tschau, connection timed out\n");
  EXPECT_TRUE(c.wait_closed());
  EXPECT_NE(d.log().find("Client timed out after 2 seconds, disconnecting\n"), std::string::npos)
      << d.log();
  EXPECT_EQ(d.stop(), 0);
}

// A client thread that ends by an exception (memory ran out) closes its connection instead of
// leaving the peer hanging on an open socket nobody reads.
TEST(CliServerLimits, FailedClientThreadClosesItsConnection) {
  DaemonOptions opt;
  opt.environment = {"QARVO_TEST_CLIENT_FAULT=run out of memory"};
  Daemon d(opt);
  ASSERT_TRUE(d.start()) << d.log();
  auto victim = d.connect();
  ASSERT_TRUE(victim);
  ASSERT_TRUE(victim->send_line("run out of memory"));
  EXPECT_TRUE(victim->wait_closed()) << d.log();
  EXPECT_NE(d.log().find("stopped by an exception: std::bad_alloc\n"), std::string::npos)
      << d.log();
  auto r = d.command("pwd");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->text, "main\n");
  EXPECT_EQ(d.stop(), 0);
}

// The lowest descriptor number the process does not use: a limit there leaves it none to open.
int lowest_free_fd(pid_t pid) {
  std::set<int> used;
  const std::string dir = "/proc/" + std::to_string(pid) + "/fd";
  if (DIR* d = ::opendir(dir.c_str())) {
    while (dirent* e = ::readdir(d)) {
      if (e->d_name[0] != '.') used.insert(std::atoi(e->d_name));
    }
    ::closedir(d);
  }
  int fd = 0;
  while (used.count(fd) != 0) ++fd;
  return fd;
}

// Out of descriptors, the accept loop pauses instead of spinning on the pending connection (one
// log line, not one per turn), and takes the connection once a descriptor is free again.
TEST(CliServerLimits, AcceptBacksOffWhenOutOfDescriptors) {
  Daemon d;
  ASSERT_TRUE(d.start()) << d.log();
  rlimit old{};
  ASSERT_EQ(::prlimit(d.pid(), RLIMIT_NOFILE, nullptr, &old), 0);
  rlimit tight = old;
  tight.rlim_cur = static_cast<rlim_t>(lowest_free_fd(d.pid()));
  ASSERT_EQ(::prlimit(d.pid(), RLIMIT_NOFILE, &tight, nullptr), 0);

  // Whatever descriptor the daemon frees meanwhile is taken, until a connection gets no greeting.
  std::vector<std::unique_ptr<ScopedFd>> filling;
  std::unique_ptr<ScopedFd> pending;
  for (int i = 0; i < 32 && !pending; ++i) {
    auto fd = std::make_unique<ScopedFd>(raw_connect(d.cli_port()));
    ASSERT_GE(fd->get(), 0);
    pollfd p{fd->get(), POLLIN, 0};
    if (::poll(&p, 1, 2000) == 0) {
      pending = std::move(fd);
    } else {
      filling.push_back(std::move(fd));
    }
  }
  ASSERT_TRUE(pending) << "the daemon never ran out of descriptors";
  std::this_thread::sleep_for(2s);  // the accept loop meanwhile: paused or spinning
  EXPECT_EQ(count_of(d.log(), "Socket Accept failed: Too many open files (errno 24)\n"), 1u)
      << d.log().substr(0, 4000);

  ASSERT_EQ(::prlimit(d.pid(), RLIMIT_NOFILE, &old, nullptr), 0);
  pollfd p{pending->get(), POLLIN, 0};
  ASSERT_EQ(::poll(&p, 1, 10000), 1);
  char buf[256] = {};
  ASSERT_GT(::recv(pending->get(), buf, sizeof buf - 1, 0), 0);
  EXPECT_EQ(std::string(buf).rfind("200 ", 0), 0u) << buf;
  EXPECT_EQ(d.stop(), 0);
}

// A fatal signal is logged as what it is, and the process ends by that signal.
TEST(CliServerLimits, FatalSignalIsLoggedAsWhatItIs) {
  Daemon d;
  ASSERT_TRUE(d.start()) << d.log();
  ASSERT_EQ(::kill(d.pid(), SIGSEGV), 0);
  auto status = d.wait_exit(10s);
  ASSERT_TRUE(status);
  EXPECT_EQ(*status, -SIGSEGV);
  EXPECT_NE(d.log().find("Segmentation fault caught (signal 11), exiting\n"), std::string::npos)
      << d.log();
  EXPECT_NE(::access(d.path("var/qarvod.pid").c_str(), F_OK), 0);
}

// A PID file that is a link to a file elsewhere is refused; the file it points to is not touched.
TEST(CliServerLimits, PidFileIsNeverWrittenThroughALink) {
  const std::string base = make_temp_dir();
  const std::string outside = make_temp_dir();
  for (const char* dir : {"/etc", "/var", "/users"}) ::mkdir((base + dir).c_str(), 0750);
  write_file(base + "/etc/qarvo.conf",
             "cli_url tcp://127.0.0.1:" + std::to_string(free_port()) + "\n");
  write_file(outside + "/precious", "keep\n");
  ASSERT_EQ(::symlink((outside + "/precious").c_str(), (base + "/var/qarvod.pid").c_str()), 0);
  RunResult r = run_qarvod({"-f", "-D", base}, base);
  const std::string all = r.out + r.err;
  EXPECT_EQ(r.status, 500 & 0xff) << all;
  EXPECT_NE(all.find("Couldn't open PID file (var/qarvod.pid): Too many levels of symbolic links"),
            std::string::npos)
      << all;
  EXPECT_EQ(read_file(outside + "/precious"), "keep\n");
  remove_tree(base);
  remove_tree(outside);
}

// A command started from a client sees none of the daemon's descriptors: not its sockets, not a
// file opened for "set output".
TEST(CliServerLimits, ShellCommandsInheritNoDaemonDescriptors) {
  Daemon d;
  ASSERT_FALSE(d.make_root_user().empty());
  ASSERT_TRUE(d.start()) << d.log();
  ASSERT_TRUE(d.login_root());
  const std::string out = d.path("var/output/root/fds.txt");
  Client& c = *d.client();
  ASSERT_TRUE(c.send_line("set output fds.txt"));
  auto r = c.read_reply();
  ASSERT_TRUE(r);
  ASSERT_EQ(r->code, 200) << r->text;
  ASSERT_TRUE(c.send_line("cmd shell \"ls -l /proc/self/fd/\""));
  r = c.command("set output session");  // answered on the connection once the file is complete
  ASSERT_TRUE(r);
  EXPECT_EQ(r->code, 200);
  const std::string listing = read_file(out);
  ASSERT_NE(listing.find(" 1 -> pipe:"), std::string::npos) << listing;
  EXPECT_EQ(listing.find("fds.txt"), std::string::npos) << listing;
  EXPECT_EQ(listing.find("socket:"), std::string::npos) << listing;
  EXPECT_EQ(d.stop(), 0);
}

// The greeting reads the host name while a root client changes it: every greeting names one of
// the names whole (under ThreadSanitizer, the reads are also checked to be locked).
TEST(CliServerLimits, GreetingReadsTheHostNameWhileItChanges) {
  Daemon d;
  ASSERT_FALSE(d.make_root_user().empty());
  ASSERT_TRUE(d.start()) << d.log();
  ASSERT_TRUE(d.login_root());
  const std::string& greeting = d.client()->greeting().text;
  const std::string original = greeting.substr(0, greeting.find(' '));
  const std::set<std::string> names = {"first.example", "a-much-longer-second-name.example"};
  std::atomic<bool> done{false};
  std::thread renamer([&] {
    for (int i = 0; !done && i < 2000; ++i) {
      auto r = d.command("system set hostname " + *std::next(names.begin(), i % 2));
      if (!r || r->code != 200) return;
    }
  });
  for (int i = 0; i < 40; ++i) {
    auto c = d.connect();
    ASSERT_TRUE(c);
    const std::string& g = c->greeting().text;
    const std::string host = g.substr(0, g.find(' '));
    EXPECT_TRUE(names.count(host) == 1 || host == original) << g;
  }
  done = true;
  renamer.join();
  EXPECT_EQ(d.stop(), 0);
}

// Shutdown gives up on a thread that doesn't end (a command that runs on): it syncs and exits
// without freeing users, sessions and labels under the cancelled thread.
TEST(CliServerLimits, ShutdownWithThreadsLeftDoesNotTearDownSharedState) {
  DaemonOptions opt;
  opt.environment = {"QARVO_TEST_WAIT_ROUND_MS=20"};
  Daemon d(opt);
  ASSERT_FALSE(d.make_root_user().empty());
  ASSERT_TRUE(d.start()) << d.log();
  ASSERT_TRUE(d.login_root());
  ASSERT_TRUE(d.client()->send_line("cmd shell \"exec sleep 30\""));
  // The command's process, a child of the daemon, ended by the test afterwards.
  pid_t sleeper = -1;
  ASSERT_TRUE(eventually([&] {
    const std::string task = "/proc/" + std::to_string(d.pid()) + "/task";
    if (DIR* dir = ::opendir(task.c_str())) {
      while (dirent* e = ::readdir(dir)) {
        if (e->d_name[0] == '.') continue;
        std::string kids = read_file(task + "/" + e->d_name + "/children");
        if (!kids.empty()) sleeper = std::atoi(kids.c_str());
      }
      ::closedir(dir);
    }
    return sleeper > 0;
  }));
  ASSERT_EQ(::kill(d.pid(), SIGTERM), 0);
  auto status = d.wait_exit(20s);
  ::kill(sleeper, SIGKILL);
  ASSERT_TRUE(status) << d.log();
  EXPECT_EQ(*status, 0);
  const std::string log = d.log();
  EXPECT_NE(log.find("Was still running"), std::string::npos) << log;
  EXPECT_NE(log.find("Threads were still running, exiting without freeing the shared state\n"),
            std::string::npos)
      << log;
  EXPECT_EQ(log.find("Closing all the LDB's"), std::string::npos) << log;
  EXPECT_NE(::access(d.path("var/qarvod.pid").c_str(), F_OK), 0);
}

}  // namespace
}  // namespace qarvo::test
