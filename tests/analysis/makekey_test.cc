// Key making from command words, and aspect key names.
#include <gtest/gtest.h>

#include <netdb.h>

#include <cstdarg>
#include <cstdio>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "analysis/aspect_name.h"
#include "analysis/makekey.h"
#include "common/message_sink.h"
#include "flow/component.h"

namespace qarvo::analysis {
namespace {

// Tests makekey, which turns one word per aspect component into key bytes, and aspect_key_name,
// which folds a given aspect name into a key name. The key table runs every case against a fixed
// resolver. It expects the status, one hex line per key on the data channel, and any warnings or
// errors on the message channel. A further test uses the system resolver with numeric addresses
// only. The name table checks folding, the empty result and the 63-character limit.
class TextSink : public MessageSink {
 public:
  void vprint(bool is_data, const char* fmt, va_list ap) override {
    // Keeps data and messages apart so each case can check key lines and text separately; output
    // past 4095 characters is cut.
    char buf[4096];
    std::vsnprintf(buf, sizeof buf, fmt, ap);
    (is_data ? data : messages) += buf;
  }
  std::string data, messages;
};

// Numeric addresses as written; a few names with fixed answers; everything else fails.
class FakeResolver : public HostResolver {
 public:
  FakeResolver() {
    names_["dual.test"] = {"192.0.2.10", "2001:db8::10"};
    names_["v4.test"] = {"198.51.100.7"};
    // many.test answers with 30 addresses, so two components using it exceed the key limit.
    for (int i = 0; i < 30; ++i) names_["many.test"].push_back("10.0.0." + std::to_string(i));
  }
  // Text that parses as an address is returned as that one address before the name table is
  // consulted.
  ResolvedHost resolve(const std::string& host) const override {
    ResolvedHost r;
    platform::Address a;
    if (platform::address_parse(host, a) == 1) {
      r.addresses.push_back(a);
      return r;
    }
    const auto it = names_.find(host);
    if (it == names_.end()) {
      // Unknown names fail as getaddrinfo does with EAI_NONAME, and carry their own error text.
      r.error = EAI_NONAME;
      r.error_text = "Name or service not known";
      return r;
    }
    for (const std::string& text : it->second) {
      // Checks the fixture's own address strings, so a typo here fails at once rather than as a
      // wrong key.
      EXPECT_EQ(platform::address_parse(text, a), 1);
      r.addresses.push_back(a);
    }
    return r;
  }

 private:
  std::map<std::string, std::vector<std::string>> names_;
};

std::vector<std::string_view> split(std::string_view text) {
  std::vector<std::string_view> out;
  while (!text.empty()) {
    const std::size_t blank = text.find(' ');
    out.push_back(text.substr(0, blank));
    if (blank == std::string_view::npos) break;
    text = text.substr(blank + 1);
  }
  return out;
}

// Every component gets mask 0; an unknown name leaves a null component and fails the test with
// that name.
std::vector<KeyComponent> components(std::string_view names) {
  std::vector<KeyComponent> out;
  for (std::string_view n : split(names)) {
    out.push_back({flow::find_component(n), 0});
    EXPECT_NE(out.back().component, nullptr) << n;
  }
  return out;
}

// The first 12 bytes of an IPv4-mapped IPv6 address in hex. IPv4 values in ip fields start with
// these, followed by four address bytes and a prefix-length byte.
constexpr char kMapped[] = "00000000000000000000ffff";

// Data and messages are both compared in full, so a warning on a successful key is checked too, as
// with asa_acl_id.
struct Case {
  std::string_view components;
  std::string words;
  int code;
  std::string data;
  std::string messages;
};

TEST(Makekey, Table) {
  // IPv4 addresses carry their prefix on the 128 scale and are masked to it: /24 is stored as 96 +
  // 24 = 120 (0x78), a bare address as 128 (0x80) and /0 as 96 (0x60).
  const std::string k = kMapped;
  // Numbers print in little-endian host order: 443 is 0x01bb, shown as "bb01", and 80 in the "*"
  // case is "5000". Dotted AS numbers are high.low, so 1.5 is 65541 or 0x10005, shown as
  // "05000100". Resolved addresses multiply into keys: dual.test twice gives four pairs, and the
  // two that mix families are dropped. many.test twice would give 900 keys against the 512 limit
  // and fails with 403. Errors name the 1-based component position.
  const Case kCases[] = {
      // numbers by width, decimal or 0x hex, in host byte order
      {"port_dst", "443", 200, "bb01\n", ""},
      {"port_dst", "0x1bb", 200, "bb01\n", ""},
      {"port_dst", "0X1BB", 200, "bb01\n", ""},
      {"port_dst", "65535", 200, "ffff\n", ""},
      {"port_dst", "65536", 304, "", "Invalid 16-bit number provided for component 1 (65536)\n"},
      {"port_dst", "12abc", 304, "", "Invalid 16-bit number provided for component 1 (12abc)\n"},
      {"port_dst", "-1", 304, "", "Invalid 16-bit number provided for component 1 (-1)\n"},
      {"port_dst", "0x", 304, "", "Invalid 16-bit number provided for component 1 (0x)\n"},
      {"protocol", "6", 200, "06\n", ""},
      {"protocol", "256", 304, "", "Invalid 8-bit number provided for component 1 (256)\n"},
      {"ip_mask_src", "24", 200, "18\n", ""},
      {"domain_src", "0x105", 200, "05010000\n", ""},
      {"domain_src", "70000", 304, "", "Invalid 16-bit number provided for component 1 (70000)\n"},
      // interface indices are 32 bits
      {"interface_in", "70000", 200, "70110100\n", ""},
      {"interface", "4294967295", 200, "ffffffff\n", ""},
      {"interface_out", "4294967296", 304, "",
       "Invalid 32-bit number provided for component 1 (4294967296)\n"},
      {"flowlabel", "0xabcde", 200, "debc0a00\n", ""},
      {"packets", "0x0102030405060708", 200, "0807060504030201\n", ""},
      {"octets", "18446744073709551615", 200, "ffffffffffffffff\n", ""},
      {"octets", "18446744073709551616", 304, "",
       "Invalid 64-bit number provided for component 1 (18446744073709551616)\n"},
      // AS numbers
      {"asn_src", "65000", 200, "e8fd0000\n", ""},
      {"asn_src", "AS65000", 200, "e8fd0000\n", ""},
      {"asn_src", "as1.5", 200, "05000100\n", ""},
      {"asn_src", "1.5", 200, "05000100\n", ""},
      {"asn_src", "0x10005", 200, "05000100\n", ""},
      {"asn_src", "4294967295", 200, "ffffffff\n", ""},
      {"asn_src", "AS1.65536", 304, "", "Unknown ASN format given for component 1 (AS1.65536)\n"},
      {"asn_src", "4294967296", 304, "", "Unknown ASN format given for component 1 (4294967296)\n"},
      {"asn_src", "ASX", 304, "", "Unknown ASN format given for component 1 (ASX)\n"},
      // "*" leaves the component zero
      {"protocol port_dst", "* 80", 200, "005000\n", ""},
      {"ip_src port_dst", "* 80", 200, std::string(34, '0') + "5000\n", ""},
      // addresses, masked to the prefix; IPv4 prefixes on the 128 scale
      {"ip_src", "10.1.2.3", 200, k + "0a01020380\n", ""},
      {"ip_src", "10.1.2.3/24", 200, k + "0a01020078\n", ""},
      {"ip_src", "10.1.2.3/0", 200, k + "0000000060\n", ""},
      {"ip_dst", "2001:db8::1/32", 200, "20010db800000000000000000000000020\n", ""},
      {"ip_dst", "2001:db8::1", 200, "20010db800000000000000000000000180\n", ""},
      // an IPv4 address with a prefix above 32 is skipped
      {"ip_src", "10.1.2.3/33", 304, "", "No keys could be created from the given components\n"},
      {"ip_src", "10.1.2.3/129", 500, "", "Error in prefixlength of component 1, host '10.1.2.3'\n"},
      {"port ip_src", "1 10.1.2.3/x", 500, "",
       "Error in prefixlength of component 2, host '10.1.2.3'\n"},
      {"ip_src", "nosuch.test", 500, "",
       "Error while resolving component 1, host 'nosuch.test': Name or service not known (" +
           std::to_string(EAI_NONAME) + ")\n"},
      {"ip_src", std::string(129, 'a'), 500, "",
       "Error while resolving component 1, host '" + std::string(129, 'a') + "': " +
           ::gai_strerror(EAI_NONAME) + " (" + std::to_string(EAI_NONAME) + ")\n"},
      // a name with an IPv4 and an IPv6 address makes two keys
      {"ip_src port_dst", "dual.test 53", 200,
       k + "c000020a80" "3500\n" "20010db800000000000000000000001080" "3500\n", ""},
      {"ip_src", "dual.test/64", 200, "20010db800000000000000000000000040\n", ""},
      // two resolved addresses: keys mixing IPv4 and IPv6 are left out
      {"ip_src ip_dst", "dual.test dual.test", 200,
       k + "c000020a80" + k + "c000020a80\n" "20010db800000000000000000000001080"
           "20010db800000000000000000000001080\n",
       ""},
      {"ip_src ip_dst", "dual.test v4.test", 200, k + "c000020a80" + k + "c633640780\n", ""},
      // only "ip" components count for that
      {"ip_src exporter_ip", "dual.test v4.test", 200,
       k + "c000020a80" + k + "c633640780\n" "20010db800000000000000000000001080" + k +
           "c633640780\n",
       ""},
      {"ip_src ip_dst", "many.test many.test", 403, "",
       "Too many combinations when resolving component 2 (many.test) [keys=30, count=30, "
       "maxkeys=512]\n"},
      // components without a number form stay zero
      {"asa_acl_id", "x", 200, std::string(24, '0') + "\n",
       "We don't support translation yet for component 1, name asa_acl_id, itemtype aclid\n"},
      {"protocol port_dst", "6", 404, "",
       "Selected aspects has 2 components but only 1 components where given for making a key "
       "from\n"},
  };
  // One resolver serves every case; its answers are fixed, so the results do not depend on the
  // host's name service.
  FakeResolver resolver;
  for (const Case& c : kCases) {
    SCOPED_TRACE(std::string(c.components) + ": " + std::string(c.words));
    TextSink sink;
    const auto comps = components(c.components);
    const auto words = split(c.words);
    // A fresh sink per case keeps one case's lines out of the next case's comparison.
    EXPECT_EQ(makekey(sink, comps, words, resolver).code(), c.code);
    EXPECT_EQ(sink.data, c.data);
    EXPECT_EQ(sink.messages, c.messages);
  }
}

TEST(Makekey, SystemResolverTakesNumericAddresses) {
  TextSink sink;
  const auto comps = components("ip_src exporter_ip");
  const std::string_view words[] = {"127.0.0.1/8", "::1"};
  ASSERT_EQ(makekey(sink, comps, words, system_resolver()).code(), 200) << sink.messages;
  EXPECT_EQ(sink.data, std::string(kMapped) + "7f00000068" "0000000000000000000000000000000180\n");
}

TEST(AspectName, KeyNames) {
  struct NameCase {
    std::string given;
    int code;
    std::string name;
    std::string text;
  };
  // Names are lowercased and every character other than a letter, digit, '_' or '.' is dropped, so
  // the quoted a/../b becomes a..b. An empty result or more than 63 characters gives 400.
  const NameCase kCases[] = {
      {"Octets", 200, "octets", ""},
      {"My Aspect-1", 200, "myaspect1", ""},
      {"web.ports_IN", 200, "web.ports_in", ""},
      {"\"a/../b\"", 200, "a..b", ""},
      {std::string(63, 'x'), 200, std::string(63, 'x'), ""},
      {"!!! ---", 400, "", "Aspect name '!!! ---' has no letters, digits, '_' or '.'\n"},
      {"", 400, "", "Aspect name '' has no letters, digits, '_' or '.'\n"},
      {std::string(64, 'x'), 400, "",
       "Aspect name '" + std::string(64, 'x') + "' is too long, at most 63 characters\n"},
  };
  for (const NameCase& c : kCases) {
    SCOPED_TRACE(c.given);
    TextSink sink;
    // The returned name is empty whenever the status is 400, as the failing rows show.
    const AspectKeyName r = aspect_key_name(&sink, c.given);
    EXPECT_EQ(r.status.code(), c.code);
    EXPECT_EQ(r.name, c.name);
    EXPECT_EQ(sink.messages, c.text);
  }
}

}  // namespace
}  // namespace qarvo::analysis
