// The client's reply reader against every framing the daemon sends, fed whole and byte by byte.
#include "client/reply.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace qarvo::client {
namespace {

// The outcome of one parse: the state at the last feed, all payload taken across the pieces, and
// the number of bytes the parser consumed.
struct Parsed {
  ReplyParser::State state = ReplyParser::State::kNeedMore;
  std::string payload;
  std::size_t used = 0;  // bytes taken for this reply
};

// Feeds `wire` in pieces of `chunk` bytes until the parser stops asking for more.
Parsed parse(ReplyParser& p, std::string_view wire, std::size_t chunk) {
  Parsed r;
  // Each feed starts where the previous one stopped consuming, so any bytes the parser did not
  // take are offered again together with the next piece.
  while (r.used < wire.size()) {
    std::size_t used = 0;
    r.state = p.feed(wire.substr(r.used, std::min(chunk, wire.size() - r.used)), &used);
    r.used += used;
    // The payload is taken after every feed, so it builds up across pieces instead of being read
    // once at the end.
    r.payload += p.take_payload();
    // Stopping at kDone or kError leaves whatever follows the reply unread, so `used` can be
    // checked against the first reply's length.
    if (r.state == ReplyParser::State::kDone || r.state == ReplyParser::State::kError) break;
  }
  return r;
}

struct Case {
  const char* name;
  std::string wire;
  int code;
  std::string payload;
  bool multi_line;
};

// The parameter is the piece size: 1 and 2 cut every header, count and line end at each possible
// point, while 4096 hands over the whole wire at once.
class ReplyFraming : public ::testing::TestWithParam<std::size_t> {};

TEST_P(ReplyFraming, ReadsEachKindWithoutItsFraming) {
  // In a block, the header code (201, 301, 501) carries a line count, and the code of the closing
  // line (200, 304, 500) becomes the reply's code. Neither line is part of the payload. The count
  // alone decides where the payload ends: a last piece with no line end is cut straight before the
  // closing code, and lines that look like codes stay payload.
  const std::vector<Case> cases = {
      {"one line", "200 Greetings Root\n", 200, "Greetings Root\n", false},
      {"refusal", "410 You have to be logged in\n", 410, "You have to be logged in\n", false},
      {"three lines", "201 3\na\nb\nc\n200 OK\n", 200, "a\nb\nc\n", true},
      {"class 3 block", "301 2\nx\ny\n304 OK\n", 304, "x\ny\n", true},
      {"unended last piece", "201 2\na\nb\ntail200 OK\n", 200, "a\nb\ntail", true},
      {"digits inside lines", "201 2\n200 OK\n201 5\n200 OK\n", 200, "200 OK\n201 5\n", true},
      {"failure block", "501 2\nx\ny\n500 OK\n", 500, "x\ny\n", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ReplyParser p;
    // A second reply behind the first must be left for later.
    std::string wire = c.wire + "200 next\n";
    Parsed r = parse(p, wire, GetParam());
    ASSERT_EQ(r.state, ReplyParser::State::kDone) << p.error();
    EXPECT_EQ(r.used, c.wire.size());
    EXPECT_EQ(p.code(), c.code);
    EXPECT_EQ(r.payload, c.payload);
    EXPECT_EQ(p.multi_line(), c.multi_line);
    EXPECT_FALSE(p.is_file());
  }
}

TEST_P(ReplyFraming, FileReplyCarriesExactBytes) {
  // The 18 file bytes hold a NUL, a line that looks like a block header and a bare "200 OK", so
  // the parser has to count the announced size instead of scanning the content. Only the "200
  // OK\n" after those bytes closes the reply, giving code 200 and trailer "OK".
  const std::string bytes = std::string("bin\n\0\n201 9\n", 12) + "200 OK";
  const std::string wire = "202 " + std::to_string(bytes.size()) + " text/plain\n" + bytes + "200 OK\n";
  ReplyParser p;
  Parsed r = parse(p, wire, GetParam());
  ASSERT_EQ(r.state, ReplyParser::State::kDone) << p.error();
  EXPECT_EQ(r.used, wire.size());
  EXPECT_TRUE(p.is_file());
  EXPECT_EQ(p.file_size(), bytes.size());
  EXPECT_EQ(p.media_type(), "text/plain");
  EXPECT_EQ(r.payload, bytes);
  EXPECT_EQ(p.code(), 200);
  EXPECT_EQ(p.trailer(), "OK");
}

// The closing line after the data decides the outcome: the 4 bytes arrive, yet the reply ends with
// code 500 and the closing line's text as trailer.
TEST_P(ReplyFraming, FailedTransferTakesTheClosingCode) {
  const std::string wire = "202 4 application/pdf\nabcd500 Transfer Failed!?\n";
  ReplyParser p;
  Parsed r = parse(p, wire, GetParam());
  ASSERT_EQ(r.state, ReplyParser::State::kDone);
  EXPECT_EQ(p.code(), 500);
  EXPECT_EQ(p.trailer(), "Transfer Failed!?");
}

INSTANTIATE_TEST_SUITE_P(Chunks, ReplyFraming, ::testing::Values(1, 2, 7, 4096));

// Without a line end, a one-line reply may still continue, so feed consumes everything and returns
// kMaybeDone; only finish() settles it. The payload is everything after the four-byte "200 "
// prefix (empty for "200 " alone), and the raw copy is the full wire.
TEST(ReplyParser, UnendedOneLineReplyIsCompleteOnlyWhenFinished) {
  for (std::string wire : {"200 ", "200 JSONmode was already active, you silly"}) {
    SCOPED_TRACE(wire);
    ReplyParser p;
    p.keep_raw(true);
    std::size_t used = 0;
    EXPECT_EQ(p.feed(wire, &used), ReplyParser::State::kMaybeDone);
    EXPECT_EQ(used, wire.size());
    EXPECT_EQ(p.finish(), ReplyParser::State::kDone);
    EXPECT_EQ(p.code(), 200);
    EXPECT_EQ(p.take_payload(), wire.substr(4));
    EXPECT_EQ(p.take_raw(), wire);
  }
  // The same bytes followed by a line end are an ordinary one-line reply.
  ReplyParser p;
  std::size_t used = 0;
  // The second feed continues the same reply, and its line end completes it normally.
  EXPECT_EQ(p.feed("200 ", &used), ReplyParser::State::kMaybeDone);
  EXPECT_EQ(p.feed("more\n", &used), ReplyParser::State::kDone);
  EXPECT_EQ(p.take_payload(), "more\n");
}

TEST(ReplyParser, RawKeepsTheFramingAndResetStartsOver) {
  ReplyParser p;
  p.keep_raw(true);
  const std::string wire = "201 2\na\nb\n200 OK\n";
  std::size_t used = 0;
  // The parser stops at the closing line of the block, so the raw copy holds the header, the lines
  // and "200 OK\n" but not the following "404 x\n".
  ASSERT_EQ(p.feed(wire + "404 x\n", &used), ReplyParser::State::kDone);
  EXPECT_EQ(p.take_raw(), wire);
  // reset drops the previous code, the multi-line flag and the raw copy, so the same parser can
  // read the next reply from scratch.
  p.reset();
  ASSERT_EQ(p.feed("404 Unknown command: main >> x\n", &used), ReplyParser::State::kDone);
  EXPECT_EQ(p.code(), 404);
  EXPECT_FALSE(p.multi_line());
  EXPECT_EQ(p.take_raw(), "404 Unknown command: main >> x\n");
}

TEST(ReplyParser, RejectsWhatIsNoReply) {
  const std::vector<std::string> bad = {
      "hello\n",                 // clean-output text or another protocol
      "20 x\n",                  // two digits
      "201 2\na\nb\nnot ok\n",   // block without its OK line
      "202 x text/plain\n",      // file without size
      "202 3 text/plain\nabcXYZ\n",  // file without a coded closing line
  };
  for (const std::string& wire : bad) {
    SCOPED_TRACE(wire);
    ReplyParser p;
    std::size_t used = 0;
    // Each input fails within a single feed, and the parser always sets an error message.
    EXPECT_EQ(p.feed(wire, &used), ReplyParser::State::kError);
    EXPECT_FALSE(p.error().empty());
  }
}

TEST(ReplyParser, IncompleteReplyAsksForMore) {
  // Each input is a prefix: a block short of a line, file data short of its size, a closing line
  // without its end, and a lone digit too short to hold a code. All bytes are consumed and the
  // parser waits for more.
  for (std::string wire : {"201 3\na\nb\n", "202 10 text/plain\nabc", "201 2\na\nb\n200 O", "2"}) {
    SCOPED_TRACE(wire);
    ReplyParser p;
    std::size_t used = 0;
    EXPECT_EQ(p.feed(wire, &used), ReplyParser::State::kNeedMore);
    EXPECT_EQ(used, wire.size());
  }
}

}  // namespace
}  // namespace qarvo::client
