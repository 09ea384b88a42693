// Filter expressions (domain and aspect filters come from users and from site.conf): parse any
// text; whatever parses must print to a text that parses back to the same filter, and the
// original and the re-parsed filter must treat a fixed record the same way.
#include <cstdarg>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>

#include "analysis/acl_ref.h"
#include "analysis/filter.h"
#include "analysis/prefix_parse.h"
#include "common/message_sink.h"

namespace {

using qarvo::analysis::Filter;
using qarvo::analysis::FilterEnv;

class Discard : public qarvo::MessageSink {
 public:
  void vprint(bool, const char*, va_list) override {}
};

qarvo::analysis::AclTable& acls() {
  static qarvo::analysis::AclTable* table = [] {
    auto* t = new qarvo::analysis::AclTable;
    t->get_or_create("a1")->update([](qarvo::analysis::PrefixTree& tree) {
      (void)qarvo::analysis::prefix_parse_item(nullptr, tree, "10.0.0.0/8",
                                               qarvo::analysis::acl_item_args("/nonexistent"));
    });
    return t;
  }();
  return *table;
}

qarvo::flow::FlowRecord record() {
  qarvo::flow::FlowRecord r = qarvo::flow::kFlowRecordPrototype;
  qarvo::flow::slot_set_ipv4(r.ip_src, 0x0a010203);
  qarvo::flow::slot_set_ipv4(r.ip_dst, 0xc000020a);
  qarvo::flow::slot_set_ipv4(r.ip_net_src, 0x0a010200, 24);
  r.protocol = 6;
  r.port_src = 1234;
  r.port_dst = 80;
  r.tcp_flags = 0x12;
  r.packets = 10;
  r.octets = 1000;
  r.first = 5;
  r.last = 9;
  return r;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size > 4096) return 0;
  Discard discard;
  FilterEnv env;
  env.out = &discard;
  env.acls = &acls();
  env.domain = 3;
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto f = Filter::build(env, text);
  if (!f) return 0;
  for (bool multi : {false, true}) {
    const std::string printed = f->print(multi);
    auto again = Filter::build(env, f->empty() ? std::string_view{} : printed);
    if (!again) __builtin_trap();
    if (!qarvo::analysis::filter_equal(f->root(), again->root())) __builtin_trap();
    if (again->print(multi) != printed) __builtin_trap();
    qarvo::flow::FlowRecord a = record();
    qarvo::flow::FlowRecord b = record();
    if (f->evaluate(a) != again->evaluate(b)) __builtin_trap();
    if (std::memcmp(&a, &b, sizeof a) != 0) __builtin_trap();
  }
  return 0;
}
