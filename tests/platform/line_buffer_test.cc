#include "platform/line_buffer.h"

#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <string>
#include <thread>

#include "platform/socket_send.h"

namespace qarvo::platform {
namespace {

class LineReader : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, sv_), 0); }
  void TearDown() override {
    ::close(sv_[0]);
    if (sv_[1] >= 0) ::close(sv_[1]);
  }
  long read(bool may_read, int flags = MSG_DONTWAIT) {
    long n = read_line(sv_[0], buf_, may_read, flags);
    filled_ = buf_.filled();
    return n;
  }
  std::string line() const { return std::string(buf_.line()); }
  int sv_[2] = {-1, -1};
  LineBuffer buf_{262144, 131072};
  std::size_t filled_ = 0;
};

TEST_F(LineReader, LinesSplitAcrossReadsAndCrLf) {
  ASSERT_TRUE(send_text(sv_[1], "hel"));
  EXPECT_EQ(read(true), 0);  // no line feed yet, would block
  EXPECT_EQ(filled_, 3u);
  ASSERT_TRUE(send_text(sv_[1], "lo\r\nwor"));
  EXPECT_EQ(read(true), 5);
  EXPECT_EQ(line(), "hello");
  EXPECT_EQ(read(false), 0);  // "wor" is buffered but not a line
  ASSERT_TRUE(send_text(sv_[1], "ld\n\nlast\r\n"));
  EXPECT_EQ(read(true), 5);
  EXPECT_EQ(line(), "world");
  EXPECT_EQ(read(false), 0);  // the empty line
  EXPECT_EQ(line(), "");
  EXPECT_EQ(read(false), 4);
  EXPECT_EQ(line(), "last");
  EXPECT_EQ(filled_, 0u);
  EXPECT_EQ(read(false), 0);
  ::close(sv_[1]);
  sv_[1] = -1;
  EXPECT_EQ(read(true), -1);  // peer closed
}

TEST_F(LineReader, ClosedSocketClearsTheBuffer) {
  ASSERT_TRUE(send_text(sv_[1], "12345"));
  EXPECT_EQ(read(true), 0);
  EXPECT_EQ(buf_.filled(), 5u);
  EXPECT_EQ(read_line(-1, buf_, true), -1);
  EXPECT_EQ(buf_.filled(), 0u);
  EXPECT_EQ(buf_.allocated(), 0u);
}

// An idle connection holds a small buffer; a long line grows it, and it is given back once the
// line has been taken.
TEST_F(LineReader, BufferGrowsOnlyForLongLinesAndShrinksAfterwards) {
  ASSERT_TRUE(send_text(sv_[1], "pwd\n"));
  EXPECT_EQ(read(true), 3);
  EXPECT_EQ(line(), "pwd");
  EXPECT_LE(buf_.allocated(), 4096u);

  const std::string longer(100000, 'l');
  std::thread writer([&] { send_text(sv_[1], longer + "\nshort\n"); });
  long r = 0;
  for (int i = 0; i < 1000 && r == 0; ++i) r = read(true, 0);
  writer.join();
  ASSERT_EQ(r, 100000);
  EXPECT_EQ(line(), longer);
  EXPECT_GE(buf_.allocated(), 100000u);
  EXPECT_EQ(read(false), 5);
  EXPECT_EQ(line(), "short");
  EXPECT_EQ(read(false), 0);
  EXPECT_EQ(buf_.allocated(), 0u);
  EXPECT_EQ(buf_.lines(), 3u);
}

TEST_F(LineReader, FullBufferWithoutLineFeedDisconnects) {
  std::thread writer([&] { send_text(sv_[1], std::string(262134, 'x')); });
  long r = 0;
  // Blocking reads: the reader keeps receiving until the buffer is full.
  r = read(true, 0);
  writer.join();
  EXPECT_EQ(r, -1);
  EXPECT_EQ(filled_, 0u);
}

TEST_F(LineReader, OneByteLessStillWaitsForTheLineFeed) {
  std::thread writer([&] { send_text(sv_[1], std::string(262133, 'x')); });
  long r = 0;
  for (int i = 0; i < 1000000 && filled_ < 262133; ++i) r = read(true);
  writer.join();
  EXPECT_EQ(r, 0);
  EXPECT_EQ(filled_, 262133u);
  ASSERT_TRUE(send_text(sv_[1], "\n"));
  EXPECT_EQ(read(true), -1);  // a whole line, but longer than the line buffer
  EXPECT_EQ(filled_, 0u);
}

TEST_F(LineReader, LongestLineThatFitsTheLineBuffer) {
  std::thread writer([&] { send_text(sv_[1], std::string(131071, 'y') + "\nnext\n"); });
  long r = 0;
  for (int i = 0; i < 1000 && r == 0; ++i) r = read(true, 0);
  writer.join();
  EXPECT_EQ(r, 131071);
  EXPECT_EQ(read(true, 0), 4);  // the buffer grew no further than the long line needed
  EXPECT_EQ(line(), "next");
}

}  // namespace
}  // namespace qarvo::platform
