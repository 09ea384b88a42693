// Stored flow entries: both header forms, and every way an entry can be bad.
#include <gtest/gtest.h>

#include "flow/decode_test_util.h"
#include "flow/flow_file.h"

namespace qarvo::flow {
namespace {

using testing::Bytes;

// Each entry header is a 32-bit length that counts itself, a family byte, the address and a 16-bit
// port: 4+1+4+2 = 11 bytes for family 4, 4+1+16+2 = 23 for family 6.
TEST(FlowEntryReader, BothHeaderFormsAndBadEntries) {
  Bytes b;
  // Length 14 is the 11 header bytes plus the 3 packet bytes {0, 5, 9}, so the next entry begins
  // at position 14.
  b.u32(11 + 3).u8(4).raw({192, 0, 2, 1}).u16(2055).raw({0, 5, 9});          // 11-byte form
  b.u32(23 + 2).u8(6).zeros(15).u8(1).u16(4739).raw({0, 10});                 // 23-byte form (::1)
  // 4+1+6+1 = 12 bytes; the reader reports family 5 with this length and the next call goes on to
  // the following entry.
  b.u32(11 + 1).u8(5).zeros(6).u8(0xee);                                      // family 5: skipped
  // Only 20 bytes, three short of a family-6 header, and still reported as kBadFamily rather than
  // kBadLength.
  b.u32(20).u8(6).zeros(15);                                                  // family 6, too short
  std::vector<std::uint8_t> ok_packet = {0, 9};
  // The length of 25 expected below shows append_flow_entry writes this IPv4-mapped exporter in
  // the 23-byte form.
  append_flow_entry(b.b, ipv4_mapped(std::array<std::uint8_t, 4>{10, 0, 0, 1}.data()), 9, ok_packet);
  b.raw({0, 0, 0});  // fewer than 4 bytes left: the end

  FlowEntryReader r(b.b);
  FlowEntry e;
  ASSERT_EQ(r.next(e), EntryStatus::kOk);
  EXPECT_EQ(e.family, 4);
  // The 4-byte address of the 11-byte form comes back widened to its IPv4-mapped 16 bytes.
  EXPECT_EQ(e.exporter, ipv4_mapped(std::array<std::uint8_t, 4>{192, 0, 2, 1}.data()));
  EXPECT_EQ(e.port, 2055);
  ASSERT_EQ(e.packet.size(), 3u);
  EXPECT_EQ(e.packet[2], 9);
  EXPECT_EQ(e.position, 0u);

  ASSERT_EQ(r.next(e), EntryStatus::kOk);
  EXPECT_EQ(e.family, 6);
  EXPECT_EQ(e.exporter[15], 1);
  EXPECT_EQ(e.port, 4739);
  EXPECT_EQ(e.packet.size(), 2u);
  EXPECT_EQ(e.position, 14u);

  ASSERT_EQ(r.next(e), EntryStatus::kBadFamily);
  EXPECT_EQ(e.family, 5);
  EXPECT_EQ(e.length, 12u);
  ASSERT_EQ(r.next(e), EntryStatus::kBadFamily);
  EXPECT_EQ(e.length, 20u);

  ASSERT_EQ(r.next(e), EntryStatus::kOk);
  EXPECT_EQ(e.length, 25u);
  EXPECT_EQ(e.port, 9);
  EXPECT_EQ(e.exporter[12], 10);
  EXPECT_EQ(e.exporter[10], 0xff);
  // Three trailing bytes can't hold a length word; kEnd repeats on later calls.
  EXPECT_EQ(r.next(e), EntryStatus::kEnd);
  EXPECT_EQ(r.next(e), EntryStatus::kEnd);
}

// Lengths under the 11-byte minimum (0, 4, 10) and lengths past the 35 bytes at hand (100 and the
// largest 32-bit value) are each refused without moving the reader.
TEST(FlowEntryReader, BadLengthsStopTheWalk) {
  for (std::uint32_t length : {0u, 4u, 10u, 100u, 0xffffffffu}) {
    SCOPED_TRACE(length);
    Bytes b;
    b.u32(length).u8(6).zeros(30);
    FlowEntryReader r(b.b);
    FlowEntry e;
    EXPECT_EQ(r.next(e), EntryStatus::kBadLength);
    EXPECT_EQ(r.position(), 0u);
    EXPECT_EQ(r.next(e), EntryStatus::kBadLength);  // stays there
  }
}

// What next_packet() makes of each entry: decodable ones with their version, the others skipped
// with the line that reports them.
TEST(NextPacket, SkipsBadFamiliesAndUnsupportedVersionsWithTheirLines) {
  struct Case {
    const char* name;
    Bytes entry;
    PacketStatus status;
    std::uint16_t version;
    const char* line;
  };
  // Lengths are the header size plus what follows; "no packet" ends at its header, so its version
  // reads as 0, and v0x1234 pads two bytes after its version.
  const Case cases[] = {
      {"v5, 11-byte form", Bytes().u32(11 + 2).u8(4).zeros(6).u16(5), PacketStatus::kOk, 5, ""},
      {"v10, 23-byte form", Bytes().u32(23 + 2).u8(6).zeros(18).u16(10), PacketStatus::kOk, 10, ""},
      {"v1", Bytes().u32(11 + 2).u8(4).zeros(6).u16(1), PacketStatus::kOk, 1, ""},
      {"family 0", Bytes().u32(14).u8(0).zeros(9), PacketStatus::kSkipped, 0,
       "Peer IP Version 0 is not supported, packet length 14 at position 7\n"},
      {"family 6 shorter than its header", Bytes().u32(20).u8(6).zeros(15),
       PacketStatus::kSkipped, 0,
       "Peer IP Version 6 is not supported, packet length 20 at position 7\n"},
      {"v4", Bytes().u32(11 + 2).u8(4).zeros(6).u16(4), PacketStatus::kSkipped, 4,
       "Flow version 4 (0x4) is not supported at position 7\n"},
      {"v2", Bytes().u32(11 + 2).u8(4).zeros(6).u16(2), PacketStatus::kSkipped, 2,
       "Flow version 2 (0x2) is not supported at position 7\n"},
      {"v0x1234", Bytes().u32(23 + 4).u8(6).zeros(18).u16(0x1234).u16(0),
       PacketStatus::kSkipped, 0x1234, "Flow version 4660 (0x1234) is not supported at position 7\n"},
      {"no packet", Bytes().u32(11).u8(4).zeros(6), PacketStatus::kSkipped, 0,
       "Flow version 0 (0x0) is not supported at position 7\n"},
      {"bad length", Bytes().u32(10).u8(4).zeros(6), PacketStatus::kBadLength, 0, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each entry after a first entry of 7 bytes' worth of data the reader starts behind.
    Bytes b;
    // Seven filler bytes precede the entry and the reader starts at offset 7, so every expected
    // line names position 7.
    b.zeros(7);
    b.b.insert(b.b.end(), c.entry.b.begin(), c.entry.b.end());
    FlowEntryReader r(b.b, 7);
    FlowEntry e;
    std::uint16_t version = 0;
    // The text starts zeroed, so the empty lines expected for kOk and kBadLength mean nothing was
    // written into it.
    EntryText text{};
    ASSERT_EQ(next_packet(r, e, version, text), c.status);
    EXPECT_STREQ(text.data(), c.line);
    // A bad length leaves the reader at the entry's start with no version, so the remaining checks
    // apply only to decoded or skipped entries.
    if (c.status == PacketStatus::kBadLength) {
      EXPECT_EQ(r.position(), 7u);
      continue;
    }
    EXPECT_EQ(version, c.version);
    EXPECT_EQ(r.position(), b.b.size());
    EXPECT_EQ(next_packet(r, e, version, text), PacketStatus::kEnd);
  }
}

TEST(NextPacket, TheBadLengthLineNamesLengthSizeAndPosition) {
  for (std::uint32_t length : {0u, 10u, 1000u}) {
    SCOPED_TRACE(length);
    Bytes b;
    // The first entry spans 11 + 2 = 13 bytes, so the bad one starts at 13, and the file is 13 + 4
    // + 1 + 10 = 28 bytes; the text reports both numbers.
    b.u32(11 + 2).u8(4).zeros(6).u16(5).u32(length).u8(4).zeros(10);
    FlowEntryReader r(b.b);
    FlowEntry e;
    ASSERT_EQ(r.next(e), EntryStatus::kOk);
    ASSERT_EQ(r.next(e), EntryStatus::kBadLength);
    const BadLength bad = r.bad_length();
    EXPECT_EQ(bad.length, length);
    EXPECT_EQ(bad.position, 13u);
    EXPECT_STREQ(bad_length_text(bad, b.b.size()).data(),
                 ("Received a bad-length (" + std::to_string(length) +
                  ") QARVO header in 28 bytes flow file at position 13\n")
                     .c_str());
  }
}

}  // namespace
}  // namespace qarvo::flow
