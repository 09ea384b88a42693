// The keyword lists of the filter language: names by code, in listing order, and listing texts.
#include <array>

#include "analysis/filter.h"

namespace qarvo::analysis {
namespace {

using platform::Keyword;

// "none" (code 0) is listed but never parsed as a term.
constexpr Keyword kWhats[] = {
    {"none", 0},       {"ip_version", 2}, {"ipversion", 2}, {"ip", 3}, {"ipv6", 3}, {"ipv4", 3},
    {"prefixlength", 4}, {"type", 5}, {"proto", 6}, {"protocol", 6}, {"icmp", 7},
    {"icmptype", 8}, {"icmpcode", 9}, {"port", 10}, {"iface", 11}, {"interface", 11},
    {"app", 12}, {"application", 12}, {"tos", 13}, {"flowlabel", 14}, {"domain", 15},
    {"asn", 16}, {"packets", 17}, {"octets", 18}, {"octperpkt", 19}, {"pps", 20},
    {"bps", 21}, {"received", 22}, {"recv", 22}, {"rcvd", 22}, {"rcv", 22},
    {"sent", 23}, {"snt", 23}, {"sourceid", 24}, {"flowversion", 25}, {"flowtemplateid", 26},
    {"tcpflag", 27}, {"tcpflags", 27}, {"true", 28}, {"yes", 28}, {"false", 29},
    {"no", 29},
};
// Texts by code, in the same codes as kWhats. Code 1 has a text here but no spelling in kWhats, so
// it can never be typed as a what.
constexpr Keyword kWhatTexts[] = {
    {"None (Ignored)", 0},
    {"Braced part", 1},
    {"Filter on IP version", 2},
    {"Filter on IP address (both IPv4 and IPv6 possible)", 3},
    {"Filter based on prefixlength (Also use a IP_version check, as IPv4 is 32bits, while IPv6 is "
     "128bits)",
     4},
    {"Filter on traffic type", 5},
    {"Filter the protocol", 6},
    {"Filter based on ICMP Type & Code", 7},
    {"Filter based on ICMP Type", 8},
    {"Filter based on ICMP Code", 9},
    {"Filter the port", 10},
    {"Filter based on interface", 11},
    {"Filter the application", 12},
    {"Filter on TOS", 13},
    {"Filter on FlowLabel", 14},
    {"Filter the domain", 15},
    {"Filter the ASN", 16},
    {"Filter the number of packets", 17},
    {"Filter the number of octets", 18},
    {"Filter the number of octets per packet", 19},
    {"Filter based on packets per second (pps)", 20},
    {"Filter based on octets/bytes per second (bps)", 21},
    {"Filter when it is received traffic", 22},
    {"Filter when it is sent traffic", 23},
    {"Filter based on Flow Source ID", 24},
    {"Filter on Flow version", 25},
    {"Filter on Flow Template ID", 26},
    {"Filter on TCP Flags", 27},
    {"Always true", 28},
    {"Always false", 29},
};

// Several spellings share one code. The parser accepts codes at or above kModeExp only after "ip"
// or "prefixlength"; the texts for 5 to 7 say the same.
constexpr Keyword kModes[] = {
    {"src", 1},     {"source", 1},  {"in", 1},           {"dst", 2},          {"destination", 2},
    {"out", 2},     {"both", 3},    {"either", 4},       {"exp", 5},          {"exporter", 5},
    {"exp_src", 6}, {"exporter_src", 6}, {"exp_dst", 7}, {"exporter_dst", 7}, {"nxt", 8},
    {"nexthop", 8}, {"bgpnxt", 9},  {"bgp_nexthop", 9},
};
constexpr Keyword kModeTexts[] = {
    {"Applies to the Source", 1},
    {"Applies to the Destination", 2},
    {"Applies to both the Source and the Destination", 3},
    {"Applies to either the Source or the Destination", 4},
    {"Applies to the exporter (only for 'ip')", 5},
    {"Applies to the src router (only for 'ip')", 6},
    {"Applies to the dst router (only for 'ip')", 7},
    {"Applies to the nexthop address", 8},
    {"Applies to the BGP nexthop address", 9},
};

// Words are matched whole, up to a blank or ')', so symbol operands need blanks around them. For
// example, "port >= 80" parses, while "port>=80" is read as the single word "port>=80". The parser
// accepts code 7 ("&") only with tcpflags.
constexpr Keyword kOperands[] = {
    {"eq", 1}, {"equal", 1}, {"==", 1}, {"ne", 2},  {"!=", 2},   {"ge", 3},   {">=", 3},
    {"gt", 4}, {">", 4},     {"more", 4}, {"le", 5}, {"<=", 5},  {"lt", 6},   {"<", 6},
    {"less", 6}, {"&", 7},
};
constexpr Keyword kOperandTexts[] = {
    {"Equal", 1},      {"Not Equal", 2}, {"Greater Equal", 3},         {"Greater Than", 4},
    {"Less Equal", 5}, {"Less Than", 6}, {"& (Only for TCP Flags)", 7},
};

// Codes are the flag bits; N (no flag) is 0.
constexpr Keyword kTcpFlags[] = {
    {"N", 0}, {"F", 0x01}, {"S", 0x02}, {"R", 0x04}, {"P", 0x08}, {"A", 0x10}, {"U", 0x20},
};
// The parser reads a flags value one character at a time against the names in kTcpFlags and ORs
// their codes. "SA" becomes 0x02 | 0x10 = 0x12, and "N" adds nothing. The printer walks kTcpFlags
// in this order, so 0x12 prints back as "SA".
constexpr Keyword kTcpFlagTexts[] = {
    {"NON", 0},
    {"Finalize (FIN)", 0x01},
    {"Synchronize (SYN)", 0x02},
    {"Reset (RST)", 0x04},
    {"Push (PSH)", 0x08},
    {"Acknowledgement (ACK)", 0x10},
    {"Urgent (URG)", 0x20},
};

// The accessors below index this array by position: whats 0, modes 1, operands 2, tcpflags 3.
// Reordering the entries changes what each accessor returns.
constexpr std::array<FilterKeywordList, 4> kLists{{
    {"whats", kWhats, kWhatTexts},
    {"modes", kModes, kModeTexts},
    {"operands", kOperands, kOperandTexts},
    {"tcpflags", kTcpFlags, kTcpFlagTexts},
}};

// The index is the traffic type code stored in a node. The parser scans codes from 0 until
// filter_traffic_type_name returns an empty name, so "none" (code 0) is an accepted value.
constexpr std::string_view kTrafficTypes[] = {"none",     "broadcast", "multicast", "unicast",
                                              "reserved", "loopback",  "anycast"};

}  // namespace

// The whole table, for listing every keyword list with its texts.
std::span<const FilterKeywordList> filter_keyword_lists() noexcept { return kLists; }
const FilterKeywordList& filter_whats() noexcept { return kLists[0]; }
const FilterKeywordList& filter_modes() noexcept { return kLists[1]; }
const FilterKeywordList& filter_operands() noexcept { return kLists[2]; }
const FilterKeywordList& filter_tcpflags() noexcept { return kLists[3]; }

// Maps a code back to a spelling of that list. Print uses it to turn what, mode and operand codes
// into text.
std::string_view filter_keyword_name(const FilterKeywordList& list, std::uint8_t code) noexcept {
  return platform::keyword_name(list.words, code);
}

// Any code past the last entry (7 and above) gives an empty view. The parser's scan over traffic
// types relies on that empty result to stop.
std::string_view filter_traffic_type_name(std::uint8_t code) noexcept {
  return code < std::size(kTrafficTypes) ? kTrafficTypes[code] : std::string_view{};
}

}  // namespace qarvo::analysis
