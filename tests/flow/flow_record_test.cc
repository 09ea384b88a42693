/*
 * Checks the flow record prototype's defaults, how an address slot prints, masks and converts to
 * and from platform addresses, and which code classify_destination gives a destination. IPv4
 * addresses sit in slots in IPv4-mapped 16-byte form, so an IPv4 prefix is passed as 96 plus its
 * length and printed with the 96 taken off.
 */
#include "flow/flow_record.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

namespace qarvo::flow {
namespace {

TEST(FlowRecordPrototype, DefaultsAsDocumented) {
  const FlowRecord r = flow_record_prototype();
  EXPECT_EQ(r.flows, 1u);
  EXPECT_EQ(r.ip_version, 4u);
  EXPECT_EQ(r.sampling_multiplier, 1u);
  EXPECT_EQ(r.pass, nullptr);
  EXPECT_EQ(r.packets, 0u);
  EXPECT_EQ(r.flow_state, 0u);
  // All twelve slots start as 16 zero bytes with a zeroed pad; only their prefixes differ.
  const AddressSlot* slots[] = {&r.ip_src,     &r.ip_dst,         &r.ip_net_src,  &r.ip_net_dst,
                                &r.ip_lo,      &r.ip_hi,          &r.ip_nexthop,  &r.ip_bgp_nexthop,
                                &r.exporter_ip, &r.mpls_top_label_ip, &r.ip_xlate_src,
                                &r.ip_xlate_dst};
  for (const AddressSlot* s : slots) {
    EXPECT_EQ(s->size, 16u);
    for (std::uint8_t b : s->addr) EXPECT_EQ(b, 0u);
    for (std::uint8_t b : s->pad) EXPECT_EQ(b, 0u);
  }
  EXPECT_EQ(r.ip_src.prefix, 0u);
  EXPECT_EQ(r.ip_net_dst.prefix, 0u);
  EXPECT_EQ(r.ip_xlate_src.prefix, 0u);
  EXPECT_EQ(r.ip_nexthop.prefix, 128u);
  EXPECT_EQ(r.ip_bgp_nexthop.prefix, 128u);
  EXPECT_EQ(r.exporter_ip.prefix, 128u);
  EXPECT_EQ(r.mpls_top_label_ip.prefix, 128u);
}

std::string text(const AddressSlot& s) {
  char buf[64];
  slot_format(s, buf, sizeof buf);
  return buf;
}

TEST(AddressSlot, FormatAndMask) {
  AddressSlot s{};
  slot_set_ipv4(s, 0x0a010203);
  EXPECT_TRUE(slot_is_v4mapped(s));
  EXPECT_EQ(s.prefix, 128u);
  EXPECT_EQ(text(s), "10.1.2.3");
  slot_apply_mask(s, 96 + 24);
  EXPECT_EQ(text(s), "10.1.2.0/24");
  slot_apply_mask(s, 96 + 9);
  EXPECT_EQ(text(s), "10.0.0.0/9");
  // A mask of exactly 96 keeps the ::ffff marker, so the slot still prints as IPv4, now with /0.
  slot_apply_mask(s, 96);
  EXPECT_EQ(text(s), "0.0.0.0/0");

  const std::uint8_t v6[16] = {0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x12, 0x34};
  slot_set_ipv6(s, v6);
  EXPECT_FALSE(slot_is_v4mapped(s));
  EXPECT_EQ(text(s), "2001:db8::1234");
  slot_apply_mask(s, 32);
  EXPECT_EQ(text(s), "2001:db8::/32");

  // An IPv4-mapped address cut below 96 prints in the IPv6 form.
  slot_set_ipv4(s, 0x0a010203);
  // Bits 80 to 95 hold the ffff marker; cutting at 80 clears them, so the slot is no longer
  // IPv4-mapped and prints as ::/80.
  slot_apply_mask(s, 80);
  EXPECT_EQ(text(s), "::/80");

  char small[5];
  slot_set_ipv4(s, 0x0a010203);
  // With 5 bytes the text is cut to four characters plus the terminator, and 4 is returned.
  EXPECT_EQ(slot_format(s, small, sizeof small), 4);
  EXPECT_STREQ(small, "10.1");
}

TEST(AddressSlot, ConvertsToAndFromAddressRecords) {
  platform::Address a = platform::address_from_ipv4(0x0a010203, 24);
  AddressSlot s{};
  s.pad[3] = 7;
  // pad[3] was set to 7 beforehand, so the 0 checked below shows slot_set clears the pad; the /24
  // prefix comes along with the address.
  slot_set(s, a);
  EXPECT_EQ(text(s), "10.1.2.0/24");
  EXPECT_EQ(s.pad[3], 0u);
  EXPECT_EQ(slot_address(s), a);
  char printed[64];
  platform::address_print(a, printed, sizeof printed);
  EXPECT_EQ(text(s), printed);
}

TEST(AddressSlot, ClassifyDestination) {
  struct V4 { std::uint32_t a; std::uint8_t type; };
  constexpr V4 kV4[] = {
      {0xffffffff, 1}, {0x00000000, 4}, {0x00ffffff, 4}, {0x7f000001, 5}, {0xe0000001, 2},
      {0xefffffff, 2}, {0xf0000000, 4}, {0xfffffffe, 4}, {0x0a000001, 3}, {0xdfffffff, 3},
  };
  for (const V4& c : kV4) {
    SCOPED_TRACE(c.a);
    FlowRecord r = flow_record_prototype();
    slot_set_ipv4(r.ip_dst, c.a);
    classify_destination(r);
    EXPECT_EQ(r.type, c.type);
  }
  struct V6 { std::uint8_t b0, b1; std::uint8_t last; std::uint8_t type; };
  // Only the first two bytes and the last are set: ff02 gives 2; the edges of 2000::/3, fc00,
  // fd12, and fe80 to febf give 3; 4000, fec0, ::1 and 1fff:: give 4.
  constexpr V6 kV6[] = {
      {0xff, 0x02, 1, 2}, {0x20, 0x01, 1, 3}, {0x3f, 0xff, 1, 3}, {0x40, 0x00, 1, 4},
      {0xfc, 0x00, 1, 3}, {0xfd, 0x12, 1, 3}, {0xfe, 0x80, 1, 3}, {0xfe, 0xbf, 1, 3},
      {0xfe, 0xc0, 1, 4}, {0x00, 0x00, 1, 4},  // ::1 is reserved
      {0x1f, 0xff, 0, 4},
  };
  for (const V6& c : kV6) {
    // The trace shows the first 16 bits as a number, e.g. fe80 as 65152.
    SCOPED_TRACE(c.b0 * 256 + c.b1);
    std::uint8_t a[16] = {};
    a[0] = c.b0;
    a[1] = c.b1;
    a[15] = c.last;
    FlowRecord r = flow_record_prototype();
    slot_set_ipv6(r.ip_dst, a);
    classify_destination(r);
    EXPECT_EQ(r.type, c.type);
  }
}

}  // namespace
}  // namespace qarvo::flow
