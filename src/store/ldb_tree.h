// store/ldb_tree.h: the intrusive search trees over Ldr items. Both the key index and the sorted
// view are scapegoat trees with balance factor 1/sqrt(2): an insert deeper than
// floor(log_sqrt2(n)) rebuilds the subtree of the first ancestor that is too deep for its size;
// a delete that leaves fewer than 3/4 of the high-water count rebuilds the whole tree. The key
// index also keeps, per node, the length of the key prefix shared with the parent, so lookups can
// skip bytes already known to match. Not thread-safe: the owning Ldb's lock guards it.
#pragma once

#include <cstdint>
#include <vector>

#include "store/ldb.h"

namespace qarvo::store {

// floor(log base sqrt(2) of n), 0 for n <= 1.
int scapegoat_height_limit(std::uint64_t n) noexcept;

class LdrTree {
 public:
  // `links` selects the node within Ldr; `keyed` trees keep shared-prefix lengths.
  LdrTree(TreeLinks Ldr::*links, bool keyed) noexcept : links_(links), keyed_(keyed) {}

  Ldr* root() const noexcept { return root_; }
  std::uint32_t size() const noexcept { return count_; }
  std::uint32_t high_water() const noexcept { return high_; }
  bool empty() const noexcept { return root_ == nullptr; }

  // Key index: finds the item with that key, skipping matched prefixes.
  Ldr* find(const std::uint8_t* key, std::uint32_t keylen) const noexcept;

  // Where a key would hang; `found` set when it is present.
  struct Slot {
    Ldr* found = nullptr;
    Ldr* parent = nullptr;
    bool left = false;
    std::uint32_t depth = 0;   // nodes compared on the way down
    std::uint32_t prefix = 0;  // bytes shared with the parent
  };
  Slot locate(const std::uint8_t* key, std::uint32_t keylen) const noexcept;
  // Hangs `item` at a slot from locate() (no change to the tree in between) and rebalances.
  void link(Ldr* item, const Slot& slot);
  // Inserts by key (item must not be present).
  void insert(Ldr* item);

  // Unlinks one item and rebalances.
  void erase(Ldr* item);
  // Replaces `old_item` by `new_item` in place (same key; after a reallocation that copied the
  // node). `old_item` is not dereferenced.
  void replace(const Ldr* old_item, Ldr* new_item) noexcept;

  // Replaces the whole tree by a perfectly balanced tree over `sorted` (in order).
  void build(const std::vector<Ldr*>& sorted);
  // Forgets every node (the nodes' links become stale).
  void clear() noexcept {
    root_ = nullptr;
    count_ = 0;
    high_ = 0;
  }

  Ldr* first() const noexcept;
  Ldr* last() const noexcept;
  Ldr* next(const Ldr* item) const noexcept;
  Ldr* prev(const Ldr* item) const noexcept;

  // In-order list of every node.
  void collect(std::vector<Ldr*>& out) const;

  // Checks parent links, order (keyed trees), stored prefixes, the node count and the height
  // bound of the balance rule. Returns an empty string when sound, else what is wrong.
  std::string verify() const;
  std::uint32_t height() const noexcept;

 private:
  TreeLinks& L(Ldr* n) const noexcept { return n->*links_; }
  const TreeLinks& L(const Ldr* n) const noexcept { return n->*links_; }
  std::uint32_t subtree_size(const Ldr* n) const noexcept;
  // Rebuilds the subtree rooted at `top` into a perfectly balanced one.
  void rebuild_subtree(Ldr* top);
  Ldr* build_range(std::size_t lo, std::size_t hi, Ldr* parent);
  void set_prefix(Ldr* n) const noexcept;
  void set_child(Ldr* parent, const Ldr* old_child, Ldr* new_child) noexcept;

  TreeLinks Ldr::*links_;
  bool keyed_;
  Ldr* root_ = nullptr;
  std::uint32_t count_ = 0;
  std::uint32_t high_ = 0;
  std::vector<Ldr*> scratch_;
};

}  // namespace qarvo::store
