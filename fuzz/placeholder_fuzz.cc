// Output templates (aspect listings, per-flow outputs, reports) through the placeholder expander,
// with a record and without, into a large and into a small buffer.
#include <cstdint>
#include <cstring>
#include <initializer_list>
#include <string_view>

#include "flow/component.h"
#include "flow/flow_record.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  // Templates are text: they end at the first zero byte.
  std::string_view templ(reinterpret_cast<const char*>(data), size);
  templ = templ.substr(0, templ.find('\0'));
  qarvo::flow::FlowRecord rec = qarvo::flow::flow_record_prototype();
  qarvo::flow::slot_set_ipv4(rec.ip_src, 0x0a010203, 24);
  rec.icmp = 0x0300;
  rec.tcp_flags = 0x3f;
  rec.flow_state = 'A';
  static char out[4096];
  for (const qarvo::flow::FlowRecord* r : {&rec, static_cast<qarvo::flow::FlowRecord*>(nullptr)}) {
    for (std::size_t room : {sizeof out, std::size_t{17}, std::size_t{1}}) {
      std::memset(out, 0x55, sizeof out);
      const std::size_t n = qarvo::flow::expand_placeholders({}, r, nullptr, templ, out, room);
      if (n >= room || out[n] != '\0' || std::strlen(out) != n) __builtin_trap();
      if (room < sizeof out && out[room] != 0x55) __builtin_trap();
    }
  }
  return 0;
}
