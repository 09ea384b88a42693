// The system menu over the command-line endpoint of the real daemon, logged in as root.
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "integration/harness.h"

namespace qarvo::test {
namespace {

// The fixture creates a root user before starting the daemon, then logs in on the command
// endpoint. Each test calls start() first, optionally with its own options.
class SystemMenu : public ::testing::Test {
 protected:
  void start(DaemonOptions options = {}) {
    d_ = std::make_unique<Daemon>(std::move(options));
    ASSERT_FALSE(d_->make_root_user().empty());
    ASSERT_TRUE(d_->start()) << d_->log();
    ASSERT_TRUE(d_->login_root()) << d_->log();
  }
  // A command that gives no reply is recorded as a failure, and a default Reply comes back so the
  // checks that follow still run.
  Reply cmd(const std::string& line) {
    auto r = d_->command(line);
    EXPECT_TRUE(r.has_value()) << line;
    return r.value_or(Reply{});
  }
  std::unique_ptr<Daemon> d_;
};

struct Case {
  const char* line;
  int code;
  const char* text;
};

TEST_F(SystemMenu, SettingsAndPalette) {
  start();
  // Each row is one command with its status and exact one-line reply. 200 means accepted and 400
  // means refused. Verbosity accepts 0 to 42, and a colors range whose start is after its end is
  // refused.
  const Case cases[] = {
      {"system get colors 0 0", 200, "#999999 #dedede #efefef #cccccc\n"},
      {"system get colors 5 2", 400, "Start is after end\n"},
      {"system get colors 0 40", 400, "We only have 32 colors\n"},
      {"system set verbosity 42", 200, "Verbosity is now 42\n"},
      {"system set verbosity 43", 400, "Invalid number (43) given for verbosity (range: 0 - 42)\n"},
      {"system set verbosity 0", 200, "Verbosity is now 0\n"},
      {"system set threads_per_analyze 0", 400,
       "Threads per analyze can't be 0, only 1 and positive integers with a maximum of 32 is accepted\n"},
      {"system set threads_per_analyze 1", 200, "Threads per analyze is now 1\n"},
      {"system set flowrelay none", 200, "Disabled forwarding of flows\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    Reply r = cmd(c.line);
    EXPECT_EQ(r.code, c.code);
    EXPECT_EQ(r.text, c.text);
    EXPECT_FALSE(r.multi_line);
  }
  // The upper bound for threads_per_analyze also depends on the machine: one more than the online
  // CPU count is refused.
  long online = ::sysconf(_SC_NPROCESSORS_ONLN);
  Reply over = cmd("system set threads_per_analyze " + std::to_string(online + 1));
  EXPECT_EQ(over.code, 400);
  Reply two = cmd("system get colors 1 2");
  EXPECT_EQ(two.code, 200);
  EXPECT_TRUE(two.multi_line);
  // A range of two colors gives a multi-line reply with one line per index, each line holding four
  // colors.
  EXPECT_EQ(two.lines, (std::vector<std::string>{"#dc0005 #ff292e #ff8d90 #ffcfd0", "#39ec00 #8dff69 #acff91 #dbffcf"}));
  Reply cli = cmd("system get cli_url");
  // The reported endpoint must match the port the harness connected to.
  EXPECT_EQ(cli.text, "tcp://127.0.0.1:" + std::to_string(d_->cli_port()) + "\n");
}

TEST_F(SystemMenu, CompressorsMissingFromTheSearchPath) {
  DaemonOptions o;
  // With a PATH that does not exist, no helper program can be found, so each entry is listed as
  // not available and each miss is logged.
  o.environment = {"PATH=/nonexistent-qarvo-path"};
  start(o);
  Reply r = cmd("system misc compressor list");
  EXPECT_EQ(r.code, 200);
  // The list has 8 lines; index 2 is the gzip compressor and index 6 the tar decompressor.
  ASSERT_EQ(r.lines.size(), 8u) << r.text;
  EXPECT_EQ(r.lines[2], "\"compressor\" \".gz\" \"GZip\" \"gzip\" \"<NOT AVAILABLE>\"");
  EXPECT_EQ(r.lines[6], "\"decompressor\" \".tar\" \"TAR\" \"tar\" \"<NOT AVAILABLE>\"");
  EXPECT_NE(d_->log().find("Did not find gzip in /nonexistent-qarvo-path, compressor GZip is thus not available\n"),
            std::string::npos);
}

TEST_F(SystemMenu, FileGetReturnsBinaryReplies) {
  start();
  write_file(d_->path("etc/small.txt"), "line one\nline two\n");
  Reply r = cmd("system file get etc/small.txt");
  // A file is returned as a 202 reply with a binary body and a media type.
  EXPECT_EQ(r.code, 202);
  EXPECT_EQ(r.binary, "line one\nline two\n");
  EXPECT_EQ(r.media_type, "text/plain");
  // Names containing "../" are refused. A symlink pointing outside the program directory is
  // refused as well, even though its name looks local.
  Reply up = cmd("system file get ../x");
  EXPECT_EQ(up.code, 400);
  EXPECT_EQ(up.text, "../ is not accepted in a filename\n");
  ASSERT_EQ(::symlink("/etc/passwd", d_->path("etc/pw").c_str()), 0);
  Reply link = cmd("system file get etc/pw");
  EXPECT_EQ(link.code, 400);
  EXPECT_EQ(link.text, "File etc/pw is outside the program directory\n");
  // The connection still works after the binary reply.
  EXPECT_EQ(cmd("system get colors 0 0").code, 200);
}

TEST_F(SystemMenu, ShutdownEndsTheDaemonCleanly) {
  start();
  Reply r = cmd("system shutdown");
  // Shutdown answers with code 666. The daemon must then exit with status 0 within 30 seconds,
  // remove its PID file and log who ordered the shutdown.
  EXPECT_EQ(r.code, 666);
  EXPECT_EQ(r.text, "Tschau, shutting down\n");
  auto status = d_->wait_exit(std::chrono::seconds(30));
  ASSERT_TRUE(status.has_value());
  EXPECT_EQ(*status, 0);
  EXPECT_NE(::access(d_->path("var/qarvod.pid").c_str(), F_OK), 0);
  EXPECT_NE(d_->log().find("User -qarvo-/root/root ordered a shutdown\n"), std::string::npos) << d_->log();
}

}  // namespace
}  // namespace qarvo::test
