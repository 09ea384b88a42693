/*
 * Builds, at compile time, a table that maps NetFlow 9 / IPFIX field type numbers to how the field
 * is read and where it lands in a FlowRecord. Numbers 0..211 index a 212-entry array directly, and
 * a short list holds the few higher numbers. Most entries come from two helpers: one makes a
 * name-only entry that is ignored, the other makes an entry that fills a record field. Both
 * look-ups only read this constant data: field_type() goes by number and field_type_by_name() goes
 * by name.
 */
#include "flow/field_types.h"

#include <array>
#include <cstddef>

#include "common/text.h"
#include "flow/flow_record.h"

namespace qarvo::flow {
namespace {

// Byte position of a FlowRecord member, narrowed to the 16-bit `target` field of FieldType.
#define QARVO_AT(field) static_cast<std::uint16_t>(offsetof(FlowRecord, field))
// The prefix-length byte of an address slot follows its 16 address bytes.
#define QARVO_PREFIX_OF(field) static_cast<std::uint16_t>(offsetof(FlowRecord, field) + 16)

// A known but ignored type: width 0 marks the field as ignored, wire length 0 accepts any length,
// and target 0 is never written.
constexpr FieldType named(std::string_view name, std::string_view description = {}) {
  return FieldType{name, 0, kClassIgnored, kUnitPlain, 0, 0, description};
}

// A type that fills `width` bytes at byte position `target` of the record, after reading
// `wire_length` wire bytes as `klass` says (0 means any length).
constexpr FieldType fills(std::string_view name, std::uint16_t wire_length, std::uint8_t klass,
                          std::uint8_t unit, std::uint16_t target, std::uint16_t width,
                          std::string_view description) {
  return FieldType{name, wire_length, klass, unit, target, width, description};
}

using Table = std::array<FieldType, 212>;

// Slots that are never assigned, such as 0, 25, 26, 43 and 211, keep the value-initialised
// FieldType: empty name, class ignored and width 0.
constexpr Table make_table() {
  Table t{};
  // Wire length 0 lets the byte counter arrive in any size; the value is always widened into the
  // 8-byte octets field. Type 85 fills the same field.
  t[1] = fills("NFv9FT_IN_BYTES", 0, kClassUnsigned, kUnitPlain, QARVO_AT(octets), 8,
               "Incoming counter for the number of bytes associated with an IP flow");
  t[2] = fills("NFv9FT_IN_PKTS", 0, kClassUnsigned, kUnitPlain, QARVO_AT(packets), 8,
               "Incoming counter for the number of packets associated with an IP flow");
  t[3] = named("NFv9FT_FLOWS", "Number of flows that were aggregated");
  // One-byte fields use the raw class, so the byte is copied as it is into a one-byte target.
  t[4] = fills("NFv9FT_PROTOCOL", 1, kClassRaw, kUnitPlain, QARVO_AT(protocol), 1,
               "IP protocol byte");
  t[5] = fills("NFv9FT_TOS", 1, kClassRaw, kUnitPlain, QARVO_AT(tos), 1,
               "Type of service byte setting when entering the incoming interface");
  t[6] = fills("NFv9FT_TCP_FLAGS", 1, kClassRaw, kUnitPlain, QARVO_AT(tcp_flags), 1,
               "Cumulative of all the TCP flags seen for this flow");
  t[7] = fills("NFv9FT_L4_SRC_PORT", 2, kClassUnsigned, kUnitPlain, QARVO_AT(port_src), 2,
               "TCP/UDP source port number");
  // IPv4 and IPv6 addresses (types 8 and 27) share the 16-byte ip_src slot. The IPv4 class stores
  // the 4 wire bytes IPv4-mapped, so either version yields one 16-byte form.
  t[8] = fills("NFv9FT_IPV4_SRC_ADDR", 4, kClassIpv4, kUnitPlain, QARVO_AT(ip_src), 16,
               "IPv4 source address");
  // Writes only the prefix-length byte 16 bytes into the ip_src slot, so a mask and an address of
  // the same flow fill separate bytes of one slot.
  t[9] = fills("NFv9FT_SRC_MASK", 1, kClassRaw, kUnitPlain, QARVO_PREFIX_OF(ip_src), 1,
               "The number of contiguous bits in the source address subnet mask");
  t[10] = fills("NFv9FT_INPUT_SNMP", 0, kClassUnsigned, kUnitPlain, QARVO_AT(interface_in), 4,
                "Input interface index");
  t[11] = fills("NFv9FT_L4_DST_PORT", 2, kClassUnsigned, kUnitPlain, QARVO_AT(port_dst), 2,
                "TCP/UDP destination port number");
  t[12] = fills("NFv9FT_IPV4_DST_ADDR", 4, kClassIpv4, kUnitPlain, QARVO_AT(ip_dst), 16,
                "IPv4 destination address");
  t[13] = fills("NFv9FT_DST_MASK", 1, kClassRaw, kUnitPlain, QARVO_PREFIX_OF(ip_dst), 1,
                "The number of contiguous bits in the destination address subnet mask");
  t[14] = fills("NFv9FT_OUTPUT_SNMP", 0, kClassUnsigned, kUnitPlain, QARVO_AT(interface_out), 4,
                "Output interface index");
  t[15] = fills("NFv9FT_IPV4_NEXT_HOP", 4, kClassIpv4, kUnitPlain, QARVO_AT(ip_nexthop), 16,
                "IPv4 address of next-hop router");
  t[16] = fills("NFv9FT_SRC_AS", 0, kClassUnsigned, kUnitPlain, QARVO_AT(asn_src), 4,
                "Source BGP autonomous system number");
  t[17] = fills("NFv9FT_DST_AS", 0, kClassUnsigned, kUnitPlain, QARVO_AT(asn_dst), 4,
                "Destination BGP autonomous system number");
  t[18] = fills("NFv9FT_BGP_IPV4_NEXT_HOP", 4, kClassIpv4, kUnitPlain, QARVO_AT(ip_bgp_nexthop),
                16, "Next-hop router's IP in the BGP domain");
  t[19] = named("NFv9FT_MUL_DST_PKTS", "IP multicast outgoing packet counter");
  t[20] = named("NFv9FT_MUL_DST_BYTES", "IP multicast outgoing byte counter");
  // Uptime milliseconds are later turned into seconds by convert_time: with uptime_origin_ms
  // 1000000000000 and v 5500 the result is 1000000005500 / 1000 = 1000000005.
  t[21] = fills("NFv9FT_LAST_SWITCHED", 4, kClassUnsigned, kUnitUptimeMs, QARVO_AT(last), 8,
                "System uptime at which the last packet of this flow was switched");
  t[22] = fills("NFv9FT_FIRST_SWITCHED", 4, kClassUnsigned, kUnitUptimeMs, QARVO_AT(first), 8,
                "System uptime at which the first packet of this flow was switched");
  t[23] = named("NFv9FT_OUT_BYTES", "Outgoing counter for the number of bytes");
  t[24] = named("NFv9FT_OUT_PKTS", "Outgoing counter for the number of packets");
  t[27] = fills("NFv9FT_IPV6_SRC_ADDR", 16, kClassIpv6, kUnitPlain, QARVO_AT(ip_src), 16,
                "IPv6 source address");
  t[28] = fills("NFv9FT_IPV6_DST_ADDR", 16, kClassIpv6, kUnitPlain, QARVO_AT(ip_dst), 16,
                "IPv6 destination address");
  // For one byte, the unsigned big-endian read gives the same value as the raw copy used for the
  // IPv4 masks.
  t[29] = fills("NFv9FT_IPV6_SRC_MASK", 1, kClassUnsigned, kUnitPlain, QARVO_PREFIX_OF(ip_src), 1,
                "Length of the IPv6 source mask in contiguous bits");
  t[30] = fills("NFv9FT_IPV6_DST_MASK", 1, kClassUnsigned, kUnitPlain, QARVO_PREFIX_OF(ip_dst), 1,
                "Length of the IPv6 destination mask in contiguous bits");
  // The 3-byte wire value is read as an unsigned number and widened into a 4-byte target.
  t[31] = fills("NFv9FT_IPV6_FLOW_LABEL", 3, kClassUnsigned, kUnitPlain, QARVO_AT(flowlabel), 4,
                "IPv6 flow label as per RFC 2460");
  // Type and code share one 16-bit value; for example, type 3 code 1 is stored as 3*256 + 1 = 769.
  t[32] = fills("NFv9FT_ICMP_TYPE", 2, kClassUnsigned, kUnitPlain, QARVO_AT(icmp), 2,
                "Internet Control Message Protocol packet type coded as type*256 + code");
  t[33] = named("NFv9FT_MUL_IGMP_TYPE", "Internet Group Management Protocol packet type");
  t[34] = fills("NFv9FT_SAMPLING_INTERVAL", 4, kClassUnsigned, kUnitPlain,
                QARVO_AT(sampling_multiplier), 4,
                "When using sampled NetFlow, the rate at which packets are sampled");
  t[35] = named("NFv9FT_SAMPLING_ALGORITHM", "The type of algorithm used for sampled NetFlow");
  t[36] = named("NFv9FT_FLOW_ACTIVE_TIMEOUT", "Timeout value (in seconds) for active flow entries");
  t[37] = named("NFv9FT_FLOW_INACTIVE_TIMEOUT",
                "Timeout value (in seconds) for inactive flow entries");
  t[38] = named("NFv9FT_ENGINE_TYPE", "Type of flow switching engine");
  t[39] = named("NFv9FT_ENGINE_ID", "ID number of the flow switching engine");
  t[40] = named("NFv9FT_TOTAL_BYTES_EXP", "Counter of bytes for all flows exported");
  t[41] = named("NFv9FT_TOTAL_PKTS_EXP", "Counter of packets for all flows exported");
  t[42] = named("NFv9FT_TOTAL_FLOWS_EXP", "Counter of flows exported");
  // Five wire bytes: four address bytes, then the prefix length, which the IPv4 class handles as a
  // fifth byte.
  t[44] = fills("NFv9FT_sourceIPv4Prefix", 5, kClassIpv4, kUnitPlain, QARVO_AT(ip_src), 24,
                "IPv4 source address prefix followed by its prefix length");
  t[45] = fills("NFv9FT_destinationIPv4Prefix", 5, kClassIpv4, kUnitPlain, QARVO_AT(ip_dst), 24,
                "IPv4 destination address prefix followed by its prefix length");
  t[46] = fills("NFv9FT_MPLS_TOP_LABEL_TYPE", 1, kClassRaw, kUnitPlain,
                QARVO_AT(mpls_top_label_type), 1, "MPLS top label type");
  t[47] = fills("NFv9FT_MPLS_TOP_LABEL_IP_ADDR", 4, kClassIpv4, kUnitPlain,
                QARVO_AT(mpls_top_label_ip), 16, "Forwarding Equivalent Class of the MPLS top label");
  t[48] = named("NFv9FT_FLOW_SAMPLER_ID", "Identifier shown in \"show flow-sampler\"");
  t[49] = named("NFv9FT_FLOW_SAMPLER_MODE", "The type of algorithm used for sampling data");
  t[50] = named("NFv9FT_FLOW_SAMPLER_RANDOM_INTERVAL",
                "Packet interval at which to sample in random sampling mode");
  t[55] = named("NFv9FT_DST_TOS", "Type of service byte setting when exiting the outgoing interface");
  t[56] = named("NFv9FT_SRC_MAC", "Incoming source MAC address");
  t[57] = named("NFv9FT_DST_MAC", "Outgoing destination MAC address");
  t[58] = named("NFv9FT_SRC_VLAN", "Virtual LAN identifier associated with ingress interface");
  t[59] = named("NFv9FT_DST_VLAN", "Virtual LAN identifier associated with egress interface");
  t[60] = fills("NFv9FT_IP_PROTOCOL_VERSION", 1, kClassRaw, kUnitPlain, QARVO_AT(ip_version), 1,
                "Internet Protocol version: 4 or 6");
  t[61] = named("NFv9FT_DIRECTION", "Flow direction: 0 ingress flow, 1 egress flow");
  t[62] = fills("NFv9FT_IPV6_NEXT_HOP", 16, kClassIpv6, kUnitPlain, QARVO_AT(ip_nexthop), 16,
                "IPv6 address of the next-hop router");
  t[63] = fills("NFv9FT_BGP_IPV6_NEXT_HOP", 16, kClassIpv6, kUnitPlain, QARVO_AT(ip_bgp_nexthop),
                16, "Next-hop router in the BGP domain");
  t[64] = named("NFv9FT_IPV6_OPTION_HEADERS", "Bit-encoded field identifying IPv6 option headers");
  constexpr std::string_view kLabels[] = {
      "NFv9FT_MPLS_LABEL_1", "NFv9FT_MPLS_LABEL_2", "NFv9FT_MPLS_LABEL_3", "NFv9FT_MPLS_LABEL_4",
      "NFv9FT_MPLS_LABEL_5", "NFv9FT_MPLS_LABEL_6", "NFv9FT_MPLS_LABEL_7", "NFv9FT_MPLS_LABEL_8",
      "NFv9FT_MPLS_LABEL_9", "NFv9FT_MPLS_LABEL_10"};
  // Kept in the same order as kLabels, so index i pairs the name of label i+1 with its record
  // field.
  constexpr std::uint16_t kLabelAt[] = {
      QARVO_AT(mpls_label_1), QARVO_AT(mpls_label_2), QARVO_AT(mpls_label_3),
      QARVO_AT(mpls_label_4), QARVO_AT(mpls_label_5), QARVO_AT(mpls_label_6),
      QARVO_AT(mpls_label_7), QARVO_AT(mpls_label_8), QARVO_AT(mpls_label_9),
      QARVO_AT(mpls_label_10)};
  // Assigns types 70..79 to MPLS labels 1..10. Each label takes 3 wire bytes and a 4-byte target.
  for (int i = 0; i < 10; ++i) {
    t[70 + i] = fills(kLabels[i], 3, kClassRaw, kUnitPlain, kLabelAt[i], 4,
                      "MPLS label at this position in the stack: label, experimental bits and "
                      "bottom-of-stack bit");
  }
  t[85] = fills("NFv9FT_IN_PERM_BYTES", 4, kClassUnsigned, kUnitPlain, QARVO_AT(octets), 8,
                "Running byte counter for a permanent flow");

  // IPFIX information elements 128..210.
  constexpr std::string_view kIpfix[] = {
      "IPFIX_bgpNextAdjacentAsNumber", "IPFIX_bgpPrevAdjacentAsNumber",
      "IPFIX_exporterIPv4Address", "IPFIX_exporterIPv6Address", "IPFIX_droppedOctetDeltaCount",
      "IPFIX_droppedPacketDeltaCount", "IPFIX_droppedOctetTotalCount",
      "IPFIX_droppedPacketTotalCount", "IPFIX_flowEndReason", "IPFIX_commonPropertiesId",
      "IPFIX_observationPointId", "IPFIX_icmpTypeCodeIPv6", "IPFIX_mplsTopLabelIPv6Address",
      "IPFIX_lineCardId", "IPFIX_portId", "IPFIX_meteringProcessId", "IPFIX_exportingProcessId",
      "IPFIX_templateId", "IPFIX_wlanChannelId", "IPFIX_wlanSSID", "IPFIX_flowId",
      "IPFIX_observationDomainId", "IPFIX_flowStartSeconds", "IPFIX_flowEndSeconds",
      "IPFIX_flowStartMilliSeconds", "IPFIX_flowEndMilliSeconds", "IPFIX_flowStartMicroSeconds",
      "IPFIX_flowEndMicroSeconds", "IPFIX_flowStartNanoSeconds", "IPFIX_flowEndNanoSeconds",
      "IPFIX_flowStartDeltaMicroSeconds", "IPFIX_flowEndDeltaMicroSeconds",
      "IPFIX_systemInitTimeMilliseconds", "IPFIX_flowDurationMilliseconds",
      "IPFIX_flowDurationMicroseconds", "IPFIX_observedFlowTotalCount",
      "IPFIX_ignoredPacketTotalCount", "IPFIX_ignoredOctetTotalCount",
      "IPFIX_notSentFlowTotalCount", "IPFIX_notSentPacketTotalCount",
      "IPFIX_notSentOctetTotalCount", "IPFIX_destinationIPv6Prefix", "IPFIX_sourceIPv6Prefix",
      "IPFIX_postOctetTotalCount", "IPFIX_postPacketTotalCount", "IPFIX_flowKeyIndicator",
      "IPFIX_postMCastPacketTotalCount", "IPFIX_postMCastOctetTotalCount", "IPFIX_icmpTypeIPv4",
      "IPFIX_icmpCodeIPv4", "IPFIX_icmpTypeIPv6", "IPFIX_icmpCodeIPv6", "IPFIX_udpSourcePort",
      "IPFIX_udpDestinationPort", "IPFIX_tcpSourcePort", "IPFIX_tcpDestinationPort",
      "IPFIX_tcpSequenceNumber", "IPFIX_tcpAcknowledgementNumber", "IPFIX_tcpWindowSize",
      "IPFIX_tcpUrgentPointer", "IPFIX_tcpHeaderLength", "IPFIX_ipHeaderLength",
      "IPFIX_totalLengthIPv4", "IPFIX_payloadLengthIPv6", "IPFIX_ipTTL", "IPFIX_nextHeaderIPv6",
      "IPFIX_mplsPayloadLength", "IPFIX_ipDiffServCodePoint", "IPFIX_ipPrecedence",
      "IPFIX_fragmentFlags", "IPFIX_octetDeltaSumOfSquares", "IPFIX_octetTotalSumOfSquares",
      "IPFIX_mplsTopLabelTTL", "IPFIX_mplsLabelStackLength", "IPFIX_mplsLabelStackDepth",
      "IPFIX_mplsTopLabelExp", "IPFIX_ipPayloadLength", "IPFIX_udpMessageLength",
      "IPFIX_isMulticast", "IPFIX_ipv4IHL", "IPFIX_ipv4Options", "IPFIX_tcpOptions",
      "IPFIX_paddingOctets"};
  // 83 names for 128..210 inclusive. Adding or dropping a name breaks the build instead of quietly
  // moving every later name to the wrong number.
  static_assert(std::size(kIpfix) == 210 - 128 + 1);
  // First marks every IPFIX number as a name-only ignored entry. The fills below must come after
  // this loop, or it would overwrite them.
  for (std::size_t i = 0; i < std::size(kIpfix); ++i) t[128 + i] = named(kIpfix[i]);

  // Reuses the name from kIpfix, so a name search finds this filling entry under the same name the
  // loop gave it.
  t[140] = fills(kIpfix[140 - 128], 16, kClassIpv6, kUnitPlain, QARVO_AT(mpls_top_label_ip), 16,
                 "IPv6 address of the MPLS top label");
  // Epoch seconds need no scaling: convert_time returns the value unchanged.
  t[150] = fills(kIpfix[150 - 128], 4, kClassUnsigned, kUnitEpochS, QARVO_AT(first), 8,
                 "Absolute timestamp of the first packet of this flow, seconds");
  t[151] = fills(kIpfix[151 - 128], 4, kClassUnsigned, kUnitEpochS, QARVO_AT(last), 8,
                 "Absolute timestamp of the last packet of this flow, seconds");
  // Epoch milliseconds are divided by 1000, so 1234567890123 becomes 1234567890 seconds.
  t[152] = fills(kIpfix[152 - 128], 8, kClassUnsigned, kUnitEpochMs, QARVO_AT(first), 8,
                 "Absolute timestamp of the first packet of this flow, milliseconds");
  t[153] = fills(kIpfix[153 - 128], 8, kClassUnsigned, kUnitEpochMs, QARVO_AT(last), 8,
                 "Absolute timestamp of the last packet of this flow, milliseconds");
  t[154] = fills(kIpfix[154 - 128], 8, kClassUnsigned, kUnitEpochUs, QARVO_AT(first), 8,
                 "Absolute timestamp of the first packet of this flow, microseconds");
  t[155] = fills(kIpfix[155 - 128], 8, kClassUnsigned, kUnitEpochUs, QARVO_AT(last), 8,
                 "Absolute timestamp of the last packet of this flow, microseconds");
  t[156] = fills(kIpfix[156 - 128], 8, kClassUnsigned, kUnitEpochNs, QARVO_AT(first), 8,
                 "Absolute timestamp of the first packet of this flow, nanoseconds");
  t[157] = fills(kIpfix[157 - 128], 8, kClassUnsigned, kUnitEpochNs, QARVO_AT(last), 8,
                 "Absolute timestamp of the last packet of this flow, nanoseconds");
  // Delta microseconds are added to the packet's base seconds: v 2500000 gives 2 + base.seconds.
  t[158] = fills(kIpfix[158 - 128], 8, kClassUnsigned, kUnitDeltaUs, QARVO_AT(first), 8,
                 "First packet of this flow relative to the export time, microseconds");
  t[159] = fills(kIpfix[159 - 128], 8, kClassUnsigned, kUnitDeltaUs, QARVO_AT(last), 8,
                 "Last packet of this flow relative to the export time, microseconds");
  // Seventeen wire bytes: a 16-byte IPv6 prefix followed by its prefix length.
  t[169] = fills(kIpfix[169 - 128], 17, kClassIpv6, kUnitPlain, QARVO_AT(ip_dst), 24,
                 "IPv6 destination address prefix followed by its prefix length");
  t[170] = fills(kIpfix[170 - 128], 17, kClassIpv6, kUnitPlain, QARVO_AT(ip_src), 24,
                 "IPv6 source address prefix followed by its prefix length");
  return t;
}

// Built at compile time, so it needs no runtime start-up, and reading it from any thread is just a
// read of constant data.
constexpr Table kTable = make_table();

// A type number above the array's range, paired with its entry.
struct Extra {
  std::uint16_t type;
  FieldType entry;
};

// Searched in order by both look-ups. Type 323 writes the same `first` field as the flow start
// times.
constexpr Extra kExtra[] = {
    {323, fills("NF_F_EVENT_TIME_MSEC", 8, kClassUnsigned, kUnitEpochMs, QARVO_AT(first), 8,
                "Time of the firewall event, milliseconds since 1970")},
    {33000, fills("ASA_NF_F_INGRESS_ACL_ID", 12, kClassRaw, kUnitPlain,
                  QARVO_AT(asa_ingress_acl_id), 12, "Input ACL that permitted or denied the flow")},
    {33001, fills("ASA_NF_F_EGRESS_ACL_ID", 12, kClassRaw, kUnitPlain, QARVO_AT(asa_egress_acl_id),
                  12, "Output ACL that permitted or denied the flow")},
    {40000, fills("ASA_NF_F_USERNAME", 0, kClassRaw, kUnitPlain, QARVO_AT(asa_username), 67,
                  "AAA user name associated with the connection")},
    {40001, fills("ASA_NF_F_XLATE_SRC_ADDR_IPV4", 4, kClassIpv4, kUnitPlain,
                  QARVO_AT(ip_xlate_src), 16, "Translated source IPv4 address")},
    {40002, fills("ASA_NF_F_XLATE_DST_ADDR_IPV4", 4, kClassIpv4, kUnitPlain,
                  QARVO_AT(ip_xlate_dst), 16, "Translated destination IPv4 address")},
    {40003, fills("ASA_NF_F_XLATE_SRC_PORT", 2, kClassUnsigned, kUnitPlain,
                  QARVO_AT(port_xlate_src), 2, "Translated source port")},
    {40004, fills("ASA_NF_F_XLATE_DST_PORT", 2, kClassUnsigned, kUnitPlain,
                  QARVO_AT(port_xlate_dst), 2, "Translated destination port")},
    {40005, fills("ASA_NF_F_FW_EVENT", 1, kClassUnsigned, kUnitPlain, QARVO_AT(asa_event_id), 1,
                  "High-level firewall event")},
};

#undef QARVO_AT
#undef QARVO_PREFIX_OF

}  // namespace

// Numbers below 212 are plain array indexing. 0 returns null, but any other unassigned slot
// returns its empty entry (width 0, class ignored). Higher numbers scan kExtra: 40003 is found,
// while 212 or 33002 return null.
const FieldType* field_type(std::uint16_t type) noexcept {
  if (type < kTable.size()) return type == 0 ? nullptr : &kTable[type];
  for (const Extra& e : kExtra) {
    if (e.type == type) return &e.entry;
  }
  return nullptr;
}

std::uint16_t field_type_by_name(std::string_view name) noexcept {
  // Unassigned slots have empty names, so without this check an empty name would match slot 25 and
  // return 25.
  if (name.empty()) return 0;
  // Starting at 1 skips slot 0, which keeps 0 free as the miss result. The first case-insensitive
  // match wins.
  for (std::size_t i = 1; i < kTable.size(); ++i) {
    if (iequals(kTable[i].name, name)) return static_cast<std::uint16_t>(i);
  }
  // Checked only after the whole array, so an array entry would win over a kExtra entry with the
  // same name.
  for (const Extra& e : kExtra) {
    if (iequals(e.entry.name, name)) return e.type;
  }
  return 0;
}

}  // namespace qarvo::flow
