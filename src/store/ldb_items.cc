#include "store/ldb_items.h"

#include <bit>
#include <cstring>
#include <new>

namespace qarvo::store {

namespace {

constexpr std::uint32_t align8(std::uint32_t n) noexcept { return (n + 7u) & ~7u; }

int floor_log2(std::uint32_t n) noexcept { return 31 - std::countl_zero(n); }
int ceil_log2(std::uint32_t n) noexcept { return n <= 1 ? 0 : 32 - std::countl_zero(n - 1); }

// A free item's link to the next one lives in its first key bytes (every room holds 8 of them).
Ldr* free_next(const Ldr* item) noexcept {
  Ldr* next;
  std::memcpy(&next, item->key, sizeof next);
  return next;
}
void set_free_next(Ldr* item, Ldr* next) noexcept { std::memcpy(item->key, &next, sizeof next); }

// Room for one more element, so that the push after a successful allocation cannot throw.
template <typename Vector>
bool make_room(Vector& v) noexcept {
  if (v.size() < v.capacity()) return true;
  try {
    v.reserve(v.empty() ? 8 : v.size() * 2);
  } catch (const std::bad_alloc&) {
    return false;
  }
  return true;
}

}  // namespace

namespace {
// The key index keeps item addresses in 48 bits: memory above that is refused like no memory.
std::uint8_t* checked_malloc(std::size_t size) noexcept {
  auto* p = static_cast<std::uint8_t*>(std::malloc(size));
  if (p != nullptr && (reinterpret_cast<std::uintptr_t>(p + size) >> 48) != 0) {
    std::free(p);
    return nullptr;
  }
  return p;
}
}  // namespace

std::uint8_t* ItemHeap::bump(std::uint32_t room) noexcept {
  while (current_ < chunks_.size()) {
    Chunk& c = chunks_[current_];
    if (c.size - used_ >= room) {
      std::uint8_t* p = c.mem.get() + used_;
      used_ += room;
      return p;
    }
    ++current_;
    used_ = 0;
  }
  std::uint32_t next = chunks_.empty() ? kFirstChunk : chunks_.back().size * 2;
  if (next > kMaxChunk) next = kMaxChunk;
  if (room > next / 4) {
    // Large items get an allocation of their own instead of wasting a chunk's tail.
    if (!make_room(oversized_)) return nullptr;
    auto* p = checked_malloc(room);
    if (p == nullptr) return nullptr;
    oversized_.emplace_back(p);
    reserved_ += room;
    return p;
  }
  if (!make_room(chunks_)) return nullptr;
  auto* p = checked_malloc(next);
  if (p == nullptr) return nullptr;
  chunks_.push_back(Chunk{Block(p), next});
  reserved_ += next;
  current_ = chunks_.size() - 1;
  used_ = room;
  return p;
}

Ldr* ItemHeap::allocate(const std::uint8_t* key, std::uint32_t keylen, std::uint32_t datalen,
                        bool recycle) noexcept {
  const std::uint32_t offset = Ldr::data_offset(keylen);
  const std::uint32_t need = align8(offset + datalen);
  Ldr* item = nullptr;
  for (int c = ceil_log2(need); recycle && c < kClasses && item == nullptr; ++c) {
    if (free_[c] == nullptr) continue;
    item = free_[c];
    free_[c] = free_next(item);
  }
  if (item != nullptr) {
    // Keep the capacity the item had where the new key leaves room for it.
    std::uint32_t cap = item->room - offset;
    if (item->datacap < cap && item->datacap >= datalen) cap = item->datacap;
    item->datacap = cap;
  } else {
    std::uint8_t* mem = bump(need);
    if (mem == nullptr) return nullptr;
    item = reinterpret_cast<Ldr*>(mem);
    item->room = need;
    item->datacap = datalen;
  }
  item->keylen = keylen;
  item->datalen = datalen;
  std::memcpy(item->key, key, keylen);
  return item;
}

void ItemHeap::release(Ldr* item) noexcept {
  const int c = floor_log2(item->room);
  set_free_next(item, free_[c]);
  free_[c] = item;
}

void ItemHeap::reset() noexcept {
  for (Ldr*& head : free_) head = nullptr;
  oversized_.clear();
  reserved_ = 0;
  for (const Chunk& c : chunks_) reserved_ += c.size;
  current_ = 0;
  used_ = 0;
}

}  // namespace qarvo::store
