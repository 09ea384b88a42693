// Keys and key words as clients send them: key_to_flow over any key bytes for a layout the input
// chooses, and makekey over any words (numeric addresses only, so nothing is ever resolved).
//
// Input: the low nibble of byte 0 picks the component count (1-6) and bit 4 the mode (clear:
// key_to_flow, set: makekey); then one byte per component (an index into the component table);
// the rest is the key bytes, or the words separated by blanks.
//
// Checks: a key that is accepted leaves only valid prefixes in the record and builds back into
// the same bytes; every key makekey prints is accepted by key_to_flow.
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "analysis/aspect_key.h"
#include "analysis/key_to_flow.h"
#include "analysis/makekey.h"
#include "common/message_sink.h"
#include "flow/component.h"
#include "flow/flow_record.h"
#include "platform/address.h"

namespace {

using qarvo::analysis::KeyComponent;
using qarvo::flow::FlowRecord;

class Collect : public qarvo::MessageSink {
 public:
  void vprint(bool is_data, const char* fmt, va_list ap) override
      __attribute__((format(printf, 3, 0))) {
    char buf[2048];
    std::vsnprintf(buf, sizeof buf, fmt, ap);
    if (is_data) data += buf;
  }
  std::string data;
};

class NumericOnly : public qarvo::analysis::HostResolver {
 public:
  qarvo::analysis::ResolvedHost resolve(const std::string& host) const override {
    qarvo::analysis::ResolvedHost r;
    qarvo::platform::Address a;
    if (qarvo::platform::address_parse(host, a) == 1) {
      a.prefix = 128;
      r.addresses.push_back(a);
    } else {
      r.error = -2;
      r.error_text = "not numeric";
    }
    return r;
  }
};

bool prefixes_valid(const FlowRecord& r) {
  for (const qarvo::flow::AddressSlot* s :
       {&r.ip_src, &r.ip_dst, &r.ip_net_src, &r.ip_net_dst, &r.ip_lo, &r.ip_hi, &r.ip_nexthop,
        &r.ip_bgp_nexthop, &r.exporter_ip, &r.mpls_top_label_ip, &r.ip_xlate_src,
        &r.ip_xlate_dst}) {
    if (s->prefix > 128) return false;
    if (qarvo::flow::slot_is_v4mapped(*s) && s->prefix != 0 && s->prefix < 96) return false;
  }
  return true;
}

void check_key(const std::vector<KeyComponent>& comps, const qarvo::analysis::KeyLayout& layout,
               std::span<const std::uint8_t> key, bool must_accept) {
  FlowRecord r;
  Collect sink;
  const qarvo::Status st = qarvo::analysis::key_to_flow(&sink, comps, key, r);
  if (!st.ok()) {
    if (must_accept) __builtin_trap();
    return;
  }
  if (!prefixes_valid(r)) __builtin_trap();
  if (key.size() < layout.length() || !layout.collectable()) return;
  std::uint8_t again[qarvo::analysis::kKeyBufferSize];
  layout.build(r, 0, again);
  if (std::memcmp(again, key.data(), layout.length()) != 0) __builtin_trap();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 1) return 0;
  const unsigned count = 1 + (data[0] & 0x0f) % 6;
  const bool words_mode = (data[0] & 0x10) != 0;
  if (size < 1 + count) return 0;
  const auto table = qarvo::flow::component_table();
  std::vector<KeyComponent> comps;
  for (unsigned i = 0; i < count; ++i) {
    const qarvo::flow::Component* c = &table[data[1 + i] % table.size()];
    // makekey takes prefix-length components as plain 8-bit numbers, which key_to_flow may
    // rightly refuse; leave them out there.
    if (words_mode && c->type == qarvo::flow::ValueType::kPrefixLength) continue;
    // Like an aspect, a layout never uses a record byte twice.
    bool overlaps = false;
    for (const KeyComponent& k : comps) {
      for (unsigned a : {c->offset, c->offset_dst}) {
        for (unsigned b : {k.component->offset, k.component->offset_dst}) {
          overlaps |= a < b + k.component->width && b < a + c->width;
        }
      }
    }
    if (overlaps) continue;
    comps.push_back({c, 0});
  }
  if (comps.empty()) return 0;
  const qarvo::analysis::KeyLayout layout = qarvo::analysis::KeyLayout::compile(comps);
  const std::uint8_t* rest = data + 1 + count;
  const std::size_t rest_size = size - 1 - count;

  if (!words_mode) {
    check_key(comps, layout, {rest, rest_size}, false);
    return 0;
  }
  std::string_view text(reinterpret_cast<const char*>(rest), rest_size);
  std::vector<std::string_view> words;
  while (!text.empty() && words.size() < 32) {
    const std::size_t blank = text.find(' ');
    words.push_back(text.substr(0, blank));
    if (blank == std::string_view::npos) break;
    text.remove_prefix(blank + 1);
  }
  Collect sink;
  const NumericOnly resolver;
  (void)qarvo::analysis::makekey(sink, comps, words, resolver);
  // Every printed line is one key in hex.
  std::string_view out = sink.data;
  while (!out.empty()) {
    const std::size_t nl = out.find('\n');
    if (nl == std::string_view::npos) __builtin_trap();
    const std::string_view hex = out.substr(0, nl);
    out.remove_prefix(nl + 1);
    if (hex.size() != 2 * layout.length()) __builtin_trap();
    std::vector<std::uint8_t> key;
    for (std::size_t i = 0; i + 1 < hex.size(); i += 2) {
      key.push_back(static_cast<std::uint8_t>(std::stoul(std::string(hex.substr(i, 2)), nullptr, 16)));
    }
    check_key(comps, layout, key, true);
  }
  return 0;
}
