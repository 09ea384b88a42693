/*
 * Starts the qarvod binary as a child process for integration tests and talks to its line-based
 * CLI over TCP or unix sockets. spawn_qarvod forks and execs it with redirected output and a
 * merged environment. Daemon creates a temporary base directory, writes a config using ports from
 * free_port, and spawns the binary. It then polls until the CLI greets, or until the PID file and
 * log show the daemon running, and retries with new ports when the child dies. Client keeps one
 * receive buffer shared by fill, read_line and read_reply, so bytes that arrive past one reply
 * stay buffered for the next.
 */
#include "integration/harness.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>

#include <gtest/gtest.h>

namespace qarvo::test {
namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

// Milliseconds left until the deadline, clamped at zero so poll never gets a negative (endless)
// wait; a deadline already past gives 0, and poll then returns at once.
int remaining_ms(Clock::time_point deadline) {
  auto left = std::chrono::duration_cast<milliseconds>(deadline - Clock::now()).count();
  return left < 0 ? 0 : static_cast<int>(left);
}

// Folds a waitpid status into one int: the exit code, or the negated signal number (a SIGTERM
// death gives -SIGTERM); any other status gives -1.
int decode_status(int status) {
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  if (WIFSIGNALED(status)) return -WTERMSIG(status);
  return -1;
}

// Polls waitpid until the child ends or the deadline passes.
std::optional<int> wait_child(pid_t pid, Clock::time_point deadline) {
  // Checks without blocking and sleeps 5 ms in between; r == 0 means the child still runs. EINTR
  // retries, while any other waitpid error returns -1 rather than nullopt, so callers treat it as
  // ended. A deadline of now makes this a single check, as start() uses it.
  for (;;) {
    int status = 0;
    pid_t r = ::waitpid(pid, &status, WNOHANG);
    if (r == pid) return decode_status(status);
    if (r < 0 && errno != EINTR) return -1;
    if (Clock::now() >= deadline) return std::nullopt;
    ::usleep(5000);
  }
}

// Empty counts as not all digits, so read_reply rejects an empty count or size field.
bool all_digits(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s)
    if (c < '0' || c > '9') return false;
  return true;
}

// exec qarvod with args in cwd, stdin on /dev/null and stdout/stderr into the given files.
pid_t spawn_qarvod(const std::vector<std::string>& args, const std::string& cwd, const std::string& out,
                   const std::string& err, const std::vector<std::string>& environment = {}) {
  // argv[0] is the binary path, which execve also uses as the file to run; argv points into
  // argv_s, so argv_s must stay alive until the exec.
  std::vector<std::string> argv_s;
  argv_s.push_back(qarvod_binary());
  argv_s.insert(argv_s.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (auto& a : argv_s) argv.push_back(a.data());
  argv.push_back(nullptr);
  // The child's environment, made before fork (no allocation after it).
  std::vector<std::string> env_s;
  // Drops every inherited entry whose name matches a name in `environment`; a change without '='
  // therefore only removes that name, and NAME=value changes are appended afterwards. E.g. with
  // {"PATH=/x", "HOME"}, PATH ends up as /x and HOME is gone.
  for (char** e = environ; *e != nullptr; ++e) {
    std::string_view entry(*e);
    std::string_view name = entry.substr(0, entry.find('='));
    bool replaced = false;
    for (const auto& change : environment)
      if (std::string_view(change).substr(0, change.find('=')) == name) replaced = true;
    if (!replaced) env_s.emplace_back(entry);
  }
  for (const auto& change : environment)
    if (change.find('=') != std::string::npos) env_s.push_back(change);
  std::vector<char*> envp;
  for (auto& e : env_s) envp.push_back(e.data());
  envp.push_back(nullptr);
  // The parent, or a failed fork with -1, returns here; callers test pid > 0.
  pid_t pid = ::fork();
  if (pid != 0) return pid;
  // Child: only async-signal-safe calls from here on.
  if (::chdir(cwd.c_str()) != 0) ::_exit(127);
  int in = ::open("/dev/null", O_RDONLY);
  int o = ::open(out.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
  // When err and out are the same path, one descriptor serves both streams.
  int e = err == out ? o : ::open(err.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
  // 127 marks every set-up failure, including a failed execve below, so callers see exit status
  // 127.
  if (in < 0 || o < 0 || e < 0) ::_exit(127);
  ::dup2(in, 0);
  ::dup2(o, 1);
  ::dup2(e, 2);
  ::execve(argv[0], argv.data(), envp.data());
  ::_exit(127);
}

}  // namespace

const char* qarvod_binary() { return QARVOD_BINARY; }

// mkdtemp replaces the trailing XXXXXX in place and creates the directory; an unset or empty
// TMPDIR falls back to /tmp. Returns an empty string on failure, which remove_tree ignores.
std::string make_temp_dir(const char* prefix) {
  const char* tmp = std::getenv("TMPDIR");
  std::string templ = std::string(tmp && *tmp ? tmp : "/tmp") + "/" + prefix + "-XXXXXX";
  if (::mkdtemp(templ.data()) == nullptr) return {};
  return templ;
}

// Errors go into ec and are dropped, so a missing path doesn't throw.
void remove_tree(const std::string& path) {
  std::error_code ec;
  if (!path.empty()) std::filesystem::remove_all(path, ec);
}

// A file that can't be opened yields an empty string, which start() relies on while the PID file
// doesn't exist yet.
std::string read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

void write_file(const std::string& path, std::string_view content) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(content.data(), static_cast<std::streamsize>(content.size()));
}

// Binds TCP to port 0 on loopback so the kernel picks a port, then checks that the same number
// also binds for UDP, because spawn uses one port for both flow transports. Both sockets are
// closed before returning, so the port is free only at that moment; start() retries when the
// daemon then fails. Makes up to 50 tries and returns 0 when all fail.
std::uint16_t free_port() {
  for (int attempt = 0; attempt < 50; ++attempt) {
    int t = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    std::uint16_t port = 0;
    if (t >= 0 && ::bind(t, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
        ::getsockname(t, reinterpret_cast<sockaddr*>(&a), &len) == 0) {
      port = ntohs(a.sin_port);
      int u = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
      bool udp_free = u >= 0 && ::bind(u, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
      if (u >= 0) ::close(u);
      if (!udp_free) port = 0;
    }
    if (t >= 0) ::close(t);
    if (port != 0) return port;
  }
  return 0;
}

// ---------------------------------------------------------------------------------------------
// Client

std::unique_ptr<Client> Client::connect(std::uint16_t port, milliseconds timeout) {
  // The deadline bounds only the greeting read; connect itself blocks without this time-out.
  auto deadline = Clock::now() + timeout;
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return nullptr;
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(port);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    ::close(fd);
    return nullptr;
  }
  return greeted(fd, deadline);
}

std::unique_ptr<Client> Client::connect_unix(const std::string& path, milliseconds timeout) {
  auto deadline = Clock::now() + timeout;
  sockaddr_un a{};
  // sun_path must also hold the terminating NUL, which the memcpy copies, so a path of sizeof
  // sun_path bytes or longer is refused.
  if (path.size() >= sizeof a.sun_path) return nullptr;
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return nullptr;
  a.sun_family = AF_UNIX;
  std::memcpy(a.sun_path, path.c_str(), path.size() + 1);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    ::close(fd);
    return nullptr;
  }
  return greeted(fd, deadline);
}

// fd is wrapped first so the destructor closes it on every failure path. A greeting that is
// missing, malformed or not code 200 yields null.
std::unique_ptr<Client> Client::greeted(int fd, Clock::time_point deadline) {
  std::unique_ptr<Client> c(new Client(fd));
  auto greeting = c->read_reply(milliseconds(remaining_ms(deadline)));
  if (!greeting || greeting->code != 200) return nullptr;
  c->greeting_ = *greeting;
  return c;
}

Client::~Client() {
  if (fd_ >= 0) ::close(fd_);
}

// Loops because send may write only part of the bytes. MSG_NOSIGNAL makes a closed peer fail with
// EPIPE instead of raising SIGPIPE in the test process. Empty input returns true without sending.
bool Client::send_raw(std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

// Builds one string so the line and its feed go out together.
bool Client::send_line(std::string_view line) {
  std::string s(line);
  s += '\n';
  return send_raw(s);
}

// Reads whatever arrives before the deadline into buf_; false on time-out, error or end of file.
bool Client::fill(Clock::time_point deadline) {
  pollfd p{fd_, POLLIN, 0};
  int r = ::poll(&p, 1, remaining_ms(deadline));
  // A time-out and any poll error, EINTR included, count as failure.
  if (r <= 0) return false;
  char tmp[65536];
  ssize_t n = ::recv(fd_, tmp, sizeof tmp, 0);
  // recv returns 0 at end of file; bytes already in buf_ stay there, so a partial reply remains
  // buffered.
  if (n <= 0) return false;
  buf_.append(tmp, static_cast<std::size_t>(n));
  return true;
}

// Returns the next line without its '\n', filling from the socket as needed; a '\r' before the
// line end is kept. Returns nullopt when the deadline passes or the connection ends before a whole
// line arrives.
std::optional<std::string> Client::read_line(Clock::time_point deadline) {
  for (;;) {
    std::size_t nl = buf_.find('\n');
    if (nl != std::string::npos) {
      std::string line = buf_.substr(0, nl);
      buf_.erase(0, nl + 1);
      unterminated_ = false;
      return line;
    }
    // A reply with an empty text is the code and a blank without a line end: when exactly that
    // is buffered and nothing follows shortly, it is the whole reply.
    if (buf_.size() == 4 && buf_[3] == ' ' && all_digits(std::string_view(buf_).substr(0, 3))) {
      // Waits at most 300 ms, or less when the deadline is nearer. E.g. "200 " followed by silence
      // becomes the line "200 " with unterminated_ set, while "200 " followed by "x\n" within the
      // window continues as an ordinary line.
      auto quiet = std::min(deadline, Clock::now() + milliseconds(300));
      if (!fill(quiet)) {
        std::string line = buf_;
        buf_.clear();
        unterminated_ = true;
        return line;
      }
      continue;
    }
    if (!fill(deadline)) return std::nullopt;
  }
}

// The first line must be three digits and a blank, and the code then picks the form. A code ending
// in 01 whose text is all digits is a counted block; 202 is a sized binary body; anything else is
// a single line. E.g. "401 2" reads two lines and then needs a six-character "<3 digits> OK" line,
// whose code, here 404, becomes the reply code.
std::optional<Reply> Client::read_reply(milliseconds timeout) {
  auto deadline = Clock::now() + timeout;
  auto first = read_line(deadline);
  if (!first || first->size() < 4 || !all_digits(first->substr(0, 3)) || (*first)[3] != ' ')
    return std::nullopt;
  Reply r;
  r.code = std::atoi(first->substr(0, 3).c_str());
  std::string rest = first->substr(4);
  // The count must be the whole rest, so "201 3 extra" is an ordinary one-line reply; a count of 0
  // reads only the OK line. All lines share one deadline.
  if (r.code % 100 == 1 && all_digits(rest)) {
    r.multi_line = true;
    long n = std::atol(rest.c_str());
    for (long i = 0; i < n; ++i) {
      auto line = read_line(deadline);
      if (!line) return std::nullopt;
      r.text += *line + "\n";
      r.lines.push_back(std::move(*line));
    }
    auto ok = read_line(deadline);
    if (!ok || ok->size() != 6 || !all_digits(ok->substr(0, 3)) || ok->substr(3) != " OK")
      return std::nullopt;
    r.code = std::atoi(ok->substr(0, 3).c_str());
    return r;
  }
  if (r.code == 202) {
    std::size_t space = rest.find(' ');
    if (!all_digits(rest.substr(0, space))) return std::nullopt;
    // strtoull stops at the blank, so "12 application/binary" gives size 12 and the media type
    // after the blank. Without a blank, the whole rest is the size and media_type stays empty.
    std::size_t size = std::strtoull(rest.c_str(), nullptr, 10);
    if (space != std::string::npos) r.media_type = rest.substr(space + 1);
    // The body is taken by byte count, not by lines, so it may hold '\n' or text that looks like a
    // reply. fill may overshoot, leaving the closing "200 OK" line in buf_.
    while (buf_.size() < size)
      if (!fill(deadline)) return std::nullopt;
    r.binary = buf_.substr(0, size);
    buf_.erase(0, size);
    auto ok = read_line(deadline);
    if (!ok || *ok != "200 OK") return std::nullopt;
    return r;
  }
  // A first line read without its line end keeps its text as it is, so "200 " gives empty text and
  // no lines. A terminated "200 " gives the text "\n" and one empty line.
  if (unterminated_) {
    r.text = rest;
    if (!rest.empty()) r.lines.push_back(rest);
  } else {
    r.text = rest + "\n";
    r.lines.push_back(rest);
  }
  return r;
}

// Bytes still buffered from an earlier reply that was never read come first, so a skipped reply
// would be taken as this command's answer.
std::optional<Reply> Client::command(std::string_view line, milliseconds timeout) {
  if (!send_line(line)) return std::nullopt;
  return read_reply(timeout);
}

// Reads and discards incoming data until recv returns 0 or fails with ECONNRESET; a poll time-out,
// a poll failure or any other error returns false. buf_ is not looked at.
bool Client::wait_closed(milliseconds timeout) {
  auto deadline = Clock::now() + timeout;
  for (;;) {
    pollfd p{fd_, POLLIN, 0};
    int r = ::poll(&p, 1, remaining_ms(deadline));
    if (r <= 0) return false;
    char tmp[4096];
    ssize_t n = ::recv(fd_, tmp, sizeof tmp, 0);
    if (n == 0) return true;
    if (n < 0) return errno == ECONNRESET;
  }
}

// ---------------------------------------------------------------------------------------------
// Daemon

Daemon::Daemon(DaemonOptions options) : options_(std::move(options)) {
  base_ = make_temp_dir("qarvo-it");
  // The list order makes "var" exist before "var/log"; mkdir errors are not checked.
  for (const char* dir : {"etc", "var", "var/log", "users"}) ::mkdir(path(dir).c_str(), 0750);
}

Daemon::~Daemon() {
  // stop runs before HasFailure is read, so a failure that stop itself adds (a daemon that
  // outlived SIGTERM) also keeps the directory and prints the log.
  client_.reset();
  if (pid_ > 0) stop();
  bool failed = ::testing::Test::HasFailure();
  if (failed) {
    std::fprintf(stderr, "qarvod base directory kept: %s\n--- qarvod console log ---\n%s--- end ---\n",
                 base_.c_str(), log().c_str());
  } else {
    remove_tree(base_);
  }
}

std::string Daemon::path(std::string_view rel) const { return base_ + "/" + std::string(rel); }

// Holds both stdout and stderr of every spawn, appended across the retries in start().
std::string Daemon::log() const { return read_file(path("console.log")); }

// Picks fresh ports on each call, so a retry gets new ones and the config is rewritten with them;
// with write_config false, ports are still picked but no file is written. The daemon runs with
// base_ as its working directory.
bool Daemon::spawn() {
  cli_port_ = free_port();
  flow_port_ = free_port();
  if (options_.write_config) {
    std::string conf = "# generated by the test harness\n";
    conf += "cli_url tcp://127.0.0.1:" + std::to_string(cli_port_) + "\n";
    conf += "flow_url udp://127.0.0.1:" + std::to_string(flow_port_) + " tcp://127.0.0.1:" +
            std::to_string(flow_port_) + "\n";
    for (const auto& line : options_.config_lines) conf += line + "\n";
    write_file(path("etc/qarvo.conf"), conf);
  }
  std::vector<std::string> args = {"-f", "-D", base_};
  args.insert(args.end(), options_.extra_args.begin(), options_.extra_args.end());
  pid_ = spawn_qarvod(args, base_, path("console.log"), path("console.log"), options_.environment);
  return pid_ > 0;
}

bool Daemon::start(milliseconds timeout) {
  auto deadline = Clock::now() + timeout;
  // All three attempts share one deadline. Each pass probes the child without blocking; if it has
  // exited, pid_ is cleared and the next attempt spawns with new ports.
  for (int attempt = 0; attempt < 3; ++attempt) {
    if (!spawn()) return false;
    while (Clock::now() < deadline) {
      if (auto ended = wait_child(pid_, Clock::now())) {
        pid_ = -1;
        break;  // it ended (maybe a port was taken meanwhile): try again with new ports
      }
      if (options_.wait_for_cli) {
        // Each connect gets at most 5 s or what is left; a refused connection returns null, and
        // the loop sleeps 20 ms and tries again.
        client_ = Client::connect(cli_port_, milliseconds(std::min(remaining_ms(deadline), 5000)));
        if (client_) return true;
      } else {
        // Up once start-up is through: the PID file is taken and the daemon says it runs.
        std::string pid_text = read_file(path("var/qarvod.pid"));
        // Both must match exactly: for pid 4321 the file must be "4321\n" and the log must contain
        // "Running as PID 4321\n", so output left by an earlier attempt's pid doesn't count.
        if (pid_text == std::to_string(pid_) + "\n" &&
            log().find("Running as PID " + std::to_string(pid_) + "\n") != std::string::npos)
          return true;
      }
      ::usleep(20000);
    }
    if (pid_ > 0) {
      stop();
      return false;
    }
  }
  return false;
}

int Daemon::stop(milliseconds timeout) {
  // Returns -1 when nothing runs. After a SIGKILL the status is normally -SIGKILL; pid_ is cleared
  // on every path.
  if (pid_ <= 0) return -1;
  client_.reset();
  ::kill(pid_, SIGTERM);
  auto status = wait_child(pid_, Clock::now() + timeout);
  if (!status) {
    ADD_FAILURE() << "qarvod did not stop within the time-out after SIGTERM; killing it";
    ::kill(pid_, SIGKILL);
    status = wait_child(pid_, Clock::now() + std::chrono::seconds(10));
  }
  pid_ = -1;
  return status.value_or(-1);
}

std::optional<int> Daemon::wait_exit(milliseconds timeout) {
  if (pid_ <= 0) return std::nullopt;
  auto status = wait_child(pid_, Clock::now() + timeout);
  // Unlike stop, pid_ stays set on a time-out so the daemon can still be stopped; a waitpid error
  // gives -1 and clears pid_.
  if (status) pid_ = -1;
  return status;
}

std::optional<Reply> Daemon::command(std::string_view line) {
  // Without the client from start() (wait_for_cli false or not started) this is nullopt; the
  // client's default 20 s time-out applies.
  if (!client_) return std::nullopt;
  return client_->command(line);
}

// A separate connection with its own buffer, owned by the caller.
std::unique_ptr<Client> Daemon::connect() { return Client::connect(cli_port_); }

// Takes the password from stdout, between the marker and the next single quote. Name and password
// are stored for login_root only on success; a nonzero exit or a missing marker gives an empty
// string.
std::string Daemon::make_root_user(const std::string& name) {
  RunResult r = run_qarvod({"-R", name}, base_);
  const std::string marker = "The password for this account is '";
  std::size_t at = r.out.find(marker);
  if (r.status != 0 || at == std::string::npos) return {};
  std::size_t begin = at + marker.size();
  std::size_t end = r.out.find('\'', begin);
  if (end == std::string::npos) return {};
  root_name_ = name;
  root_password_ = r.out.substr(begin, end - begin);
  return root_password_;
}

bool Daemon::login_root(Client* client) {
  if (client == nullptr) client = client_.get();
  // An empty stored password means make_root_user has not succeeded, so this fails at once.
  if (client == nullptr || root_password_.empty()) return false;
  auto r = client->command("session login -qarvo- " + root_name_ + " " + root_password_);
  // rfind at position 0 is a prefix test.
  return r && r->code == 200 && r->text.rfind("Greetings ", 0) == 0;
}

// Output files live in a fresh temp directory that is read back and then removed. On a time-out
// the child is killed and reaped, and the status is forced to -1000. If spawning failed, status
// stays -1 and out and err are empty.
RunResult run_qarvod(const std::vector<std::string>& args, const std::string& cwd, milliseconds timeout) {
  std::string dir = make_temp_dir("qarvo-run");
  RunResult result;
  pid_t pid = spawn_qarvod(args, cwd, dir + "/out", dir + "/err");
  if (pid > 0) {
    auto status = wait_child(pid, Clock::now() + timeout);
    if (!status) {
      ::kill(pid, SIGKILL);
      (void)wait_child(pid, Clock::now() + std::chrono::seconds(10));
      status = -1000;
    }
    result.status = *status;
  }
  result.out = read_file(dir + "/out");
  result.err = read_file(dir + "/err");
  remove_tree(dir);
  return result;
}

}  // namespace qarvo::test
