// Prefix values, their coded comparison and the containment tree.
#include "analysis/prefix.h"

#include <algorithm>
#include <bit>
#include <cstring>
#include <iterator>

#include "common/bytes.h"

namespace qarvo::analysis {
namespace {

// The sibling comes before the prefix in its list (smaller size or disjoint and earlier).
bool comes_before(int c) noexcept { return c == 3 || c == 22 || c == 32; }
// The sibling holds the prefix (equal included).
bool holds(int c) noexcept { return c == 0 || c == 1 || c == 2; }
// The prefix holds the sibling (strictly).
bool held_by(int c) noexcept { return c == -1 || c == -2; }

// The first sibling that does not come before p.
template <typename L>
auto first_not_before(L& list, const Prefix& p) {
  return std::partition_point(list.begin(), list.end(), [&](const auto& n) {
    return comes_before(prefix_compare(n.prefix, p));
  });
}

// The prefix's 128 bits as two big-endian words, for the look-up's own "comes before" test.
struct Words {
  std::uint64_t hi, lo;
};
Words words_of(const Prefix& p) noexcept { return {get_be64(p.data), get_be64(p.data + 8)}; }

// comes_before(prefix_compare(s, p)) without the coded result: a smaller size, or the same size
// and the leading bits of the shorter length ordered before p's (a default or containing prefix
// compares equal there, so it is not before).
bool sibling_before(const Prefix& s, const Prefix& p, Words pw) noexcept {
  if (s.size != p.size) return s.size < p.size;
  const unsigned shorter = s.length < p.length ? s.length : p.length;
  const std::uint64_t all = ~std::uint64_t{0};
  const std::uint64_t mask_hi = shorter >= 64 ? all : shorter == 0 ? 0 : all << (64 - shorter);
  const std::uint64_t mask_lo = shorter <= 64 ? 0 : shorter >= 128 ? all : all << (128 - shorter);
  const Words sw = words_of(s);
  const std::uint64_t sh = sw.hi & mask_hi, ph = pw.hi & mask_hi;
  return sh < ph || (sh == ph && (sw.lo & mask_lo) < (pw.lo & mask_lo));
}

// The first sibling that does not come before p, by a binary search without branches on the
// outcome of each step (a sibling list under a default may hold thousands of nodes).
const PrefixTree::Node* first_not_before_fast(const PrefixTree::List& list, const Prefix& p,
                                              Words pw) noexcept {
  std::size_t n = list.size();
  if (n == 0) return nullptr;
  const PrefixTree::Node* base = list.data();
  while (n > 1) {
    const std::size_t half = n / 2;
    // Both places the next step may probe, fetched while this one is decided.
    __builtin_prefetch(base + half / 2);
    __builtin_prefetch(base + half + half / 2);
    base = sibling_before(base[half].prefix, p, pw) ? base + half : base;
    n -= half;
  }
  base += sibling_before(base->prefix, p, pw) ? 1 : 0;
  return base == list.data() + list.size() ? nullptr : base;
}

std::string default_value_format(PrefixValue v) {
  return std::to_string(static_cast<unsigned long long>(v));
}

void print_list(MessageSink& out, const PrefixTree::List& list, unsigned depth,
                PrefixValueFormat format) {
  for (const auto& n : list) {
    const std::string text = prefix_format(n.prefix);
    const std::string value = format(n.value);
    out.data("%*s%s : %s%s\n", static_cast<int>(depth * 2), "", text.c_str(), value.c_str(),
             n.dummy ? " (dummy)" : "");
    print_list(out, n.children, depth + 1, format);
  }
}

}  // namespace

Prefix prefix_from_address(const platform::Address& a) noexcept {
  Prefix p;
  std::memcpy(p.data, a.addr, sizeof p.data);
  p.length = a.prefix > 128 ? 128 : a.prefix;
  p.size = 16;
  return p;
}

Prefix prefix_from_asn(std::uint32_t asn) noexcept {
  Prefix p;
  std::memcpy(p.data, &asn, sizeof asn);
  p.length = 32;
  p.size = 4;
  return p;
}

Prefix prefix_default(std::uint8_t size) noexcept {
  Prefix p;
  p.length = 0;
  p.size = size;
  return p;
}

std::uint32_t prefix_asn(const Prefix& p) noexcept {
  std::uint32_t asn = 0;
  std::memcpy(&asn, p.data, sizeof asn);
  return asn;
}

int prefix_compare(const Prefix& a, const Prefix& b) noexcept {
  if (a.size != b.size) return b.size < a.size ? -3 : 3;
  const unsigned shorter = std::min(a.length, b.length);
  // The leading `shorter` bits of both as two big-endian words; the first differing bit decides
  // the order, and whether it sits in a whole byte (22) or in the last, partial one (32).
  int order = 0;
  for (unsigned w = 0; w < 2 && order == 0; ++w) {
    const unsigned from = w * 64;
    if (shorter <= from) break;
    const unsigned bits = std::min(shorter - from, 64u);
    const std::uint64_t mask = bits == 64 ? ~std::uint64_t{0} : ~(~std::uint64_t{0} >> bits);
    const std::uint64_t wa = get_be64(a.data + w * 8) & mask;
    const std::uint64_t wb = get_be64(b.data + w * 8) & mask;
    if (wa == wb) continue;
    const unsigned first_bit = from + static_cast<unsigned>(std::countl_zero(wa ^ wb));
    const int magnitude = first_bit / 8 < shorter / 8 ? 22 : 32;
    order = wb > wa ? magnitude : -magnitude;
  }
  if (a.length == b.length && order == 0) return 0;
  if (a.length == 0) return 1;
  if (b.length == 0) return -1;
  if (order != 0) return order;
  return a.length < b.length ? 2 : -2;
}

bool prefix_contains(const Prefix& a, const Prefix& b) noexcept {
  return holds(prefix_compare(a, b));
}

std::string prefix_format(const Prefix& p) {
  if (p.size == 4) return "AS" + std::to_string(prefix_asn(p));
  platform::Address a;
  std::memcpy(a.addr, p.data, sizeof a.addr);
  a.prefix = p.length;
  return platform::address_format(a);
}

void PrefixTree::insert(const Prefix& p, PrefixValue value, bool dummy) {
  Node node;
  node.prefix = p;
  node.value = value;
  node.dummy = dummy;
  insert_node(std::move(node));
}

void PrefixTree::insert_node(Node node) {
  const Prefix& p = node.prefix;
  List* list = &top_;
  for (;;) {
    auto it = first_not_before(*list, p);
    if (it == list->end()) break;
    const int c = prefix_compare(it->prefix, p);
    if (c == 0) {
      Node& present = *it;
      if (!node.dummy) {
        present.value = node.value;
        if (present.dummy) {
          present.dummy = false;
          --dummies_;
        }
      }
      return;
    }
    if (holds(c)) {
      list = &it->children;
      continue;
    }
    // The new node goes here; the run of siblings inside it moves below it, in order.
    auto end = it;
    while (end != list->end() && held_by(prefix_compare(end->prefix, p))) ++end;
    node.children.insert(node.children.end(), std::make_move_iterator(it),
                         std::make_move_iterator(end));
    const auto pos = list->erase(it, end);
    ++nodes_;
    if (node.dummy) ++dummies_;
    list->insert(pos, std::move(node));
    return;
  }
  ++nodes_;
  if (node.dummy) ++dummies_;
  list->push_back(std::move(node));
}

bool PrefixTree::remove(const Prefix& p) {
  List* list = &top_;
  for (;;) {
    auto it = first_not_before(*list, p);
    if (it == list->end()) return false;
    const int c = prefix_compare(it->prefix, p);
    if (c == 0) {
      Node gone = std::move(*it);
      const auto pos = list->erase(it);
      list->insert(pos, std::make_move_iterator(gone.children.begin()),
                   std::make_move_iterator(gone.children.end()));
      --nodes_;
      if (gone.dummy) --dummies_;
      return true;
    }
    if (!holds(c)) return false;
    list = &it->children;
  }
}

template <typename Pred>
void PrefixTree::remove_if(List& list, Pred pred) {
  List kept;
  kept.reserve(list.size());
  for (Node& n : list) {
    remove_if(n.children, pred);
    if (pred(n)) {
      --nodes_;
      if (n.dummy) --dummies_;
      for (Node& c : n.children) kept.push_back(std::move(c));
    } else {
      kept.push_back(std::move(n));
    }
  }
  list = std::move(kept);
}

void PrefixTree::remove_dummies() {
  if (dummies_ == 0) return;
  remove_if(top_, [](const Node& n) { return n.dummy; });
}

void PrefixTree::remove_value(PrefixValue value) {
  remove_if(top_, [value](const Node& n) { return !n.dummy && n.value == value; });
}

void PrefixTree::normalise() {
  // A tree that already has its dummy default on top and no other dummy is its own normal form:
  // taking the default out and putting it back moves every node to where it is now.
  const bool normal = dummies_ == 1 && !top_.empty() && top_.front().dummy &&
                      top_.front().prefix.length == 0;
  if (normal) return;
  remove_dummies();
  if (!top_.empty() && top_.front().prefix.length != 0) {
    insert(prefix_default(top_.front().prefix.size), 0, true);
  }
}

const PrefixTree::Node* PrefixTree::longest_match(const Prefix& p) const noexcept {
  const Node* found = nullptr;
  const List* list = &top_;
  const Words pw = words_of(p);
  for (;;) {
    const Node* n = first_not_before_fast(*list, p, pw);
    if (n == nullptr || !holds(prefix_compare(n->prefix, p))) return found;
    if (!n->dummy) found = n;
    list = &n->children;
  }
}

const PrefixTree::Node* PrefixTree::longest_match_walk(const Prefix& p) const noexcept {
  const Node* found = nullptr;
  const List* list = &top_;
  std::size_t i = 0;
  while (i < list->size()) {
    const Node& n = (*list)[i];
    const int c = prefix_compare(n.prefix, p);
    if (comes_before(c)) {
      ++i;
      continue;
    }
    if (!holds(c)) break;
    if (!n.dummy) found = &n;
    list = &n.children;
    i = 0;
  }
  return found;
}

const PrefixTree::Node* PrefixTree::find(const Prefix& p) const noexcept {
  const List* list = &top_;
  for (;;) {
    auto it = first_not_before(*list, p);
    if (it == list->end()) return nullptr;
    const int c = prefix_compare(it->prefix, p);
    if (c == 0) return &*it;
    if (!holds(c)) return nullptr;
    list = &it->children;
  }
}

void PrefixTree::print(MessageSink& out, PrefixValueFormat format) const {
  out.data("Prefix List - start\n");
  print_list(out, top_, 0, format != nullptr ? format : default_value_format);
  out.data("Prefix List - end\n");
}

void PrefixTree::clear() noexcept {
  top_.clear();
  nodes_ = 0;
  dummies_ = 0;
}

}  // namespace qarvo::analysis
