/*
 * Tests LineReader, which opens a file and hands out its lines one by one through next(), line()
 * and length(), and the helpers send_all and write_all, which push a whole string through a socket
 * or a pipe. LineReader tests run in a fresh temporary directory that the fixture makes and
 * removes. The send and write tests run a reader thread alongside the writer, so multi-megabyte
 * writes do not stall on a full buffer.
 */
#include "platform/io.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "common/unique_fd.h"
#include "platform/util.h"

namespace qarvo::platform {
namespace {

class LineReaderTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/qarvo-io-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
  }
  // The result of the removal is ignored, so a failed cleanup does not fail the test.
  void TearDown() override { (void)remove_tree(dir_.c_str()); }

  // Every call rewrites the same file "f", truncating what an earlier case left there.
  std::string file_with(const std::string& content) {
    const std::string path = dir_ + "/f";
    std::ofstream(path, std::ios::binary | std::ios::trunc) << content;
    return path;
  }

  std::string dir_;
};

struct Line {
  std::string text;
  std::size_t length;
};

std::vector<Line> read_all(const std::string& path, std::size_t max_line) {
  std::vector<Line> out;
  auto reader = LineReader::open(path.c_str(), max_line);
  // A failed open yields no lines, which a case with lines then reports as a size mismatch.
  if (!reader) return out;
  while (reader->next()) out.push_back({reader->line(), reader->length()});
  // A further next() after the last line must stay false.
  EXPECT_FALSE(reader->next());  // the end stays the end
  return out;
}

TEST_F(LineReaderTest, SplitsAtLineFeedsAndCutsLongLines) {
  struct Case {
    std::string name;
    std::string content;
    std::size_t max_line;
    std::vector<Line> lines;
  };
  const Case kCases[] = {
      {"empty file", "", 10, {}},
      {"one line", "key value\n", 20, {{"key value", 9}}},
      {"last line without a line end", "a\nb", 10, {{"a", 1}, {"b", 1}}},
      {"empty lines count, a final line end adds none", "\n\nx\n", 10,
       {{"", 0}, {"", 0}, {"x", 1}}},
      {"carriage return stays in the line", "a\r\n", 10, {{"a\r", 2}}},
      {"NUL bytes are ordinary bytes", std::string("a\0b\n", 4), 10, {{std::string("a\0b", 3), 3}}},
      {"a line at the bound is whole", "12345\n", 5, {{"12345", 5}}},
      {"a longer line keeps its start and its length", "1234567\nok\n", 5,
       {{"12345", 7}, {"ok", 2}}},
      {"a long last line without a line end", "abcdefgh", 3, {{"abc", 8}}},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    const std::vector<Line> got = read_all(file_with(c.content), c.max_line);
    ASSERT_EQ(got.size(), c.lines.size());
    for (std::size_t i = 0; i < got.size(); ++i) {
      EXPECT_EQ(got[i].text, c.lines[i].text) << i;
      EXPECT_EQ(got[i].length, c.lines[i].length) << i;
    }
  }
}

TEST_F(LineReaderTest, MissingFileKeepsErrno) {
  errno = 0;
  // open returns an empty optional, and errno still holds the cause from the failed open.
  EXPECT_FALSE(LineReader::open((dir_ + "/missing").c_str(), 10).has_value());
  EXPECT_EQ(errno, ENOENT);
}

// More than a socket buffer holds, so send_all has to go round more than once.
std::string big_text() {
  std::string text;
  // 4 << 20 is 4194304 bytes of decimal numbers, one per line.
  for (unsigned i = 0; text.size() < (std::size_t{4} << 20); ++i) text += std::to_string(i) + '\n';
  return text;
}

std::string read_to_end(int fd) {
  std::string got;
  char buf[65536];
  ssize_t n;
  while ((n = ::read(fd, buf, sizeof buf)) > 0) got.append(buf, static_cast<std::size_t>(n));
  return got;
}

TEST(SendAll, SendsEverythingAndFailsWithoutSignalWhenThePeerLeft) {
  int sv[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv), 0);
  UniqueFd ours(sv[0]), theirs(sv[1]);
  const std::string text = big_text();
  std::string got;
  // The reader drains the other end at the same time; without it the writer would block once the
  // socket buffer filled.
  std::thread reader([&] { got = read_to_end(theirs.get()); });
  const bool sent = send_all(ours.get(), text);
  ::shutdown(ours.get(), SHUT_WR);
  reader.join();
  EXPECT_TRUE(sent);
  EXPECT_EQ(got, text);

  // The peer is gone: EPIPE instead of SIGPIPE (which would end the test binary).
  theirs.reset();
  errno = 0;
  EXPECT_FALSE(send_all(ours.get(), "late\n"));
  EXPECT_EQ(errno, EPIPE);
  // A negative descriptor makes send_all return false.
  EXPECT_FALSE(send_all(-1, "x"));
  EXPECT_TRUE(send_all(ours.get(), ""));  // nothing to send is done at once
}

TEST(WriteAll, WritesEverythingAndReportsTheError) {
  int p[2];
  ASSERT_EQ(::pipe2(p, O_CLOEXEC), 0);
  UniqueFd in(p[0]), out(p[1]);
  const std::string text = big_text();
  std::string got;
  std::thread reader([&] { got = read_to_end(in.get()); });
  const bool written = write_all(out.get(), text);
  // Closing the write end lets the reader thread see end of file and finish.
  out.reset();
  reader.join();
  EXPECT_TRUE(written);
  EXPECT_EQ(got, text);

  errno = 0;
  EXPECT_FALSE(write_all(-1, "x"));
  EXPECT_EQ(errno, EBADF);
}

}  // namespace
}  // namespace qarvo::platform
