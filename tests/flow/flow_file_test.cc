// Stored flow entries: both header forms, and every way an entry can be bad.
#include <gtest/gtest.h>

#include "flow/decode_test_util.h"
#include "flow/flow_file.h"

namespace qarvo::flow {
namespace {

using testing::Bytes;

TEST(FlowEntryReader, BothHeaderFormsAndBadEntries) {
  Bytes b;
  b.u32(11 + 3).u8(4).raw({192, 0, 2, 1}).u16(2055).raw({0, 5, 9});          // 11-byte form
  b.u32(23 + 2).u8(6).zeros(15).u8(1).u16(4739).raw({0, 10});                 // 23-byte form (::1)
  b.u32(11 + 1).u8(5).zeros(6).u8(0xee);                                      // family 5: skipped
  b.u32(20).u8(6).zeros(15);                                                  // family 6, too short
  std::vector<std::uint8_t> ok_packet = {0, 9};
  append_flow_entry(b.b, ipv4_mapped(std::array<std::uint8_t, 4>{10, 0, 0, 1}.data()), 9, ok_packet);
  b.raw({0, 0, 0});  // fewer than 4 bytes left: the end

  FlowEntryReader r(b.b);
  FlowEntry e;
  ASSERT_EQ(r.next(e), EntryStatus::kOk);
  EXPECT_EQ(e.family, 4);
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
  EXPECT_EQ(r.next(e), EntryStatus::kEnd);
  EXPECT_EQ(r.next(e), EntryStatus::kEnd);
}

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

}  // namespace
}  // namespace qarvo::flow
