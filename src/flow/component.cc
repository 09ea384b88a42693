/*
 * Describes every renderable field of a flow record in one compile-time table, and renders any
 * field, its header or one of its named forms into a caller's bounded buffer. The table is indexed
 * by a case-insensitive hash built at compile time. expand_placeholders scans a template for
 * %object:subject#tag% markers. Flow objects go through render_component, which uses
 * find_component and then either prints the raw field or calls render_name. render_name asks
 * label_lookup, the site view or host_name for text. Statistic objects go through render_value.
 * Each renderer writes straight into the expander's remaining space and returns the length it
 * wrote, or -1 when the request is not supported.
 */
#include "flow/component.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <array>
#include <cstdarg>
#include <cstddef>
#include <cstdio>
#include <cstring>

#include "common/text.h"

namespace qarvo::flow {
namespace {

// Byte offset of a FlowRecord member, narrowed to 16 bits so it fits the Component offset fields.
#define QARVO_FIELD(f) static_cast<std::uint16_t>(offsetof(FlowRecord, f))

using VT = ValueType;
using RK = RenderKind;
// One-letter aliases keep each table row short; they only select which JsonForm a row carries.
constexpr JsonForm N = JsonForm::kNumericName;
constexpr JsonForm V = JsonForm::kNumeric;
constexpr JsonForm T = JsonForm::kName;
constexpr JsonForm W = JsonForm::kNumericNameDomain;

// Builds an entry for one field: the source and destination offsets are the same, and the IP
// version and the three protocol slots start at zero until restrict_to sets them.
constexpr Component single(std::string_view name, std::uint16_t off, std::uint8_t width, VT type,
                           std::uint8_t style, JsonForm json, RK kind, const char* header,
                           const char* name_header, const char* flag_header = nullptr) {
  return Component{name, off,  off,  width,  type,        0,          {0, 0, 0},
                   style, json, kind, header, name_header, flag_header};
}

// Builds an entry that covers two fields, one read at the source offset and one at the destination
// offset, sharing the same width, type and kind.
constexpr Component pair(std::string_view name, std::uint16_t src, std::uint16_t dst,
                         std::uint8_t width, VT type, std::uint8_t style, JsonForm json, RK kind,
                         const char* header, const char* name_header,
                         const char* flag_header = nullptr) {
  return Component{name, src,  dst,  width,  type,        0,          {0, 0, 0},
                   style, json, kind, header, name_header, flag_header};
}

// Takes the entry by value and returns a changed copy, so it can wrap single() or pair() inside
// the constexpr table initializer. Unused protocol slots stay zero.
constexpr Component restrict_to(Component c, std::uint8_t ip_version, std::uint8_t p0 = 0,
                                std::uint8_t p1 = 0, std::uint8_t p2 = 0) {
  c.ip_version = ip_version;
  c.protocols[0] = p0;
  c.protocols[1] = p1;
  c.protocols[2] = p2;
  return c;
}

// Gives a port entry IP version 0 and the same three protocol numbers, so every port-like row
// below carries an identical restriction.
constexpr Component port_entry(Component c) { return restrict_to(c, 0, 6, 17, 132); }

// Row positions are the component indices returned by component_index, and build_index stores them
// as int8_t, so the table must stay under 128 rows. icmp4 and icmp6 read the same icmp field and
// differ only in their IP version and protocol restriction. The ip_mask rows point at the prefix
// member inside the network address slots.
constexpr Component kTable[kComponentCount] = {
    pair("domain", QARVO_FIELD(domain_src), QARVO_FIELD(domain_dst), 4, VT::kDomainId, 2, N,
         RK::kDomain, "Domain", "Domain", "Domain Flag"),
    single("domain_src", QARVO_FIELD(domain_src), 4, VT::kDomainId, 2, N, RK::kDomain,
           "Source Domain", "Source Domain", "Source Domain Flag"),
    single("domain_dst", QARVO_FIELD(domain_dst), 4, VT::kDomainId, 2, N, RK::kDomain,
           "Destination Domain", "Destination Domain", "Destination Domain Flag"),
    single("domain_lo", QARVO_FIELD(domain_lo), 4, VT::kDomainId, 2, N, RK::kDomain, "Low Domain",
           "Low Domain", "Low Domain Flag"),
    single("domain_hi", QARVO_FIELD(domain_hi), 4, VT::kDomainId, 2, N, RK::kDomain,
           "High Domain", "High Domain", "High Domain Flag"),
    pair("ip", QARVO_FIELD(ip_src), QARVO_FIELD(ip_dst), 17, VT::kAddress, 1, W, RK::kHost,
         "IP Address", "Hostname"),
    single("ip_src", QARVO_FIELD(ip_src), 17, VT::kAddress, 1, W, RK::kHost, "Source IP Address",
           "Source Hostname"),
    single("ip_dst", QARVO_FIELD(ip_dst), 17, VT::kAddress, 1, W, RK::kHost,
           "Destination IP Address", "Destination Hostname"),
    pair("ip_net", QARVO_FIELD(ip_net_src), QARVO_FIELD(ip_net_dst), 17, VT::kAddress, 1, W,
         RK::kNetwork, "IP Network", "Network"),
    single("ip_net_src", QARVO_FIELD(ip_net_src), 17, VT::kAddress, 1, W, RK::kNetwork,
           "Source IP Network", "Source Network"),
    single("ip_net_dst", QARVO_FIELD(ip_net_dst), 17, VT::kAddress, 1, W, RK::kNetwork,
           "Destination IP Network", "Destination Network"),
    pair("ip_mask", QARVO_FIELD(ip_net_src.prefix), QARVO_FIELD(ip_net_dst.prefix), 1,
         VT::kPrefixLength, 1, V, RK::kMask, "IP Network Mask", nullptr),
    single("ip_mask_src", QARVO_FIELD(ip_net_src.prefix), 1, VT::kPrefixLength, 1, V, RK::kMask,
           "Source IP Network Mask", nullptr),
    single("ip_mask_dst", QARVO_FIELD(ip_net_dst.prefix), 1, VT::kPrefixLength, 1, V, RK::kMask,
           "Destination IP Network Mask", nullptr),
    single("ip_lo", QARVO_FIELD(ip_lo), 17, VT::kAddress, 1, W, RK::kHost, "Lower IP Address",
           "Lower IP Hostname"),
    single("ip_hi", QARVO_FIELD(ip_hi), 17, VT::kAddress, 1, W, RK::kHost, "Higher IP Address",
           "Higher IP Hostname"),
    single("ip_nexthop", QARVO_FIELD(ip_nexthop), 17, VT::kAddress, 1, W, RK::kHost,
           "Nexthop IP Address", "Nexthop Hostname"),
    single("ip_bgp_nexthop", QARVO_FIELD(ip_bgp_nexthop), 17, VT::kAddress, 1, W, RK::kHost,
           "BGP Nexthop IP Address", "BGP Nexthop Hostname"),
    single("ip_version", QARVO_FIELD(ip_version), 1, VT::kU8, 2, N, RK::kIpVersion, "IP Version",
           "IP Version"),
    single("exporter_ip", QARVO_FIELD(exporter_ip), 17, VT::kAddress, 1, W, RK::kHost,
           "Exporter IP Address", "Exporter IP Address"),
    single("exporter_port", QARVO_FIELD(exporter_port), 2, VT::kPort, 1, N, RK::kPort,
           "Exporter Port", "Exporter Port"),
    pair("interface", QARVO_FIELD(interface_in), QARVO_FIELD(interface_out), 4, VT::kInterface, 2,
         N, RK::kInterface, "Interface", "Interface Name"),
    single("interface_in", QARVO_FIELD(interface_in), 4, VT::kInterface, 2, N, RK::kInterface,
           "Incoming Interface", "Incoming Interface Name"),
    single("interface_out", QARVO_FIELD(interface_out), 4, VT::kInterface, 2, N, RK::kInterface,
           "Outgoing Interface", "Outgoing Interface Name"),
    pair("asn", QARVO_FIELD(asn_src), QARVO_FIELD(asn_dst), 4, VT::kAsn, 2, W, RK::kAsn, "ASN",
         "ASN"),
    single("asn_src", QARVO_FIELD(asn_src), 4, VT::kAsn, 2, W, RK::kAsn, "Source ASN",
           "Source ASN"),
    single("asn_dst", QARVO_FIELD(asn_dst), 4, VT::kAsn, 2, W, RK::kAsn, "Destination ASN",
           "Destination ASN"),
    port_entry(pair("port", QARVO_FIELD(port_src), QARVO_FIELD(port_dst), 2, VT::kPort, 2, N,
                    RK::kPort, "Port", "Port")),
    port_entry(single("port_src", QARVO_FIELD(port_src), 2, VT::kPort, 2, N, RK::kPort,
                      "Source Port", "Source Port")),
    port_entry(single("port_dst", QARVO_FIELD(port_dst), 2, VT::kPort, 2, N, RK::kPort,
                      "Destination Port", "Destination Port")),
    port_entry(single("port_lo", QARVO_FIELD(port_lo), 2, VT::kPort, 2, N, RK::kPort,
                      "Lower Port", "Lower Port")),
    port_entry(single("port_hi", QARVO_FIELD(port_hi), 2, VT::kPort, 2, N, RK::kPort,
                      "Higher Port", "Higher Port")),
    single("service", QARVO_FIELD(service), 2, VT::kPort, 2, N, RK::kPort, "Service Port",
           "Service Port"),
    single("application", QARVO_FIELD(application), 1, VT::kU8, 2, N, RK::kApplication,
           "Application ID", "Application Name"),
    single("protocol", QARVO_FIELD(protocol), 1, VT::kU8, 2, N, RK::kProtocol, "Protocol ID",
           "Protocol Name"),
    single("packets", QARVO_FIELD(packets), 8, VT::kU64, 1, V, RK::kValue, "Packets", nullptr),
    single("octets", QARVO_FIELD(octets), 8, VT::kU64, 1, V, RK::kValue, "Octets", nullptr),
    single("octperpkt", QARVO_FIELD(octperpkt), 8, VT::kU64, 1, V, RK::kValue,
           "Octets Per Packet", nullptr),
    single("first", QARVO_FIELD(first), 8, VT::kU64, 1, V, RK::kValue, "First", nullptr),
    single("last", QARVO_FIELD(last), 8, VT::kU64, 1, V, RK::kValue, "Last", nullptr),
    single("duration", QARVO_FIELD(duration), 8, VT::kU64, 1, V, RK::kValue, "Duration", nullptr),
    single("type", QARVO_FIELD(type), 1, VT::kU8, 2, N, RK::kType, "Type ID", "Type Name"),
    restrict_to(single("tos", QARVO_FIELD(tos), 1, VT::kU8, 2, N, RK::kTos, "TOS ID", "TOS"), 4),
    restrict_to(single("flowlabel", QARVO_FIELD(flowlabel), 4, VT::kU32, 2, N, RK::kFlowlabel,
                       "Flowlabel ID", "Flowlabel"),
                6),
    single("flow_version", QARVO_FIELD(flow_version), 2, VT::kU16, 2, N, RK::kFlowVersion,
           "Flow Version", "Flow Version"),
    single("flow_template_id", QARVO_FIELD(flow_template_id), 2, VT::kU16, 2, N, RK::kValue,
           "Flow Template ID", nullptr),
    single("flow_state", QARVO_FIELD(flow_state), 1, VT::kU8, 2, N, RK::kFlowState, "Flow State",
           "Flow State"),
    restrict_to(single("tcp_flags", QARVO_FIELD(tcp_flags), 1, VT::kU8, 2, N, RK::kTcpFlags,
                       "TCP Flags", "TCP Flags"),
                0, 6),
    restrict_to(single("icmp4", QARVO_FIELD(icmp), 2, VT::kU16, 2, N, RK::kIcmp, "ICMPv4",
                       "ICMPv4"),
                4, 1),
    restrict_to(single("icmp6", QARVO_FIELD(icmp), 2, VT::kU16, 2, N, RK::kIcmp, "ICMPv6",
                       "ICMPv6"),
                6, 58),
    single("direction", QARVO_FIELD(direction), 1, VT::kU8, 2, N, RK::kDirection, "Direction",
           "Direction"),
    single("mpls_top_label_ip", QARVO_FIELD(mpls_top_label_ip), 17, VT::kAddress, 1, W, RK::kHost,
           "MPLS Top Label IP Address", "MPLS Top Labelr IP Address"),
    single("mpls_top_label_type", QARVO_FIELD(mpls_top_label_type), 1, VT::kU8, 1, N,
           RK::kMplsTopLabelType, "MPLS Top Label Type", "MPLS Top Label Type"),
    single("mpls_label_1", QARVO_FIELD(mpls_label_1), 4, VT::kU32, 1, V, RK::kValue,
           "MPLS Label 1", nullptr),
    single("mpls_label_2", QARVO_FIELD(mpls_label_2), 4, VT::kU32, 1, V, RK::kValue,
           "MPLS Label 2", nullptr),
    single("mpls_label_3", QARVO_FIELD(mpls_label_3), 4, VT::kU32, 1, V, RK::kValue,
           "MPLS Label 3", nullptr),
    single("mpls_label_4", QARVO_FIELD(mpls_label_4), 4, VT::kU32, 1, V, RK::kValue,
           "MPLS Label 4", nullptr),
    single("mpls_label_5", QARVO_FIELD(mpls_label_5), 4, VT::kU32, 1, V, RK::kValue,
           "MPLS Label 5", nullptr),
    single("mpls_label_6", QARVO_FIELD(mpls_label_6), 4, VT::kU32, 1, V, RK::kValue,
           "MPLS Label 6", nullptr),
    single("mpls_label_7", QARVO_FIELD(mpls_label_7), 4, VT::kU32, 1, V, RK::kValue,
           "MPLS Label 7", nullptr),
    single("mpls_label_8", QARVO_FIELD(mpls_label_8), 4, VT::kU32, 1, V, RK::kValue,
           "MPLS Label 8", nullptr),
    single("mpls_label_9", QARVO_FIELD(mpls_label_9), 4, VT::kU32, 1, V, RK::kValue,
           "MPLS Label 9", nullptr),
    single("mpls_label_10", QARVO_FIELD(mpls_label_10), 4, VT::kU32, 1, V, RK::kValue,
           "MPLS Label 10", nullptr),
    single("sampling_multiplier", QARVO_FIELD(sampling_multiplier), 4, VT::kU32, 1, V, RK::kValue,
           "Sampling Multiplier", nullptr),
    single("aspect", QARVO_FIELD(aspect), 1, VT::kU8, 2, N, RK::kAspect, "Aspect ID",
           "Aspect Name"),
    single("asa_username", QARVO_FIELD(asa_username), 67, VT::kText, 2, T, RK::kAsa,
           "ASA Username", nullptr),
    pair("asa_acl_id", QARVO_FIELD(asa_ingress_acl_id), QARVO_FIELD(asa_egress_acl_id), 12,
         VT::kAclId, 2, T, RK::kAsa, "ASA ACL ID", nullptr),
    single("asa_ingress_acl_id", QARVO_FIELD(asa_ingress_acl_id), 12, VT::kAclId, 2, T, RK::kAsa,
           "ASA Ingress ACL ID", nullptr),
    single("asa_egress_acl_id", QARVO_FIELD(asa_egress_acl_id), 12, VT::kAclId, 2, T, RK::kAsa,
           "ASA Egress ACL ID", nullptr),
    single("asa_event_id", QARVO_FIELD(asa_event_id), 1, VT::kU8, 1, N, RK::kValue,
           "ASA Event ID", nullptr),
    pair("ip_xlate", QARVO_FIELD(ip_xlate_src), QARVO_FIELD(ip_xlate_dst), 17, VT::kAddress, 1, W,
         RK::kHost, "Translated IP Address", "Translated Hostname"),
    single("ip_xlate_src", QARVO_FIELD(ip_xlate_src), 17, VT::kAddress, 1, W, RK::kHost,
           "Translated Source IP Address", "Translated Source Hostname"),
    single("ip_xlate_dst", QARVO_FIELD(ip_xlate_dst), 17, VT::kAddress, 1, W, RK::kHost,
           "Translated Destination IP Address", "Translated Destination Hostname"),
    port_entry(pair("port_xlate", QARVO_FIELD(port_xlate_src), QARVO_FIELD(port_xlate_dst), 2,
                    VT::kPort, 2, N, RK::kPort, "Translated Port", "Translated Port")),
    port_entry(single("port_xlate_src", QARVO_FIELD(port_xlate_src), 2, VT::kPort, 2, N,
                      RK::kPort, "Translated Source Port", "Translated Source Port")),
    port_entry(single("port_xlate_dst", QARVO_FIELD(port_xlate_dst), 2, VT::kPort, 2, N,
                      RK::kPort, "Translated Destination Port", "Translated Destination Port")),
};

#undef QARVO_FIELD

// ---- bounded output -------------------------------------------------------------------------

// Appends to a caller's buffer, keeping it zero-terminated and cut at size-1 characters.
class Out {
 public:
  // A zero size turns the buffer off: buf_ becomes null, so every put and fmt returns at once and
  // result() stays 0. Otherwise one byte is kept back for the terminator.
  Out(char* buf, std::size_t size) noexcept
      : buf_(size == 0 ? nullptr : buf), cap_(size == 0 ? 0 : size - 1) {
    if (buf_ != nullptr) buf_[0] = '\0';
  }
  void put(std::string_view s) noexcept {
    if (buf_ == nullptr) return;
    std::size_t n = s.size();
    // Clamps the copy to the space left, so a long string is cut rather than overrunning the
    // buffer. For example, with cap_ 5 and len_ 3, "hello" copies only "he".
    if (n > cap_ - len_) n = cap_ - len_;
    std::memcpy(buf_ + len_, s.data(), n);
    len_ += n;
    buf_[len_] = '\0';
  }
  // Adds the character only while there is room; once the buffer is full, later characters are
  // dropped silently.
  void put(char c) noexcept {
    if (buf_ != nullptr && len_ < cap_) {
      buf_[len_++] = c;
      buf_[len_] = '\0';
    }
  }
  // Writes the digits from right to left into a 24-byte scratch array, which holds the 20 digits
  // of the largest 64-bit value. The do-while makes 0 print as "0". For example, 407 is stored as
  // '7', '0', '4' from the end, giving "407".
  void put_uint(std::uint64_t v) noexcept {
    char digits[24];
    char* p = digits + sizeof digits;
    do {
      *--p = static_cast<char>('0' + v % 10);
      v /= 10;
    } while (v != 0);
    put(std::string_view(p, static_cast<std::size_t>(digits + sizeof digits - p)));
  }
  void fmt(const char* format, ...) noexcept __attribute__((format(printf, 2, 3))) {
    if (buf_ == nullptr) return;
    va_list ap;
    va_start(ap, format);
    // vsnprintf is given the remaining capacity plus the terminator byte, so it always leaves the
    // text terminated. It returns the full length it wanted to write.
    const int n = std::vsnprintf(buf_ + len_, cap_ - len_ + 1, format, ap);
    va_end(ap);
    if (n > 0) {
      const auto written = static_cast<std::size_t>(n);
      // Adds only what actually fit. For example, with cap_ 10 and len_ 8, formatting "12345"
      // stores "12"; vsnprintf returns 5, and len_ grows by min(5, 2) to 10.
      len_ += written > cap_ - len_ ? cap_ - len_ : written;
    }
  }
  // The length excludes the terminator; callers use it to advance past the text they wrote.
  int result() const noexcept { return static_cast<int>(len_); }

 private:
  char* buf_;
  std::size_t cap_;
  std::size_t len_ = 0;
};

// Case-insensitive name hash and an open-addressing index over the table, built at compile time.
constexpr std::uint32_t name_hash(std::string_view name) noexcept {
  // This is the 32-bit FNV-1a hash over lowercased bytes, so "IP_SRC" and "ip_src" land in the
  // same slot, matching the case-insensitive compare used in lookup.
  std::uint32_t h = 2166136261u;
  for (char c : name) h = (h ^ static_cast<unsigned char>(ascii_lower(c))) * 16777619u;
  return h;
}

// A power of two, so masking with kIndexSize - 1 is the modulo. It must be larger than
// kComponentCount so that empty slots remain to stop probes.
constexpr std::uint32_t kIndexSize = 256;

// Open addressing with linear probing: each row's name goes to its hash slot, or to the next free
// slot after it. -1 marks an empty slot.
constexpr std::array<std::int8_t, kIndexSize> build_index() {
  std::array<std::int8_t, kIndexSize> index{};
  for (auto& slot : index) slot = -1;
  for (std::size_t i = 0; i < kComponentCount; ++i) {
    std::uint32_t h = name_hash(kTable[i].name) & (kIndexSize - 1);
    while (index[h] >= 0) h = (h + 1) & (kIndexSize - 1);
    index[h] = static_cast<std::int8_t>(i);
  }
  return index;
}

// Evaluated at compile time, so lookups never build or lock anything at run time.
constexpr std::array<std::int8_t, kIndexSize> kIndex = build_index();

// Reinterprets the bytes at a component offset as an AddressSlot. It is only meaningful for rows
// whose offset names an address field (type kAddress).
const AddressSlot& read_slot(const FlowRecord& r, std::uint16_t offset) noexcept {
  return *reinterpret_cast<const AddressSlot*>(reinterpret_cast<const unsigned char*>(&r) +
                                               offset);
}

// Tags beyond the plain value, "header" and "name.header".
enum class Tag : std::uint8_t {
  // Any tag text that parse_tag does not recognise; kind_has_tag rejects it for every kind.
  kUnknown,
  kName,
  kFlag,
  kFlagHeader,
  kLongname,
  kLongnameHeader,
  kType,
  kCode,
  kTypeName,
  kCodeName,
  kTypeHeader,
  kTypeNameHeader,
  kCodeHeader,
  kCodeNameHeader,
};

// Compares case-insensitively against a fixed list. "header" and "name.header" are not in the
// list, because render_component handles them before calling this.
Tag parse_tag(std::string_view tag) noexcept {
  struct Entry {
    std::string_view text;
    Tag tag;
  };
  static constexpr Entry kTags[] = {
      {"name", Tag::kName},
      {"flag", Tag::kFlag},
      {"flag.header", Tag::kFlagHeader},
      {"longname", Tag::kLongname},
      {"longname.header", Tag::kLongnameHeader},
      {"type", Tag::kType},
      {"code", Tag::kCode},
      {"type.name", Tag::kTypeName},
      {"code.name", Tag::kCodeName},
      {"type.header", Tag::kTypeHeader},
      {"type.name.header", Tag::kTypeNameHeader},
      {"code.header", Tag::kCodeHeader},
      {"code.name.header", Tag::kCodeNameHeader},
  };
  for (const Entry& e : kTags) {
    if (iequals(tag, e.text)) return e.tag;
  }
  return Tag::kUnknown;
}

// Whether a kind knows a tag (other than "", "header" and "name.header").
bool kind_has_tag(RK kind, Tag tag) noexcept {
  // Decides which tags a kind can render. A false result makes render_component return -1.
  switch (kind) {
    case RK::kDomain:
      return tag == Tag::kName || tag == Tag::kFlag || tag == Tag::kFlagHeader;
    case RK::kTcpFlags:
      return tag == Tag::kName || tag == Tag::kLongname || tag == Tag::kLongnameHeader;
    // ICMP accepts name, the four type and code forms and their headers, but not the flag or
    // longname tags.
    case RK::kIcmp:
      return tag != Tag::kUnknown && tag != Tag::kFlag && tag != Tag::kFlagHeader &&
             tag != Tag::kLongname && tag != Tag::kLongnameHeader;
    // These kinds have no named form at all, so only the empty tag, "header" and "name.header"
    // work for them.
    case RK::kNetwork:
    case RK::kMask:
    case RK::kValue:
    case RK::kAsa:
      return false;
    default:
      return tag == Tag::kName;
  }
}

// Copies a label (or its miss text) for a key into a local buffer.
struct LabelText {
  // A 256-byte copy of a label; longer labels are cut by Out inside label_lookup.
  char text[256];
  // True when label_lookup wrote its "UNKNOWN(...)" miss text instead of a stored label.
  bool missed() const noexcept { return label_missed(text); }
};

// The 16-bit icmp value holds the type in its high byte and the code in its low byte. The label
// key is the component name followed by the type in hex, or the type and code in hex. For example,
// 0x0300 on icmp4 looks up "icmp4-03" or "icmp4-0300", and falls back to "Type 3" or "Code 0".
void render_icmp_part(const RenderContext& rc, const Component& c, std::uint16_t icmp, bool code,
                      LabelText& out_label, Out& o) noexcept {
  const unsigned type = icmp >> 8;
  const unsigned code_byte = icmp & 0xff;
  const int name_len = static_cast<int>(c.name.size());
  if (!code) {
    label_lookup(rc, out_label.text, sizeof out_label.text, "%.*s-%02x", name_len, c.name.data(),
                 type);
    if (out_label.missed()) {
      o.fmt("Type %u", type);
    } else {
      o.put(out_label.text);
    }
  } else {
    label_lookup(rc, out_label.text, sizeof out_label.text, "%.*s-%02x%02x", name_len,
                 c.name.data(), type, code_byte);
    if (out_label.missed()) {
      o.fmt("Code %u", code_byte);
    } else {
      o.put(out_label.text);
    }
  }
}

void render_name(const RenderContext& rc, const FlowRecord& r, const Component& c, Tag tag,
                 Out& o) noexcept {
  // Address rows are read through read_slot further down, so no integer is read for them and v
  // stays 0.
  const std::uint64_t v = c.type == VT::kAddress ? 0 : read_field(r, c.offset, c.width);
  const auto u = static_cast<unsigned>(v);
  LabelText label;
  char tmp[256];
  switch (c.kind) {
    case RK::kDomain: {
      bool found = false;
      if (rc.site != nullptr) {
        found = tag == Tag::kFlag ? rc.site->domain_flag(u, tmp, sizeof tmp)
                                  : rc.site->domain_name(u, tmp, sizeof tmp);
      }
      o.put(found ? std::string_view(tmp) : std::string_view("??"));
      return;
    }
    case RK::kHost: {
      host_name(rc.site, read_slot(r, c.offset), tmp, sizeof tmp);
      o.put(tmp);
      return;
    }
    case RK::kInterface: {
      char exporter[64];
      // A zero exporter prefix is shown as "unknown"; the 8-byte memcpy also copies the
      // terminating NUL.
      if (r.exporter_ip.prefix == 0) {
        std::memcpy(exporter, "unknown", 8);
      } else {
        slot_format(r.exporter_ip, exporter, sizeof exporter);
      }
      // The key joins the interface number and the exporter, for example "iface-3@unknown". On a
      // miss the output is the bare "3@unknown".
      label_lookup(rc, label.text, sizeof label.text, "iface-%u@%s", u, exporter);
      if (label.missed()) {
        o.fmt("%u@%s", u, exporter);
      } else {
        o.put(label.text);
      }
      return;
    }
    case RK::kAsn: {
      o.put("AS");
      // A value above 65535 is shown in dotted form. For example, 131082 prints "AS2.10" and tries
      // the key "asn-131082" before "asn-2.10".
      if (u <= 65535) {
        o.put_uint(u);
      } else {
        o.put_uint(u >> 16);
        o.put('.');
        o.put_uint(u & 0xffff);
      }
      label_lookup(rc, label.text, sizeof label.text, "asn-%u", u);
      if (label.missed() && u > 65535) {
        // 32-bit AS numbers may be defined in their dotted form.
        label_lookup(rc, label.text, sizeof label.text, "asn-%u.%u", u >> 16, u & 0xffff);
      }
      if (!label.missed()) {
        o.put(" (");
        o.put(label.text);
        o.put(')');
      }
      return;
    }
    case RK::kPort:
      // On a hit the label comes first with the number in parentheses, such as "name (80)"; on a
      // miss only the number is printed.
      label_lookup(rc, label.text, sizeof label.text, "port-%u", u);
      if (label.missed()) {
        o.put_uint(u);
      } else {
        o.put(label.text);
        o.put(" (");
        o.put_uint(u);
        o.put(')');
      }
      return;
    case RK::kApplication:
      label_lookup(rc, label.text, sizeof label.text, "application-%u", u);
      // This prints the label text even on a miss, so an unlabelled value shows the miss text
      // "UNKNOWN(application-%u)" with the pattern, not the number. The kType case below behaves
      // the same way.
      o.put(label.text);
      return;
    case RK::kProtocol:
      label_lookup(rc, label.text, sizeof label.text, "protocol-%u", u);
      if (label.missed()) {
        o.put_uint(u);
      } else {
        o.put(label.text);
      }
      return;
    case RK::kType:
      label_lookup(rc, label.text, sizeof label.text, "type-%u", u);
      o.put(label.text);
      return;
    case RK::kTos:
      label_lookup(rc, label.text, sizeof label.text, "tos-%u", u);
      if (label.missed()) {
        o.fmt("0x%02x", u);
      } else {
        o.put(label.text);
      }
      return;
    case RK::kFlowlabel:
      label_lookup(rc, label.text, sizeof label.text, "flowlabel-%u", u);
      if (label.missed()) {
        o.fmt("0x%03x", u);
      } else {
        o.put(label.text);
      }
      return;
    case RK::kIpVersion:
      o.put("IPv");
      o.put_uint(u);
      return;
    case RK::kFlowVersion:
      // Versions 1 and 5 through 9 are printed as NetFlow versions and 10 as IPFIX. Any other
      // value, such as 4, prints "Flow 4/0x4?".
      switch (u) {
        case 1:
        case 5:
        case 6:
        case 7:
        case 8:
        case 9:
          o.put("NetFlow v");
          o.put_uint(u);
          return;
        case 10:
          o.put("IPFIX");
          return;
        default:
          o.fmt("Flow %u/0x%x?", u, u);
          return;
      }
    case RK::kFlowState:
      switch (u) {
        case 'A':
          o.put("Accepted");
          return;
        case 'D':
          o.put("Dropped");
          return;
        case 'F':
          o.put("Filtered");
          return;
        case 'M':
          o.put("Maximum");
          return;
        case 'O':
          o.put("Out Of Bounds");
          return;
        case 'T':
          o.put("Template");
          return;
        default:
          // A byte that is no printable letter (a zeroed record) shows as '?', never as a NUL
          // inside the text.
          o.put(u >= 0x20 && u < 0x7f ? static_cast<char>(u) : '?');
          o.put(" ???");
          return;
      }
    case RK::kTcpFlags: {
      // Bit n of the value maps to letter n and word n, so only the low six bits count. For
      // example, 0x12 sets bits 1 and 4 and prints "SA", or "SYN, ACK" with the longname tag. No
      // set bits prints "none".
      static constexpr char kLetters[] = "FSRPAU";
      static constexpr const char* kWords[] = {"FIN", "SYN", "RST", "PSH", "ACK", "URG"};
      bool any = false;
      for (unsigned bit = 0; bit < 6; ++bit) {
        if ((u & (1u << bit)) == 0) continue;
        if (tag == Tag::kLongname) {
          if (any) o.put(", ");
          o.put(kWords[bit]);
        } else {
          o.put(kLetters[bit]);
        }
        any = true;
      }
      if (!any) o.put("none");
      return;
    }
    case RK::kIcmp: {
      const std::uint16_t icmp = static_cast<std::uint16_t>(v);
      switch (tag) {
        case Tag::kType:
          o.fmt("0x%02x", icmp >> 8);
          return;
        case Tag::kCode:
          o.fmt("0x%02x", icmp & 0xff);
          return;
        case Tag::kTypeName:
          render_icmp_part(rc, c, icmp, false, label, o);
          return;
        case Tag::kCodeName:
          render_icmp_part(rc, c, icmp, true, label, o);
          return;
        // The plain name tag shows the type name, then the code part. The code is rendered into
        // its own buffer first so it can be dropped afterwards: it is kept only when a code label
        // exists or the code byte is nonzero. For example, type 3 with code 0 and no code label
        // shows just the type.
        default: {
          render_icmp_part(rc, c, icmp, false, label, o);
          LabelText code_label;
          char code_text[256];
          Out code_out(code_text, sizeof code_text);
          render_icmp_part(rc, c, icmp, true, code_label, code_out);
          if (!code_label.missed() || (icmp & 0xff) != 0) {
            o.put(", ");
            o.put(code_text);
          }
          return;
        }
      }
    }
    case RK::kDirection:
      o.put(u != 0 ? "received" : "sent");
      return;
    case RK::kMplsTopLabelType: {
      static constexpr const char* kNames[] = {"Unknown (0x00)", "TE-MIDPT", "ATOM", "VPN",
                                               "BGP", "LDP"};
      // Values 0 to 5 index the name list; anything larger is formatted the same way as entry 0.
      if (u <= 5) {
        o.put(kNames[u]);
      } else {
        o.fmt("Unknown (0x%02x)", u);
      }
      return;
    }
    case RK::kAspect:
      if (rc.site != nullptr &&
          rc.site->aspect_name(static_cast<std::uint8_t>(u), tmp, sizeof tmp)) {
        o.put(tmp);
      } else {
        o.put_uint(u);
      }
      return;
    // kind_has_tag rejects every non-header tag for these kinds, so render_component never reaches
    // render_name for them; the cases only make the switch complete.
    case RK::kNetwork:
    case RK::kMask:
    case RK::kValue:
    case RK::kAsa:
      return;
  }
}

}  // namespace

// A fixed-extent view over the static table; it stays valid for the whole life of the program.
std::span<const Component, kComponentCount> component_table() noexcept {
  return std::span<const Component, kComponentCount>(kTable);
}

int component_index(std::string_view name) noexcept {
  // Probes from the hash slot onward. Reaching an empty slot proves the name is absent, because
  // build_index would have placed it at or before that slot. The loop ends because the index
  // always has empty slots.
  for (std::uint32_t h = name_hash(name) & (kIndexSize - 1);; h = (h + 1) & (kIndexSize - 1)) {
    const int i = kIndex[h];
    if (i < 0) return -1;
    if (iequals(kTable[i].name, name)) return i;
  }
}

// Returns a pointer into the static table, or null for an unknown name.
const Component* find_component(std::string_view name) noexcept {
  const int i = component_index(name);
  return i < 0 ? nullptr : &kTable[i];
}

int render_component(const RenderContext& rc, const FlowRecord* record, std::string_view component,
                     std::string_view tag, char* out, std::size_t size) noexcept {
  const Component* c = find_component(component);
  // An unknown component name gives -1, the same as an unsupported tag, so callers cannot tell the
  // two apart.
  if (c == nullptr) return -1;
  return render_component(rc, record, *c, tag, out, size);
}

// Returns -1 for an unsupported tag or type, 0 when there is no record to read, and otherwise the
// length written, cut to size - 1.
int render_component(const RenderContext& rc, const FlowRecord* record, const Component& c,
                     std::string_view tag, char* out, std::size_t size) noexcept {
  Out o(out, size);
  if (tag.empty()) {
    // Text and ACL fields have no raw numeric form. This check comes before the record check, so
    // they give -1 even without a record.
    if (c.type == VT::kText || c.type == VT::kAclId) return -1;
    if (record == nullptr) return 0;
    switch (c.type) {
      case VT::kAddress: {
        char text[64];
        slot_format(read_slot(*record, c.offset), text, sizeof text);
        o.put(text);
        break;
      }
      case VT::kPrefixLength:
        // A prefix length prints with a leading slash, for example "/24".
        o.put('/');
        o.put_uint(read_field(*record, c.offset, c.width));
        break;
      default:
        o.put_uint(read_field(*record, c.offset, c.width));
        break;
    }
    return o.result();
  }
  // Headers come from the table alone, so they render even when record is null.
  if (iequals(tag, "header")) {
    o.put(c.header);
    return o.result();
  }
  if (iequals(tag, "name.header")) {
    if (c.name_header == nullptr) return -1;
    o.put(c.name_header);
    return o.result();
  }
  const Tag t = parse_tag(tag);
  if (!kind_has_tag(c.kind, t)) return -1;
  switch (t) {
    // Only kDomain rows pass kind_has_tag for this tag, and every kDomain row sets flag_header.
    case Tag::kFlagHeader:
      o.put(c.flag_header);
      return o.result();
    case Tag::kLongnameHeader:
      o.put(c.header);
      return o.result();
    // Headers for the ICMP parts add a suffix to the plain header, for example "ICMPv4 Type"; the
    // name forms share the same header.
    case Tag::kTypeHeader:
    case Tag::kTypeNameHeader:
      o.put(c.header);
      o.put(" Type");
      return o.result();
    case Tag::kCodeHeader:
    case Tag::kCodeNameHeader:
      o.put(c.header);
      o.put(" Code");
      return o.result();
    default:
      break;
  }
  if (record == nullptr) return 0;
  render_name(rc, *record, c, t, o);
  return o.result();
}

// Formats the key into a 300-byte buffer. A key longer than 255 characters, or a format error,
// skips both lookups and goes straight to the miss text. With a site owner, "owner#key" is tried
// first and the plain key second. A hit returns what labels->find wrote into out.
int label_lookup(const RenderContext& rc, char* out, std::size_t size, const char* pattern,
                 ...) noexcept {
  Out o(out, size);
  char key[300];
  va_list ap;
  va_start(ap, pattern);
  const int klen = std::vsnprintf(key, sizeof key, pattern, ap);
  va_end(ap);
  if (rc.labels != nullptr && klen >= 0 && klen <= 255) {
    if (rc.site != nullptr) {
      const std::string_view owner = rc.site->owner_name();
      // Checks that the owner, the '#' and the key together fit the 600-byte buffer before
      // copying; otherwise only the plain key is tried.
      if (!owner.empty() && owner.size() + 1 + static_cast<std::size_t>(klen) < 600) {
        char prefixed[600];
        std::memcpy(prefixed, owner.data(), owner.size());
        prefixed[owner.size()] = '#';
        std::memcpy(prefixed + owner.size() + 1, key, static_cast<std::size_t>(klen));
        const int n = rc.labels->find(
            std::string_view(prefixed, owner.size() + 1 + static_cast<std::size_t>(klen)), out,
            size);
        if (n >= 0) return n;
      }
    }
    const int n = rc.labels->find(std::string_view(key, static_cast<std::size_t>(klen)), out, size);
    if (n >= 0) return n;
  }
  // The miss text holds the raw pattern rather than the expanded key. Its "UNKNOWN" prefix is what
  // label_missed tests for.
  o.put("UNKNOWN(");
  o.put(pattern);
  o.put(')');
  return o.result();
}

bool label_missed(const char* text) noexcept { return istarts_with(text, "UNKNOWN"); }

// Resolves a name only when a site view exists, resolving is turned on and the buffer has room. In
// every other case, and on any failure, it returns the numeric form from slot_format_address.
int host_name(const SiteView* site, const AddressSlot& address, char* out,
              std::size_t size) noexcept {
  if (site != nullptr && site->dns_resolving() && size > 0) {
    char host[NI_MAXHOST];
    int rc;
    // An IPv4-mapped slot keeps the IPv4 address in its last 4 of 16 bytes, so it is resolved as
    // an AF_INET address.
    if (slot_is_v4mapped(address)) {
      sockaddr_in sa{};
      sa.sin_family = AF_INET;
      std::memcpy(&sa.sin_addr, address.addr + 12, 4);
      // NI_NAMEREQD makes getnameinfo fail instead of returning numeric text, so an unresolved
      // address reaches the numeric fallback below.
      rc = getnameinfo(reinterpret_cast<const sockaddr*>(&sa), sizeof sa, host, sizeof host,
                       nullptr, 0, NI_NAMEREQD);
    } else {
      sockaddr_in6 sa{};
      sa.sin6_family = AF_INET6;
      std::memcpy(&sa.sin6_addr, address.addr, 16);
      rc = getnameinfo(reinterpret_cast<const sockaddr*>(&sa), sizeof sa, host, sizeof host,
                       nullptr, 0, NI_NAMEREQD);
    }
    if (rc == 0 && host[0] != '\0') {
      Out o(out, size);
      o.put(host);
      return o.result();
    }
  }
  return slot_format_address(address, out, size);
}

// Parses an optional "_sent" or "_recv" suffix, then a statistic word (case-sensitive) or a
// percentile of exactly two digits with an optional trailing 'i'. For example, "p95i_recv" gives
// Recv, percentile 95 and interpolated. "p5" is rejected, and so is "_sent" alone, since the
// suffix is stripped only when something comes before it.
std::optional<ValueSubject> parse_value_subject(std::string_view s) noexcept {
  ValueSubject v;
  if (s.size() > 5 && s.substr(s.size() - 5) == "_sent") {
    v.dir = ValueSubject::Dir::kSent;
    s.remove_suffix(5);
  } else if (s.size() > 5 && s.substr(s.size() - 5) == "_recv") {
    v.dir = ValueSubject::Dir::kRecv;
    s.remove_suffix(5);
  }
  if (s == "min") {
    v.stat = ValueSubject::Stat::kMin;
  } else if (s == "max") {
    v.stat = ValueSubject::Stat::kMax;
  } else if (s == "avg") {
    v.stat = ValueSubject::Stat::kAvg;
  } else if (s == "tot") {
    v.stat = ValueSubject::Stat::kTot;
  } else if ((s.size() == 3 || (s.size() == 4 && s[3] == 'i')) && (s[0] == 'p' || s[0] == 'P') &&
             s[1] >= '0' && s[1] <= '9' && s[2] >= '0' && s[2] <= '9') {
    v.stat = ValueSubject::Stat::kPercentile;
    v.percentile = static_cast<std::uint8_t>((s[1] - '0') * 10 + (s[2] - '0'));
    v.interpolated = s.size() == 4;
  } else {
    return std::nullopt;
  }
  return v;
}

// Returns -1 for an unparsable subject or a tag other than empty or "header". With the empty tag
// it prints the value with two decimals, or nothing (length 0) when there is no source or no
// value.
int render_value(const ValueSource* source, std::string_view object, std::string_view subject,
                 std::string_view tag, char* out, std::size_t size) noexcept {
  const std::optional<ValueSubject> s = parse_value_subject(subject);
  if (!s) return -1;
  Out o(out, size);
  if (tag.empty()) {
    if (source == nullptr) return 0;
    const std::optional<double> v = source->value(object, *s);
    if (v) o.fmt("%.2f", *v);
    return o.result();
  }
  if (!iequals(tag, "header")) return -1;
  switch (s->stat) {
    case ValueSubject::Stat::kMin:
      o.put("Minimum");
      break;
    case ValueSubject::Stat::kMax:
      o.put("Maximum");
      break;
    case ValueSubject::Stat::kAvg:
      o.put("Average");
      break;
    case ValueSubject::Stat::kTot:
      o.put("Total");
      break;
    case ValueSubject::Stat::kPercentile:
      o.put('p');
      // The percentile is printed as a number, so "p05" gives the header "p5", and the
      // interpolated flag does not appear in the header.
      o.put_uint(s->percentile);
      break;
  }
  if (s->dir == ValueSubject::Dir::kSent) o.put(" Sent");
  if (s->dir == ValueSubject::Dir::kRecv) o.put(" Received");
  return o.result();
}

namespace {

// Fixed-size work areas for object, subject and tag.
constexpr std::size_t kWorkArea = 128;

class Expander {
 public:
  // limit_ keeps one byte back for the terminator that finish() writes. Size 0 would wrap, which
  // is why expand_placeholders returns before constructing this.
  Expander(char* out, std::size_t size) noexcept : out_(out), limit_(size - 1) {}

  void put(char c) noexcept {
    if (len_ < limit_) out_[len_++] = c;
  }
  void put(std::string_view text) noexcept {
    // Copies as much of the text as still fits and drops the rest.
    const std::size_t k = text.size() < limit_ - len_ ? text.size() : limit_ - len_;
    std::memcpy(out_ + len_, text.data(), k);
    len_ += k;
  }
  // Markers go in whole or not at all.
  void marker(const char* format, ...) noexcept __attribute__((format(printf, 2, 3))) {
    char text[512];
    va_list ap;
    va_start(ap, format);
    const int n = std::vsnprintf(text, sizeof text, format, ap);
    va_end(ap);
    // Drops a marker whose formatted text failed or did not fit the 512-byte scratch buffer, and
    // one that would not fit the remaining output, so a half marker never appears.
    if (n <= 0 || static_cast<std::size_t>(n) >= sizeof text) return;
    if (static_cast<std::size_t>(n) > limit_ - len_) return;
    std::memcpy(out_ + len_, text, static_cast<std::size_t>(n));
    len_ += static_cast<std::size_t>(n);
  }
  char* tail() noexcept { return out_ + len_; }
  // Room includes the terminator byte. A callee writing through Out at tail() can therefore add at
  // most room() - 1 characters, and advance() by its result never passes limit_.
  std::size_t room() noexcept { return limit_ - len_ + 1; }
  void advance(int n) noexcept { len_ += static_cast<std::size_t>(n); }
  bool full() const noexcept { return len_ >= limit_; }
  // The buffer is only terminated here, so out is not a valid string until this runs.
  std::size_t finish() noexcept {
    out_[len_] = '\0';
    return len_;
  }

 private:
  char* out_;
  std::size_t limit_;
  std::size_t len_ = 0;
};

}  // namespace

std::size_t expand_placeholders(const RenderContext& rc, const FlowRecord* record,
                                const ValueSource* values, std::string_view templ, char* out,
                                std::size_t size) noexcept {
  // With no buffer at all, nothing can be written, not even a terminator.
  if (size == 0) return 0;
  Expander e(out, size);
  const std::size_t n = templ.size();
  std::size_t i = 0;
  // Stops as soon as the output is full; the rest of the template is ignored.
  while (i < n && !e.full()) {
    if (templ[i] != '%') {
      // Copy the run of plain text up to the next '%' at once.
      const std::size_t next = templ.find('%', i);
      const std::size_t end = next == std::string_view::npos ? n : next;
      e.put(templ.substr(i, end - i));
      i = end;
      continue;
    }
    // "%%" is an escaped percent sign and prints as a single '%'.
    if (i + 1 < n && templ[i + 1] == '%') {
      e.put('%');
      i += 2;
      continue;
    }
    const std::size_t open = i;
    // One pass to the closing '%', noting the first ':' on the way.
    std::size_t close = open + 1;
    std::size_t colon = std::string_view::npos;
    // The scan stops at the next '%', so the subject and tag scans below always end at or before
    // close.
    while (close < n && templ[close] != '%') {
      if (templ[close] == ':' && colon == std::string_view::npos) colon = close;
      ++close;
    }
    const auto pos_open = static_cast<unsigned>(open);
    if (close == n) {
      // Reports the position of the '%' and the template length, then resumes one character later,
      // so the rest is copied as plain text. For example, "x%flow" becomes
      // "x[UNTERMINATEDFORMAT(1,6)]flow".
      e.marker("[UNTERMINATEDFORMAT(%u,%u)]", pos_open, static_cast<unsigned>(n));
      i = open + 1;
      continue;
    }
    const auto pos_close = static_cast<unsigned>(close);
    i = close + 1;
    if (colon == std::string_view::npos) {
      e.marker("[NOOBJECTDELIMITER(%u,%u)]", pos_open, pos_close);
      continue;
    }
    const std::string_view object = templ.substr(open + 1, colon - open - 1);
    if (object.size() > kWorkArea) {
      e.marker("[OBJECTTOOLONG(%u,%u)]", pos_open, pos_close);
      continue;
    }
    std::size_t subject_end = colon + 1;
    // A subject ends at '#' (a tag follows), at '/' or at the closing '%'. Any text after '/' up
    // to the closing '%' is skipped, because i already points past close.
    while (templ[subject_end] != '#' && templ[subject_end] != '/' && templ[subject_end] != '%') {
      ++subject_end;
    }
    const std::string_view subject = templ.substr(colon + 1, subject_end - colon - 1);
    // A subject shorter than two characters is rejected before any lookup.
    if (subject.size() < 2) {
      e.marker("[NOSUBJECT(%u,%u)]", pos_open, pos_close);
      continue;
    }
    if (subject.size() > kWorkArea) {
      e.marker("[SUBJECTTOOLONG(%u,%u)]", pos_open, pos_close);
      continue;
    }
    std::string_view tag;
    // A tag is only read when '#' follows the subject; without '#' the tag stays empty, which
    // selects the raw value.
    if (templ[subject_end] == '#') {
      std::size_t tag_end = subject_end + 1;
      while (templ[tag_end] != '/' && templ[tag_end] != '%') ++tag_end;
      tag = templ.substr(subject_end + 1, tag_end - subject_end - 1);
      if (tag.size() < 2) {
        e.marker("[NOTAG(%u,%u)]", pos_open, pos_close);
        continue;
      }
      if (tag.size() > kWorkArea) {
        e.marker("[TAGTTOOLONG(%u,%u)]", pos_open, pos_close);
        continue;
      }
    }
    int written;
    // Objects are compared case-insensitively. Renderers write in place at the output tail, and
    // the length they return moves the write position past their text.
    if (iequals(object, "flow")) {
      written = render_component(rc, record, subject, tag, e.tail(), e.room());
    } else if (iequals(object, "tva") || iequals(object, "tva_single") ||
               iequals(object, "tva_counter")) {
      written = render_value(values, object, subject, tag, e.tail(), e.room());
    } else {
      // Any other object is dropped silently, leaving no text and no marker.
      continue;
    }
    // A -1 result leaves nothing behind except the terminator Out wrote at the tail, and the
    // marker overwrites it. The marker repeats the object, subject and tag as written.
    if (written < 0) {
      e.marker("[UNKNOWNFORMAT(%.*s,%.*s,%.*s)]", static_cast<int>(object.size()), object.data(),
               static_cast<int>(subject.size()), subject.data(), static_cast<int>(tag.size()),
               tag.data());
    } else {
      e.advance(written);
    }
  }
  // Returns the output length without the terminator, at most size - 1.
  return e.finish();
}

}  // namespace qarvo::flow
