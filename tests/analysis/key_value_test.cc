// One component's bytes out of an aspect key.
#include <gtest/gtest.h>

#include <cstdarg>
#include <cstdio>
#include <string>
#include <string_view>
#include <vector>

#include "analysis/key_value.h"
#include "common/message_sink.h"
#include "flow/component.h"

namespace qarvo::analysis {
namespace {

// Tests component_value, which copies one component's bytes out of an aspect key laid out as
// ip_src, port and protocol. A 20-byte key holding the values 1 to 20 lets each copied byte show
// its own offset. Each case fixes the wanted field, the buffer size and how much of the key is
// passed, then checks the status and the messages, and on success also the buffer.
class TextSink : public MessageSink {
 public:
  void vprint(bool, const char* fmt, va_list ap) override {
    char buf[1024];
    std::vsnprintf(buf, sizeof buf, fmt, ap);
    text += buf;
  }
  std::string text;
};

TEST(ComponentValue, Table) {
  // ip_src (17) port (2, a pair) protocol (1)
  const std::vector<KeyComponent> comps = {{flow::find_component("ip_src"), 24},
                                           {flow::find_component("port"), 0},
                                           {flow::find_component("protocol"), 0}};
  std::vector<std::uint8_t> key(20);
  // Byte i holds i + 1, so ip_src covers 1 to 17, port 18 and 19, and protocol 20, as the expected
  // values show.
  for (std::size_t i = 0; i < key.size(); ++i) key[i] = static_cast<std::uint8_t>(i + 1);
  struct Case {
    std::string_view field;
    std::size_t buffer;
    std::size_t key_length;
    int code;
    std::vector<std::uint8_t> value;
    std::string_view text;
  };
  // The short-key cases show that the key only has to reach the end of the wanted component:
  // port_dst needs 19 bytes and protocol all 20. An empty key gives 404 even for ip_src, which is
  // in the aspect.
  const Case kCases[] = {
      {"protocol", 1, 20, 200, {20}, ""},
      {"port_src", 2, 20, 200, {18, 19}, ""},
      {"port_dst", 2, 20, 200, {18, 19}, ""},  // either side of the pair
      {"port", 2, 20, 200, {18, 19}, ""},
      {"ip_src", 17, 20, 200, {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16, 17}, ""},
      {"ip_dst", 17, 20, 404, {}, "No such component found in aspect\n"},
      {"asn_src", 4, 20, 404, {}, "No such component found in aspect\n"},
      {"protocol", 2, 20, 400, {},
       "Component Length for aspect web component 3 doesn't match buffer length (1 vs 2)\n"},
      {"protocol", 1, 19, 400, {}, "Keylength shorter than aspect keylength defines it (19 vs 20)\n"},
      {"port_dst", 2, 18, 400, {}, "Keylength shorter than aspect keylength defines it (18 vs 19)\n"},
      {"ip_src", 17, 0, 404, {}, "No such component found in aspect\n"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(std::string(c.field) + " key " + std::to_string(c.key_length));
    TextSink sink;
    // The 0xee filler matches no key byte, so an equal buffer proves that every byte was written.
    std::vector<std::uint8_t> buffer(c.buffer, 0xee);
    const Status st = component_value(&sink, "web", comps, {key.data(), c.key_length},
                                      *flow::find_component(c.field), buffer);
    EXPECT_EQ(st.code(), c.code);
    EXPECT_EQ(sink.text, c.text);
    if (c.code == 200) {
      EXPECT_EQ(buffer, c.value);
    }
  }
  TextSink sink;
  std::uint8_t one[1];
  // With no components, protocol is not found either, even with a full key.
  EXPECT_EQ(component_value(&sink, "web", {}, key, *flow::find_component("protocol"), one).code(),
            404);
  EXPECT_EQ(sink.text, "No such component found in aspect\n");
}

}  // namespace
}  // namespace qarvo::analysis
