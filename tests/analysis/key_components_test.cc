// Component words of `aspect new`: names, masks and the field reuse rule.
#include <gtest/gtest.h>

#include <cstdarg>
#include <cstdio>
#include <string>
#include <string_view>
#include <vector>

#include "analysis/key_components.h"
#include "common/message_sink.h"

namespace qarvo::analysis {
namespace {

// Checks parse_key_components against a table of space-separated word lists. Each case is split
// into words and parsed with a fresh TextSink. The result is rendered as "name/mask" words or, on
// failure, as the bare status code, and the sink's text must equal the expected messages exactly.
// TextSink gathers every formatted message into one string and ignores the data flag. render reads
// only the status and the component list of the result.
class TextSink : public MessageSink {
 public:
  void vprint(bool, const char* fmt, va_list ap) override {
    char buf[1024];
    // vsnprintf cuts anything past 1023 characters, so a longer message would be compared cut
    // short.
    std::vsnprintf(buf, sizeof buf, fmt, ap);
    text += buf;
  }
  std::string text;
};

// Splits on single blanks: "a  b" gives an empty middle word, a trailing blank adds nothing, and
// empty text gives no words at all.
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

// The parsed components as "name/mask" words, or the status code.
std::string render(const ParsedComponents& p) {
  // A failed parse renders as its code alone, e.g. "400", so a failing case cannot check a partial
  // component list.
  if (!p.status.ok()) return std::to_string(p.status.code());
  std::string s;
  for (const KeyComponent& k : p.components) {
    if (!s.empty()) s += ' ';
    s += std::string(k.component->name) + "/" + std::to_string(k.mask);
  }
  return s;
}

TEST(KeyComponents, Words) {
  struct Case {
    std::string_view words;
    std::string_view parsed;
    std::string_view text;
  };
  const std::string sixteen = "mpls_label_1 mpls_label_2 mpls_label_3 mpls_label_4 mpls_label_5 "
                              "mpls_label_6 mpls_label_7 mpls_label_8 mpls_label_9 mpls_label_10 "
                              "protocol tos tcp_flags asn_src asn_dst port_src";
  // Adding port_dst makes seventeen words, one over the limit that the sixteen-word case reaches
  // exactly.
  const std::string seventeen = sixteen + " port_dst";
  const Case kCases[] = {
      {"ip_src/24 port_dst protocol", "ip_src/24 port_dst/0 protocol/0", ""},
      {"IP_SRC Port_Dst", "ip_src/0 port_dst/0", ""},
      {"protocol|Protocol port>x", "protocol/0 port/0", ""},
      {"ip_dst|dest/16", "ip_dst/16", ""},
      {"ip_dst/16>x tcp_flags|flags/2", "ip_dst/16 tcp_flags/2", ""},
      // with a "|" the name ends there, so a mask goes after the text
      {"tcp_flags/2|flags", "400", "No such component tcp_flags/2 (component 1)\n"},
      {"ip_src/abc port_dst", "ip_src/0 port_dst/0", "Mask specified in 'ip_src/abc' is incorrect\n"},
      {"ip_src/-1", "ip_src/0", "Mask specified in 'ip_src/-1' is incorrect\n"},
      {"ip_src nosuch", "400", "No such component nosuch (component 2)\n"},
      {"ip_src|x nosuch/3", "400", "No such component nosuch (component 2)\n"},
      // a field is used once: by its single component or by either side of a pair
      {"ip_src ip", "400", "Can't reuse components ('ip' is already used in this aspect)\n"},
      {"port port_dst", "400", "Can't reuse components ('port_dst' is already used in this aspect)\n"},
      {"interface_out interface", "400",
       "Can't reuse components ('interface' is already used in this aspect)\n"},
      {"ip_src ip_src/24", "400", "Can't reuse components ('ip_src' is already used in this aspect)\n"},
      {"ip_net_src ip_mask_src", "ip_net_src/0 ip_mask_src/0", ""},
      {"ip_src ip_dst port_src port_dst", "ip_src/0 ip_dst/0 port_src/0 port_dst/0", ""},
      {sixteen, "", ""},
      {seventeen, "400", "Only 16 components can be defined\n"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.words);
    TextSink sink;
    const auto words = split(c.words);
    const ParsedComponents p = parse_key_components(&sink, words);
    // The sixteen-word case is checked by count and status rather than by rendering all sixteen
    // words, which is why its expected parse is empty.
    if (c.words == sixteen) {
      EXPECT_EQ(p.components.size(), 16u);
      EXPECT_TRUE(p.status.ok());
    } else {
      EXPECT_EQ(render(p), c.parsed);
    }
    EXPECT_EQ(sink.text, c.text);
  }
}

}  // namespace
}  // namespace qarvo::analysis
