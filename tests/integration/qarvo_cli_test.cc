// qarvo-cli against the real daemon: login from a password file, replies printed without their
// framing (and exactly as sent with --raw), JSON mode, files saved, the stop rule and exit statuses
// of scripts, interactive mode with its prompt and history file, and the unix socket endpoint.
#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <initializer_list>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "integration/harness.h"

namespace qarvo::test {
namespace {

using std::chrono::milliseconds;

std::string cli_binary() {
  return (std::filesystem::path(QARVOD_BINARY).parent_path() / "qarvo-cli").string();
}

struct CliRun {
  int status = -1;  // exit status, -signal, or -1000 on time-out
  std::string out;
  std::string err;
};

// Runs qarvo-cli with `args` in `cwd`, `input` as its standard input, and a clean environment
// (HOME pointing at cwd, so that no history file of the user is touched).
CliRun run_cli(const std::vector<std::string>& args, const std::string& cwd,
               const std::string& input = "", std::vector<std::string> env = {}) {
  const std::string dir = make_temp_dir("qarvo-cli-run");
  write_file(dir + "/in", input);
  std::vector<std::string> argv_s = {cli_binary()};
  argv_s.insert(argv_s.end(), args.begin(), args.end());
  env.push_back("HOME=" + cwd);
  env.push_back("PATH=/usr/bin:/bin");
  CliRun r;
  pid_t pid = ::fork();
  if (pid == 0) {
    int in = ::open((dir + "/in").c_str(), O_RDONLY);
    int out = ::open((dir + "/out").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    int err = ::open((dir + "/err").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    if (in < 0 || out < 0 || err < 0 || ::chdir(cwd.c_str()) != 0) ::_exit(126);
    ::dup2(in, 0);
    ::dup2(out, 1);
    ::dup2(err, 2);
    // No controlling terminal: a missing password must not be asked for.
    ::setsid();
    std::vector<char*> argv, envp;
    for (auto& a : argv_s) argv.push_back(a.data());
    argv.push_back(nullptr);
    for (auto& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);
    ::execve(argv[0], argv.data(), envp.data());
    ::_exit(127);
  }
  if (pid > 0) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    int st = 0;
    pid_t w = 0;
    while ((w = ::waitpid(pid, &st, WNOHANG)) == 0 && std::chrono::steady_clock::now() < deadline)
      std::this_thread::sleep_for(milliseconds(20));
    if (w == 0) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, &st, 0);
      r.status = -1000;
    } else {
      r.status = WIFEXITED(st) ? WEXITSTATUS(st) : -WTERMSIG(st);
    }
  }
  r.out = read_file(dir + "/out");
  r.err = read_file(dir + "/err");
  remove_tree(dir);
  return r;
}

// A daemon with a root user, a password file for it and a working directory for the client.
class QarvoCli : public ::testing::Test {
 protected:
  void SetUp() override {
    password_ = daemon_.make_root_user();
    ASSERT_FALSE(password_.empty());
    ASSERT_TRUE(daemon_.start()) << daemon_.log();
    ASSERT_TRUE(daemon_.login_root());
    work_ = make_temp_dir("qarvo-cli-work");
    write_file(work_ + "/pw", password_ + "\n");
  }
  void TearDown() override { remove_tree(work_); }

  std::string endpoint() const { return "tcp://127.0.0.1:" + std::to_string(daemon_.cli_port()); }
  // Options that connect and log in as root.
  std::vector<std::string> root_args(std::vector<std::string> more = {}) const {
    std::vector<std::string> a = {"-e", endpoint(), "-u", "root", "-p", work_ + "/pw"};
    a.insert(a.end(), more.begin(), more.end());
    return a;
  }
  // The reply as the test harness reads it, for comparing what the client printed.
  Reply harness_reply(const std::string& line) {
    auto r = daemon_.command(line);
    EXPECT_TRUE(r) << line;
    return r ? *r : Reply{};
  }

  Daemon daemon_;
  std::string password_;
  std::string work_;
};

TEST_F(QarvoCli, PrintsRepliesWithoutFramingAndRawExactly) {
  const Reply version = harness_reply("system show version");
  ASSERT_TRUE(version.multi_line);
  ASSERT_GT(version.lines.size(), 1u);

  CliRun r = run_cli(root_args({"-c", "system show version", "-c", "cmd calculate 2 ^ 10"}), work_);
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, version.text + "1024\n");
  EXPECT_EQ(r.err, "");

  // --raw: the bytes as the daemon sent them, headers and OK line included.
  r = run_cli(root_args({"--raw", "-c", "system show version", "-c", "cmd calculate 2 ^ 10"}),
              work_);
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "201 " + std::to_string(version.lines.size()) + "\n" + version.text +
                       "200 OK\n200 1024\n");

  r = run_cli(root_args({"--raw", "-c", "$x$ foo"}), work_);
  EXPECT_EQ(r.status, 4) << r.err;
  EXPECT_EQ(r.out, "423 ");
}

TEST_F(QarvoCli, ScriptsStopAtTheFirstRefusalWithTheClassAsStatus) {
  struct Case {
    const char* name;
    std::vector<std::string> commands;
    bool login;
    int status;
    std::string out;       // standard output, exactly
    std::string err_part;  // found in the standard error
  };
  const std::vector<Case> cases = {
      {"all fine", {"cmd calculate 1 + 1", "cmd calculate 2 + 2"}, true, 0, "2\n4\n", ""},
      {"class 3 goes on", {"session get subsessionid", "cmd calculate 3 + 3"}, true, 0,
       "No sub-session selected\n6\n", ""},
      {"unknown command stops", {"cmd calculate 1 + 1", "nosuch", "cmd calculate 2 + 2"}, true, 4,
       "2\n", "Unknown command: main >> nosuch\n"},
      {"not logged in", {"pwd", "session get sessionid"}, false, 4, "main\n",
       "You have to be logged in\n"},
      {"failure", {"cmd calculate 5 + 5", "system get languages", "pwd"}, true, 5, "10\n", ""},
      // A refusal with no text comes as "423 " without a line end.
      {"reply without text", {"cmd calculate 1 + 1", "$x$ foo", "pwd"}, true, 4, "2\n", ""},
      {"exit ends the script", {"cmd calculate 1 + 1", "exit", "pwd"}, true, 0, "2\nTschau\n", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> args =
        c.login ? root_args() : std::vector<std::string>{"-e", endpoint()};
    for (const auto& line : c.commands) {
      args.push_back("-c");
      args.push_back(line);
    }
    CliRun r = run_cli(args, work_);
    EXPECT_EQ(r.status, c.status) << r.err;
    EXPECT_EQ(r.out, c.out);
    EXPECT_NE(r.err.find(c.err_part), std::string::npos) << r.err;

    // The same lines from the standard input behave alike.
    std::string input;
    for (const auto& line : c.commands) input += line + "\n";
    args.resize(c.login ? root_args().size() : 2);
    CliRun piped = run_cli(args, work_, input);
    EXPECT_EQ(piped.status, c.status) << piped.err;
    EXPECT_EQ(piped.out, c.out);
  }
}

TEST_F(QarvoCli, ConnectionLoginAndUsageFailuresHaveTheirOwnStatus) {
  write_file(work_ + "/wrong", "not-the-password\n");
  CliRun r = run_cli({"-e", endpoint(), "-u", "root", "-p", work_ + "/wrong", "-c", "pwd"}, work_);
  EXPECT_EQ(r.status, 3);
  EXPECT_NE(r.err.find("No such site/user/pass combination"), std::string::npos) << r.err;
  EXPECT_EQ(r.out, "");

  // No password file and no terminal to ask on.
  r = run_cli({"-e", endpoint(), "-u", "root", "-c", "pwd"}, work_);
  EXPECT_EQ(r.status, 1);

  // The user, site and password file may come from the environment.
  r = run_cli({"-e", endpoint(), "-c", "session get sessionid"}, work_, "",
              {"QARVO_USER=root", "QARVO_SITE=-qarvo-", "QARVO_PASSWORD_FILE=" + work_ + "/pw"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out.size(), 129u) << r.out;  // the 128-character session id and a line end

  r = run_cli({"-e", "tcp://127.0.0.1:" + std::to_string(free_port()), "-c", "pwd"}, work_);
  EXPECT_EQ(r.status, 2);
  r = run_cli({"--no-such-option"}, work_);
  EXPECT_EQ(r.status, 1);
  r = run_cli({"-e", endpoint(), "pwd"}, work_);  // a command without -c
  EXPECT_EQ(r.status, 1);
}

TEST_F(QarvoCli, JsonModePrettyPrintsAndTakesTheRequestStatus) {
  CliRun r = run_cli(root_args({"--json", "-c", "cmd calculate 2 ^ 10"}), work_);
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out,
            "{\n"
            "  \"r\": [\n"
            "    {\n"
            "      \"r\": [\n"
            "        \"1024\"\n"
            "      ],\n"
            "      \"s\": 200\n"
            "    }\n"
            "  ],\n"
            "  \"id\": 1,\n"
            "  \"s\": 200\n"
            "}\n");

  r = run_cli(root_args({"--json", "-c", "pwd", "-c", "nosuch", "-c", "pwd"}), work_);
  EXPECT_EQ(r.status, 4);
  EXPECT_NE(r.out.find("\"main\""), std::string::npos) << r.out;
  EXPECT_NE(r.err.find("\"Unknown command: main >> nosuch\""), std::string::npos) << r.err;
  EXPECT_NE(r.err.find("\n  \"id\": 2,\n  \"s\": 404\n}\n"), std::string::npos) << r.err;
  EXPECT_EQ(r.out.find("\"id\": 3"), std::string::npos) << r.out;
}

TEST_F(QarvoCli, FileRepliesAreSavedByOptionOrByTheirName) {
  const std::string conf = read_file(daemon_.path("etc/qarvo.conf"));
  ASSERT_FALSE(conf.empty());
  CliRun r = run_cli(root_args({"-c", "system file get etc/qarvo.conf"}), work_);
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(read_file(work_ + "/qarvo.conf"), conf);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "Saved " + std::to_string(conf.size()) + " bytes (application/binary) to qarvo.conf\n");

  r = run_cli(root_args({"-o", work_ + "/copy", "-c", "system file get etc/qarvo.conf", "-c",
                         "cmd calculate 1 + 1"}),
              work_);
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(read_file(work_ + "/copy"), conf);
  EXPECT_EQ(r.out, "2\n");  // the connection is still in step after the file

  // A file that isn't there: the refusal, and nothing saved.
  r = run_cli(root_args({"-o", work_ + "/none", "-c", "system file get etc/no-such-file"}), work_);
  EXPECT_EQ(r.status, 4);
  EXPECT_FALSE(std::filesystem::exists(work_ + "/none"));
}

TEST_F(QarvoCli, InteractiveModeShowsTheMenuPathAndKeepsHistory) {
  const std::string hist = work_ + "/hist";
  write_file(hist, "older line\n");
  CliRun r = run_cli(root_args({"--interactive", "--history", hist}), work_,
                     "site\n\ncalculate 2 + 2\n..\nnosuch\n");
  // Refusals don't end an interactive session.
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.out.find("main> >> main > site"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("main > site> 4\nmain > site> << main\nmain> Unknown command"),
            std::string::npos)
      << r.out;
  EXPECT_EQ(read_file(hist), "older line\nsite\ncalculate 2 + 2\n..\nnosuch\n");

  // The file keeps the last 1000 lines.
  std::string many;
  for (int i = 0; i < 1005; ++i) many += "line " + std::to_string(i) + "\n";
  write_file(hist, many);
  r = run_cli(root_args({"--interactive", "--history", hist}), work_, "pwd\n");
  EXPECT_EQ(r.status, 0) << r.err;
  const std::string kept = read_file(hist);
  EXPECT_EQ(kept, many.substr(many.find("line 6\n")) + "pwd\n");

  // The default history file is in the home directory; `exit` ends the session.
  r = run_cli(root_args({"-i"}), work_, "pwd\nexit\ncmd calculate 1 + 1\n");
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(read_file(work_ + "/.qarvo_cli_history"), "pwd\nexit\n");
  EXPECT_EQ(r.out.find("2\n"), std::string::npos) << r.out;
}

// qarvo-cli on a terminal: the keys typed, the screen read back until a text shows up.
class Terminal {
 public:
  explicit Terminal(const std::vector<std::string>& args) {
    std::vector<std::string> argv_s = {cli_binary()};
    argv_s.insert(argv_s.end(), args.begin(), args.end());
    pid_ = ::forkpty(&fd_, nullptr, nullptr, nullptr);
    if (pid_ == 0) {
      std::vector<char*> argv;
      for (auto& a : argv_s) argv.push_back(a.data());
      argv.push_back(nullptr);
      ::setenv("TERM", "dumb", 1);
      ::execv(argv[0], argv.data());
      ::_exit(127);
    }
  }
  ~Terminal() {
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
    if (fd_ >= 0) ::close(fd_);
  }
  bool started() const { return pid_ > 0; }
  void type(std::string_view keys) { ASSERT_EQ(::write(fd_, keys.data(), keys.size()), static_cast<ssize_t>(keys.size())); }
  // Reads the screen until `text` has appeared after what earlier waits consumed.
  bool wait_for(std::string_view text) { return wait_for_any({text}); }
  // The same for whichever of `texts` shows up first.
  bool wait_for_any(std::initializer_list<std::string_view> texts) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    for (;;) {
      for (std::string_view text : texts) {
        const std::size_t at = screen_.find(text, seen_);
        if (at != std::string::npos) {
          seen_ = at + text.size();
          return true;
        }
      }
      auto left = std::chrono::duration_cast<milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) return false;
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) return false;
      char buf[4096];
      ssize_t n = ::read(fd_, buf, sizeof buf);
      if (n <= 0) return false;
      screen_.append(buf, static_cast<std::size_t>(n));
    }
  }
  const std::string& screen() const { return screen_; }
  // The exit status once the client ended by itself.
  int wait_exit() {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    int st = 0;
    while (std::chrono::steady_clock::now() < deadline) {
      char buf[4096];
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, 50) > 0 && ::read(fd_, buf, sizeof buf) > 0) continue;
      if (::waitpid(pid_, &st, WNOHANG) == pid_) {
        pid_ = -1;
        return WIFEXITED(st) ? WEXITSTATUS(st) : -WTERMSIG(st);
      }
    }
    return -1000;
  }

 private:
  int fd_ = -1;
  pid_t pid_ = -1;
  std::string screen_;
  std::size_t seen_ = 0;
};

TEST_F(QarvoCli, OnATerminalCtrlCDropsTheLineAndTabCompletesMenuWords) {
  Terminal t(root_args({"--no-history"}));
  ASSERT_TRUE(t.started());
  ASSERT_TRUE(t.wait_for("main> ")) << t.screen();
  t.type("pwd\n");
  ASSERT_TRUE(t.wait_for("\nmain\r\nmain> ")) << t.screen();
  // Ctrl-C drops what was typed and leaves the client running.
  t.type("garbage\x03");
  // Within the line editor the prompt comes again; when the keys came before it took over the
  // terminal, the terminal itself dropped the line and shows ^C.
  ASSERT_TRUE(t.wait_for_any({"main> ", "^C"})) << t.screen();
  t.type("pwd\n");
  ASSERT_TRUE(t.wait_for("\nmain\r\n")) << t.screen();
  EXPECT_EQ(t.screen().find("garbage"), t.screen().rfind("garbage")) << t.screen();
  EXPECT_EQ(t.screen().find("garbagepwd"), std::string::npos) << t.screen();
  EXPECT_EQ(t.screen().find("Unknown command"), std::string::npos) << t.screen();
  ASSERT_TRUE(t.wait_for("main> ")) << t.screen();
#ifdef QARVO_CLI_LINE_EDITING
  // "syst", "sho", "vers" completed word by word through the menus: system show version.
  t.type("syst\tsho\tvers\t\n");
  EXPECT_TRUE(t.wait_for("Build Information:")) << t.screen();
  ASSERT_TRUE(t.wait_for("main> ")) << t.screen();
#endif
  t.type("exit\n");
  EXPECT_TRUE(t.wait_for("Tschau")) << t.screen();
  EXPECT_EQ(t.wait_exit(), 0);
}

TEST_F(QarvoCli, OnATerminalARefusalForWantOfLoginOffersOne) {
  Terminal t({"-e", endpoint(), "--no-history"});
  ASSERT_TRUE(t.started());
  ASSERT_TRUE(t.wait_for("main> ")) << t.screen();
  t.type("session get sessionid\n");
  ASSERT_TRUE(t.wait_for("You have to be logged in")) << t.screen();
  ASSERT_TRUE(t.wait_for("User: ")) << t.screen();
  t.type("root\n");
  ASSERT_TRUE(t.wait_for("Password for root: ")) << t.screen();
  t.type(password_ + "\n");
  // Logged in, the refused line runs again: the session id is 128 hexadecimal characters.
  ASSERT_TRUE(t.wait_for("\nmain> ")) << t.screen();
  EXPECT_EQ(t.screen().find(password_), std::string::npos) << "the password was echoed";
  t.type("session get sessionid\n");
  ASSERT_TRUE(t.wait_for("main> ")) << t.screen();
  const std::string& screen = t.screen();
  const std::size_t last = screen.rfind("sessionid\r\n");
  ASSERT_NE(last, std::string::npos);
  const std::string id = screen.substr(last + 11, 128);
  EXPECT_EQ(id.find_first_not_of("0123456789abcdefghijklmnopqrstuvwxyz"), std::string::npos) << id;
  EXPECT_NE(screen.find(id), last + 11) << "the id should also show after the login";
}

TEST(QarvoCliUnix, TalksOverAUnixSocket) {
  DaemonOptions opt;
  opt.write_config = false;
  opt.wait_for_cli = false;
  Daemon d(opt);
  const std::string password = d.make_root_user();
  ASSERT_FALSE(password.empty());
  const std::string sock = d.path("var/cli.sock");
  write_file(d.path("etc/qarvo.conf"),
             "cli_url unix://" + sock + "\nflow_url udp://127.0.0.1:" +
                 std::to_string(free_port()) + "\n");
  ASSERT_TRUE(d.start()) << d.log();
  const std::string work = make_temp_dir("qarvo-cli-work");
  write_file(work + "/pw", password + "\n");
  CliRun r = run_cli({"-e", "unix://" + sock, "-u", "root", "-p", work + "/pw", "-c",
                      "cmd calculate 6 * 7"},
                     work);
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "42\n");
  remove_tree(work);
  EXPECT_EQ(d.stop(), 0);
}

}  // namespace
}  // namespace qarvo::test
