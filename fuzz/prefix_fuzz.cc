// Prefix items and prefix list text (ACLs, domain subnet and AS lists come from users): the list
// reader and item parser over arbitrary text, then the tree's own checks: ordered, disjoint
// siblings inside their parent, the indexed look-up equal to the sibling walk, and the ACL
// payload read back into the same tree.
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "analysis/acl.h"
#include "analysis/prefix.h"
#include "analysis/prefix_list.h"
#include "analysis/prefix_parse.h"
#include "common/message_sink.h"

namespace {

using qarvo::analysis::Prefix;
using qarvo::analysis::PrefixTree;

class Discard : public qarvo::MessageSink {
 public:
  void vprint(bool, const char*, va_list) override {}
};

class Collect : public qarvo::MessageSink {
 public:
  void vprint(bool, const char* fmt, va_list ap) override __attribute__((format(printf, 3, 0))) {
    char buf[1024];
    std::vsnprintf(buf, sizeof buf, fmt, ap);
    text += buf;
  }
  std::string text;
};

void check(const PrefixTree::List& list, const Prefix* parent) {
  for (std::size_t i = 0; i < list.size(); ++i) {
    const Prefix& p = list[i].prefix;
    if (parent != nullptr && (!qarvo::analysis::prefix_contains(*parent, p) || *parent == p)) {
      __builtin_trap();
    }
    if (i > 0) {
      const int c = qarvo::analysis::prefix_compare(list[i - 1].prefix, p);
      if (c != 3 && c != 22 && c != 32) __builtin_trap();
    }
    check(list[i].children, &p);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 1) return 0;
  qarvo::analysis::PrefixItemArgs args = qarvo::analysis::acl_item_args("/nonexistent-qarvo-fuzz");
  args.kind = 1 + data[0] % 3;  // IP, AS numbers, and an unknown kind now and then
  const std::string_view text(reinterpret_cast<const char*>(data) + 1, size - 1);
  PrefixTree tree;
  Discard discard;
  if (data[0] & 0x80) {
    (void)qarvo::analysis::prefix_list_parse(&discard, tree, "fuzz", text, args);
  } else {
    (void)qarvo::analysis::prefix_parse_item(&discard, tree, text, args);
  }
  check(tree.top(), nullptr);
  // Look up every prefix of the tree as a whole address or AS number, and a few made of the input.
  std::vector<Prefix> keys;
  for (const auto& n : tree.top()) keys.push_back(n.prefix);
  for (std::size_t i = 0; i + 16 <= text.size() && keys.size() < 64; i += 16) {
    Prefix p;
    std::memcpy(p.data, text.data() + i, 16);
    p.size = (data[0] & 1) ? 4 : 16;
    p.length = static_cast<std::uint8_t>(p.size * 8);
    keys.push_back(p);
  }
  for (Prefix key : keys) {
    key.length = static_cast<std::uint8_t>(key.size * 8);
    if (tree.longest_match(key) != tree.longest_match_walk(key)) __builtin_trap();
  }
  qarvo::analysis::Acl acl;
  acl.name = "fuzz";
  acl.tree = std::move(tree);
  const auto back = qarvo::analysis::acl_decode(qarvo::analysis::acl_encode(acl));
  if (!back) __builtin_trap();
  Collect a, b;
  acl.tree.print(a);
  back->tree.print(b);
  if (a.text != b.text) __builtin_trap();
  return 0;
}
