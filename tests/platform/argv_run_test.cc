/*
 * Tests run_argv, which starts a program from an argument vector without a shell. The program runs
 * in a working directory with standard input from /dev/null, standard output to a given
 * descriptor, and standard error to the log file under the base directory's var/log. Results are a
 * status code (200 for exit 0, 400 for a failure, exit status or kill, 404 for a program not
 * found), an exit code and a signal. The fixture points the shared state().base_dir at a scratch
 * directory and restores it afterwards. find_system_program and create_output_file, which the
 * runner depends on, are checked as well.
 */
#include "platform/argv_run.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdarg>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

#include "platform/extcmd.h"
#include "platform/state.h"

namespace qarvo::platform {
namespace {

// A file that cannot be opened leaves the stream failed, so the iterator range is empty and "" is
// returned.
std::string read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// A message sink that appends each formatted message to text; a message longer than 1023
// characters is cut to fit buf.
class Capture : public MessageSink {
 public:
  void vprint(bool, const char* fmt, va_list ap) override {
    char buf[1024];
    std::vsnprintf(buf, sizeof buf, fmt, ap);
    text += buf;
  }
  std::string text;
};

bool exists(const std::string& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0;
}

// A scratch directory used as the base directory (the log file goes below it) and as the
// commands' working directory.
class ArgvRun : public ::testing::Test {
 protected:
  // mkdtemp replaces the XXXXXX in place, so tmpl holds the real name afterwards; var/log must
  // exist because standard error of the commands is logged there.
  void SetUp() override {
    char tmpl[] = "/tmp/qarvo_argv_XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    std::filesystem::create_directories(dir_ + "/var/log");
    // The global base directory is saved here and restored in TearDown, so later tests see the
    // original value.
    saved_base_ = state().base_dir;
    state().base_dir = dir_;
  }
  void TearDown() override {
    state().base_dir = saved_base_;
    std::filesystem::remove_all(dir_);
  }
  // Runs argv in the scratch directory with standard output to "out" there.
  ArgvResult run(std::vector<std::string> argv, unsigned limit = 0, std::uint64_t max_bytes = 0) {
    // The old output is removed first because create_output_file refuses a name that already
    // exists.
    std::filesystem::remove(dir_ + "/out");
    UniqueFd out = create_output_file(dir_, "out");
    EXPECT_TRUE(out.valid());
    ArgvCommand cmd;
    cmd.argv = std::move(argv);
    cmd.workdir = dir_;
    cmd.stdout_fd = out.get();
    cmd.limit_seconds = limit;
    cmd.max_file_bytes = max_bytes;
    return run_argv(nullptr, cmd);
  }
  std::string out() { return read_file(dir_ + "/out"); }

  std::string dir_;
  std::string saved_base_;
};

// Blanks, ';', quotes and substitutions reach printf as plain bytes of one argument, so none of
// the files the text names may appear.
TEST_F(ArgvRun, ArgumentsReachTheProgramUnparsed) {
  // Blanks, ';', quotes and command substitutions are plain bytes of one argument.
  const std::string nasty = "a  b; touch X $(touch Y) `touch Z` 'q' \"w\" | >V";
  // printf reuses "%s|" for each argument, which gives nasty|second|.
  const ArgvResult r = run({"printf", "%s|", nasty, "second"});
  EXPECT_EQ(r.status.code(), 200);
  EXPECT_EQ(r.exit_code, 0);
  EXPECT_EQ(out(), nasty + "|second|");
  for (const char* name : {"X", "Y", "Z", "V", "b;"})
    EXPECT_FALSE(exists(dir_ + "/" + name)) << name;
}

TEST_F(ArgvRun, RunsInTheWorkingDirectoryWithStdinFromDevNull) {
  ASSERT_EQ(run({"pwd"}).status.code(), 200);
  EXPECT_EQ(out(), std::filesystem::canonical(dir_).string() + "\n");
  // cat copies standard input: /dev/null gives nothing and ends at once.
  ASSERT_EQ(run({"cat"}).status.code(), 200);
  EXPECT_EQ(out(), "");
}

TEST_F(ArgvRun, ExitStatusAndSignalsAreReported) {
  // A normal nonzero exit gives 400, the exit code and no signal; death by a signal gives
  // exit_code -1 and that signal. killed stays false because the time limit did not cause it.
  ArgvResult r = run({"sh", "-c", "exit 3"});
  EXPECT_EQ(r.status.code(), 400);
  EXPECT_EQ(r.exit_code, 3);
  EXPECT_EQ(r.signal, 0);

  r = run({"sh", "-c", "kill -TERM $$"});
  EXPECT_EQ(r.status.code(), 400);
  EXPECT_EQ(r.exit_code, -1);
  EXPECT_EQ(r.signal, SIGTERM);
  EXPECT_FALSE(r.killed);
}

// With a 1-second limit the sleeping child is killed with SIGKILL, and a message naming the
// command and its limit goes to the sink.
TEST_F(ArgvRun, OverrunningTheTimeLimitKills) {
  Capture said;
  ArgvCommand cmd;
  cmd.argv = {"sleep", "600"};
  cmd.limit_seconds = 1;
  const ArgvResult r = run_argv(&said, cmd);
  EXPECT_EQ(r.status.code(), 400);
  EXPECT_TRUE(r.killed);
  EXPECT_EQ(r.signal, SIGKILL);
  EXPECT_TRUE(said.text.starts_with("Killed off command which was running more than "))
      << said.text;
  EXPECT_TRUE(said.text.ends_with("/1 seconds (cmd: sleep 600)\n")) << said.text;
}

TEST_F(ArgvRun, CommandLinesRunThroughTheShellWithOutputInTheLog) {
  // exec_command, the runner of fixed command lines, sits on run_argv.
  EXPECT_EQ(exec_command(nullptr, "echo from-the-line; exit 3", 0, dir_.c_str()).code(), 400);
  EXPECT_EQ(exec_command(nullptr, "pwd > here", 0, dir_.c_str()).code(), 200);
  EXPECT_EQ(read_file(dir_ + "/here"), std::filesystem::canonical(dir_).string() + "\n");
  EXPECT_NE(read_file(dir_ + "/var/log/qarvo.log").find("from-the-line\n"), std::string::npos);
}

TEST_F(ArgvRun, FileSizeLimitStopsTheOutput) {
  // max_file_bytes caps what the child may write: 100000 bytes fail with 400 and leave at most
  // 4096 bytes, while 1000 bytes stay under the cap and succeed.
  const ArgvResult r = run({"head", "-c", "100000", "/dev/zero"}, 0, 4096);
  EXPECT_EQ(r.status.code(), 400);
  EXPECT_LE(out().size(), 4096u);
  ASSERT_EQ(run({"head", "-c", "1000", "/dev/zero"}, 0, 4096).status.code(), 200);
  EXPECT_EQ(out().size(), 1000u);
}

TEST_F(ArgvRun, StandardErrorGoesToTheLogFile) {
  ASSERT_EQ(run({"sh", "-c", "echo to-stderr >&2; echo to-stdout"}).status.code(), 200);
  EXPECT_EQ(out(), "to-stdout\n");
  const std::string log = read_file(dir_ + "/var/log/qarvo.log");
  EXPECT_NE(log.find("to-stderr\n"), std::string::npos) << log;
  EXPECT_EQ(log.find("to-stdout"), std::string::npos) << log;
}

TEST_F(ArgvRun, UnknownProgramsAreNotStarted) {
  // Names with a relative path, absolute paths that do not exist, and the empty name all give 404
  // without starting anything.
  for (const char* name : {"qarvo-no-such-program", "./sh", "bin/sh", "/no/such/sh", ""}) {
    const ArgvResult r = run({name});
    EXPECT_EQ(r.status.code(), 404) << name;
  }
}

TEST_F(ArgvRun, ProgramsAreFoundInSystemDirectoriesOnly) {
  // A bare name resolves to an absolute path, and giving that path back returns it unchanged.
  const std::optional<std::string> sh = find_system_program("sh");
  ASSERT_TRUE(sh.has_value());
  EXPECT_EQ(sh->front(), '/');
  EXPECT_EQ(std::filesystem::path(*sh).filename(), "sh");
  EXPECT_EQ(find_system_program(*sh), sh);

  // An executable on PATH outside the system directories is not found, neither by name nor by a
  // relative path; by its absolute path it is.
  const std::string prog = dir_ + "/qarvo-probe-program";
  {
    std::ofstream f(prog);
    f << "#!/bin/sh\nexit 0\n";
  }
  ASSERT_EQ(::chmod(prog.c_str(), 0755), 0);
  const char* old_path = ::getenv("PATH");
  const std::string saved = old_path ? old_path : "";
  ::setenv("PATH", (dir_ + ":" + saved).c_str(), 1);
  EXPECT_FALSE(find_system_program("qarvo-probe-program").has_value());
  ::setenv("PATH", saved.c_str(), 1);
  EXPECT_EQ(find_system_program(prog), prog);
  // A file that is not executable is no program.
  ASSERT_EQ(::chmod(prog.c_str(), 0644), 0);
  // An absolute path is accepted only while the file has execute permission.
  EXPECT_FALSE(find_system_program(prog).has_value());
}

// create_output_file creates only new plain files in the given directory. An existing name fails
// with EEXIST. A symlink is not followed, so its target is never created. Empty, dot, dot-dot and
// names containing '/' fail with EINVAL.
TEST_F(ArgvRun, OutputFilesAreFreshAndNeverFollowLinks) {
  UniqueFd a = create_output_file(dir_, "f");
  ASSERT_TRUE(a.valid());
  errno = 0;
  EXPECT_FALSE(create_output_file(dir_, "f").valid());
  EXPECT_EQ(errno, EEXIST);

  const std::string target = dir_ + "/target";
  ASSERT_EQ(::symlink(target.c_str(), (dir_ + "/link").c_str()), 0);
  EXPECT_FALSE(create_output_file(dir_, "link").valid());
  EXPECT_FALSE(exists(target));

  for (const char* bad : {"", ".", "..", "sub/f", "../f"}) {
    errno = 0;
    EXPECT_FALSE(create_output_file(dir_, bad).valid()) << bad;
    EXPECT_EQ(errno, EINVAL) << bad;
  }
}

}  // namespace
}  // namespace qarvo::platform
