// integration/harness.h: runs the real qarvod for tests. A Daemon starts `qarvod -f` on a fresh
// mkdtemp base directory with a generated etc/qarvo.conf (CLI and flow endpoints on free loopback
// ports), waits until the CLI greets, talks to it line by line, and stops it with SIGTERM (SIGKILL
// only when it doesn't end in time). The base directory, with the daemon's console log, is kept
// when the test failed and removed otherwise.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace qarvo::test {

// One whole reply of the CLI.
struct Reply {
  int code = 0;                    // the reply's code; for 201-style blocks the code of the OK line
  std::vector<std::string> lines;  // text lines without their line ends
  std::string text;                // the text as sent, every line ending in "\n"
  bool multi_line = false;         // came as "<d>01 N", N lines, "<code> OK"
  std::string binary;              // 202 replies: the file's bytes
  std::string media_type;          // 202 replies
};

// A TCP connection to the CLI. Every read has a time-out.
class Client {
 public:
  // Connects to 127.0.0.1:port and reads the greeting (a 200 reply); null when either fails.
  static std::unique_ptr<Client> connect(std::uint16_t port,
                                         std::chrono::milliseconds timeout = std::chrono::seconds(10));
  // The same over a unix stream socket at `path`.
  static std::unique_ptr<Client> connect_unix(
      const std::string& path, std::chrono::milliseconds timeout = std::chrono::seconds(10));
  ~Client();
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  const Reply& greeting() const { return greeting_; }
  // Sends `line` and a line feed.
  bool send_line(std::string_view line);
  // Sends raw bytes as they are.
  bool send_raw(std::string_view bytes);
  // Reads one whole reply; nullopt on time-out, a closed connection or a malformed reply.
  std::optional<Reply> read_reply(std::chrono::milliseconds timeout = std::chrono::seconds(20));
  // send_line + read_reply.
  std::optional<Reply> command(std::string_view line,
                               std::chrono::milliseconds timeout = std::chrono::seconds(20));
  // True when the peer closed the connection within the time-out (any bytes before are dropped).
  bool wait_closed(std::chrono::milliseconds timeout = std::chrono::seconds(10));
  int fd() const { return fd_; }

 private:
  explicit Client(int fd) : fd_(fd) {}
  // Takes over a connected socket and reads the greeting; null when that fails.
  static std::unique_ptr<Client> greeted(int fd, std::chrono::steady_clock::time_point deadline);
  bool fill(std::chrono::steady_clock::time_point deadline);
  std::optional<std::string> read_line(std::chrono::steady_clock::time_point deadline);
  int fd_ = -1;
  std::string buf_;
  bool unterminated_ = false;  // the last line read came without a line end
  Reply greeting_;
};

struct DaemonOptions {
  std::vector<std::string> config_lines;  // appended to the generated etc/qarvo.conf
  std::vector<std::string> extra_args;    // more command-line options
  bool wait_for_cli = true;               // false: up once the PID file holds the pid and the
                                          // log says "Running as PID"
  bool write_config = true;               // false: no etc/qarvo.conf is written
  std::vector<std::string> environment;   // "NAME=value" set (or "NAME" removed) for the daemon
};

class Daemon {
 public:
  explicit Daemon(DaemonOptions options = {});
  // Stops the daemon if it still runs; removes the base directory unless the test failed.
  ~Daemon();
  Daemon(const Daemon&) = delete;
  Daemon& operator=(const Daemon&) = delete;

  // Starts qarvod and waits until it is up (a few tries with new ports when a port was taken).
  // False when it didn't come up; the log then says why.
  bool start(std::chrono::milliseconds timeout = std::chrono::seconds(30));
  // SIGTERM, then waits; SIGKILL as the last resort. Returns the exit status, or -signal.
  int stop(std::chrono::milliseconds timeout = std::chrono::seconds(30));
  // Waits for the daemon to end by itself; the exit status, -signal, or nullopt on time-out.
  std::optional<int> wait_exit(std::chrono::milliseconds timeout);
  bool alive() const { return pid_ > 0; }
  pid_t pid() const { return pid_; }

  const std::string& base_dir() const { return base_; }
  std::string path(std::string_view rel) const;  // base_dir()/rel
  std::uint16_t cli_port() const { return cli_port_; }
  std::uint16_t flow_port() const { return flow_port_; }
  // Everything the daemon wrote on its console so far.
  std::string log() const;

  // The connection opened by start() (null with wait_for_cli = false).
  Client* client() { return client_.get(); }
  std::optional<Reply> command(std::string_view line);
  std::unique_ptr<Client> connect();

  // Makes a root user with `qarvod -R name` in the base directory (call before start()); the
  // password it printed, or an empty string when that failed.
  std::string make_root_user(const std::string& name = "root");
  // Logs the client (default: the one opened by start()) in as that root user on the
  // Administrative site; true on "Greetings".
  bool login_root(Client* client = nullptr);

 private:
  bool spawn();
  std::string root_name_;
  std::string root_password_;
  DaemonOptions options_;
  std::string base_;
  std::uint16_t cli_port_ = 0;
  std::uint16_t flow_port_ = 0;
  pid_t pid_ = -1;
  std::unique_ptr<Client> client_;
};

// Result of running qarvod to its end.
struct RunResult {
  int status = -1;  // exit status, or -signal; -1000 on time-out (the process is killed)
  std::string out;
  std::string err;
};
RunResult run_qarvod(const std::vector<std::string>& args, const std::string& cwd,
                     std::chrono::milliseconds timeout = std::chrono::seconds(20));

// A fresh directory below $TMPDIR (or /tmp); removal is up to the caller (remove_tree).
std::string make_temp_dir(const char* prefix = "qarvo-test");
void remove_tree(const std::string& path);
std::string read_file(const std::string& path);
void write_file(const std::string& path, std::string_view content);

// A loopback port that is free for both TCP and UDP right now.
std::uint16_t free_port();

// The path of the qarvod binary under test.
const char* qarvod_binary();

}  // namespace qarvo::test
