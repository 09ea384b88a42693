// NetFlow 1, 5, 6, 7 and 8: hand-built packets in, records out.
#include <gtest/gtest.h>

#include "flow/decode_test_util.h"

namespace qarvo::flow {
namespace {

using testing::Bytes;
using testing::Decoder;

// sysUptime 10000 ms, unix_secs 1700000000: time base 1699999990.
Bytes v5_header(std::uint16_t count, std::uint16_t sampling) {
  Bytes b;
  // After the version come the count, uptime, seconds, nanoseconds, sequence, engine type and id,
  // and the sampling word: 24 bytes.
  b.u16(5).u16(count).u32(10000).u32(1700000000).u32(999999).u32(7).u8(0).u8(0).u16(sampling);
  return b;
}

// One v5 record: 10.1.2.3:1025 -> 192.168.7.9:80 via 10.0.0.254, TCP.
void v5_record(Bytes& b, std::uint8_t src_mask = 24, std::uint8_t dst_mask = 0) {
  // 48 bytes in v5 order; the two masks are the bytes just before the final pad.
  b.raw({10, 1, 2, 3}).raw({192, 168, 7, 9}).raw({10, 0, 0, 254});
  b.u16(3).u16(4);                 // input, output
  b.u32(12).u32(3400);             // dPkts, dOctets
  b.u32(5500).u32(9999);           // First, Last (uptime ms)
  b.u16(1025).u16(80).u8(0).u8(0x1b).u8(6).u8(0x20);  // ports, pad, flags, prot, tos
  b.u16(65001).u16(65002).u8(src_mask).u8(dst_mask).u16(0);
}

std::string text(const AddressSlot& s) {
  char buf[64];
  slot_format(s, buf, sizeof buf);
  return buf;
}

// First and Last are uptime milliseconds cut to whole seconds: 5500 gives base + 5 and 9999 gives
// base + 9. Masks move onto the 128-bit scale (96 + 24 = 120), and mask 0 becomes a host prefix of
// 128. offsets holds the record's byte offset, 24, just past the header.
TEST(DecodeV5, ReadsEveryFieldOfARecord) {
  Bytes b = v5_header(1, 0);
  v5_record(b);
  Decoder d;
  EXPECT_EQ(d.decode(b.b), DecodeResult::kGoOn);
  ASSERT_EQ(d.sink.records.size(), 1u);
  const FlowRecord& r = d.sink.records[0];
  EXPECT_EQ(text(r.ip_src), "10.1.2.3/24");
  EXPECT_EQ(r.ip_src.prefix, 120);
  EXPECT_EQ(text(r.ip_dst), "192.168.7.9");  // mask 0: a host
  EXPECT_EQ(r.ip_dst.prefix, 128);
  EXPECT_EQ(text(r.ip_nexthop), "10.0.0.254");
  EXPECT_EQ(r.interface_in, 3u);
  EXPECT_EQ(r.interface_out, 4u);
  EXPECT_EQ(r.packets, 12u);
  EXPECT_EQ(r.octets, 3400u);
  EXPECT_EQ(r.first, 1699999990u + 5u);
  EXPECT_EQ(r.last, 1699999990u + 9u);
  EXPECT_EQ(r.port_src, 1025);
  EXPECT_EQ(r.port_dst, 80);
  EXPECT_EQ(r.tcp_flags, 0x1b);
  EXPECT_EQ(r.protocol, 6);
  EXPECT_EQ(r.tos, 0x20);
  EXPECT_EQ(r.asn_src, 65001u);
  EXPECT_EQ(r.asn_dst, 65002u);
  EXPECT_EQ(r.sampling_multiplier, 1u);
  EXPECT_EQ(r.ip_version, 4);
  EXPECT_EQ(r.flow_version, 5);
  EXPECT_EQ(r.exporter_port, 2055);
  EXPECT_EQ(d.sink.offsets[0], 24u);
}

// The header count is ignored; the number of records is the body length divided by 48, rounded
// down. So 95 bytes give one record, 47 give none, and a count of 30 over three records still
// gives three.
TEST(DecodeV5, RecordCountComesFromTheLengthNotTheHeader) {
  struct Case {
    std::uint16_t count;
    std::size_t body;
    std::size_t records;
  };
  const Case cases[] = {{30, 3 * 48, 3}, {0, 3 * 48, 3}, {1, 47, 0}, {2, 48 + 47, 1}, {5, 0, 0}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.body);
    Bytes b = v5_header(c.count, 0);
    for (std::size_t i = 0; i < c.body / 48; ++i) v5_record(b);
    b.zeros(c.body % 48);
    Decoder d;
    d.decode(b.b);
    EXPECT_EQ(d.sink.records.size(), c.records);
  }
}

// Only sampling mode 1 (top two bits 01) takes the interval from the low 14 bits: 0x4064 gives 100
// and 0x4000 gives 0. Modes 0, 2 and 3 give 1.
TEST(DecodeV5, SamplingModeOneGivesTheInterval) {
  const std::pair<std::uint16_t, std::uint32_t> cases[] = {
      {0x4064, 100}, {0x0064, 1}, {0x8064, 1}, {0xc064, 1}, {0x4000, 0}};
  for (auto [word, multiplier] : cases) {
    SCOPED_TRACE(word);
    Bytes b = v5_header(1, word);
    v5_record(b);
    Decoder d;
    d.decode(b.b);
    ASSERT_EQ(d.sink.records.size(), 1u);
    EXPECT_EQ(d.sink.records[0].sampling_multiplier, multiplier);
    EXPECT_EQ(d.sink.records[0].packets, 12u);  // the correction is the analysis' step
  }
}

// The sink asks to stop after two records, so decode reports kStop and the third record is never
// delivered.
TEST(DecodeV5, StopFromPerFlowProcessingEndsThePacket) {
  Bytes b = v5_header(3, 0);
  for (int i = 0; i < 3; ++i) v5_record(b);
  Decoder d;
  d.sink.stop_after = 2;
  EXPECT_EQ(d.decode(b.b), DecodeResult::kStop);
  EXPECT_EQ(d.sink.records.size(), 2u);
}

// Version 1 has a 16-byte header, no masks and no AS numbers, so both prefixes are 128 and asn_src
// stays 0. The flags byte sits at offset 40 of the 48-byte record, after protocol and tos.
TEST(DecodeV1, FlagsAtFortyAndHostPrefixes) {
  Bytes b;
  b.u16(1).u16(1).u32(2000).u32(1700000000).u32(0);  // 16-byte header, base 1699999998
  b.raw({10, 1, 2, 3}).raw({10, 9, 9, 9}).raw({0, 0, 0, 0});
  b.u16(1).u16(2).u32(5).u32(500).u32(3000).u32(4000);
  b.u16(53).u16(5353).u16(0).u8(17).u8(0).u8(0x02).zeros(7);
  Decoder d;
  d.decode(b.b);
  ASSERT_EQ(d.sink.records.size(), 1u);
  const FlowRecord& r = d.sink.records[0];
  EXPECT_EQ(r.tcp_flags, 0x02);
  EXPECT_EQ(r.protocol, 17);
  EXPECT_EQ(r.ip_src.prefix, 128);
  EXPECT_EQ(r.ip_dst.prefix, 128);
  // First 3000 ms and Last 4000 ms over base 1699999998 give 1700000001 and 1700000002.
  EXPECT_EQ(r.first, 1700000001u);
  EXPECT_EQ(r.last, 1700000002u);
  EXPECT_EQ(r.asn_src, 0u);
}

// A v7 record is a v5 record plus 4 bytes, 52 in all, after a 24-byte header; the trailing 51
// bytes are short of a record and yield nothing. Masks 16 and 8 become prefixes 96 + 16 = 112 and
// 96 + 8 = 104.
TEST(DecodeV7, FiftyTwoByteRecords) {
  Bytes b;
  b.u16(7).u16(2).u32(0).u32(1700000000).u32(0).u32(0).u32(0);
  for (int i = 0; i < 2; ++i) {
    v5_record(b, 16, 8);
    b.zeros(4);
  }
  b.zeros(51);
  Decoder d;
  d.decode(b.b);
  ASSERT_EQ(d.sink.records.size(), 2u);
  EXPECT_EQ(d.sink.records[1].ip_src.prefix, 112);
  EXPECT_EQ(d.sink.records[1].ip_dst.prefix, 104);
  EXPECT_EQ(d.sink.records[1].sampling_multiplier, 1u);
  EXPECT_EQ(d.sink.offsets[1], 24u + 52u);
}

Bytes v8_header(std::uint8_t scheme) {
  Bytes b;
  // A 28-byte v8 header with uptime 4000 ms, so the time base is 1699999996; the aggregation
  // scheme is its only variable byte.
  b.u16(8).u16(1).u32(4000).u32(1700000000).u32(0).u32(0).u8(0).u8(0).u8(scheme).u8(0).u32(0);
  return b;
}

// Schemes 0 and 15 fall outside 1 to 14, so the packet yields no record and one message, but
// decode still returns kGoOn.
TEST(DecodeV8, SchemeOutOfRangeIsReported) {
  for (std::uint8_t scheme : {0, 15}) {
    Bytes b = v8_header(scheme);
    b.zeros(28);
    Decoder d;
    EXPECT_EQ(d.decode(b.b), DecodeResult::kGoOn);
    EXPECT_TRUE(d.sink.records.empty());
    ASSERT_EQ(d.sink.messages.size(), 1u);
    EXPECT_EQ(d.sink.messages[0].text,
              "NetFlow v8 aggregation template " + std::to_string(scheme) +
                  " is out or range (1-14)");
  }
}

TEST(DecodeV8, AggregationSchemesFillTheirFields) {
  // The aggregation templates must be built before any v8 packet is decoded or any scheme is
  // looked up.
  ASSERT_TRUE(build_aggregation_templates().ok());
  {
    // Scheme 1 (AS matrix): flows, packets, octets, first, last, AS numbers, interfaces.
    Bytes b = v8_header(1);
    // A 28-byte scheme 1 record; the record's flows field ends as 1 even though this one carries
    // 3.
    b.u32(3).u32(10).u32(1000).u32(6000).u32(8000).u16(100).u16(200).u16(5).u16(6);
    Decoder d;
    d.decode(b.b);
    ASSERT_EQ(d.sink.records.size(), 1u);
    const FlowRecord& r = d.sink.records[0];
    EXPECT_EQ(r.packets, 10u);
    EXPECT_EQ(r.octets, 1000u);
    EXPECT_EQ(r.first, 1699999996u + 6u);
    EXPECT_EQ(r.last, 1699999996u + 8u);
    EXPECT_EQ(r.asn_src, 100u);
    EXPECT_EQ(r.asn_dst, 200u);
    EXPECT_EQ(r.interface_in, 5u);
    EXPECT_EQ(r.interface_out, 6u);
    EXPECT_EQ(r.flows, 1u);
    EXPECT_EQ(r.flow_template_id, 1);
  }
  {
    // Scheme 14 (full prefix port): masks, protocol, ports; two records and 8 bytes of padding.
    Bytes b = v8_header(14);
    for (int i = 0; i < 2; ++i) {
      b.u32(1).u32(2).u32(3).u32(0).u32(0);
      // The mask bytes 24 then 16 land as ip_dst.prefix 24 and ip_src.prefix 16, as the assertions
      // below show; each record is 40 bytes.
      b.raw({10, 20, 0, 0}).raw({172, 16, 5, 0}).u8(24).u8(16).u8(0x10).u8(17).u16(5000).u16(53);
      b.u16(7).u16(8);
    }
    b.zeros(8);
    Decoder d;
    d.decode(b.b);
    ASSERT_EQ(d.sink.records.size(), 2u);
    const FlowRecord& r = d.sink.records[1];
    // Mask fields are copied as exported (on the 32-bit scale); the analysis moves them.
    EXPECT_TRUE(slot_is_v4mapped(r.ip_src));
    EXPECT_EQ(slot_ipv4(r.ip_src), 0x0a140000u);
    EXPECT_EQ(r.ip_src.prefix, 16);
    EXPECT_EQ(slot_ipv4(r.ip_dst), 0xac100500u);
    EXPECT_EQ(r.ip_dst.prefix, 24);
    EXPECT_EQ(r.tos, 0x10);
    EXPECT_EQ(r.protocol, 17);
    EXPECT_EQ(r.port_src, 5000);
    EXPECT_EQ(r.port_dst, 53);
  }
  // Every scheme from 1 to 14 has a template with fields, and 15 has none.
  for (unsigned s = 1; s <= 14; ++s) {
    const CompiledTemplate* t = aggregation_template(s);
    ASSERT_NE(t, nullptr);
    EXPECT_GT(t->field_count, 0u);
  }
  EXPECT_EQ(aggregation_template(15), nullptr);
}

TEST(DecodePacket, ShortAndUnknownPacketsGiveNothing) {
  // Each packet is empty, shorter than its version's header, of an unknown version (3 or 11), or
  // cut off; every one gives kGoOn and no records.
  const std::vector<std::vector<std::uint8_t>> packets = {
      {}, {0}, {0, 5}, {0, 5, 0, 1}, {0, 1, 0, 1, 0, 0}, {0, 3, 0, 0}, {0, 11, 0, 0, 0, 0},
      {0, 8, 0, 1}, {0, 9, 0, 1}, {0, 10, 0, 16}};
  for (const auto& p : packets) {
    Decoder d(42);
    EXPECT_EQ(d.decode(p), DecodeResult::kGoOn);
    EXPECT_TRUE(d.sink.records.empty());
  }
}

}  // namespace
}  // namespace qarvo::flow
