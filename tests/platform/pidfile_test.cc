/*
 * Tests taking the daemon's PID file. A successful take writes the current PID, locks the file,
 * reports it in the context, and release removes it again. A name that is a symbolic link or a
 * second hard link is refused with code 500, and nothing stays open. TearDown releases the PID
 * file before deleting the directory, so a test that stops early never leaves the file held.
 */
#include "platform/pidfile.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>

#include <gtest/gtest.h>

#include "cli/context.h"

namespace qarvo::platform {
namespace {

// Reads the whole file; a missing file yields an empty string.
std::string contents(const std::string& path) {
  std::ifstream f(path);
  std::stringstream s;
  s << f.rdbuf();
  return s.str();
}

class PidFileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/qarvo-pid-XXXXXX";
    dir_ = ::mkdtemp(tmpl);
    ctx_ = cli::Context::create_plain();
  }
  void TearDown() override {
    release_pid_file();
    ASSERT_EQ(std::system(("rm -rf '" + dir_ + "'").c_str()), 0);
  }
  std::string dir_;
  std::unique_ptr<cli::Context> ctx_;
};

TEST_F(PidFileTest, WrittenLockedAndRemoved) {
  const std::string pid = dir_ + "/qarvod.pid";
  // Stale content longer than the new PID: the check below shows the file is truncated, not
  // overwritten in place.
  std::ofstream(pid) << "99999999\nstale\n";
  ASSERT_EQ(take_pid_file(*ctx_, pid.c_str()).code(), 200);
  EXPECT_EQ(contents(pid), std::to_string(::getpid()) + "\n");
  EXPECT_EQ(ctx_->output(), "PID stored and locked in " + pid + "\n");
  release_pid_file();
  // Release deletes the file as well as dropping the lock.
  EXPECT_NE(::access(pid.c_str(), F_OK), 0);
}

// The daemon never writes through a name that leads elsewhere: a symbolic link (to a file or to
// nowhere yet) or a second hard link of another file is refused and the file is left alone.
TEST_F(PidFileTest, LinksAreRefused) {
  const std::string outside = dir_ + "/precious";
  std::ofstream(outside) << "keep me\n";
  struct Case {
    const char* name;
    std::string pid;
    bool symbolic;
    std::string target;
    const char* reason;
  } cases[] = {
      {"symlink", dir_ + "/a.pid", true, outside, "Too many levels of symbolic links (errno 40)"},
      {"dangling", dir_ + "/b.pid", true, dir_ + "/made",
       "Too many levels of symbolic links (errno 40)"},
      {"hard link", dir_ + "/c.pid", false, outside, "Too many links (errno 31)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ctx_->clear_output();
    if (c.symbolic) {
      ASSERT_EQ(::symlink(c.target.c_str(), c.pid.c_str()), 0);
    } else {
      ASSERT_EQ(::link(c.target.c_str(), c.pid.c_str()), 0);
    }
    EXPECT_EQ(take_pid_file(*ctx_, c.pid.c_str()).code(), 500);
    EXPECT_EQ(ctx_->output(), "Couldn't open PID file (" + c.pid + "): " + c.reason + "\n");
    // -1 shows no descriptor was kept after the refusal.
    EXPECT_EQ(pid_file_fd(), -1);
  }
  EXPECT_EQ(contents(outside), "keep me\n");
  // The dangling link's target was never created, so the refusal came before any file was made
  // through the link.
  EXPECT_NE(::access((dir_ + "/made").c_str(), F_OK), 0);
}

}  // namespace
}  // namespace qarvo::platform
