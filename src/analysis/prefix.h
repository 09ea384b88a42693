// analysis/prefix.h: prefix values and the containment tree that maps addresses and AS numbers to
// the value of their longest matching prefix (domain ids for sites and domains, accept or reject
// for access lists). No locks: the tree's owner guards it with its read-write lock (look-ups read,
// configuration changes write).
//
// A prefix is 16 data bytes, a length in bits and a size in bytes: 16 for IP addresses (address
// records with IPv4 mapped, lengths on the 128-bit scale), 4 for AS numbers (a host-order u32 in
// the first four bytes, length 32). Length 0 is the default prefix of its size.
//
// Every node keeps its children as one sibling list in comparison order. The list is a vector of
// the nodes themselves, so insert, remove and longest match find their place by binary search over
// contiguous prefixes; the results are those of walking the list from its start
// (longest_match_walk keeps that literal walk for comparison). Node pointers handed out stay valid
// until the tree next changes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "common/message_sink.h"
#include "platform/address.h"

namespace qarvo::analysis {

inline constexpr char kPrefixLogTag[] = "prefix";

struct Prefix {
  std::uint8_t data[16] = {};
  std::uint8_t length = 0;  // bits
  std::uint8_t size = 16;   // bytes: 16 address, 4 AS number

  friend bool operator==(const Prefix&, const Prefix&) = default;
};

// Builders. The address keeps its own length (bits beyond it are zero in an address record).
Prefix prefix_from_address(const platform::Address& a) noexcept;
Prefix prefix_from_asn(std::uint32_t asn) noexcept;
// A default prefix (length 0) of that size.
Prefix prefix_default(std::uint8_t size) noexcept;
// The AS number of a size-4 prefix.
std::uint32_t prefix_asn(const Prefix& p) noexcept;

// The coded comparison of a with b: -3/3 sizes differ (3: b's size is larger), 0 equal,
// 1/2 a contains b, -1/-2 b contains a, 22/-22 and 32/-32 disjoint (positive: a comes first).
int prefix_compare(const Prefix& a, const Prefix& b) noexcept;
// True when a contains b (equal included).
bool prefix_contains(const Prefix& a, const Prefix& b) noexcept;
// "AS%u" for AS numbers, the printed address (with "/len" unless a full host) otherwise.
std::string prefix_format(const Prefix& p);

using PrefixValue = std::uint64_t;

// How print() renders a node's value; the default prints it as "%llu".
using PrefixValueFormat = std::string (*)(PrefixValue);

class PrefixTree {
 public:
  struct Node {
    Prefix prefix;
    PrefixValue value = 0;
    bool dummy = false;
    std::vector<Node> children;  // the sibling list below this node
  };
  using List = std::vector<Node>;

  PrefixTree() = default;
  PrefixTree(PrefixTree&&) noexcept = default;
  PrefixTree& operator=(PrefixTree&&) noexcept = default;

  // Inserts the prefix with the value. An equal prefix already present takes the value (a dummy
  // insert leaves it; a real insert onto a dummy node makes it real).
  void insert(const Prefix& p, PrefixValue value, bool dummy = false);
  // Removes the node of exactly that prefix; its children take its place in the parent's list,
  // in order. False when no such node exists.
  bool remove(const Prefix& p);
  // Removes every dummy node / every node carrying that value (children spliced in as above).
  void remove_dummies();
  void remove_value(PrefixValue value);
  // Removes every dummy node and, unless the first top node is a default prefix, puts a dummy
  // default of its size on top. Afterwards every node of that size sits below one default.
  void normalise();

  // The deepest node that is not a dummy and whose prefix contains p (equal included), or
  // nullptr. Binary search in every sibling list.
  const Node* longest_match(const Prefix& p) const noexcept;
  // The same answer from walking every sibling list from its start, as the list is defined.
  const Node* longest_match_walk(const Prefix& p) const noexcept;
  // The node of exactly that prefix, or nullptr.
  const Node* find(const Prefix& p) const noexcept;

  // "Prefix List - start\n", one line per node in order (two blanks of indent per level, the
  // prefix, " : ", the value, " (dummy)" for dummies), "Prefix List - end\n".
  void print(MessageSink& out, PrefixValueFormat format = nullptr) const;

  bool empty() const noexcept { return top_.empty(); }
  std::size_t size() const noexcept { return nodes_; }
  const List& top() const noexcept { return top_; }
  void clear() noexcept;

 private:
  void insert_node(Node node);
  template <typename Pred>
  void remove_if(List& list, Pred pred);

  List top_;
  std::size_t nodes_ = 0;
  std::size_t dummies_ = 0;
};

}  // namespace qarvo::analysis
