// Per-flow finishing steps and the per-flow CSV line.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>

#include "analysis/flow_csv.h"
#include "analysis/normalize.h"

namespace qarvo::analysis {
namespace {

using flow::FlowRecord;

// Tests normalize_flow, assign_service and assign_direction on flow records, then the CSV line
// that FlowCsvWriter formats from a finished record. Most tests start from v4_flow: a TCP record
// from port 1025 to port 80 with 10 packets and 1500 octets, whose prefix lengths are set raw.
// Each test normalises the record and checks the derived fields: sampling, times, networks, low
// and high ends, and ICMP codes. The CSV test runs normalize_flow, assign_service and
// assign_direction in that order before formatting.
FlowRecord v4_flow(std::uint32_t src, std::uint8_t src_prefix, std::uint32_t dst,
                   std::uint8_t dst_prefix) {
  FlowRecord r = flow::kFlowRecordPrototype;
  flow::slot_set_ipv4(r.ip_src, src, 32);
  flow::slot_set_ipv4(r.ip_dst, dst, 32);
  // The addresses are set with prefix 32, and the prefix is then overwritten with the raw value
  // under test.
  r.ip_src.prefix = src_prefix;
  r.ip_dst.prefix = dst_prefix;
  r.protocol = 6;
  r.port_src = 1025;
  r.port_dst = 80;
  r.packets = 10;
  r.octets = 1500;
  r.first = 1700000000;
  r.last = 1700000010;
  return r;
}

std::string text(const flow::AddressSlot& s) {
  char buf[64];
  flow::slot_format(s, buf, sizeof buf);
  return buf;
}

TEST(NormalizeFlow, SamplingCorrection) {
  // Counts are multiplied by the multiplier: 10 × 100 = 1000 packets and 150000 octets. A
  // multiplier of 0 is stored as 1 and leaves the counts unchanged. Octets per packet stay 1500 /
  // 10 = 150.
  const std::pair<std::uint32_t, std::uint64_t> cases[] = {{100, 1000}, {1, 10}, {0, 10}};
  for (auto [multiplier, packets] : cases) {
    FlowRecord r = v4_flow(0x0a010203, 128, 0x0a090909, 128);
    r.sampling_multiplier = multiplier;
    ASSERT_TRUE(normalize_flow(r));
    EXPECT_EQ(r.packets, packets);
    EXPECT_EQ(r.octets, packets * 150);
    EXPECT_EQ(r.sampling_multiplier, multiplier == 0 ? 1u : multiplier);
    EXPECT_EQ(r.octperpkt, 150u);
  }
}

TEST(NormalizeFlow, PrefixAbove128StopsThePacket) {
  FlowRecord r = v4_flow(0x0a010203, 129, 0x0a090909, 128);
  EXPECT_FALSE(normalize_flow(r));
  // Either side above 128 rejects the record; the message format takes the source length before
  // the destination length.
  r = v4_flow(0x0a010203, 128, 0x0a090909, 200);
  EXPECT_FALSE(normalize_flow(r));
  char buf[128];
  std::snprintf(buf, sizeof buf, kMsgPrefixOutOfBounds, 129u, 128u);
  EXPECT_STREQ(buf, "Flow prefixlengths out of bounds: max /128, src=/129 and dst=/128 ");
}

TEST(NormalizeFlow, Times) {
  struct Case {
    std::uint64_t first, last, want_last, duration;
  };
  // A last time of 0 becomes first + 1 with duration 1, equal times give 0, 1000 to 19000 gives
  // 18000, and with both 0 nothing is added.
  const Case cases[] = {{1000, 0, 1001, 1}, {1000, 1000, 1000, 0}, {1000, 19000, 19000, 18000},
                        {0, 0, 0, 0}};
  for (const Case& c : cases) {
    FlowRecord r = v4_flow(1, 128, 2, 128);
    r.first = c.first;
    r.last = c.last;
    ASSERT_TRUE(normalize_flow(r));
    EXPECT_EQ(r.last, c.want_last);
    EXPECT_EQ(r.duration, c.duration);
  }
}

TEST(NormalizeFlow, NetworksFromExportedMasks) {
  struct Case {
    std::uint8_t prefix;  // as decoded
    const char* network;
  };
  // Raw IPv4 prefixes up to 32 are read on the 32-bit scale and those from 96 up on the 128-bit
  // scale, less 96. So 24 and 120 both give /24, 104 gives /8, 32 and 128 give a host, and 0 and
  // 96 give the whole space. ip_src keeps its address and is reset to /128.
  const Case cases[] = {
      {24, "10.1.2.0/24"},    // a mask on the 32-bit scale (NetFlow 9 / IPFIX mask fields)
      {120, "10.1.2.0/24"},   // already on the 128-bit scale (NetFlow 5)
      {128, "10.1.2.3"},      // a host
      {32, "10.1.2.3"},       // a /32 mask is a host too
      {96, "0.0.0.0/0"},      // an address without a mask field
      {0, "0.0.0.0/0"},
      {104, "10.0.0.0/8"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.network);
    FlowRecord r = v4_flow(0x0a010203, c.prefix, 0x0a090909, 128);
    ASSERT_TRUE(normalize_flow(r));
    EXPECT_EQ(text(r.ip_net_src), c.network);
    EXPECT_EQ(r.ip_src.prefix, 128);
    EXPECT_EQ(text(r.ip_src), "10.1.2.3");
    EXPECT_EQ(text(r.ip_net_dst), "10.9.9.9");
  }
  // IPv6 lengths are already on the 128 scale: /48 keeps 2001:db8:1 and /0 gives ::/0, while
  // ip_src still prints in full.
  FlowRecord r = flow::kFlowRecordPrototype;
  const std::uint8_t a[16] = {0x20, 0x01, 0x0d, 0xb8, 0, 1, 0, 2, 0, 0, 0, 0, 0, 0, 0, 5};
  flow::slot_set_ipv6(r.ip_src, a, 48);
  flow::slot_set_ipv6(r.ip_dst, a, 0);
  ASSERT_TRUE(normalize_flow(r));
  EXPECT_EQ(text(r.ip_net_src), "2001:db8:1::/48");
  EXPECT_EQ(text(r.ip_net_dst), "::/0");
  EXPECT_EQ(text(r.ip_src), "2001:db8:1:2::5");
}

TEST(NormalizeFlow, LowAndHighFollowTheAddresses) {
  // The lower address goes to ip_lo and brings its own port to port_lo from whichever side it was
  // on, so port_lo is 80 here even though 1025 is the source port.
  FlowRecord r = v4_flow(0x0a090909, 128, 0x0a010203, 128);
  ASSERT_TRUE(normalize_flow(r));
  EXPECT_EQ(text(r.ip_lo), "10.1.2.3");
  EXPECT_EQ(text(r.ip_hi), "10.9.9.9");
  EXPECT_EQ(r.port_lo, 80);
  EXPECT_EQ(r.port_hi, 1025);

  r = v4_flow(0x0a010203, 128, 0x0a090909, 128);
  ASSERT_TRUE(normalize_flow(r));
  EXPECT_EQ(text(r.ip_lo), "10.1.2.3");
  EXPECT_EQ(r.port_lo, 1025);

  r = v4_flow(0x0a010203, 128, 0x0a010203, 128);  // equal: both stay unset
  ASSERT_TRUE(normalize_flow(r));
  EXPECT_EQ(r.port_lo, 0);
  EXPECT_EQ(r.port_hi, 0);
  EXPECT_EQ(r.ip_lo.prefix, 0);
}

TEST(NormalizeFlow, IcmpTypeAndCodeFromTheDestinationPort) {
  struct Case {
    std::uint8_t protocol;
    std::uint16_t icmp, port_dst, want_icmp, want_port_dst;
  };
  // ICMP (1) and ICMPv6 (58) with no icmp value take it from port_dst, and an icmp value already
  // set is kept. Either way both ports are cleared, and TCP is left alone.
  const Case cases[] = {{1, 0, 0x0303, 0x0303, 0}, {58, 0, 0x8000, 0x8000, 0},
                        {1, 0x0800, 0x0303, 0x0800, 0}, {6, 0, 0x0303, 0, 0x0303},
                        {1, 0, 0, 0, 0}};
  for (const Case& c : cases) {
    FlowRecord r = v4_flow(1, 128, 2, 128);
    r.protocol = c.protocol;
    r.icmp = c.icmp;
    r.port_dst = c.port_dst;
    ASSERT_TRUE(normalize_flow(r));
    EXPECT_EQ(r.icmp, c.want_icmp);
    EXPECT_EQ(r.port_dst, c.want_port_dst);
    EXPECT_EQ(r.port_src, c.protocol == 6 ? 1025 : 0);
  }
}

TEST(AssignService, PortTableThenSmallerPort) {
  // Static, so the table starts zeroed and only the entries set below matter; its 65536 entries
  // cover every port.
  static std::uint8_t apps[65536];
  FlowRecord r = v4_flow(1, 128, 2, 128);
  // With no table, the smaller port 80 becomes the service and the application stays 0.
  assign_service(r, 0, nullptr);
  EXPECT_EQ(r.service, 80);
  EXPECT_EQ(r.application, 0);
  apps[80] = 7;
  assign_service(r, 0, apps);
  EXPECT_EQ(r.service, 80);
  EXPECT_EQ(r.application, 7);
  apps[1025] = 9;  // the destination port is tried first: the source port is the larger one
  assign_service(r, 0, apps);
  EXPECT_EQ(r.service, 80);
  r.port_src = 80;
  r.port_dst = 1025;  // now the source port is tried first
  assign_service(r, 0, apps);
  EXPECT_EQ(r.service, 80);
  EXPECT_EQ(r.application, 7);
  r.port_src = 0;  // a zero source port: the destination first
  assign_service(r, 0, apps);
  EXPECT_EQ(r.service, 1025);
  EXPECT_EQ(r.application, 9);
  // For protocol 58, the second argument becomes the application and no port is taken as the
  // service.
  r.protocol = 58;
  assign_service(r, 3, apps);
  EXPECT_EQ(r.application, 3);
  EXPECT_EQ(r.service, 0);
}

TEST(AssignDirection, LocalDomainsFirstThenService) {
  FlowRecord r = v4_flow(1, 128, 2, 128);
  r.service = 80;
  r.domain_src = 1;
  r.domain_dst = 2;
  // When exactly one flag is set, it decides: (false, true) gives 1 and (true, false) gives 0. In
  // the cases where the flags agree, the service decides: it gives 0 when it equals port_dst and 1
  // when it equals port_src.
  assign_direction(r, false, true);
  EXPECT_EQ(r.direction, 1);
  assign_direction(r, true, false);
  EXPECT_EQ(r.direction, 0);
  assign_direction(r, true, true);  // service is the destination port: sent
  EXPECT_EQ(r.direction, 0);
  r.service = 1025;
  assign_direction(r, false, false);
  EXPECT_EQ(r.direction, 1);
}

TEST(FlowCsv, LineAsDocumented) {
  ::setenv("TZ", "UTC", 1);
  ::tzset();
  // With TZ forced to UTC, the formatted times are the same on every host. The source prefix 120
  // makes a /24 network, but the line shows the host address.
  FlowRecord r = v4_flow(0x0a010203, 120, 0xc0a80709, 128);
  r.flow_version = 5;
  const std::uint8_t exporter[4] = {192, 0, 2, 1};
  flow::slot_set_ipv4(r.exporter_ip, (exporter[0] << 24) | (exporter[1] << 16) | (exporter[2] << 8) | exporter[3]);
  r.exporter_port = 2055;
  flow::slot_set_ipv4(r.ip_nexthop, 0x0a0000fe);
  r.tcp_flags = 0x1b;
  r.tos = 0x20;
  r.asn_src = 65001;
  r.asn_dst = 4200000000u;
  r.interface_in = 3;
  r.interface_out = 4;
  ASSERT_TRUE(normalize_flow(r));
  assign_service(r, 0, nullptr);
  r.domain_src = 0;
  r.domain_dst = 12;
  assign_direction(r, false, false);
  FlowCsvWriter w;
  char line[512];
  // format returns the length written, compared with strlen below, and -1 when the line does not
  // fit.
  const int n = w.format(r, "Other", "Lab", line, sizeof line);
  const char* expected =
      "5,0,0,0,0,192.0.2.1,2055,2023-11-14 22:13:20,1700000000,2023-11-14 22:13:30,1700000010,"
      "10,10,1500,10.1.2.3,192.168.7.9,1025,80,27,6,32,65001,4200000000,0,0,10.0.0.254,3,4,"
      "Other,0,Lab,12,0,80,80,0\n";
  EXPECT_STREQ(line, expected);
  EXPECT_EQ(n, static_cast<int>(std::strlen(expected)));

  // The same through printf with the documented format.
  char ref[512];
  // The same values go through the documented printf format, so the writer and the documented
  // column layout cannot drift apart.
  std::snprintf(ref, sizeof ref,
                "%d,0,0,0,0,%s,%u,%s,%llu,%s,%llu,%llu,%llu,%llu,%s,%s,%u,%u,%u,%u,%u,%u,%u,0,0,%s,"
                "%u,%u,%s,%u,%s,%u,%u,%u,%u,%u\n",
                5, "192.0.2.1", 2055u, "2023-11-14 22:13:20", 1700000000ULL, "2023-11-14 22:13:30",
                1700000010ULL, 10ULL, 10ULL, 1500ULL, "10.1.2.3", "192.168.7.9", 1025u, 80u, 27u,
                6u, 32u, 65001u, 4200000000u, "10.0.0.254", 3u, 4u, "Other", 0u, "Lab", 12u, 0u,
                80u, 80u, 0u);
  EXPECT_STREQ(line, ref);

  EXPECT_EQ(w.format(r, "Other", "Lab", line, 40), -1);  // does not fit

  // IPv6 addresses and an unmasked next hop.
  FlowRecord v6 = flow::kFlowRecordPrototype;
  const std::uint8_t a[16] = {0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
  // Unset prototype fields print as zeros, as "::" for addresses and as the epoch for times.
  flow::slot_set_ipv6(v6.ip_src, a, 64);
  flow::slot_set_ipv6(v6.ip_dst, a, 128);
  v6.flow_version = 10;
  ASSERT_TRUE(normalize_flow(v6));
  ASSERT_GT(w.format(v6, "Other", "Other", line, sizeof line), 0);
  EXPECT_STREQ(line,
               "10,0,0,0,0,::,0,1970-01-01 00:00:00,0,1970-01-01 00:00:00,0,0,0,0,2001:db8::1,"
               "2001:db8::1,0,0,0,0,0,0,0,0,0,::,0,0,Other,0,Other,0,0,0,0,0\n");
}

}  // namespace
}  // namespace qarvo::analysis
