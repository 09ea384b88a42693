// flow/flow_record.h: the normalised form of one exported flow. Every decoder fills one
// FlowRecord per exported flow (starting from the prototype); the analysis engine, the filter
// language, aspect key making and the placeholder expander read it. A record belongs to the
// analysis pass that decodes the packet and lives only during that pass; it holds no locks.
#pragma once

#include <cstddef>
#include <cstdint>
#include <initializer_list>

#include "platform/address.h"

namespace qarvo::analysis {
struct Pass;
}

namespace qarvo::flow {

// One address field of a record: the 18 bytes of an address record (16 address bytes in
// network order, IPv4 kept IPv4-mapped; the prefix length on the 128 scale, IPv4 /n stored as
// 96+n; the size byte, always 16), then 6 zero bytes. Components and keys use the first 17
// bytes (address and prefix length).
struct AddressSlot {
  std::uint8_t addr[16];
  std::uint8_t prefix;
  std::uint8_t size;
  std::uint8_t pad[6];
};
static_assert(sizeof(AddressSlot) == 24);

inline constexpr std::size_t kAddressKeyWidth = 17;

// Conversions from and to the daemon-wide address record (the pad bytes are zeroed).
void slot_set(AddressSlot& slot, const platform::Address& address) noexcept;
platform::Address slot_address(const AddressSlot& slot) noexcept;

// Stores an IPv4 address (host byte order) IPv4-mapped with prefix 96 + prefix_v4.
void slot_set_ipv4(AddressSlot& slot, std::uint32_t ipv4, std::uint8_t prefix_v4 = 32) noexcept;
// Stores 16 IPv6 address bytes (network order) with the given prefix length.
void slot_set_ipv6(AddressSlot& slot, const std::uint8_t* addr16,
                   std::uint8_t prefix = 128) noexcept;
// True when the address is IPv4-mapped (ten zero bytes, two 0xff bytes).
bool slot_is_v4mapped(const AddressSlot& slot) noexcept;
// The IPv4 address (host byte order) of an IPv4-mapped slot.
std::uint32_t slot_ipv4(const AddressSlot& slot) noexcept;
// Clears the address bits beyond `prefix` (0..128) and stores the prefix length.
void slot_apply_mask(AddressSlot& slot, std::uint8_t prefix) noexcept;
// Prints the address as dotted IPv4 (IPv4-mapped with prefix >= 96) or IPv6 text, followed by
// "/%u" unless the prefix length is 128 (less 96 for the IPv4 form). Returns the length written
// (always zero-terminated when size > 0; cut at size-1).
int slot_format(const AddressSlot& slot, char* out, std::size_t size) noexcept;
// The same without the prefix suffix.
int slot_format_address(const AddressSlot& slot, char* out, std::size_t size) noexcept;

// Values of FlowRecord::type, the address type of the destination.
enum AddressType : std::uint8_t {
  kAddrNone = 0,
  kAddrBroadcast = 1,
  kAddrMulticast = 2,
  kAddrUnicast = 3,
  kAddrReserved = 4,
  kAddrLoopback = 5,
  kAddrAnycast = 6,
  kAddrUnknown = 8,
};

// Values of FlowRecord::flow_state.
inline constexpr std::uint8_t kStateAccepted = 'A';
inline constexpr std::uint8_t kStateDropped = 'D';
inline constexpr std::uint8_t kStateFiltered = 'F';
inline constexpr std::uint8_t kStateMaximum = 'M';
inline constexpr std::uint8_t kStateOutOfBounds = 'O';
inline constexpr std::uint8_t kStateTemplate = 'T';

// Field order as the record is defined; integers in host byte order.
struct FlowRecord {
  analysis::Pass* pass;  // the pass decoding the packet (site, counters, file position)
  AddressSlot ip_src;    // prefix holds the exported source mask until analysis moves it
  AddressSlot ip_dst;    // likewise the destination mask
  AddressSlot ip_net_src;
  AddressSlot ip_net_dst;
  AddressSlot ip_lo;  // the lower of ip_src/ip_dst (bytewise over the whole slot)
  AddressSlot ip_hi;
  AddressSlot ip_nexthop;
  AddressSlot ip_bgp_nexthop;
  AddressSlot exporter_ip;
  AddressSlot mpls_top_label_ip;
  AddressSlot ip_xlate_src;
  AddressSlot ip_xlate_dst;
  std::uint64_t flows;      // 1
  std::uint64_t packets;    // after sampling correction
  std::uint64_t octets;     // after sampling correction
  std::uint64_t octperpkt;  // octets / packets, 0 without packets
  std::uint64_t first;      // seconds since 1970-01-01 UTC
  std::uint64_t last;
  std::uint64_t duration;  // last - first
  std::uint32_t flowlabel;
  std::uint32_t interface_in;
  std::uint32_t interface_out;
  std::uint32_t asn_src;
  std::uint32_t asn_dst;
  std::uint32_t source_id;  // NetFlow 9 source id / IPFIX observation domain id
  std::uint16_t port_src;
  std::uint16_t port_dst;
  std::uint16_t port_lo;  // follow the order of ip_lo/ip_hi
  std::uint16_t port_hi;
  std::uint16_t exporter_port;
  std::uint16_t port_xlate_src;
  std::uint16_t port_xlate_dst;
  std::uint16_t flow_version;  // 1, 5, 6, 7, 8, 9, or 10 for IPFIX
  std::uint16_t flow_template_id;
  std::uint8_t ip_version;  // 4 or 6
  std::uint8_t protocol;
  std::uint8_t tos;
  std::uint8_t tcp_flags;
  std::uint8_t type;         // AddressType of the destination
  std::uint8_t direction;    // 0 sent, non-zero received
  std::uint8_t application;  // application id
  std::uint8_t flow_state;   // kState* letter
  std::uint8_t aspect;       // aspect id while rendered for an aspect
  std::uint8_t mpls_top_label_type;  // 0..5
  std::uint32_t mpls_label_1;  // label stack entries as exported (three wire bytes, not swapped)
  std::uint32_t mpls_label_2;
  std::uint32_t mpls_label_3;
  std::uint32_t mpls_label_4;
  std::uint32_t mpls_label_5;
  std::uint32_t mpls_label_6;
  std::uint32_t mpls_label_7;
  std::uint32_t mpls_label_8;
  std::uint32_t mpls_label_9;
  std::uint32_t mpls_label_10;
  std::uint32_t sampling_multiplier;  // 1 when not sampled
  std::uint16_t icmp;                 // type * 256 + code
  std::uint16_t service;              // the port that decided the application
  std::uint32_t domain_src;
  std::uint32_t domain_dst;
  std::uint32_t domain_lo;
  std::uint32_t domain_hi;
  char asa_username[67];  // zero-terminated
  std::uint8_t asa_event_id;
  std::uint8_t asa_ingress_acl_id[12];
  std::uint8_t asa_egress_acl_id[12];
};

using flow_record = FlowRecord;

// Every field zero except flows = 1, ip_version = 4, sampling_multiplier = 1, every address
// size byte 16, and prefix 128 in ip_nexthop, ip_bgp_nexthop, exporter_ip and
// mpls_top_label_ip. Decoders copy it (completed with exporter address and port, flow_version
// and flow_state 'A') before each record.
constexpr FlowRecord make_flow_record_prototype() noexcept {
  FlowRecord r{};
  r.flows = 1;
  r.ip_version = 4;
  r.sampling_multiplier = 1;
  for (AddressSlot* s : {&r.ip_src, &r.ip_dst, &r.ip_net_src, &r.ip_net_dst, &r.ip_lo, &r.ip_hi,
                         &r.ip_nexthop, &r.ip_bgp_nexthop, &r.exporter_ip, &r.mpls_top_label_ip,
                         &r.ip_xlate_src, &r.ip_xlate_dst}) {
    s->size = 16;
  }
  r.ip_nexthop.prefix = 128;
  r.ip_bgp_nexthop.prefix = 128;
  r.exporter_ip.prefix = 128;
  r.mpls_top_label_ip.prefix = 128;
  return r;
}
inline constexpr FlowRecord kFlowRecordPrototype = make_flow_record_prototype();
inline FlowRecord flow_record_prototype() noexcept { return kFlowRecordPrototype; }

// Address type of a destination address: IPv4 255.255.255.255 broadcast; first octet 0
// reserved, 127 loopback, 224..239 multicast, 240..255 reserved; else unicast. IPv6: ff00::/8
// multicast; 2000::/3, fc00::/7, fe80::/10 unicast; everything else (::1 included) reserved.
std::uint8_t classify_address(const AddressSlot& slot) noexcept;
// Sets record.type from record.ip_dst.
inline void classify_destination(FlowRecord& record) noexcept {
  record.type = classify_address(record.ip_dst);
}

}  // namespace qarvo::flow
