/*
 * Orders keys by length first and then bytewise, and the size of each nonzero comparison result
 * reports where two keys part, which keyed trees store per node to skip bytes on later descents.
 * An insert goes through locate(), which records parent, side, depth and shared prefix, and then
 * link(), which hangs the node and rebuilds the first ancestor subtree that is too deep for its
 * size. erase() splices a node out and rebuilds the whole tree once the count falls below three
 * quarters of the high-water mark. Every rebuild flattens nodes into the shared scratch_ vector in
 * key order and rebuilds a balanced tree from it with build_range().
 */
#include "store/ldb_tree.h"

#include <array>
#include <bit>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <string>

namespace qarvo::store {

static_assert(std::endian::native == std::endian::little,
              "key comparison finds the first differing byte with a little-endian load");

// Returns 0 for equal keys; a shorter `a` gives -1 and a longer one 1; otherwise ±(i+1), where i
// is the first differing byte. Bytes before `start` are taken as equal and never read. Example:
// equal-length keys first differing at byte 3 give x^y whose lowest set bit lies in bits 24..31 of
// a little-endian load, so countr_zero/8 is 3 and the result is -4 or 4.
int ldb_key_compare(const std::uint8_t* a, std::uint32_t alen, const std::uint8_t* b,
                    std::uint32_t blen, std::uint32_t start) noexcept {
  if (alen != blen) return alen < blen ? -1 : 1;
  std::uint32_t i = start;
  // Eight bytes at a time while a whole word fits; the byte loop below finishes the tail.
  while (i + 8 <= alen) {
    std::uint64_t x, y;
    std::memcpy(&x, a + i, 8);
    std::memcpy(&y, b + i, 8);
    if (x != y) {
      i += static_cast<std::uint32_t>(std::countr_zero(x ^ y)) / 8;
      return a[i] < b[i] ? -static_cast<int>(i + 1) : static_cast<int>(i + 1);
    }
    i += 8;
  }
  for (; i < alen; ++i) {
    if (a[i] != b[i]) return a[i] < b[i] ? -static_cast<int>(i + 1) : static_cast<int>(i + 1);
  }
  return 0;
}

namespace {

// floor(sqrt(2) * 2^k) for k = 0..31, exactly (integer square root of 2^(2k+1)).
std::array<std::uint64_t, 32> make_sqrt2_table() {
  std::array<std::uint64_t, 32> t{};
  for (unsigned k = 0; k < 32; ++k) {
    std::uint64_t x = std::uint64_t{1} << (2 * k + 1);
    // The two loops below correct the floating-point root until r*r <= x < (r+1)*(r+1) holds
    // exactly.
    auto r = static_cast<std::uint64_t>(std::sqrt(static_cast<long double>(x)));
    while (r * r > x) --r;
    while ((r + 1) * (r + 1) <= x) ++r;
    t[k] = r;
  }
  return t;
}
const std::array<std::uint64_t, 32> kSqrt2Pow = make_sqrt2_table();

}  // namespace

// Computes floor(2*log2(n)) without floating point: with k = floor(log2 n) the result is 2k or
// 2k+1, and it is 2k+1 when n exceeds floor(sqrt(2)*2^k), i.e. n >= sqrt(2)*2^k, since that root
// is never an integer. Example: n = 3 gives k = 1 and table value 2, so 3; n = 2 stays at 2.
int scapegoat_height_limit(std::uint64_t n) noexcept {
  if (n <= 1) return 0;
  int k = 63 - std::countl_zero(n);
  int h = 2 * k;
  if (k < 32 ? n > kSqrt2Pow[static_cast<std::size_t>(k)] : true) ++h;
  return h;
}

Ldr* LdrTree::find(const std::uint8_t* key, std::uint32_t keylen) const noexcept {
  Ldr* n = root_;
  std::uint32_t matched = 0;  // bytes shared with the node compared last
  while (n != nullptr) {
    const TreeLinks& l = L(n);
    // Both children start loading while this node's key is compared.
    __builtin_prefetch(l.left);
    __builtin_prefetch(l.right);
    // `matched` bytes of the key agree with this node's parent, and the node shares l.prefix bytes
    // with that same parent, so key and node agree on at least the smaller of the two and the
    // comparison starts there.
    std::uint32_t start = matched < l.prefix ? matched : l.prefix;
    int c = ldb_key_compare(key, keylen, n->key, n->keylen, start);
    if (c == 0) return n;
    // abs(c)-1 is the first differing index, hence the count of equal leading bytes; a length
    // mismatch gives 0.
    matched = static_cast<std::uint32_t>(std::abs(c) - 1);
    n = c < 0 ? l.left : l.right;
  }
  return nullptr;
}

LdrTree::Slot LdrTree::locate(const std::uint8_t* key, std::uint32_t keylen) const noexcept {
  Slot s;
  Ldr* n = root_;
  std::uint32_t matched = 0;
  while (n != nullptr) {
    const TreeLinks& l = L(n);
    __builtin_prefetch(l.left);
    __builtin_prefetch(l.right);
    std::uint32_t start = matched < l.prefix ? matched : l.prefix;
    int c = ldb_key_compare(key, keylen, n->key, n->keylen, start);
    if (c == 0) {
      s.found = n;
      return s;
    }
    matched = static_cast<std::uint32_t>(std::abs(c) - 1);
    // Same descent as find(), but remembers the last node passed, the side to hang on, the depth
    // so far and the bytes shared, which link() stores as the new node's prefix.
    s.parent = n;
    s.left = c < 0;
    s.prefix = matched;
    ++s.depth;
    n = c < 0 ? l.left : l.right;
  }
  return s;
}

void LdrTree::insert(Ldr* item) {
  Slot s = locate(item->key, item->keylen);
  // Nothing is linked when an item with an equal key is already in the tree.
  if (s.found == nullptr) link(item, s);
}

void LdrTree::link(Ldr* item, const Slot& slot) {
  // The slot must come from locate() with no change in between, since parent, side and depth are
  // used as they are.
  TreeLinks& l = L(item);
  l.left = nullptr;
  l.right = nullptr;
  l.parent = slot.parent;
  // Unkeyed trees keep every prefix at 0.
  l.prefix = keyed_ ? slot.prefix : 0;
  if (slot.parent == nullptr) {
    root_ = item;
  } else if (slot.left) {
    L(slot.parent).left = item;
  } else {
    L(slot.parent).right = item;
  }
  ++count_;
  // high_ only grows here; full rebuilds and build() reset it, and erase() measures shrinkage
  // against it.
  if (count_ > high_) high_ = count_;
  // slot.depth is the new node's depth in edges; e.g. with count_ 3 the limit is 3, so a node at
  // depth 4 starts the scapegoat search.
  if (static_cast<int>(slot.depth) <= scapegoat_height_limit(count_)) return;

  // Too deep: find the first ancestor that is too deep for its own subtree size.
  std::uint64_t size = 1;
  // size is the node count of p's subtree and steps the item's depth below p; each step up adds p
  // itself and the sibling subtree the walk did not come from.
  int steps = 0;
  Ldr* child = item;
  for (Ldr* p = l.parent; p != nullptr; child = p, p = L(p).parent) {
    ++steps;
    Ldr* sibling = L(p).left == child ? L(p).right : L(p).left;
    size += 1 + subtree_size(sibling);
    // The first ancestor whose subtree is too small for the item's depth below it is rebuilt;
    // high_ is left as it is.
    if (steps > scapegoat_height_limit(size)) {
      rebuild_subtree(p);
      return;
    }
  }
  // No ancestor qualified, so the whole tree is rebuilt and the high-water mark restarts at the
  // current count.
  rebuild_subtree(root_);
  high_ = count_;
}

// Repoints whichever link of `parent` holds old_child, or the root when parent is null; old_child
// is only compared, never dereferenced.
void LdrTree::set_child(Ldr* parent, const Ldr* old_child, Ldr* new_child) noexcept {
  if (parent == nullptr) {
    root_ = new_child;
  } else if (L(parent).left == old_child) {
    L(parent).left = new_child;
  } else {
    L(parent).right = new_child;
  }
}

// Recomputes the bytes n shares with its current parent, so it must follow any change of parent; a
// key equal to the parent's stores its full length.
void LdrTree::set_prefix(Ldr* n) const noexcept {
  if (n == nullptr) return;
  TreeLinks& l = L(n);
  if (!keyed_ || l.parent == nullptr) {
    l.prefix = 0;
    return;
  }
  int c = ldb_key_compare(n->key, n->keylen, l.parent->key, l.parent->keylen);
  l.prefix = c == 0 ? n->keylen : static_cast<std::uint32_t>(std::abs(c) - 1);
}

void LdrTree::erase(Ldr* z) {
  TreeLinks& lz = L(z);
  Ldr* p = lz.parent;
  // A node with at most one child is replaced by that child; otherwise its in-order successor y,
  // the leftmost node of the right subtree, takes its place.
  if (lz.left == nullptr || lz.right == nullptr) {
    Ldr* c = lz.left != nullptr ? lz.left : lz.right;
    set_child(p, z, c);
    if (c != nullptr) {
      L(c).parent = p;
      set_prefix(c);
    }
  } else {
    Ldr* y = lz.right;
    while (L(y).left != nullptr) y = L(y).left;
    // When y is not z's direct right child, y's right subtree moves into y's old place and y
    // adopts z's right subtree.
    if (L(y).parent != z) {
      Ldr* yp = L(y).parent;
      Ldr* yr = L(y).right;
      L(yp).left = yr;
      if (yr != nullptr) {
        L(yr).parent = yp;
        set_prefix(yr);
      }
      L(y).right = lz.right;
      L(lz.right).parent = y;
    }
    L(y).left = lz.left;
    L(lz.left).parent = y;
    L(y).parent = p;
    set_child(p, z, y);
    // y and its new children have new parents, so their stored prefixes are recomputed; deeper
    // nodes keep parents and prefixes.
    set_prefix(y);
    set_prefix(L(y).left);
    set_prefix(L(y).right);
  }
  // Clears the erased node's links so none of them still point into the tree.
  lz = TreeLinks{};
  --count_;
  // Example: with high_ 100, erasing down to 74 gives 296 < 300 and a full rebuild, after which
  // high_ is 74.
  if (count_ != 0 && std::uint64_t{count_} * 4 < std::uint64_t{high_} * 3) {
    rebuild_subtree(root_);
    high_ = count_;
  }
}

// Reads parent and children from new_item, so new_item must already carry old_item's links; only
// the neighbours' pointers are redirected and stored prefixes are not touched.
void LdrTree::replace(const Ldr* old_item, Ldr* new_item) noexcept {
  TreeLinks& l = L(new_item);
  set_child(l.parent, old_item, new_item);
  if (l.left != nullptr) L(l.left).parent = new_item;
  if (l.right != nullptr) L(l.right).parent = new_item;
}

std::uint32_t LdrTree::subtree_size(const Ldr* n) const noexcept {
  if (n == nullptr) return 0;
  // Recursive and linear in the subtree; link() calls it on one sibling subtree per ancestor step.
  return 1 + subtree_size(L(n).left) + subtree_size(L(n).right);
}

void LdrTree::collect(std::vector<Ldr*>& out) const {
  for (Ldr* n = first(); n != nullptr; n = next(n)) out.push_back(n);
}

void LdrTree::rebuild_subtree(Ldr* top) {
  if (top == nullptr) return;
  Ldr* parent = L(top).parent;
  scratch_.clear();
  // In-order walk of the subtree only.
  Ldr* n = top;
  while (L(n).left != nullptr) n = L(n).left;
  // In-order walk bounded to the subtree: after a node with no right child it climbs while coming
  // from a right child and stops at `top`, so nodes outside are never collected.
  for (;;) {
    scratch_.push_back(n);
    if (L(n).right != nullptr) {
      n = L(n).right;
      while (L(n).left != nullptr) n = L(n).left;
      continue;
    }
    while (n != top && L(L(n).parent).right == n) n = L(n).parent;
    if (n == top) break;
    n = L(n).parent;
  }
  // build_range() gives the new top the old top's parent.
  Ldr* new_top = build_range(0, scratch_.size(), parent);
  // The parent's own links are untouched, so it still names `top` as its child.
  set_child(parent, top, new_top);
  scratch_.clear();
}

// The middle element roots each range, so the result is perfectly balanced; e.g. five items put
// index 2 on top, 1 and 4 below it, 0 and 3 as leaves. l.parent is set before recursing, so each
// child's set_prefix() sees it.
Ldr* LdrTree::build_range(std::size_t lo, std::size_t hi, Ldr* parent) {
  if (lo >= hi) return nullptr;
  std::size_t mid = lo + (hi - lo) / 2;
  Ldr* n = scratch_[mid];
  TreeLinks& l = L(n);
  l.parent = parent;
  l.left = build_range(lo, mid, n);
  l.right = build_range(mid + 1, hi, n);
  set_prefix(n);
  return n;
}

void LdrTree::build(const std::vector<Ldr*>& sorted) {
  // Every item in `sorted` gets all its links rewritten; nodes of the previous tree are not
  // unlinked.
  scratch_ = sorted;
  root_ = build_range(0, scratch_.size(), nullptr);
  count_ = static_cast<std::uint32_t>(scratch_.size());
  high_ = count_;
  scratch_.clear();
}

Ldr* LdrTree::first() const noexcept {
  Ldr* n = root_;
  if (n == nullptr) return nullptr;
  while (L(n).left != nullptr) n = L(n).left;
  return n;
}

Ldr* LdrTree::last() const noexcept {
  Ldr* n = root_;
  if (n == nullptr) return nullptr;
  while (L(n).right != nullptr) n = L(n).right;
  return n;
}

// Successor: leftmost node of the right subtree, else the first ancestor reached from a left
// child; null after the last node.
Ldr* LdrTree::next(const Ldr* item) const noexcept {
  const TreeLinks& l = L(item);
  if (l.right != nullptr) {
    Ldr* n = l.right;
    while (L(n).left != nullptr) n = L(n).left;
    return n;
  }
  const Ldr* c = item;
  Ldr* p = l.parent;
  while (p != nullptr && L(p).right == c) {
    c = p;
    p = L(p).parent;
  }
  return p;
}

// Mirror of next(): rightmost node of the left subtree, else the first ancestor reached from a
// right child.
Ldr* LdrTree::prev(const Ldr* item) const noexcept {
  const TreeLinks& l = L(item);
  if (l.left != nullptr) {
    Ldr* n = l.left;
    while (L(n).right != nullptr) n = L(n).right;
    return n;
  }
  const Ldr* c = item;
  Ldr* p = l.parent;
  while (p != nullptr && L(p).left == c) {
    c = p;
    p = L(p).parent;
  }
  return p;
}

std::uint32_t LdrTree::height() const noexcept {
  // Longest root-to-leaf path in edges (0 for one node or none).
  struct Walk {
    const LdrTree* t;
    std::uint32_t operator()(const Ldr* n, std::uint32_t d) const {
      if (n == nullptr) return 0;
      std::uint32_t best = d;
      std::uint32_t a = (*this)(t->L(n).left, d + 1);
      std::uint32_t b = (*this)(t->L(n).right, d + 1);
      if (a > best) best = a;
      if (b > best) best = b;
      return best;
    }
  };
  return Walk{this}(root_, 0);
}

std::string LdrTree::verify() const {
  std::string why;
  std::uint32_t seen = 0;
  const Ldr* prev_item = nullptr;
  if (root_ != nullptr && L(root_).parent != nullptr) return "root has a parent";
  for (const Ldr* n = first(); n != nullptr; n = next(n)) {
    ++seen;
    // Stops a walk that loops through corrupt links as soon as it passes the count.
    if (seen > count_) return "more nodes than the count";
    const TreeLinks& l = L(n);
    if (l.left != nullptr && L(l.left).parent != n) return "left child's parent link is wrong";
    if (l.right != nullptr && L(l.right).parent != n) return "right child's parent link is wrong";
    if (keyed_) {
      if (prev_item != nullptr &&
          ldb_key_compare(prev_item->key, prev_item->keylen, n->key, n->keylen) >= 0) {
        return "keys out of order";
      }
      // Recomputes each node's prefix as set_prefix() does for distinct keys and compares it with
      // the stored one.
      std::uint32_t want = 0;
      if (l.parent != nullptr) {
        int c = ldb_key_compare(n->key, n->keylen, l.parent->key, l.parent->keylen);
        want = static_cast<std::uint32_t>(std::abs(c) - 1);
      }
      if (l.prefix != want) return "stored prefix length is wrong";
    }
    prev_item = n;
  }
  if (seen != count_) return "node count differs from the tree";
  if (high_ < count_) return "high-water count below the node count";
  // The measured height must not exceed the limit for high_ plus one.
  if (static_cast<int>(height()) > scapegoat_height_limit(high_) + 1) {
    return "tree deeper than the balance rule allows: height " + std::to_string(height()) +
           ", limit " + std::to_string(scapegoat_height_limit(high_) + 1);
  }
  return why;
}

}  // namespace qarvo::store
