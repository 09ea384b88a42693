/*
 * Tests placeholder expansion and component rendering for flow records: a template's
 * %object:subject#tag% fields become addresses, numbers, names or column captions, and malformed
 * ones become bracketed markers. The fakes stand in for the three inputs a render draws on.
 * FakeSite supplies the site's owner, resolving switch, domain names and aspect names. FakeLabels
 * answers label lookups from a map, and FixedValues returns fixed numbers for the "tva" object.
 * ComponentTest owns the label store and builds a RenderContext over it on each call, so labels
 * put mid-test apply to every later expansion. The last tests check the component table itself:
 * its order, its lookup and where its fields lie inside FlowRecord.
 */
#include "flow/component.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <map>
#include <string>
#include <string_view>

namespace qarvo::flow {
namespace {

// Site answers kept in public fields so each test sets only what it needs; a default FakeSite has
// resolving off, an empty owner and no domains or aspects.
class FakeSite : public SiteView {
 public:
  bool dns = false;
  std::string owner;
  std::map<std::uint32_t, std::pair<std::string, std::string>> domains;  // id -> name, flag
  std::map<std::uint8_t, std::string> aspects;

  bool dns_resolving() const noexcept override { return dns; }
  std::string_view owner_name() const noexcept override { return owner; }
  bool domain_name(std::uint32_t id, char* out, std::size_t size) const noexcept override {
    auto it = domains.find(id);
    if (it == domains.end()) return false;
    std::snprintf(out, size, "%s", it->second.first.c_str());
    return true;
  }
  // Same lookup as domain_name, but gives the second string of the pair, which the #flag tag
  // reads.
  bool domain_flag(std::uint32_t id, char* out, std::size_t size) const noexcept override {
    auto it = domains.find(id);
    if (it == domains.end()) return false;
    std::snprintf(out, size, "%s", it->second.second.c_str());
    return true;
  }
  // An unknown aspect id returns false; the renderer then prints the bare id, as with aspect 3 in
  // NamesFromTheSite.
  bool aspect_name(std::uint8_t id, char* out, std::size_t size) const noexcept override {
    auto it = aspects.find(id);
    if (it == aspects.end()) return false;
    std::snprintf(out, size, "%s", it->second.c_str());
    return true;
  }
};

// Only object "tva" has values. A percentile stat returns its own number plus 0.5 when
// interpolated, so p95 gives 95 and P05i gives 5.5. Other stats return 2/3 for the received
// direction and 1234.5 otherwise.
class FixedValues : public ValueSource {
 public:
  std::optional<double> value(std::string_view object,
                              const ValueSubject& s) const noexcept override {
    if (object != "tva") return std::nullopt;
    if (s.stat == ValueSubject::Stat::kPercentile) return s.percentile + (s.interpolated ? 0.5 : 0);
    if (s.dir == ValueSubject::Dir::kRecv) return 2.0 / 3.0;
    return 1234.5;
  }
};

// A label store in a map, answering as the daemon's store does: the text cut to the buffer.
class FakeLabels : public LabelLookup {
 public:
  std::map<std::string, std::string, std::less<>> texts;
  // Returns -1 on a miss, and otherwise the count copied: at most size - 1 characters, followed by
  // a NUL. A zero size copies nothing and returns 0. For example "ssh-with-a-long-name" with size
  // 6 copies "ssh-w" and returns 5.
  int find(std::string_view key, char* out, std::size_t size) const noexcept override {
    const auto it = texts.find(key);
    if (it == texts.end()) return -1;
    if (size == 0) return 0;
    const std::size_t n = std::min(it->second.size(), size - 1);
    std::memcpy(out, it->second.data(), n);
    out[n] = '\0';
    return static_cast<int>(n);
  }
};

FlowRecord sample_record() {
  FlowRecord r = flow_record_prototype();
  slot_set_ipv4(r.ip_src, 0x0a010203);
  r.ip_net_src = r.ip_src;
  slot_apply_mask(r.ip_net_src, 96 + 24);
  slot_set_ipv4(r.ip_dst, 0xc0a80001);
  slot_set_ipv4(r.exporter_ip, 0xc0000201);
  r.flow_version = 9;
  r.flow_state = 'A';
  r.packets = 10;
  // This is above 2^32, so the octets case checks that all 11 digits render.
  r.octets = 12345678901ull;
  r.port_src = 51000;
  r.port_dst = 80;
  r.protocol = 6;
  // 65536 renders in dotted form as AS1.0 (1 * 65536 + 0), while 64512 stays AS64512.
  r.asn_src = 65536;
  r.asn_dst = 64512;
  r.interface_in = 3;
  // 0x12 is SYN (0x02) plus ACK (0x10), rendered as SA or as SYN, ACK.
  r.tcp_flags = 0x12;
  // The high byte is the ICMP type and the low byte the code: type 8, code 0.
  r.icmp = 0x0800;
  // 0x10 is 16, the number the tos-16 label key uses.
  r.tos = 0x10;
  r.flowlabel = 5;
  r.application = 7;
  r.type = 3;
  return r;
}

// Fixture owning the label store; each expansion builds its context afresh, so labels put during a
// test reach every later call.
class ComponentTest : public ::testing::Test {
 protected:
  void label_put(const std::string& key, const std::string& text) { labels_.texts[key] = text; }
  RenderContext context(const SiteView* site = nullptr) const { return {site, &labels_}; }
  // Expands into a 1024-byte array but passes size as the limit, so size must not exceed 1024; it
  // also checks that the returned length matches the NUL-terminated text.
  std::string expand(const FlowRecord* r, std::string_view templ, const SiteView* site = nullptr,
                     const ValueSource* values = nullptr, std::size_t size = 1024) {
    char out[1024];
    const std::size_t n = expand_placeholders(context(site), r, values, templ, out, size);
    EXPECT_EQ(n, std::strlen(out));
    return std::string(out, n);
  }

  FakeLabels labels_;
};

// A template and the exact text it must expand to.
struct Case {
  std::string_view templ;
  std::string_view expected;
};

TEST_F(ComponentTest, PlaceholdersWithoutLabels) {
  const FlowRecord r = sample_record();
  constexpr Case kCases[] = {
      {"%flow:ip_src%", "10.1.2.3"},
      {"%flow:ip_net_src%", "10.1.2.0/24"},
      {"%flow:ip_mask_src%", "/120"},
      {"%FLOW:IP_SRC%", "10.1.2.3"},
      {"%flow:ip_src/ignored text%", "10.1.2.3"},
      {"%flow:ip_src#name%", "10.1.2.3"},
      {"%flow:ip_net_src#name%", "[UNKNOWNFORMAT(flow,ip_net_src,name)]"},
      {"%flow:asn_src#name%", "AS1.0"},
      {"%flow:asn_dst#name%", "AS64512"},
      {"%flow:asn_src%", "65536"},
      {"%flow:port_dst#name%", "80"},
      {"%flow:port#name%", "51000"},
      {"%flow:port_dst%", "80"},
      {"%flow:octets%", "12345678901"},
      {"%flow:icmp4#name%", "Type 8"},
      {"%flow:icmp4#type%", "0x08"},
      {"%flow:icmp4#code%", "0x00"},
      {"%flow:icmp4#code.name%", "Code 0"},
      {"%flow:icmp6#type.name%", "Type 8"},
      {"%flow:tcp_flags#name%", "SA"},
      {"%flow:tcp_flags#longname%", "SYN, ACK"},
      {"%flow:tcp_flags%", "18"},
      {"%flow:protocol#name%", "6"},
      {"%flow:application#name%", "UNKNOWN(application-%u)"},
      {"%flow:type#name%", "UNKNOWN(type-%u)"},
      {"%flow:tos#name%", "0x10"},
      {"%flow:flowlabel#name%", "0x005"},
      {"%flow:interface_in#name%", "3@192.0.2.1"},
      {"%flow:interface#name%", "3@192.0.2.1"},
      {"%flow:interface_out#name%", "0@192.0.2.1"},
      {"%flow:ip_version#name%", "IPv4"},
      {"%flow:flow_version#name%", "NetFlow v9"},
      {"%flow:flow_state#name%", "Accepted"},
      {"%flow:direction#name%", "sent"},
      {"%flow:mpls_top_label_type#name%", "Unknown (0x00)"},
      {"%flow:domain_src#name%", "??"},
      {"%flow:domain#flag%", "??"},
      {"%flow:aspect#name%", "0"},
      {"%flow:exporter_port#name%", "0"},
      {"%flow:asa_username%", "[UNKNOWNFORMAT(flow,asa_username,)]"},
      {"%flow:asa_acl_id%", "[UNKNOWNFORMAT(flow,asa_acl_id,)]"},
      {"%flow:packets#name%", "[UNKNOWNFORMAT(flow,packets,name)]"},
      {"%flow:ip_mask#name.header%", "[UNKNOWNFORMAT(flow,ip_mask,name.header)]"},
      {"%flow:port_dst#longname%", "[UNKNOWNFORMAT(flow,port_dst,longname)]"},
      {"src=%flow:ip_src%:%flow:port_src% dst=%flow:ip_dst%:%flow:port_dst%",
       "src=10.1.2.3:51000 dst=192.168.0.1:80"},
  };
  // SCOPED_TRACE prints the template on failure, so the failing row of the table can be found.
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.templ);
    EXPECT_EQ(expand(&r, c.templ), c.expected);
  }
}

// Label keys are built from the value: asn-, port-, protocol-, application-, type-, tos- and
// flowlabel- followed by the number, icmp4- followed by the type as two hex digits or the type and
// code as four, and iface-<index>@<exporter>. A found label replaces the name, except that ASNs
// append it, as in AS64512 (Private Use), and ports put the number after it, as in http (80).
TEST_F(ComponentTest, PlaceholdersWithLabels) {
  label_put("asn-64512", "Private Use");
  label_put("asn-65536", "Wide");
  label_put("port-80", "http");
  label_put("icmp4-08", "Echo Request");
  label_put("protocol-6", "TCP");
  label_put("application-7", "WEB");
  label_put("type-3", "Unicast");
  label_put("tos-16", "Low Delay");
  label_put("flowlabel-5", "Five");
  label_put("iface-3@192.0.2.1", "ge-0/0/1");
  FlowRecord r = sample_record();
  // port_src 51000 has no label, so it stays a bare number; icmp6 does not read the icmp4 labels
  // and stays Type 8.
  constexpr Case kCases[] = {
      {"%flow:asn_dst#name%", "AS64512 (Private Use)"},
      {"%flow:asn_src#name%", "AS1.0 (Wide)"},
      {"%flow:port_dst#name%", "http (80)"},
      {"%flow:port_src#name%", "51000"},
      {"%flow:icmp4#name%", "Echo Request"},
      {"%flow:icmp4#type.name%", "Echo Request"},
      {"%flow:icmp6#name%", "Type 8"},
      {"%flow:protocol#name%", "TCP"},
      {"%flow:application#name%", "WEB"},
      {"%flow:type#name%", "Unicast"},
      {"%flow:tos#name%", "Low Delay"},
      {"%flow:flowlabel#name%", "Five"},
      {"%flow:interface_in#name%", "ge-0/0/1"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.templ);
    EXPECT_EQ(expand(&r, c.templ), c.expected);
  }

  // ICMP names combine type and code. With these values, no labels give Type 3, Code 1; a type
  // label alone gives Unreachable, Code 1; and both give Unreachable, Host. A code of 0 without a
  // label is left out, so 0x0800 showed just Echo Request until icmp4-0800 was put.
  label_put("icmp4-0800", "No Code");
  EXPECT_EQ(expand(&r, "%flow:icmp4#name%"), "Echo Request, No Code");
  r.icmp = 0x0301;
  EXPECT_EQ(expand(&r, "%flow:icmp4#name%"), "Type 3, Code 1");
  label_put("icmp4-03", "Unreachable");
  EXPECT_EQ(expand(&r, "%flow:icmp4#name%"), "Unreachable, Code 1");
  label_put("icmp4-0301", "Host");
  EXPECT_EQ(expand(&r, "%flow:icmp4#name%"), "Unreachable, Host");
  // code.name gives the code's label alone.
  EXPECT_EQ(expand(&r, "%flow:icmp4#code.name%"), "Host");
}

// With a site whose owner is main, the key main#port-80 is tried before port-80; without a site,
// only the plain key is used. A key under another owner, other#port-443, is not used, so port 443
// finds nothing and prints bare.
TEST_F(ComponentTest, OwnerSiteLabelsComeFirst) {
  label_put("port-80", "http");
  label_put("main#port-80", "intranet");
  label_put("other#port-443", "wrong owner");
  FakeSite site;
  site.owner = "main";
  FlowRecord r = sample_record();
  EXPECT_EQ(expand(&r, "%flow:port_dst#name%", &site), "intranet (80)");
  EXPECT_EQ(expand(&r, "%flow:port_dst#name%"), "http (80)");
  r.port_dst = 443;
  EXPECT_EQ(expand(&r, "%flow:port_dst#name%", &site), "443");
}

// label_lookup formats its key from printf-style arguments. On a miss it writes UNKNOWN(...)
// around the unformatted format string and returns its length, 16 for UNKNOWN(port-%u). A context
// with no store misses even though port-80 is stored, and a 256-character key misses although it
// is in the store.
TEST_F(ComponentTest, LabelLookupMissAndLongKey) {
  char out[64];
  EXPECT_EQ(label_lookup(context(), out, sizeof out, "port-%u", 80u), 16);
  EXPECT_STREQ(out, "UNKNOWN(port-%u)");
  EXPECT_TRUE(label_missed(out));
  label_put("port-80", "http");
  EXPECT_EQ(label_lookup(RenderContext{}, out, sizeof out, "port-%u", 80u), 16);  // no store
  EXPECT_STREQ(out, "UNKNOWN(port-%u)");
  const std::string long_key(256, 'k');
  label_put(long_key, "too long to be found");
  label_lookup(context(), out, sizeof out, "%s", long_key.c_str());
  EXPECT_STREQ(out, "UNKNOWN(%s)");
  label_put("port-22", "ssh-with-a-long-name");
  // A hit is cut to the buffer: size 6 keeps ssh-w and returns 5.
  EXPECT_EQ(label_lookup(context(), out, 6, "port-%u", 22u), 5);
  EXPECT_STREQ(out, "ssh-w");
  // label_missed recognises the UNKNOWN( prefix in either case, and plain text such as http is not
  // a miss.
  EXPECT_FALSE(label_missed("http"));
  EXPECT_TRUE(label_missed("unknown(x)"));
}

TEST_F(ComponentTest, NamesFromTheSite) {
  FakeSite site;
  site.domains[5] = {"Main", "flag-main.png"};
  site.aspects[2] = {"Hosts"};
  FlowRecord r = sample_record();
  r.domain_src = 5;
  r.domain_dst = 6;
  r.aspect = 2;
  constexpr Case kCases[] = {
      {"%flow:domain#name%", "Main"},
      {"%flow:domain_src#name%", "Main"},
      {"%flow:domain_src#flag%", "flag-main.png"},
      {"%flow:domain_dst#name%", "??"},
      {"%flow:domain_dst#flag%", "??"},
      {"%flow:domain_dst%", "6"},
      {"%flow:aspect#name%", "Hosts"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.templ);
    EXPECT_EQ(expand(&r, c.templ, &site), c.expected);
  }
  r.aspect = 3;
  EXPECT_EQ(expand(&r, "%flow:aspect#name%", &site), "3");
}

// With resolving off, #name prints the address without its prefix while the plain value keeps /24.
// IPv6 names use the compressed form, and ip_xlate#name reads the source side.
TEST_F(ComponentTest, HostNamesWithoutResolvingAreNumeric) {
  FakeSite site;  // resolving off
  FlowRecord r = sample_record();
  slot_set_ipv4(r.ip_src, 0x7f000001, 24);  // exported mask still in the prefix byte
  EXPECT_EQ(expand(&r, "%flow:ip_src#name%", &site), "127.0.0.1");
  EXPECT_EQ(expand(&r, "%flow:ip_src%", &site), "127.0.0.1/24");
  const std::uint8_t v6[16] = {0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
  slot_set_ipv6(r.ip_xlate_src, v6, 64);
  EXPECT_EQ(expand(&r, "%flow:ip_xlate#name%", &site), "2001:db8::1");
}

// Feeds edge values straight into a field: find_component gives the field's offset and width, and
// the value is cut to that width and copied in host byte order into a copy of the sample record.
// The cut matters: 0xffffffff for asn_src renders AS65535.65535, while 0x8001 for icmp6 splits
// into type 0x80 (128) and code 0x01.
TEST_F(ComponentTest, ValueNames) {
  FlowRecord r = sample_record();
  struct NameCase {
    std::string_view component;
    std::string_view tag;
    std::uint64_t value;
    std::string_view expected;
  };
  const NameCase kCases[] = {
      {"flow_version", "name", 10, "IPFIX"},
      {"flow_version", "name", 3, "Flow 3/0x3?"},
      {"flow_version", "name", 1, "NetFlow v1"},
      {"flow_version", "name", 255, "Flow 255/0xff?"},
      {"tcp_flags", "name", 0, "none"},
      {"tcp_flags", "longname", 0, "none"},
      {"tcp_flags", "name", 0x3f, "FSRPAU"},
      {"tcp_flags", "longname", 0x29, "FIN, PSH, URG"},
      {"tcp_flags", "name", 0xc0, "none"},
      {"flow_state", "name", 'D', "Dropped"},
      {"flow_state", "name", 'F', "Filtered"},
      {"flow_state", "name", 'M', "Maximum"},
      {"flow_state", "name", 'O', "Out Of Bounds"},
      {"flow_state", "name", 'T', "Template"},
      {"flow_state", "name", 'Z', "Z ???"},
      {"flow_state", "name", 0, "? ???"},
      {"direction", "name", 1, "received"},
      {"direction", "name", 200, "received"},
      {"mpls_top_label_type", "name", 1, "TE-MIDPT"},
      {"mpls_top_label_type", "name", 2, "ATOM"},
      {"mpls_top_label_type", "name", 3, "VPN"},
      {"mpls_top_label_type", "name", 4, "BGP"},
      {"mpls_top_label_type", "name", 5, "LDP"},
      {"mpls_top_label_type", "name", 6, "Unknown (0x06)"},
      {"ip_version", "name", 6, "IPv6"},
      {"asn_src", "name", 65535, "AS65535"},
      {"asn_src", "name", 0xfffffffful, "AS65535.65535"},
      {"icmp6", "type", 0x8001, "0x80"},
      {"icmp6", "code", 0x8001, "0x01"},
      {"icmp6", "name", 0x8001, "Type 128, Code 1"},
  };
  for (const NameCase& c : kCases) {
    SCOPED_TRACE(std::string(c.component) + "#" + std::string(c.tag) + " " +
                 std::to_string(c.value));
    const Component* comp = find_component(c.component);
    ASSERT_NE(comp, nullptr);
    FlowRecord rec = r;
    auto* p = reinterpret_cast<unsigned char*>(&rec) + comp->offset;
    // Widths other than 1, 2 or 4 leave the field untouched.
    switch (comp->width) {
      case 1: *p = static_cast<std::uint8_t>(c.value); break;
      case 2: { std::uint16_t v = static_cast<std::uint16_t>(c.value); std::memcpy(p, &v, 2); break; }
      case 4: { std::uint32_t v = static_cast<std::uint32_t>(c.value); std::memcpy(p, &v, 4); break; }
    }
    char out[128];
    // render_component returns the rendered length, which is checked against the expected text.
    const int n = render_component(context(), &rec, c.component, c.tag, out, sizeof out);
    EXPECT_EQ(std::string_view(out), c.expected);
    EXPECT_EQ(n, static_cast<int>(c.expected.size()));
  }
}

// An all-zero 16-byte exporter slot prints as unknown, both in the shown name and in the label
// key, so iface-3@unknown is found.
TEST_F(ComponentTest, InterfaceNameWithoutExporter) {
  FlowRecord r = sample_record();
  r.exporter_ip = AddressSlot{};
  r.exporter_ip.size = 16;
  EXPECT_EQ(expand(&r, "%flow:interface_in#name%"), "3@unknown");
  label_put("iface-3@unknown", "no exporter");
  EXPECT_EQ(expand(&r, "%flow:interface_in#name%"), "no exporter");
}

// %% is a literal percent. Errors become markers carrying the offset of the opening % and of the
// closing one, or the template length when unterminated; for example %flow:x% gives
// NOSUBJECT(0,7). After an UNTERMINATEDFORMAT marker, the text after the % is copied as is. After
// any other marker, expansion resumes past the closing %, so a following placeholder still
// renders.
TEST_F(ComponentTest, MalformedPlaceholders) {
  const FlowRecord r = sample_record();
  // 129 characters in an object or subject give a TOOLONG marker, while 128 still pass. The
  // closing % of long_object is at 1 + 129 + 3 = 133.
  const std::string long_object = "%" + std::string(129, 'o') + ":xx%";
  const std::string max_object = "%" + std::string(128, 'o') + ":xx%";
  const std::string long_subject = "%flow:" + std::string(129, 's') + "%";
  const std::string max_subject = "%flow:" + std::string(128, 's') + "%";
  const std::string long_tag = "%flow:ip_src#" + std::string(129, 't') + "%";
  const std::string max_subject_marker = "[UNKNOWNFORMAT(flow," + std::string(128, 's') + ",)]";
  // Subjects and tags shorter than two characters count as missing, including a tag emptied by a
  // slash. An unknown object such as foo renders nothing at all, unlike an unknown subject.
  const Case kCases[] = {
      {"%%", "%"},
      {"100%% sure", "100% sure"},
      {"%%flow:ip_src%%", "%flow:ip_src%"},
      {"%flow", "[UNTERMINATEDFORMAT(0,5)]flow"},
      {"ab%flow:ip_src", "ab[UNTERMINATEDFORMAT(2,14)]flow:ip_src"},
      {"x%", "x[UNTERMINATEDFORMAT(1,2)]"},
      {"%abc%", "[NOOBJECTDELIMITER(0,4)]"},
      {"%abc% x:y", "[NOOBJECTDELIMITER(0,4)] x:y"},
      {"%foo:bar%", ""},
      {"a%foo:bar#baz%b", "ab"},
      {"%flow:nosuch%", "[UNKNOWNFORMAT(flow,nosuch,)]"},
      {"%flow:ip_src#nosuch%", "[UNKNOWNFORMAT(flow,ip_src,nosuch)]"},
      {"%flow:x%", "[NOSUBJECT(0,7)]"},
      {"ab %flow:x% cd", "ab [NOSUBJECT(3,10)] cd"},
      {"%flow:%", "[NOSUBJECT(0,6)]"},
      {"%flow:#name%", "[NOSUBJECT(0,11)]"},
      {"%flow:ip_src#n%", "[NOTAG(0,14)]"},
      {"%flow:ip_src#%", "[NOTAG(0,13)]"},
      {"%flow:ip_src#/x%", "[NOTAG(0,15)]"},
      {long_object, "[OBJECTTOOLONG(0,133)]"},
      {max_object, ""},
      {long_subject, "[SUBJECTTOOLONG(0,135)]"},
      {max_subject, max_subject_marker},
      {long_tag, "[TAGTTOOLONG(0,142)]"},
      {"%flow:x%%flow:ip_src%", "[NOSUBJECT(0,7)]10.1.2.3"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.templ);
    EXPECT_EQ(expand(&r, c.templ), c.expected);
  }
}

// With a null record every value and name is empty, but captions still render; a tag such as name
// or type plus .header gives the caption of that form. Tags a component lacks still give
// UNKNOWNFORMAT, and asa_username has no plain value even here.
TEST_F(ComponentTest, HeadersWithoutRecord) {
  constexpr Case kCases[] = {
      {"%flow:ip_src#header%", "Source IP Address"},
      {"%flow:ip_src%", ""},
      {"%flow:ip_src#name%", ""},
      {"%flow:port_dst#name%", ""},
      {"%flow:domain#name%", ""},
      {"%flow:ip_src#name.header%", "Source Hostname"},
      {"%flow:ip_net#name.header%", "Network"},
      {"%flow:ip_mask_dst#header%", "Destination IP Network Mask"},
      {"%flow:domain_hi#flag.header%", "High Domain Flag"},
      {"%flow:domain#name.header%", "Domain"},
      {"%flow:mpls_top_label_ip#name.header%", "MPLS Top Labelr IP Address"},
      {"%flow:exporter_ip#name.header%", "Exporter IP Address"},
      {"%flow:tos#name.header%", "TOS"},
      {"%flow:tcp_flags#longname.header%", "TCP Flags"},
      {"%flow:icmp4#type.header%", "ICMPv4 Type"},
      {"%flow:icmp4#type.name.header%", "ICMPv4 Type"},
      {"%flow:icmp6#code.header%", "ICMPv6 Code"},
      {"%flow:icmp6#code.name.header%", "ICMPv6 Code"},
      {"%flow:icmp6#name.header%", "ICMPv6"},
      {"%flow:mpls_label_10#header%", "MPLS Label 10"},
      {"%flow:mpls_label_10#name.header%", "[UNKNOWNFORMAT(flow,mpls_label_10,name.header)]"},
      {"%flow:port_xlate_dst#header%", "Translated Destination Port"},
      {"%flow:asa_username#header%", "ASA Username"},
      {"%flow:asa_username%", "[UNKNOWNFORMAT(flow,asa_username,)]"},
      {"%flow:octperpkt#header%", "Octets Per Packet"},
      {"%flow:nosuch#header%", "[UNKNOWNFORMAT(flow,nosuch,header)]"},
      {"%flow:ip_src#flag.header%", "[UNKNOWNFORMAT(flow,ip_src,flag.header)]"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.templ);
    EXPECT_EQ(expand(nullptr, c.templ), c.expected);
  }
}

// Values print with two decimals: 2/3 becomes 0.67, and P05i becomes 5 + 0.5 = 5.50. The subject
// is a stat (a percentile must have two digits, with i for interpolated) and an optional _sent or
// _recv; headers spell these out and drop the i. Unknown stats and any #name tag give
// UNKNOWNFORMAT.
TEST_F(ComponentTest, DatabaseValues) {
  FixedValues values;
  constexpr Case kCases[] = {
      {"%tva:avg%", "1234.50"},
      {"%tva:avg_recv%", "0.67"},
      {"%tva:p95%", "95.00"},
      {"%tva:P05i%", "5.50"},
      {"%tva_single:avg%", ""},  // the source has nothing for it
      {"%tva:min#header%", "Minimum"},
      {"%tva:max_sent#header%", "Maximum Sent"},
      {"%tva:avg_recv#header%", "Average Received"},
      {"%tva:tot#header%", "Total"},
      {"%tva_counter:p95_sent#header%", "p95 Sent"},
      {"%tva:p99i_recv#header%", "p99 Received"},
      {"%tva:p9%", "[UNKNOWNFORMAT(tva,p9,)]"},
      {"%tva:mean%", "[UNKNOWNFORMAT(tva,mean,)]"},
      {"%tva:avg#name%", "[UNKNOWNFORMAT(tva,avg,name)]"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.templ);
    EXPECT_EQ(expand(nullptr, c.templ, nullptr, &values), c.expected);
  }
  // Without a value source values are empty, headers still render.
  EXPECT_EQ(expand(nullptr, "[%tva:avg%|%tva:avg#header%]"), "[|Average]");
}

// size includes the NUL, so size 4 keeps three characters and size 1 leaves only the terminator.
// Plain text and values are cut at the limit, and size 0 writes no byte and returns 0.
TEST_F(ComponentTest, OutputIsBounded) {
  const FlowRecord r = sample_record();
  EXPECT_EQ(expand(&r, "abcdef", nullptr, nullptr, 4), "abc");
  EXPECT_EQ(expand(&r, "%flow:ip_src%", nullptr, nullptr, 5), "10.1");
  EXPECT_EQ(expand(&r, "ab%flow:ip_src#header%", nullptr, nullptr, 8), "abSourc");
  // A marker that does not fit whole is left out, later text still goes in.
  EXPECT_EQ(expand(&r, "ab%flow:x%cd", nullptr, nullptr, 8), "abcd");
  EXPECT_EQ(expand(&r, "%flow:ip_src%", nullptr, nullptr, 1), "");
  char untouched[4] = {'x', 'x', 'x', 'x'};
  EXPECT_EQ(expand_placeholders(context(), &r, nullptr, "abc", untouched, 0), 0u);
  EXPECT_EQ(untouched[0], 'x');
}

// The table has 76 entries in a fixed order. component_index matches names case-insensitively and
// only in full, so ip_srcx gives -1. A pair component such as port holds a source offset and a
// destination offset, and lists the protocols its ports apply to: 6, 17 and 132.
TEST(ComponentTable, OrderAndLookup) {
  const auto table = component_table();
  ASSERT_EQ(table.size(), 76u);
  const std::pair<int, std::string_view> kOrder[] = {
      {0, "domain"},        {5, "ip"},           {11, "ip_mask"},     {18, "ip_version"},
      {24, "asn"},          {27, "port"},        {35, "packets"},     {44, "flow_version"},
      {48, "icmp4"},        {53, "mpls_label_1"}, {62, "mpls_label_10"}, {64, "aspect"},
      {66, "asa_acl_id"},   {70, "ip_xlate"},    {75, "port_xlate_dst"},
  };
  for (const auto& [i, name] : kOrder) EXPECT_EQ(table[i].name, name) << i;
  EXPECT_EQ(component_index("IP_SRC"), 6);
  EXPECT_EQ(component_index("Port_Xlate_Dst"), 75);
  EXPECT_EQ(component_index("ip_srcx"), -1);
  EXPECT_EQ(find_component(""), nullptr);

  const Component* port = find_component("port");
  ASSERT_NE(port, nullptr);
  EXPECT_TRUE(port->is_pair());
  EXPECT_EQ(port->offset, offsetof(FlowRecord, port_src));
  EXPECT_EQ(port->offset_dst, offsetof(FlowRecord, port_dst));
  EXPECT_EQ(port->protocols[0], 6);
  EXPECT_EQ(port->protocols[1], 17);
  EXPECT_EQ(port->protocols[2], 132);
  // A mask is the prefix byte stored after the 16 address bytes of a network slot, so its offset
  // is ip_net_dst + 16 with width 1; an address component such as ip spans 17 bytes.
  const Component* mask = find_component("ip_mask_dst");
  ASSERT_NE(mask, nullptr);
  EXPECT_EQ(mask->offset, offsetof(FlowRecord, ip_net_dst) + 16);
  EXPECT_EQ(mask->width, 1);
  EXPECT_EQ(find_component("icmp6")->ip_version, 6);
  EXPECT_EQ(find_component("tos")->ip_version, 4);
  EXPECT_EQ(find_component("asa_username")->width, 67);
  EXPECT_EQ(find_component("ip")->width, 17);
  EXPECT_EQ(find_component("mpls_top_label_type")->style, 1);
  EXPECT_EQ(find_component("asn")->json, JsonForm::kNumericNameDomain);
  EXPECT_EQ(find_component("duration")->json, JsonForm::kNumeric);
  EXPECT_EQ(find_component("asa_egress_acl_id")->json, JsonForm::kName);
  EXPECT_EQ(find_component("tcp_flags")->type, ValueType::kU8);
  // service has the port type but a single offset, so it is not a pair.
  EXPECT_EQ(find_component("service")->type, ValueType::kPort);
  EXPECT_FALSE(find_component("service")->is_pair());
}

// Every component renders its value and its captions for a zeroed record; each field of the
// table lies inside the record.
TEST_F(ComponentTest, EveryComponentRendersAZeroedRecord) {
  // Each component is run against an all-zero record and against the prototype record.
  const FlowRecord zero{};
  const FlowRecord proto = flow_record_prototype();
  static constexpr std::string_view kTags[] = {
      "",          "header",   "name.header", "name",      "flag",      "flag.header",
      "longname",  "longname.header", "type", "code",      "type.name", "code.name",
      "type.header", "type.name.header", "code.header", "code.name.header"};
  for (const Component& c : component_table()) {
    SCOPED_TRACE(c.name);
    EXPECT_LE(c.offset + c.width, sizeof(FlowRecord));
    EXPECT_LE(c.offset_dst + c.width, sizeof(FlowRecord));
    const FlowRecord* const records[] = {&zero, &proto};
    for (const FlowRecord* rec : records) {
      for (std::string_view tag : kTags) {
        char out[256];
        const int n = render_component(context(), rec, c, tag, out, sizeof out);
        // Negative returns are not checked; any non-negative one must equal the length written.
        if (n >= 0) {
          EXPECT_EQ(static_cast<std::size_t>(n), std::strlen(out)) << tag;
        }
      }
      char out[256];
      const int header = render_component(context(), rec, c, "header", out, sizeof out);
      EXPECT_GT(header, 0);
      // Text and ACL-id components return 0 or less for a plain value even on these records; every
      // other type must render something.
      const bool has_value = c.type != ValueType::kText && c.type != ValueType::kAclId;
      EXPECT_EQ(render_component(context(), rec, c, "", out, sizeof out) > 0, has_value);
    }
  }
  char out[64];
  // An all-zero slot renders as IPv6 :: with prefix 0, while the prototype's next hop prints as a
  // bare :: and its sampling multiplier starts at 1.
  render_component(context(), &zero, "ip_src", "", out, sizeof out);
  EXPECT_STREQ(out, "::/0");
  render_component(context(), &proto, "ip_nexthop", "", out, sizeof out);
  EXPECT_STREQ(out, "::");
  render_component(context(), &proto, "sampling_multiplier", "", out, sizeof out);
  EXPECT_STREQ(out, "1");
}

}  // namespace
}  // namespace qarvo::flow
