// `set output <file>`: which names a user and root may give, where the file lands, and that no
// reply can reach a file the daemon reads back.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

#include "cli/interpreter.h"
#include "cli/output_file.h"
#include "platform/state.h"
#include "run_util.h"

namespace qarvo::cli {
namespace {

using testutil::Result;
using testutil::run;

// A user whose name() and full_name() both return the given string, so the output directory name
// is under the test's control.
class NamedUser : public UserView {
 public:
  explicit NamedUser(std::string name) : name_(std::move(name)) {}
  std::string_view name() const override { return name_; }
  std::string_view full_name() const override { return name_; }

 private:
  std::string name_;
};

// Read back after every refused or accepted open to prove the configuration file was never
// written.
constexpr char kConfig[] = "system set verbosity 3\n";

// A base directory with the daemon's trees and a configuration file that must stay as it is.
class OutputFiles : public ::testing::Test {
 protected:
  // Uses realpath so that base_ has no symlinks in it, such as a linked /tmp, which lets it be
  // compared with the paths the code under test checks.
  void SetUp() override {
    char tmpl[] = "/tmp/qarvo_output_XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    char resolved[PATH_MAX];
    ASSERT_NE(::realpath(tmpl, resolved), nullptr);
    base_ = resolved;
    // Restored in TearDown so the shared platform state is unchanged for other tests.
    saved_base_ = platform::state().base_dir;
    platform::state().base_dir = base_;
    // var/output is not created here. The first successful open has to create it, which the mode
    // checks in the first test rely on.
    for (const char* dir : {"etc", "users", "var", "var/sites", "sub"}) {
      ASSERT_EQ(::mkdir(path(dir).c_str(), 0750), 0) << dir;
    }
    write(path("etc/qarvo.conf"), kConfig);
  }
  void TearDown() override {
    platform::state().base_dir = saved_base_;
    std::filesystem::remove_all(base_);
  }
  std::string path(const std::string& rel) const { return base_ + "/" + rel; }
  static void write(const std::string& p, const std::string& text) { std::ofstream(p, std::ios::binary) << text; }
  static std::string read(const std::string& p) {
    std::ifstream in(p, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  }
  // An empty user name leaves ctx->user unset.
  std::unique_ptr<Context> context(const std::string& user, std::uint8_t rights) {
    auto ctx = create_plain_context();
    ctx->rights = rights;
    if (!user.empty()) ctx->user = std::make_shared<NamedUser>(user);
    return ctx;
  }
  // Opens name, writes marker into it and closes it; the errno of a refusal, 0 on success.
  int open_and_write(Context& ctx, const std::string& name, const std::string& marker) {
    // Either file is set, or err holds the refusal's errno.
    OutputFile out = open_output_file(ctx, name);
    if (!out.file) {
      EXPECT_NE(out.err, 0);
      return out.err;
    }
    const int fd = ::fileno(out.file.get());
    EXPECT_NE(::fcntl(fd, F_GETFD) & FD_CLOEXEC, 0);  // never inherited by a child
    // The descriptor must be in blocking mode, even though a FIFO open fails at once with ENXIO
    // instead of waiting.
    EXPECT_EQ(::fcntl(fd, F_GETFL) & O_NONBLOCK, 0);
    // The later read expects the marker on disk once out is destroyed on return.
    std::fputs(marker.c_str(), out.file.get());
    return 0;
  }

  std::string base_, saved_base_;
};

// For an ordinary user and for an admin, a bare name lands in var/output/<user>/. Any name with a
// slash or "..", an absolute path, ".", ".." or an empty name is refused with EACCES.
TEST_F(OutputFiles, UserNamesStayInTheUsersDirectory) {
  auto dave = context("dave", kRightLoggedIn);
  auto admin = context("alice", kRightLoggedIn | kRightAdmin);
  struct Case {
    Context* ctx;
    std::string name;
    int err;
    std::string lands;  // relative to the base directory when err is 0
  };
  const Case cases[] = {
      {dave.get(), "report.txt", 0, "var/output/dave/report.txt"},
      {dave.get(), "report.txt", 0, "var/output/dave/report.txt"},  // truncated, not appended
      {admin.get(), "report.txt", 0, "var/output/alice/report.txt"},
      {dave.get(), "etc/qarvo.conf", EACCES, ""},
      {dave.get(), "../../../etc/qarvo.conf", EACCES, ""},
      {dave.get(), path("etc/qarvo.conf"), EACCES, ""},
      {admin.get(), path("etc/qarvo.conf"), EACCES, ""},
      {dave.get(), path("sub/x.txt"), EACCES, ""},
      {dave.get(), "..", EACCES, ""},
      {dave.get(), ".", EACCES, ""},
      {dave.get(), "a..b", EACCES, ""},
      {dave.get(), "", EACCES, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string marker = "to " + c.name + "\n";
    EXPECT_EQ(open_and_write(*c.ctx, c.name, marker), c.err);
    if (c.err == 0) {
      EXPECT_EQ(read(path(c.lands)), marker);
    }
  }
  EXPECT_EQ(read(path("etc/qarvo.conf")), kConfig);
  struct stat st {};
  // The output directories are created with mode 0700 and the file with 0600.
  for (const char* dir : {"var/output", "var/output/dave", "var/output/alice"}) {
    ASSERT_EQ(::stat(path(dir).c_str(), &st), 0) << dir;
    EXPECT_EQ(st.st_mode & 0777, 0700u) << dir;
  }
  ASSERT_EQ(::stat(path("var/output/dave/report.txt").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  // A context without a user name has no directory.
  auto nobody = context("", kRightLoggedIn);
  EXPECT_EQ(open_and_write(*nobody, "report.txt", "x"), EACCES);
  // A user name that contains a path is refused rather than used as a directory.
  auto slash = context("../etc", kRightLoggedIn);
  EXPECT_EQ(open_and_write(*slash, "qarvo.conf", "x"), EACCES);
  EXPECT_EQ(read(path("etc/qarvo.conf")), kConfig);
}

// Only a regular file with one link may be reopened. A symlink gives ELOOP, a second hard link to
// the config gives EACCES, a FIFO with no reader gives ENXIO, and a directory gives EISDIR.
TEST_F(OutputFiles, LinksAndSpecialFilesAreRefused) {
  auto dave = context("dave", kRightLoggedIn);
  ASSERT_EQ(open_and_write(*dave, "first", "x"), 0);
  const std::string dir = path("var/output/dave/");
  ASSERT_EQ(::symlink(path("etc/qarvo.conf").c_str(), (dir + "symlink").c_str()), 0);
  ASSERT_EQ(::link(path("etc/qarvo.conf").c_str(), (dir + "hardlink").c_str()), 0);
  ASSERT_EQ(::mkfifo((dir + "fifo").c_str(), 0600), 0);
  ASSERT_EQ(::mkdir((dir + "directory").c_str(), 0700), 0);
  EXPECT_EQ(open_and_write(*dave, "symlink", "x"), ELOOP);
  EXPECT_EQ(open_and_write(*dave, "hardlink", "x"), EACCES);
  EXPECT_EQ(open_and_write(*dave, "fifo", "x"), ENXIO);  // and the open did not wait for a reader
  EXPECT_EQ(open_and_write(*dave, "directory", "x"), EISDIR);
  // A user directory that is a link to another tree.
  ASSERT_EQ(::mkdir(path("var/output").c_str(), 0700) == 0 || errno == EEXIST, true);
  ASSERT_EQ(::symlink(path("etc").c_str(), path("var/output/eve").c_str()), 0);
  auto eve = context("eve", kRightLoggedIn);
  // A user directory that is a symlink is not followed, and the config it points to stays
  // unchanged.
  EXPECT_EQ(open_and_write(*eve, "qarvo.conf", "x"), ENOTDIR);
  EXPECT_EQ(read(path("etc/qarvo.conf")), kConfig);
}

// Root's bare names still go to var/output/root. Absolute paths and relative paths with a slash
// resolve inside the base directory, except in etc, users, var/sites and the pid file. Paths that
// leave the base through "..", a symlink or an outside absolute path are refused, as are names
// that end in a directory.
TEST_F(OutputFiles, RootMayUsePathsInsideTheBaseDirectory) {
  auto root = context("root", kSystemRights);
  ASSERT_EQ(::symlink("/tmp", path("sub/outside").c_str()), 0);
  struct Case {
    std::string name;
    int err;
    std::string lands;
  };
  const Case cases[] = {
      {"plain.txt", 0, "var/output/root/plain.txt"},
      {path("top.txt"), 0, "top.txt"},
      {"sub/relative.txt", 0, "sub/relative.txt"},
      {"var/output/dave/r.txt", ENOENT, ""},  // no such directory yet
      {"etc/qarvo.conf", EACCES, ""},
      {path("etc/new.conf"), EACCES, ""},
      {"sub/../etc/qarvo.conf", EACCES, ""},
      {"users/dave", EACCES, ""},
      {"var/sites/x", EACCES, ""},
      {"var/qarvod.pid", EACCES, ""},
      {"sub/outside/x.txt", EACCES, ""},
      {"/tmp/qarvo_output_elsewhere", EACCES, ""},
      {"sub/..", EACCES, ""},
      {"sub/", EACCES, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string marker = "to " + c.name + "\n";
    EXPECT_EQ(open_and_write(*root, c.name, marker), c.err);
    if (c.err == 0) {
      EXPECT_EQ(read(path(c.lands)), marker);
    }
  }
  EXPECT_EQ(read(path("etc/qarvo.conf")), kConfig);
  // Refused names must not have created the file either.
  EXPECT_NE(::access(path("etc/new.conf").c_str(), F_OK), 0);
  EXPECT_NE(::access("/tmp/qarvo_output_elsewhere", F_OK), 0);
}

// The reply after the switch is written to the file. "session" switches back and closes it, and a
// refused name answers 400 with the errno text and leaves output on the session.
TEST_F(OutputFiles, SetOutputToFileAndBack) {
  auto ctx = context("dave", kRightLoggedIn);
  Result r = run(*ctx, "set output out.txt");
  EXPECT_EQ(r.code, 200);
  // The switch was announced as its own reply (logged: no socket), so nothing is pending.
  EXPECT_EQ(r.text, "");
  ctx->data("to the file\n");
  EXPECT_TRUE(reply(*ctx, "test", kOk));
  r = run(*ctx, "set output session");
  EXPECT_EQ(r.text, "Outputting to session\n");
  EXPECT_EQ(ctx->output_file, nullptr);
  EXPECT_EQ(read(path("var/output/dave/out.txt")), "to the file\n");
  r = run(*ctx, "set output etc/qarvo.conf");
  EXPECT_EQ(r.code, 400);
  EXPECT_EQ(r.text, "Couldn't open file etc/qarvo.conf: Permission denied (errno 13)\n");
  EXPECT_EQ(ctx->output_file, nullptr);
  EXPECT_EQ(read(path("etc/qarvo.conf")), kConfig);
}

}  // namespace
}  // namespace qarvo::cli
