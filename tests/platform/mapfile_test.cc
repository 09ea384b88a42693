/*
 * Tests mapping a file into memory and counting physical CPUs from a cpuinfo-style file. Each test
 * runs in a fresh temporary directory: TempDirTest creates it before the test and deletes it
 * afterwards, and write() places named files in it. The failure table runs each bad path twice,
 * once with the quiet flag in the third argument and once in the fourth, and expects the same
 * output both times.
 */
#include "platform/mapfile.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <string>

#include <gtest/gtest.h>

#include "cli/context.h"
#include "app/daemon.h"

namespace qarvo::platform {
namespace {

class TempDirTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp replaces the six X's in place, so the template must be a writable array and not a
    // string literal.
    char templ[] = "/tmp/qarvo-map-XXXXXX";
    ASSERT_NE(::mkdtemp(templ), nullptr);
    dir_ = templ;
  }
  void TearDown() override { std::system(("rm -rf " + dir_).c_str()); }
  std::string write(const std::string& name, const std::string& content) {
    std::string path = dir_ + "/" + name;
    // Binary mode writes NUL bytes exactly as given. The temporary stream is flushed and closed at
    // the end of this statement, before the path is returned.
    std::ofstream(path, std::ios::binary) << content;
    return path;
  }
  std::string dir_;
};

using MapFileTest = TempDirTest;

TEST_F(MapFileTest, MapsTheWholeFile) {
  std::string content = "line one\nline two\n";
  // The NUL tail makes the file larger than one 4 KiB page. Comparing the view with a string that
  // holds NULs shows the view is bounded by size and not by a terminator.
  content += std::string(10000, '\0');
  std::string path = write("f", content);
  cli::Context ctx;
  auto m = MappedFile::map(&ctx, path.c_str());
  ASSERT_TRUE(m.has_value());
  EXPECT_EQ(m->size(), content.size());
  EXPECT_EQ(m->view(), content);
  EXPECT_GE(m->fd(), 0);
  EXPECT_EQ(ctx.output(), "");
  // The moved-to object must still see the same bytes after the move.
  MappedFile moved = std::move(*m);
  EXPECT_EQ(moved.view(), content);
}

TEST_F(MapFileTest, Failures) {
  const std::string empty = write("empty", "");
  const std::string missing = dir_ + "/missing";
  struct Case {
    std::string path;
    bool quiet;
    std::string text;
  } cases[] = {
      {empty, false, "File '" + empty + "' is empty during mmap\n"},
      {empty, true, ""},
      {missing, false, "Could not open '" + missing + "' during mmap\n"},
      {missing, true, ""},
      {dir_, false, "'" + dir_ + "' is a directory during mmap\n"},
      {dir_, true, "'" + dir_ + "' is a directory during mmap\n"},
      {"/dev/null", true, "'/dev/null' is not a regular file during mmap\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    cli::Context ctx;
    EXPECT_FALSE(MappedFile::map(&ctx, c.path.c_str(), c.quiet).has_value());
    EXPECT_EQ(ctx.output(), c.text);
    cli::Context ctx2;
    EXPECT_FALSE(MappedFile::map(&ctx2, c.path.c_str(), false, c.quiet).has_value());
    EXPECT_EQ(ctx2.output(), c.text);
  }
}

using CpuCountTest = TempDirTest;

// Distinct "physical id" values are counted, the key is matched without regard to case, and lines
// without it are ignored. For example, ids 0, 1, 1, 3 give 3.
TEST_F(CpuCountTest, CountsDistinctPhysicalIds) {
  struct Case {
    std::string cpuinfo;
    unsigned count;
  } cases[] = {
      {"processor\t: 0\nphysical id\t: 0\nprocessor\t: 1\nphysical id\t: 0\n", 1},
      {"physical id\t: 0\nphysical id\t: 1\nphysical id\t: 1\nphysical id\t: 3\n", 3},
      {"PHYSICAL ID : 5\n", 1},
      // Ids above 31 count as id 0.
      {"physical id : 40\nphysical id : 0\nphysical id : 2\n", 2},
      {"processor : 0\nmodel name : x\n", 0},
      {"", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.cpuinfo);
    EXPECT_EQ(app::count_physical_cpus(write("cpuinfo", c.cpuinfo).c_str()), c.count);
  }
  // An unreadable path yields 0 rather than an error.
  EXPECT_EQ(app::count_physical_cpus((dir_ + "/none").c_str()), 0u);
}

}  // namespace
}  // namespace qarvo::platform
