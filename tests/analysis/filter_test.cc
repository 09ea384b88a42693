// Filter expressions: parse results and messages, canonical printing and its round trip,
// evaluation and set terms on hand-made records, the holder and the filter menu.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdarg>
#include <cstdio>
#include <map>
#include <random>
#include <shared_mutex>
#include <string>
#include <thread>
#include <vector>

#include "analysis/acl_ref.h"
#include "analysis/filter.h"
#include "analysis/filter_cmd.h"
#include "analysis/filter_holder.h"
#include "analysis/normalize.h"
#include "analysis/prefix_parse.h"
#include "cli/context.h"
#include "cli/interpreter.h"
#include "cli/run_util.h"

namespace qarvo::analysis {
namespace {

using flow::FlowRecord;

// Message sink that appends every formatted message to text, so a test can compare the whole
// output of one build against an exact string.
class Collect : public MessageSink {
 public:
  void vprint(bool, const char* fmt, va_list ap) override __attribute__((format(printf, 3, 0))) {
    va_list copy;
    va_copy(copy, ap);
    // The first vsnprintf only measures the length, on a va_copy, because a va_list consumed by
    // one call cannot be reused for the second.
    const int n = std::vsnprintf(nullptr, 0, fmt, copy);
    va_end(copy);
    // The buffer holds n characters plus the terminator vsnprintf writes; pop_back drops that
    // terminator before appending.
    std::string buf(static_cast<std::size_t>(n) + 1, '\0');
    std::vsnprintf(buf.data(), buf.size(), fmt, ap);
    buf.pop_back();
    text += buf;
  }
  std::string text;
};

// Label lookup with two fixed entries, so "proto tcp" resolves to 6 and "app http" to 7; any other
// key returns -1 as not found.
class Labels : public flow::LabelLookup {
 public:
  int find(std::string_view key, char* out, std::size_t size) const noexcept override {
    const auto it = map_.find(std::string(key));
    if (it == map_.end()) return -1;
    // On a hit the return value is snprintf's, the length of the label text.
    return std::snprintf(out, size, "%s", it->second.c_str());
  }

 private:
  std::map<std::string, std::string> map_{{"protocol-name-TCP", "6"},
                                          {"application-name-HTTP", "7"}};
};

// ACL a1: 10.0.0.0/8 accepted, 10.1.0.0/16 rejected. ACL a2: 10.0.0.0/8 accepted.
class FilterFixture : public ::testing::Test {
 protected:
  // Site id 3 and name alpha appear in the unknown-ACL message. env.domain is left as constructed,
  // so "domain current" is refused unless a test sets it.
  FilterFixture() {
    add_items("a1", {"+10.0.0.0/8", "!10.1.0.0/16"});
    add_items("a2", {"10.0.0.0/8"});
    env.out = &out;
    env.acls = &acls;
    env.labels = &labels;
    env.site_id = 3;
    env.site_name = "alpha";
  }
  // Each item is parsed straight into the ACL's prefix tree inside update; a parse failure marks
  // the test as failed.
  void add_items(std::string_view name, std::initializer_list<std::string_view> items) {
    acls.get_or_create(name)->update([&](PrefixTree& tree) {
      for (auto item : items) {
        ASSERT_TRUE(prefix_parse_item(nullptr, tree, item, acl_item_args("/nonexistent")).ok());
      }
    });
  }
  // Clears the collected messages first, so out.text afterwards holds only what this build
  // printed.
  std::unique_ptr<Filter> build(std::string_view text) {
    out.text.clear();
    return Filter::build(env, text);
  }

  Collect out;
  AclTable acls;
  Labels labels;
  FilterEnv env;
};

// ---- parsing and printing ------------------------------------------------------------------

struct PrintCase {
  std::string_view text;
  std::string_view printed;
};

TEST_F(FilterFixture, ParsesToCanonicalText) {
  // With domain 4 selected, "domain current" is printed as the fixed number "domain 4".
  env.domain = 4;
  const PrintCase cases[] = {
      {"PROTO 6 AND port DST == 80", "proto 6 and port dst eq 80"},
      {"proto tcp and app http", "proto 6 and app 7"},
      {"ip src 10.1.2.3/8", "ip src 10.0.0.0/8"},
      {"ipv6 ::1", "ip ::1"},
      {"ip either 2001:db8::/32", "ip either 2001:db8::/32"},
      {"ip exp 7@192.0.2.1", "ip exp 7@192.0.2.1"},
      {"ip exporter 123456789@192.0.2.1", "ip exp 192.0.2.1"},
      {"ip src acl A1", "ip src acl a1"},
      {"ip dst ne acl a2", "ip dst ne acl a2"},
      {"!  (port 80 or port 443) and received", "not (port 80 or port 443) and received"},
      {"not ((true)) or no", "not ((true)) or false"},
      {"tcpflags & AS", "tcpflag & SA"},
      {"tcpflags N", "tcpflag N"},
      {"type MULTICAST", "type multicast"},
      {"domain current", "domain 4"},
      {"domain either 7", "domain either 7"},
      {"set prefixlength src 24", "set prefixlength src 24"},
      {"return ip src 10.0.0.0/8", "return ip src 10.0.0.0/8"},
      {"(return port 80) or port 81", "(return port 80) or port 81"},
      {"yes", "true"},
      {"rcvd or snt", "received or sent"},
      {"pps more 100 and bps less 5", "pps gt 100 and bps lt 5"},
      {"icmptype 3 and icmpcode 1 and icmp >= 769", "icmptype 3 and icmpcode 1 and icmp ge 769"},
      {"iface in 3 and interface out != 4", "iface src 3 and iface dst ne 4"},
      {"asn both <= 65000 and sourceid 9", "asn both le 65000 and sourceid 9"},
      {"flowversion 10 and flowtemplateid 256 and tos 16 and flowlabel 1048575",
       "flowversion 10 and flowtemplateid 256 and tos 16 and flowlabel 1048575"},
      {"packets gt 1 and octets lt 2 and octperpkt ge 3 and ip_version 6",
       "packets gt 1 and octets lt 2 and octperpkt ge 3 and ip_version 6"},
      {"prefixlength bgpnxt 24 or prefixlength nexthop 1",
       "prefixlength bgpnxt 24 or prefixlength nxt 1"},
      {"  port 80  ", "port 80"},
      {"", "No filter has been configured"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto f = build(c.text);
    // A parse that succeeds must print nothing, so any message also fails the case.
    ASSERT_NE(f, nullptr) << out.text;
    EXPECT_EQ(out.text, "");
    EXPECT_EQ(f->print(), c.printed);
  }
}

TEST_F(FilterFixture, MultiLinePrintPutsContinuationsOnTheirOwnLines) {
  auto f = build("port 80 and (port 1 or port 2) or true");
  ASSERT_NE(f, nullptr);
  // Multi-line printing breaks before each top-level and/or, while the braced group stays on one
  // line.
  EXPECT_EQ(f->print(true), "port 80\nand (port 1 or port 2)\nor true");
  // Parsing the multi-line form back must give an equal node tree, so the newlines act as plain
  // separators.
  auto again = build(f->print(true));
  ASSERT_NE(again, nullptr) << out.text;
  EXPECT_TRUE(filter_equal(f->root(), again->root()));
}

struct ErrorCase {
  std::string_view text;
  std::string_view message;
};

TEST_F(FilterFixture, RefusesWithMessageAndPosition) {
  // Positions are zero-based offsets into the text: in "ip_version 5" the 5 sits at offset 11.
  // "domain current" is refused here because the fixture selects no domain.
  const ErrorCase cases[] = {
      {"ip_version 5", "Invalid IP version 5, '5' specified at 11 in expression \"ip_version 5\"\n"},
      {"ip src 10.0.0.300",
       "Invalid IP address '10.0.0.300', specified at 7 in expression \"ip src 10.0.0.300\"\n"},
      {"ip src 10.0.0.0/40",
       "Could not make a prefix from '10.0.0.0/40', specified at 7 in expression \"ip src "
       "10.0.0.0/40\"\n"},
      {"ip src acl nosuch",
       "ACL 'nosuch' (0) is not known for site 3/alpha, specified at 11 in expression \"ip src acl "
       "nosuch\"\n"},
      {"prefixlength src 129",
       "Invalid prefix length specified at 17 in expression \"prefixlength src 129\"\n"},
      {"type weird", "Invalid traffic type 'weird' specified in expression \"type weird\"\n"},
      {"proto xyz", "Invalid protocol 'xyz' specified at 6 in expression \"proto xyz\"\n"},
      {"proto 256", "Invalid protocol '256' specified at 6 in expression \"proto 256\"\n"},
      {"app nosuch", "Invalid application 'nosuch' specified at 4 in expression \"app nosuch\"\n"},
      {"tos 256", "IPv4 ToS given is not valid, specified at 4 in expression \"tos 256\"\n"},
      {"flowlabel 1048576",
       "IPv6 FlowLabel given is not valid, specified at 10 in expression \"flowlabel 1048576\"\n"},
      {"domain current",
       "Can't use 'current' in expression \"domain current\" when there is no domain selected\n"},
      {"domain x", "Domain number given is not valid, specified at 7 in expression \"domain x\"\n"},
      {"interface -1", "Not a valid interface number at 10 in expression \"interface -1\"\n"},
      {"port 65536", "Number given is not valid, specified at 5 in expression \"port 65536\"\n"},
      {"port", "Number given is not valid, specified at 4 in expression \"port\"\n"},
      {"port & 80", "AND (&) can only be used for TCP Flags, at 5 in expression \"port & 80\"\n"},
      {"foo 1", "Invalid Filter What at 0 in expression \"foo 1\", begin: \"foo 1\"\n"},
      {"none", "Invalid Filter What at 0 in expression \"none\", begin: \"none\"\n"},
      {"port 80 and bar",
       "Invalid Filter What at 12 in expression \"port 80 and bar\", begin: \"bar\"\n"},
      {"port exp 80", "Invalid Filter Mode at 5 in expression \"port exp 80\"\n"},
      {"set true", "Sets of this type is not possible at 4 in expression \"set true\" (true)\n"},
      {"set pps 5",
       "Can't use 'set' in combination with PPS/BPS/FLOW_TEMPLATE_ID at 4 in expression \"set pps "
       "5\"\n"},
      {"set flowtemplateid 5",
       "Can't use 'set' in combination with PPS/BPS/FLOW_TEMPLATE_ID at 4 in expression \"set "
       "flowtemplateid 5\"\n"},
      {"set ip src acl a1",
       "Can't use 'set' in combination with an ACL, as which part of the ACL should we set it to?, "
       "at 11 in expression \"set ip src acl a1\"\n"},
      {"(port 80",
       "Mismatching brace found at depth 0 while building filter from: \"(port 80\", start = 0, end "
       "= 8\n"},
      {"port 80)",
       "Mismatching brace found at depth 0 while building filter from: \"port 80)\", start = 0, end "
       "= 8\n"},
      {"true and ( )",
       "Empty expression detected on depth 1 while building filter from \"true and ( )\", start = "
       "10, end = 11\n"},
      {"port 80 and", "Empty filter expression at 11-11 of \"port 80 and\"\n"},
      {"not", "Empty filter expression at 0-3 of \"not\"\n"},
      {"(port 80) not port 81",
       "Invalid expression of type \"(...) not ...\" in (port 80) not port 81\n"},
      {"return ip src 10.0.0.0/8 and port 80",
       "A 'return' node can't be branched using 'and' or 'or' in filter: \"return ip src "
       "10.0.0.0/8 and port 80\", start = 0, end = 36, depth = 0\n"},
      {"port 80 or (port 1 and return port 2)",
       "A 'return' node can't be branched using 'and' or 'or' in filter: \"port 80 or (port 1 and "
       "return port 2)\", start = 12, end = 36, depth = 1\n"},
      {"tcpflags SX", "Invalid TCP flags 'SX' specified at 9 in expression \"tcpflags SX\"\n"},
      {"ip src gt 10.0.0.1",
       "Only equal and not equal compare addresses, at 7 in expression \"ip src gt 10.0.0.1\"\n"},
      {"port 80 port 81", "Expected 'and' or 'or' at 8 in expression \"port 80 port 81\"\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    // Every refused text returns nullptr and prints exactly the one expected message line.
    EXPECT_EQ(build(c.text), nullptr);
    EXPECT_EQ(out.text, c.message);
  }
}

TEST_F(FilterFixture, LimitsTermsAndNesting) {
  // 1024 terms joined by and are still accepted; one term more is refused.
  std::string terms = "true";
  for (int i = 1; i < 1024; ++i) terms += " and true";
  EXPECT_NE(build(terms), nullptr) << out.text;
  const std::string too_many = terms + " or false";
  EXPECT_EQ(build(too_many), nullptr);
  // The reported position is where the 1025th term begins: terms.size() is the offset of the space
  // before "or", and " or " is four characters long.
  EXPECT_EQ(out.text, "Too many terms (more than 1024) at " + std::to_string(terms.size() + 4) +
                          " in expression \"" + too_many + "\"\n");
  // 64 nested braces are accepted; with one more level the 65th opening brace, at offset 64, is
  // refused.
  const std::string deep = std::string(64, '(') + "true" + std::string(64, ')');
  EXPECT_NE(build(deep), nullptr) << out.text;
  const std::string deeper = "(" + deep + ")";
  EXPECT_EQ(build(deeper), nullptr);
  EXPECT_EQ(out.text, "Braces nested too deep at 64 in expression \"" + deeper + "\"\n");
}

// ---- evaluation --------------------------------------------------------------------------------

// A TCP flow 10.1.2.3:1234 -> 192.0.2.10:80, flags SA, 1000 packets and 50000 octets over five
// seconds, exported by 198.51.100.1 (source id 9) and received.
FlowRecord tcp_flow() {
  // Starts from the prototype, so fields not set here keep its values; the next hop is never set,
  // which the "ip nxt" cases rely on.
  FlowRecord r = flow::kFlowRecordPrototype;
  flow::slot_set_ipv4(r.ip_src, 0x0a010203);
  flow::slot_set_ipv4(r.ip_dst, 0xc000020a);
  flow::slot_set_ipv4(r.ip_net_src, 0x0a010200, 24);
  flow::slot_set_ipv4(r.ip_net_dst, 0xc000020a, 32);
  flow::slot_set_ipv4(r.exporter_ip, 0xc6336401);
  r.protocol = 6;
  r.port_src = 1234;
  r.port_dst = 80;
  // 0x12 is SYN plus ACK. 1000 packets over last - first = 5 seconds give 200 packets per second,
  // and 50000 octets give the 10000 that "bps eq 10000" matches, so bps counts octets.
  r.tcp_flags = 0x12;
  r.packets = 1000;
  r.octets = 50000;
  r.octperpkt = 50;
  r.first = 100;
  r.last = 105;
  r.interface_in = 3;
  r.interface_out = 7;
  r.asn_src = 64500;
  r.asn_dst = 64501;
  r.domain_src = 1;
  r.domain_dst = 2;
  // Direction 1 is what "received" matches; "set sent" writes 0 over it.
  r.direction = 1;
  r.type = flow::kAddrUnicast;
  r.tos = 16;
  r.source_id = 9;
  r.flow_version = 10;
  r.flow_template_id = 256;
  r.application = 7;
  r.flowlabel = 5;
  return r;
}

// ICMP destination unreachable (3/1), first equal to last.
FlowRecord icmp_flow() {
  FlowRecord r = tcp_flow();
  r.protocol = 1;
  r.port_src = 0;
  r.port_dst = 0;
  // Type in the high byte and code in the low byte: 3 * 256 + 1 = 769, the value "icmp 769"
  // matches.
  r.icmp = 3 * 256 + 1;
  // With zero duration, pps equals the packet count, 1000, as the "pps eq 1000" case expects.
  r.last = r.first;
  return r;
}

struct EvalCase {
  std::string_view text;
  bool tcp;   // on tcp_flow()
  bool icmp;  // on icmp_flow()
};

TEST_F(FilterFixture, EvaluatesOnRecords) {
  // Each text is checked on both records. "pps gt 200" is false on the TCP flow because its rate
  // is exactly 200, and a term with no mode, such as "domain 2", matches on either side.
  const EvalCase cases[] = {
      {"", true, true},
      {"port dst 80 or port src 80", true, false},
      {"not port 80", false, true},
      {"port src 80", false, false},
      {"port both ge 80", true, false},
      {"port 1234", true, false},
      {"tcpflags & S", true, false},
      {"tcpflags & R", false, false},
      {"tcpflags SA", true, false},
      {"tcpflags S", false, false},
      {"pps gt 100", true, true},    // 200 per second; ICMP: 1000 packets, first == last
      {"pps gt 200", false, true},
      {"pps eq 1000", false, true},
      {"bps eq 10000", true, false},
      // No precedence: A and B or C is A and (B or C).
      {"false and false or true", false, false},
      {"(false and false) or true", true, true},
      {"true or false and false", true, true},
      {"true and false or true", true, true},
      {"false or true and false", false, false},
      {"not (false or true) or true", true, true},
      {"(return false) or true", true, true},
      {"ip src 10.0.0.0/8", true, true},
      {"ip dst 10.0.0.0/8", false, false},
      {"ip both 10.0.0.0/8", false, false},
      {"ip either 10.0.0.0/8", true, true},
      {"ip 192.0.2.10", true, true},
      {"ip src ne 10.0.0.0/8", false, false},
      {"ip src 10.1.2.3/32", true, true},
      {"ip src 10.1.2.4", false, false},
      {"ip src ::ffff:10.1.2.3", true, true},
      {"ip src 2001:db8::/32", false, false},
      {"ip exp 198.51.100.1", true, true},
      {"ip exp 9@198.51.100.1", true, true},
      {"ip exp 8@198.51.100.1", false, false},
      {"ip nxt ::/0", true, true},
      {"ip nxt 0.0.0.0/0", false, false},  // the unset next hop is ::, not IPv4
      {"ip src acl a1", false, false},  // 10.1.0.0/16 rejected
      {"ip src acl a2", true, true},
      {"ip dst acl a2", false, false},
      {"ip dst ne acl a2", true, true},
      {"icmptype 3", false, true},
      {"icmpcode 1", false, true},
      {"icmp 769", false, true},
      {"icmptype ne 3", false, false},  // only for ICMP, false otherwise
      {"interface src 3", true, true},
      {"interface dst 3", false, false},
      {"asn both ge 64500", true, true},
      {"asn both gt 64500", false, false},
      {"asn either gt 64500", true, true},
      {"domain 2", true, true},
      {"domain src 2", false, false},
      {"received", true, true},
      {"sent", false, false},
      {"type unicast", true, true},
      {"type ne unicast", false, false},
      {"ip_version 4 and not ip_version 6", true, true},
      {"tos 16 and flowlabel 5 and sourceid 9", true, true},
      {"flowversion 10 and flowtemplateid 256 and app 7", true, true},
      {"packets ge 1000 and octets lt 50000", false, false},
      {"octperpkt 50", true, true},
      {"prefixlength src 24", true, true},
      {"prefixlength dst 24", false, false},
      {"prefixlength dst 32", true, true},
      {"prefixlength both le 32", true, true},
      {"prefixlength either 24", true, true},
      {"prefixlength exp 32", true, true},
      {"prefixlength 32", true, true},  // no mode: 128
      {"proto 6 and port dst 80 and ip src 10.0.0.0/8 and ip src acl a2 and tcpflags & S", true,
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto f = build(c.text);
    ASSERT_NE(f, nullptr) << out.text;
    // Evaluation takes a mutable record, so each case gets fresh copies.
    FlowRecord tcp = tcp_flow();
    FlowRecord icmp = icmp_flow();
    EXPECT_EQ(f->evaluate(tcp), c.tcp);
    EXPECT_EQ(f->evaluate(icmp), c.icmp);
  }
  auto syn = build("tcpflags & S");
  ASSERT_NE(syn, nullptr);
  // 0x10 is ACK alone, so the "& S" test for the SYN bit fails.
  FlowRecord ack_only = tcp_flow();
  ack_only.tcp_flags = 0x10;
  EXPECT_FALSE(syn->evaluate(ack_only));
}

// The prefix length terms read the exported network prefix: the analysis has set the addresses
// themselves to /128 before filters run.
TEST_F(FilterFixture, PrefixLengthReadsTheExportedMask) {
  // Source /24 and destination /16 are the exported lengths; normalize_flow then widens the
  // address slots to 128, as the assert shows.
  FlowRecord r = flow::kFlowRecordPrototype;
  flow::slot_set_ipv4(r.ip_src, 0x0a010203);
  flow::slot_set_ipv4(r.ip_dst, 0xc000020a);
  r.ip_src.prefix = 24;
  r.ip_dst.prefix = 16;
  r.packets = 1;
  ASSERT_TRUE(normalize_flow(r));
  ASSERT_EQ(r.ip_src.prefix, 128);
  // Only the first flag of each case is read here, against the normalised record.
  const EvalCase cases[] = {
      {"prefixlength src 24", true, false},
      {"prefixlength src 32", false, false},
      {"prefixlength dst eq 16", true, false},
      {"prefixlength both lt 25", true, false},
      {"prefixlength either gt 20", true, false},
      {"prefixlength both gt 20", false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto f = build(c.text);
    ASSERT_NE(f, nullptr) << out.text;
    FlowRecord copy = r;
    EXPECT_EQ(f->evaluate(copy), c.tcp);
  }
}

// Formats an address slot into a 64-byte buffer and returns it as text for comparison.
std::string slot_text(const flow::AddressSlot& s) {
  char buf[64];
  flow::slot_format(s, buf, sizeof buf);
  return buf;
}

TEST_F(FilterFixture, SetTermsWriteTheFieldsTheTestsRead) {
  struct SetCase {
    std::string_view text;
    bool icmp_record;
    bool accepts;
    void (*check)(const FlowRecord& before, const FlowRecord& after);
  };
  // check gets the record before and after evaluation. Set terms count as matching and write
  // before the terms after them read, but only when reached: "true or set tos 1" never writes tos.
  // A set whose field does not apply, such as a port on an ICMP flow or an ICMP type on TCP,
  // leaves the record unchanged.
  const SetCase cases[] = {
      {"set port dst 8080", false, true,
       [](const FlowRecord&, const FlowRecord& a) {
         EXPECT_EQ(a.port_dst, 8080);
         EXPECT_EQ(a.port_src, 1234);
       }},
      {"set port 8080", false, true,
       [](const FlowRecord&, const FlowRecord& a) {
         EXPECT_EQ(a.port_dst, 8080);
         EXPECT_EQ(a.port_src, 8080);
       }},
      {"set port dst 8080", true, true,
       [](const FlowRecord& b, const FlowRecord& a) { EXPECT_EQ(a.port_dst, b.port_dst); }},
      {"set icmptype 8", true, true,
       [](const FlowRecord&, const FlowRecord& a) { EXPECT_EQ(a.icmp, 8 * 256 + 1); }},
      {"set icmpcode 4", true, true,
       [](const FlowRecord&, const FlowRecord& a) { EXPECT_EQ(a.icmp, 3 * 256 + 4); }},
      {"set icmptype 8", false, true,
       [](const FlowRecord& b, const FlowRecord& a) { EXPECT_EQ(a.icmp, b.icmp); }},
      {"set tcpflags FA", false, true,
       [](const FlowRecord&, const FlowRecord& a) { EXPECT_EQ(a.tcp_flags, 0x11); }},
      {"set sent and sent", false, true,
       [](const FlowRecord&, const FlowRecord& a) { EXPECT_EQ(a.direction, 0); }},
      {"set sent and set received and received", false, true,
       [](const FlowRecord&, const FlowRecord& a) { EXPECT_EQ(a.direction, 1); }},
      {"set asn both 65000", false, true,
       [](const FlowRecord&, const FlowRecord& a) {
         // "set asn either" writes both sides, the same as "both".
         EXPECT_EQ(a.asn_src, 65000u);
         EXPECT_EQ(a.asn_dst, 65000u);
       }},
      {"set asn either 65000", false, true,
       [](const FlowRecord&, const FlowRecord& a) {
         EXPECT_EQ(a.asn_src, 65000u);
         EXPECT_EQ(a.asn_dst, 65000u);
       }},
      {"set ip src 10.9.0.0/16 and ip src 10.9.0.0/16", false, true,
       [](const FlowRecord&, const FlowRecord& a) { EXPECT_EQ(slot_text(a.ip_src), "10.9.0.0/16"); }},
      {"set ip exp 5@192.0.2.99 and ip exp 5@192.0.2.99", false, true,
       [](const FlowRecord&, const FlowRecord& a) {
         EXPECT_EQ(slot_text(a.exporter_ip), "192.0.2.99");
         EXPECT_EQ(a.source_id, 5u);
       }},
      {"set prefixlength src 16 and prefixlength src 16", false, true,
       [](const FlowRecord&, const FlowRecord& a) {
         EXPECT_EQ(slot_text(a.ip_src), "10.1.0.0/16");
         EXPECT_EQ(slot_text(a.ip_net_src), "10.1.0.0/16");
       }},
      {"set proto 17 and port dst 80", false, true,
       [](const FlowRecord&, const FlowRecord& a) { EXPECT_EQ(a.protocol, 17); }},
      {"false or set tos 1", false, true,
       [](const FlowRecord&, const FlowRecord& a) { EXPECT_EQ(a.tos, 1); }},
      {"true or set tos 1", false, true,
       [](const FlowRecord& b, const FlowRecord& a) { EXPECT_EQ(a.tos, b.tos); }},
      {"set domain src 9 and domain 2 and domain src 1", false, false,
       [](const FlowRecord&, const FlowRecord& a) { EXPECT_EQ(a.domain_src, 9u); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto f = build(c.text);
    ASSERT_NE(f, nullptr) << out.text;
    const FlowRecord before = c.icmp_record ? icmp_flow() : tcp_flow();
    FlowRecord after = before;
    // The domain case rejects, since domain src is now 9, yet its write remains: set effects are
    // not undone when the filter does not match.
    EXPECT_EQ(f->evaluate(after), c.accepts);
    c.check(before, after);
  }
}

// ---- ACLs ----------------------------------------------------------------------------------

TEST_F(FilterFixture, AclChangesReachBuiltFiltersAndRemovedAclsStayAlive) {
  auto f = build("ip dst acl a2");
  ASSERT_NE(f, nullptr);
  FlowRecord r = tcp_flow();
  EXPECT_FALSE(f->evaluate(r));
  add_items("a2", {"192.0.2.0/24"});
  EXPECT_TRUE(f->evaluate(r));
  ASSERT_TRUE(acls.remove("a2"));
  EXPECT_TRUE(f->evaluate(r));
  EXPECT_EQ(build("ip dst acl a2"), nullptr);
}

TEST_F(FilterFixture, AclUpdatesWhileFiltersEvaluate) {
  auto f = build("ip src acl a2");
  ASSERT_NE(f, nullptr);
  // The writer keeps updating a2's tree through update while the main thread evaluates the same
  // filter 20000 times.
  std::thread writer([&] {
    for (int i = 0; i < 300; ++i) {
      add_items("a2", {"+10.1.0.0/16"});
      add_items("a2", {"-10.1.0.0/16"});
    }
  });
  unsigned rejected = 0;
  for (int i = 0; i < 20000; ++i) {
    FlowRecord r = tcp_flow();
    rejected += f->evaluate(r) ? 0 : 1;  // 10.0.0.0/8 stays in: always accepted
  }
  writer.join();
  EXPECT_EQ(rejected, 0u);
}

// ---- the flat program against the node tree ------------------------------------------------

// The evaluation order written out on the tree, for boolean terms only.
bool reference(const FilterNode* n) {
  // Mirrors evaluation on the tree: a leaf is true only for kWhatTrue, since the generator below
  // makes nothing else, and a braced node takes the value of its inner chain.
  bool r = n->what == kWhatBraced ? reference(n->braced.get()) : n->what == kWhatTrue;
  // Only negate value 2 inverts the result.
  if (n->negate == 2) r = !r;
  // A return node ends its chain with its own value.
  if (n->ret) return r;
  if (r) {
    // A true term succeeds when nothing is chained by and or when the and-chain succeeds.
    // Otherwise the or_next branch decides, and with none the chain is false, as in "false and
    // false or true".
    if (!n->and_next || reference(n->and_next.get())) return true;
  }
  return n->or_next ? reference(n->or_next.get()) : false;
}

// Makes 1 to 4 true/false terms per level, nested at most three braces deep, so at most 4^4 = 256
// terms, well under the 1024 limit.
std::string random_boolean(std::mt19937& rng, int depth) {
  std::string s;
  const int terms = 1 + static_cast<int>(rng() % 4);
  for (int i = 0; i < terms; ++i) {
    if (i > 0) s += rng() % 2 ? " and " : " or ";
    if (rng() % 3 == 0) s += "not ";
    if (depth < 3 && rng() % 3 == 0) {
      s += "(" + random_boolean(rng, depth + 1) + ")";
    } else {
      s += rng() % 2 ? "true" : "false";
    }
  }
  return s;
}

TEST_F(FilterFixture, ProgramAgreesWithTheTreeOrder) {
  // Fixed seed, so a failing expression is the same on every run and is shown by SCOPED_TRACE.
  std::mt19937 rng(12345);
  for (int i = 0; i < 3000; ++i) {
    const std::string text = random_boolean(rng, 0);
    SCOPED_TRACE(text);
    auto f = build(text);
    ASSERT_NE(f, nullptr) << out.text;
    FlowRecord r = tcp_flow();
    // The built program's result must match the tree walk for every generated text.
    ASSERT_EQ(f->evaluate(r), reference(f->root()));
  }
}

// ---- print then parse, over generated filters ----------------------------------------------

std::string random_term(std::mt19937& rng) {
  // Returns one word of the list, chosen by the generator.
  auto pick = [&](std::initializer_list<const char*> words) {
    auto it = words.begin();
    std::advance(it, rng() % words.size());
    return std::string(*it);
  };
  // side includes in and out, which parse as aliases of src and dst.
  const std::string side = pick({"", "src ", "dst ", "both ", "either ", "in ", "out "});
  const std::string op = pick({"", "eq ", "ne ", "ge ", "gt ", "le ", "lt ", "== ", "!= ", "> ",
                               "< ", ">= ", "<= ", "more ", "less ", "equal "});
  // Address and ACL terms get only the equality operators, since ordered comparisons on addresses
  // are refused.
  const std::string eqop = pick({"", "eq ", "ne ", "== ", "!= "});
  // n is 0 to 255, inside the ranges of proto, tos and the other fields that refuse 256.
  const std::string n = std::to_string(rng() % 256);
  switch (rng() % 22) {
    case 0:
      return "ip_version " + eqop + pick({"4", "6"});
    case 1:
      return "ip " + side + eqop + pick({"10.0.0.0/8", "192.0.2.1", "2001:db8::/48", "::"});
    case 2:
      return "ip " + pick({"exp ", "exp_src ", "exporter_dst "}) + pick({"", "42@"}) + "192.0.2.7";
    case 3:
      return "ip " + pick({"nxt ", "bgp_nexthop "}) + "198.51.100.0/24";
    case 4:
      return "ip " + side + eqop + "acl " + pick({"a1", "a2"});
    case 5:
      // substr keeps at most two digits, so prefix lengths stay below 100 and within the 128
      // limit.
      return "prefixlength " + pick({"", "src ", "exp ", "nxt ", "bgpnxt "}) + op + n.substr(0, 2);
    case 6:
      return "type " + eqop + pick({"none", "broadcast", "anycast", "loopback"});
    case 7:
      return pick({"proto ", "protocol "}) + op + n;
    case 8:
      return pick({"icmp ", "icmptype ", "icmpcode "}) + op + n;
    case 9:
      return "port " + side + op + n;
    case 10:
      return pick({"iface ", "domain ", "asn "}) + side + op + n;
    case 11:
      return pick({"app ", "tos "}) + op + n;
    case 12:
      return "flowlabel " + op + n;
    case 13:
      // Nine appended zeros give values up to 255000000000, past the 32-bit range, for the counter
      // and rate fields.
      return pick({"packets ", "octets ", "octperpkt ", "pps ", "bps "}) + op + n + "000000000";
    case 14:
      return pick({"received", "recv", "sent", "snt", "true", "yes", "false", "no"});
    case 15:
      return pick({"sourceid ", "flowversion ", "flowtemplateid "}) + op + n;
    case 16:
      return "tcpflags " + pick({"", "& ", "eq ", "ne "}) + pick({"N", "S", "SA", "FSRPAU", "ua"});
    case 17:
      return "set " + pick({"port ", "asn ", "tos ", "icmptype "}) + side + n;
    case 18:
      return "set ip " + side + "10.0.0.0/8";
    case 19:
      return "set prefixlength " + pick({"src ", "dst ", "nxt "}) + "16";
    case 20:
      return "set " + pick({"received", "sent"});
    // Case 21 needs a selected domain; the round-trip test sets env.domain first.
    default:
      return "domain current";
  }
}

std::string random_expression(std::mt19937& rng, int depth) {
  // A return term always stands alone in its expression or braces, because return may not be
  // joined by and or or.
  if (rng() % 10 == 0) return "return " + random_term(rng);
  std::string s;
  const int terms = 1 + static_cast<int>(rng() % 4);
  for (int i = 0; i < terms; ++i) {
    if (i > 0) s += rng() % 2 ? " and " : " or ";
    if (rng() % 4 == 0) s += rng() % 2 ? "not " : "! ";
    if (depth < 3 && rng() % 4 == 0) {
      s += "(" + random_expression(rng, depth + 1) + ")";
    } else {
      s += random_term(rng);
    }
  }
  return s;
}

TEST_F(FilterFixture, PrintedFormParsesBackToTheSameFilter) {
  // Domain 2 is selected so generated "domain current" terms parse.
  env.domain = 2;
  std::mt19937 rng(777);
  for (int i = 0; i < 3000; ++i) {
    const std::string text = random_expression(rng, 0);
    SCOPED_TRACE(text);
    auto f = build(text);
    ASSERT_NE(f, nullptr) << out.text;
    // Both print forms must parse back to an equal tree, print identically again and evaluate
    // alike.
    for (bool multi : {false, true}) {
      const std::string printed = f->print(multi);
      auto again = build(printed);
      ASSERT_NE(again, nullptr) << printed << "\n" << out.text;
      EXPECT_TRUE(filter_equal(f->root(), again->root())) << printed;
      EXPECT_EQ(again->print(multi), printed);
      FlowRecord a = tcp_flow();
      FlowRecord b = tcp_flow();
      EXPECT_EQ(f->evaluate(a), again->evaluate(b));
      // Byte-equal records after evaluation show that the set terms of both filters wrote the same
      // fields.
      EXPECT_EQ(std::memcmp(&a, &b, sizeof a), 0);
    }
  }
}

// ---- the holder ----------------------------------------------------------------------------

TEST_F(FilterFixture, HolderKeepsThePreviousFilterWhenTextDoesNotParse) {
  std::shared_mutex owner;
  FilterHolder holder(owner);
  EXPECT_EQ(holder.current(), nullptr);
  // replace reports 200 on success and 400 when the text does not parse; on 400 the filter held
  // before stays current.
  EXPECT_EQ(holder.replace(env, "port 80").code(), 200);
  const auto first = holder.current();
  ASSERT_NE(first, nullptr);
  EXPECT_EQ(holder.replace(env, "port 80 and").code(), 400);
  EXPECT_EQ(out.text, "Empty filter expression at 11-11 of \"port 80 and\"\n");
  EXPECT_EQ(holder.current(), first);
  EXPECT_EQ(holder.replace(env, "port 81").code(), 200);
  EXPECT_EQ(holder.current()->print(), "port 81");
  EXPECT_EQ(first->print(), "port 80");  // a reader's reference outlives the swap
  // Unlike Filter::build, which refuses "none", the holder accepts "NONE" and then holds no
  // filter.
  EXPECT_EQ(holder.replace(env, "NONE").code(), 200);
  EXPECT_EQ(holder.current(), nullptr);
}

TEST_F(FilterFixture, HolderReplacesWhileReadersEvaluate) {
  std::shared_mutex owner;
  FilterHolder holder(owner);
  ASSERT_EQ(holder.replace(env, "port 80").code(), 200);
  std::atomic<bool> stop{false};
  std::vector<std::thread> readers;
  std::atomic<unsigned> wrong{0};
  for (int t = 0; t < 2; ++t) {
    // Two readers take the current filter and evaluate it in a loop until stop is set.
    readers.emplace_back([&] {
      while (!stop) {
        auto f = holder.current();
        FlowRecord r = tcp_flow();
        // Every filter installed accepts this flow; a freed one would not.
        if (f == nullptr || !f->evaluate(r)) ++wrong;
      }
    });
  }
  // "(" never parses, so those replacements keep the previous filter and readers never see null.
  const char* texts[] = {"port 80", "port 1234 and ip src acl a2", "(", "proto 6 or false"};
  for (int i = 0; i < 2000; ++i) (void)holder.replace(env, texts[i % 4]);
  stop = true;
  for (auto& t : readers) t.join();
  EXPECT_EQ(wrong.load(), 0u);
}

// ---- the filter menu -----------------------------------------------------------------------

class SelectedSite : public cli::SiteView {
 public:
  std::string_view name() const override { return "alpha"; }
  bool is_global() const override { return false; }
  bool is_snapshot() const override { return false; }
  bool loading_snapshot() const override { return false; }
  bool config_locked() const override { return false; }
  bool config_loading() const override { return false; }
  bool data_locked() const override { return false; }
};

TEST(FilterMenu, ListsKeywordGroups) {
  // A plain context with logged-in rights and the site set; the filter menu is pushed so its
  // commands dispatch.
  auto ctx = cli::Context::create_plain();
  ctx->rights = cli::kRightLoggedIn;
  ctx->site = std::make_shared<SelectedSite>();
  ASSERT_TRUE(ctx->push_menu(&kFilterMenu));
  struct Case {
    std::string_view line;
    int code;
    std::string_view text;
  };
  const Case cases[] = {
      {"list operands", 200,
       "\"eq|equal|==\" Equal\n\"ne|!=\" Not Equal\n\"ge|>=\" Greater Equal\n\"gt|>|more\" Greater "
       "Than\n\"le|<=\" Less Equal\n\"lt|<|less\" Less Than\n\"&\" & (Only for TCP Flags)\n"},
      {"list TCPFLAGS", 200,
       "\"N\" NON\n\"F\" Finalize (FIN)\n\"S\" Synchronize (SYN)\n\"R\" Reset (RST)\n\"P\" Push "
       "(PSH)\n\"A\" Acknowledgement (ACK)\n\"U\" Urgent (URG)\n"},
      {"list nosuch", 404, "No such list 'nosuch'\n"},
  };
  // Each line is dispatched and its reply code and printed text are compared with the case.
  cli::testutil::expect_replies(*ctx, cases);
  const std::string_view whats[] = {"list", "whats"};
  EXPECT_EQ(cli::dispatch(*ctx, whats, &kFilterMenu).code(), 200);
  const std::string listed(ctx->output());
  // find returning 0 means the whats list begins with these three entries, none first.
  EXPECT_EQ(listed.find("\"none\" None (Ignored)\n\"ip_version|ipversion\" Filter on IP version\n"
                        "\"ip|ipv6|ipv4\" Filter on IP address (both IPv4 and IPv6 possible)\n"),
            0u);
  EXPECT_NE(listed.find("\"received|recv|rcvd|rcv\" Filter when it is received traffic\n"),
            std::string::npos);
  EXPECT_NE(listed.find("\"true|yes\" Always true\n\"false|no\" Always false\n"),
            std::string::npos);
  ctx->clear_output();
  ctx->site.reset();
  // Without a selected site, "list whats" no longer returns 200.
  EXPECT_NE(cli::dispatch(*ctx, whats, &kFilterMenu).code(), 200);
}

}  // namespace
}  // namespace qarvo::analysis
