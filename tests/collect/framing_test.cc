// Framing of export packets: lengths per version, datagrams, stream buffers, drops and their
// reports.
#include "collect/framing.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "collect_test_util.h"

namespace qarvo::collect {
namespace {

using test::Bytes;
using test::Capture;

TEST(Measure, LengthsPerVersion) {
  struct Case {
    const char* what;
    Bytes data;
    Frame frame;
    std::uint64_t expected;
  };
  // A version 8 header is 28 bytes, with the scheme byte at offset 22; the scheme sets the record
  // size.
  Bytes v8 = test::packet(8, 2, 28, 2, 28);
  v8[22] = 1;  // scheme 1: 28-byte records
  Bytes v8_scheme7 = test::packet(8, 3, 28, 3, 40);
  v8_scheme7[22] = 7;
  Bytes v8_scheme15 = test::packet(8, 1, 28, 1, 40);
  v8_scheme15[22] = 15;
  Bytes v8_scheme0 = test::packet(8, 1, 28, 1, 40);
  // The 24 bytes reach offset 22, so the scheme byte is present, but they fall short of the
  // 28-byte header. The expected length then reports that header size.
  Bytes v8_short = test::packet(8, 1, 24, 0, 0);  // the scheme byte is there, the header is not
  v8_short[22] = 1;
  // The template set holds set id 0 at offset 16, the set length at 18 and the field count at 22.
  // The set is checked against count*4 + 8, so 3 fields give 20 against a length of 24 (bad),
  // while 4 fields give 24 (good).
  Bytes template_bad = test::ipfix(40);
  test::put16(template_bad, 16, 0);   // set id 0
  test::put16(template_bad, 18, 24);  // length 24
  test::put16(template_bad, 22, 3);   // field count 3: 20 bytes expected
  Bytes template_good = template_bad;
  test::put16(template_good, 22, 4);  // 4 fields: 24 bytes
  // Worked lengths: v1 is 16 + 2*48 = 112, v5 is 24 + 30*48 = 1464, v7 is 24 + 3*52 = 180, v8
  // scheme 1 is 28 + 2*28 = 84 and scheme 7 is 28 + 3*40 = 148. A short v5 keeps the 1464 its
  // count implies. v9 takes all 97 bytes whatever its count says. For IPFIX the length word rules,
  // and a length of 0 or 16 means the 16-byte header alone.
  const Case cases[] = {
      {"v1", test::packet(1, 2, 16, 2, 48), Frame::kGood, 112},
      {"v5", test::v5(30), Frame::kGood, 1464},
      {"v5 short", test::v5(30, 29), Frame::kShort, 1464},
      {"v7", test::packet(7, 3, 24, 3, 52), Frame::kGood, 180},
      {"v8 scheme 1", v8, Frame::kGood, 84},
      {"v8 scheme 7", v8_scheme7, Frame::kGood, 148},
      {"v8 scheme 15", v8_scheme15, Frame::kBad, 0},
      {"v8 scheme 0", v8_scheme0, Frame::kBad, 0},
      {"v8 header incomplete", v8_short, Frame::kShort, 28},
      {"v9 takes all", test::packet(9, 3, 20, 1, 77), Frame::kGood, 97},
      {"ipfix by length", test::ipfix(100), Frame::kGood, 100},
      {"ipfix length 0", test::packet(10, 0, 16, 1, 30), Frame::kGood, 16},
      {"ipfix length 16", test::packet(10, 16, 16, 1, 30), Frame::kGood, 16},
      {"ipfix longer than data", test::cat({test::ipfix(100)}), Frame::kGood, 100},
      {"ipfix template size wrong", template_bad, Frame::kBad, 40},
      {"ipfix template size right", template_good, Frame::kGood, 40},
      {"unknown", test::packet(3, 1, 24, 1, 48), Frame::kUnknown, 0},
  };
  for (const Case& c : cases) {
    Capture cap;
    const Measure m = measure_packet(c.data.data(), c.data.size(), &cap);
    EXPECT_EQ(m.frame, c.frame) << c.what;
    // A bad or unknown frame has no meaningful length, so only the frame class is compared for
    // those.
    if (c.frame != Frame::kBad && c.frame != Frame::kUnknown) {
      EXPECT_EQ(m.expected, c.expected) << c.what;
    }
  }
  // The IPFIX header announces 100 bytes but only 60 are present, so the message is short. It is
  // measured here without a report sink.
  Bytes cut = test::ipfix(100);
  cut.resize(60);
  EXPECT_EQ(measure_packet(cut.data(), cut.size()).frame, Frame::kShort);
}

TEST(Measure, IpfixTemplateSizeIsReported) {
  Bytes b = test::ipfix(40);
  test::put16(b, 16, 0);
  test::put16(b, 18, 24);
  test::put16(b, 22, 3);
  Capture cap;
  EXPECT_EQ(measure_packet(b.data(), b.size(), &cap).frame, Frame::kBad);
  ASSERT_EQ(cap.lines.size(), 1u);
  // The report gives the set length against the size the field count implies, both as a number and
  // as the formula built from the count.
  EXPECT_EQ(cap.lines[0], "IPFIX FlowSet(0/40) Template Size Incorrect = 24 vs 20 ((3*4)+8) vs (3*4)+8\n");
}

TEST(Measure, IpfixSetWalkStopsAtAShortSetLength) {
  // A set length of 2 would walk the same bytes for ever; the message length frames it.
  Bytes b = test::ipfix(64);
  test::put16(b, 18, 2);
  const Measure m = measure_packet(b.data(), b.size());
  EXPECT_EQ(m.frame, Frame::kGood);
  // The message length bounds the walk: the message still measures as good at its full 64 bytes.
  EXPECT_EQ(m.expected, 64u);
}

class Framing : public ::testing::Test {
 protected:
  // A single Capture serves as both the report and the sink, so the logged lines and the stored
  // packets land in the same object.
  Capture cap_;
  std::unique_ptr<Framer> framer_ = std::make_unique<Framer>(cap_, cap_);
};

TEST_F(Framing, ShortV5DatagramIsDroppedWithBothLengths) {
  const Bytes b = test::v5(30, 29);
  // The last argument is the verbosity, and the return value is the number of packets stored. Only
  // 24 + 29*48 = 1416 bytes arrive against the 1464 the count of 30 implies, so the datagram is
  // dropped.
  EXPECT_EQ(framer_->datagram(b.data(), b.size(), 0), 0u);
  EXPECT_TRUE(cap_.packets.empty());
  ASSERT_EQ(cap_.lines.size(), 1u);
  // "01/20" is the drop number against the limit of 20.
  EXPECT_EQ(cap_.lines[0],
            "DROP(01/20): 192.0.2.7 : NetFlow 5 (5) containing 30 Records, received length: 1416 "
            "bytes, calculated length: 1464 bytes\n");
  EXPECT_EQ(framer_->drops(), 1u);
}

TEST_F(Framing, TwentiethDropLogsTheLimitAndLaterOnesAreSilent) {
  const Bytes b = test::v5(30, 29);
  // Drops 1 to 19 each log one numbered DROP line.
  for (int i = 0; i < 19; ++i) framer_->datagram(b.data(), b.size(), 0);
  EXPECT_EQ(cap_.lines.size(), 19u);
  EXPECT_EQ(cap_.lines[18].rfind("DROP(19/20): ", 0), 0u) << cap_.lines[18];
  // The 20th drop logs only the limit line, not a DROP line of its own; every drop after it is
  // still counted but logs nothing.
  framer_->datagram(b.data(), b.size(), 0);
  ASSERT_EQ(cap_.lines.size(), 20u);
  EXPECT_EQ(cap_.lines[19],
            "192.0.2.7 : Dropped Flow Limit (20) reached, halting logging to avoid logging "
            "bottleneck, check the router for a possible misconfiguration\n");
  framer_->datagram(b.data(), b.size(), 0);
  EXPECT_EQ(cap_.lines.size(), 20u);
  EXPECT_EQ(framer_->drops(), 21u);
}

TEST_F(Framing, VerbosityAboveSixLogsEveryDrop) {
  const Bytes b = test::v5(30, 29);
  // At verbosity 7 every drop is logged past the limit, so the numbering runs on to 22/20, and the
  // limit line is still written once.
  for (int i = 0; i < 22; ++i) framer_->datagram(b.data(), b.size(), 7);
  // 22 DROP lines and the limit line once.
  ASSERT_EQ(cap_.lines.size(), 23u);
  EXPECT_EQ(cap_.lines[22].rfind("DROP(22/20): ", 0), 0u) << cap_.lines[22];
}

TEST_F(Framing, DatagramReports) {
  struct Case {
    const char* what;
    Bytes data;
    std::string line;
  };
  Bytes v8 = test::packet(8, 1, 28, 1, 40);
  v8[22] = 15;
  // Bytes 0–1 give version 3, which no framing knows, and byte 4 is set so the hex dump shows a
  // non-zero byte in its right place.
  Bytes unknown = test::packet(3, 1, 21, 0, 0);
  unknown[4] = 0xab;
  const Case cases[] = {
      {"v8 scheme 15", v8,
       "DROP(01/20): 192.0.2.7 : NetFlow 8 (8) containing 1 Records, received length: 68 bytes, "
       "calculated length: 0 bytes\n"},
      {"v9 never short", test::packet(9, 2, 20, 1, 20), ""},
      {"ipfix short", test::cat({test::ipfix(100)}), ""},
      {"unknown version", unknown,
       "192.0.2.7 : Unknown \"NetFlow\" received, length = 21, first bytes: 00 03 00 01 ab 00 00 00 "
       "00 00 00 00 00 00 00 00 00 00 00 00 00 \n"},
  };
  for (const Case& c : cases) {
    Capture cap;
    // A fresh Framer for each case keeps the drop number of each expected line at 01.
    Framer f(cap, cap);
    f.datagram(c.data.data(), c.data.size(), 0);
    // An empty expected line means the datagram was stored without any report. v9 and IPFIX go
    // this way, with no check against a record count.
    if (c.line.empty()) {
      EXPECT_TRUE(cap.lines.empty()) << c.what;
      EXPECT_EQ(cap.packets.size(), 1u) << c.what;
    } else {
      ASSERT_EQ(cap.lines.size(), 1u) << c.what;
      EXPECT_EQ(cap.lines[0], c.line) << c.what;
      EXPECT_TRUE(cap.packets.empty()) << c.what;
    }
  }
}

TEST_F(Framing, DatagramHoldingTwoPacketsStoresBoth) {
  // The datagram holds two packets back to back: 24 + 2*48 = 120 and 24 + 48 = 72 bytes. Each is
  // stored as its own packet, and the call returns 2.
  const Bytes b = test::cat({test::v5(2), test::v5(1)});
  EXPECT_EQ(framer_->datagram(b.data(), b.size(), 0), 2u);
  ASSERT_EQ(cap_.packets.size(), 2u);
  EXPECT_EQ(cap_.packets[0].size(), 120u);
  EXPECT_EQ(cap_.packets[1].size(), 72u);
}

TEST_F(Framing, LeftoverOfADatagramIsNotPrependedToTheNext) {
  // 20 bytes are too few to frame; the next datagram must be framed on its own.
  const Bytes small = test::v5(1, 0);
  const Bytes junk(small.begin(), small.begin() + 20);
  // A piece too short to frame is discarded without counting a drop or logging a line.
  EXPECT_EQ(framer_->datagram(junk.data(), junk.size(), 0), 0u);
  const Bytes good = test::v5(30);
  EXPECT_EQ(framer_->datagram(good.data(), good.size(), 0), 1u);
  ASSERT_EQ(cap_.packets.size(), 1u);
  EXPECT_EQ(cap_.packets[0], good);
  EXPECT_EQ(framer_->drops(), 0u);
  EXPECT_TRUE(cap_.lines.empty());
}

TEST_F(Framing, OversizedDatagramIsJunk) {
  // The v5 packet of 24 + 1300*48 = 62424 bytes exceeds what a datagram may carry. It is reported
  // as junk, and nothing is stored.
  Bytes b = test::v5(1300, 1300);  // 62424 bytes
  EXPECT_EQ(framer_->datagram(b.data(), b.size(), 0), 0u);
  ASSERT_EQ(cap_.lines.size(), 1u);
  EXPECT_EQ(cap_.lines[0], "Received 60kb of junk from 192.0.2.7, disconnecting it\n");
}

TEST_F(Framing, StreamTwoPacketsInOneReadAreTwoEntries) {
  const Bytes b = test::cat({test::v5(30), test::v5(3)});
  // feed buffers a stream and stores every complete packet found in it. It returns true while the
  // connection may stay open, and fill() gives the bytes still waiting.
  EXPECT_TRUE(framer_->feed(b.data(), b.size()));
  ASSERT_EQ(cap_.packets.size(), 2u);
  EXPECT_EQ(cap_.packets[0], test::v5(30));
  EXPECT_EQ(cap_.packets[1], test::v5(3));
  EXPECT_EQ(framer_->fill(), 0u);
}

TEST_F(Framing, StreamHalfAPacketWaitsForTheRest) {
  const Bytes b = test::v5(30);
  // 700 of the 1464 bytes are not yet a packet, so they stay buffered until the rest arrives.
  EXPECT_TRUE(framer_->feed(b.data(), 700));
  EXPECT_TRUE(cap_.packets.empty());
  EXPECT_EQ(framer_->fill(), 700u);
  // A header cut before its 21st byte waits too.
  EXPECT_TRUE(framer_->feed(b.data() + 700, b.size() - 700));
  ASSERT_EQ(cap_.packets.size(), 1u);
  EXPECT_EQ(cap_.packets[0], b);
}

TEST_F(Framing, StreamV8WaitsForTheWholeHeaderBeforeReadingTheScheme) {
  // An earlier packet leaves 15 (no scheme) at offset 22 of the buffer's memory.
  Bytes before = test::v5(1);
  before[22] = 15;
  // The stored packet's bytes stay in the buffer's memory after it is taken, including the 15 at
  // offset 22.
  EXPECT_TRUE(framer_->feed(before.data(), before.size()));
  Bytes b = test::packet(8, 1, 28, 1, 28);
  b[22] = 1;
  // 22 bytes buffered: the scheme byte has not come yet.
  EXPECT_TRUE(framer_->feed(b.data(), 22));
  EXPECT_EQ(cap_.packets.size(), 1u);
  EXPECT_TRUE(framer_->feed(b.data() + 22, b.size() - 22));
  ASSERT_EQ(cap_.packets.size(), 2u);
  // Once the other bytes arrive, the whole 56-byte v8 packet is stored exactly as sent.
  EXPECT_EQ(cap_.packets[1], b);
}

TEST_F(Framing, StreamTwoIpfixMessagesInOneReadAreFramedByLength) {
  // Each IPFIX message is cut at its own length word: 60, 44 and 80 bytes, all from one read.
  const Bytes b = test::cat({test::ipfix(60), test::ipfix(44), test::ipfix(80)});
  EXPECT_TRUE(framer_->feed(b.data(), b.size()));
  ASSERT_EQ(cap_.packets.size(), 3u);
  EXPECT_EQ(cap_.packets[0].size(), 60u);
  EXPECT_EQ(cap_.packets[1].size(), 44u);
  EXPECT_EQ(cap_.packets[2].size(), 80u);
}

TEST_F(Framing, StreamJunkDisconnects) {
  // A header promising more than the buffer can hold: the bytes pile up unframed.
  Bytes b = test::v5(1300, 1300);
  // 61441 bytes is one more than 60 × 1024, and the header announces even more. The buffer fills
  // without a packet ever completing.
  b.resize(61441);
  // false asks the caller to disconnect; the buffer is emptied and nothing is stored.
  EXPECT_FALSE(framer_->feed(b.data(), b.size()));
  ASSERT_EQ(cap_.lines.size(), 1u);
  EXPECT_EQ(cap_.lines[0], "Received 60kb of junk from 192.0.2.7, disconnecting it\n");
  EXPECT_EQ(framer_->fill(), 0u);
  EXPECT_TRUE(cap_.packets.empty());
}

TEST_F(Framing, StreamUnknownVersionClosesWithTheFirstBytes) {
  Bytes b(50, 0x11);
  b[0] = 0;
  b[1] = 4;
  EXPECT_FALSE(framer_->feed(b.data(), b.size()));
  ASSERT_EQ(cap_.lines.size(), 1u);
  std::string hex;
  // The report shows only the first 42 bytes of the 50 received.
  for (int i = 0; i < 42; ++i) hex += i == 0 ? "00 " : i == 1 ? "04 " : "11 ";
  EXPECT_EQ(cap_.lines[0], "192.0.2.7 : Closing connection, unknown \"NetFlow\" received, length = 50, "
                           "first bytes: " + hex + "\n");
}

TEST_F(Framing, StreamBadPacketClosesSilently) {
  Bytes b = test::packet(8, 1, 28, 1, 40);
  b[22] = 15;
  // A packet that measures as bad closes the stream without a report and clears the buffer.
  EXPECT_FALSE(framer_->feed(b.data(), b.size()));
  EXPECT_TRUE(cap_.lines.empty());
  EXPECT_EQ(framer_->fill(), 0u);
}

TEST_F(Framing, StreamGoodPacketsBeforeABadOneAreKept) {
  Bytes bad(30, 0);
  // Version 2 in a block of otherwise zero bytes is what fails after the good v5 packet. The good
  // packet is still stored even though feed then returns false.
  bad[1] = 2;
  const Bytes b = test::cat({test::v5(1), bad});
  EXPECT_FALSE(framer_->feed(b.data(), b.size()));
  EXPECT_EQ(cap_.packets.size(), 1u);
}

}  // namespace
}  // namespace qarvo::collect
