// store/ldb_index.h: the key index of one database, an open-addressing hash table with linear
// probing. A slot is one 64-bit word: the item's address in the low 48 bits and the top 16 bits of
// its 32-bit key hash above them, so that most mismatches are rejected without touching the item.
// The table doubles when it would be more than 3/4 full; a delete shifts the following entries
// back (no tombstones). Order is not kept: key order and sorted views are built from it on demand.
// Not thread-safe: the owning Ldb's lock guards it.
#pragma once

#include <cstdint>
#include <cstring>
#include <memory>
#include <string>

#include "store/ldb.h"

namespace qarvo::store {

// The 32-bit hash every index uses (so that a merge reuses the hashes stored in the items),
// seeded once per process.
std::uint32_t ldb_key_hash(const std::uint8_t* key, std::uint32_t keylen) noexcept;

// Key bytes equal (n of them in each); short keys are compared in a few word loads that stay
// inside both keys.
inline bool ldb_keys_equal(const std::uint8_t* a, const std::uint8_t* b,
                           std::uint32_t n) noexcept {
  auto load = [](const std::uint8_t* p, auto zero) {
    decltype(zero) v;
    std::memcpy(&v, p, sizeof v);
    return v;
  };
  if (n >= 8 && n <= 16) {
    return ((load(a, std::uint64_t{}) ^ load(b, std::uint64_t{})) |
            (load(a + n - 8, std::uint64_t{}) ^ load(b + n - 8, std::uint64_t{}))) == 0;
  }
  if (n >= 4 && n < 8) {
    return ((load(a, std::uint32_t{}) ^ load(b, std::uint32_t{})) |
            (load(a + n - 4, std::uint32_t{}) ^ load(b + n - 4, std::uint32_t{}))) == 0;
  }
  if (n < 4) {
    for (std::uint32_t i = 0; i < n; ++i) {
      if (a[i] != b[i]) return false;
    }
    return true;
  }
  return std::memcmp(a, b, n) == 0;
}

class KeyIndex {
 public:
  KeyIndex() = default;
  KeyIndex(const KeyIndex&) = delete;
  KeyIndex& operator=(const KeyIndex&) = delete;

  std::uint32_t size() const noexcept { return count_; }
  std::uint64_t capacity() const noexcept { return slots_ != nullptr ? mask_ + 1 : 0; }

  Ldr* find(const std::uint8_t* key, std::uint32_t keylen, std::uint32_t hash) const noexcept {
    if (slots_ == nullptr) return nullptr;
    const std::uint64_t tag = tag_of(hash);
    for (std::uint64_t i = hash & mask_;; i = (i + 1) & mask_) {
      const std::uint64_t s = slots_[i];
      if (s == 0) return nullptr;
      if ((s & kTagMask) == tag) {
        Ldr* item = item_of(s);
        if (item->hash == hash && item->keylen == keylen &&
            ldb_keys_equal(item->key, key, keylen)) {
          return item;
        }
      }
    }
  }

  // Where a key is or would go. `found` is the item when present; otherwise `slot` is the empty
  // slot to fill (room for one more entry is made first). slot is nullptr when memory ran out.
  struct Probe {
    std::uint64_t* slot = nullptr;
    Ldr* found = nullptr;
  };
  Probe probe(const std::uint8_t* key, std::uint32_t keylen, std::uint32_t hash) noexcept;
  // Fills the empty slot from probe() (no change to the index in between).
  void fill(std::uint64_t* slot, Ldr* item) noexcept {
    *slot = tag_of(item->hash) | reinterpret_cast<std::uintptr_t>(item);
    ++count_;
  }
  // Where to look next for a key of that hash (for prefetching in batch loops).
  const void* bucket_address(std::uint32_t hash) const noexcept {
    return slots_ != nullptr ? &slots_[hash & mask_] : nullptr;
  }

  // The first item a look-up of that hash compares, or nullptr (for prefetching one step after
  // bucket_address: the slot must be in the cache by then to gain anything).
  const Ldr* first_candidate(std::uint32_t hash) const noexcept {
    if (slots_ == nullptr) return nullptr;
    const std::uint64_t s = slots_[hash & mask_];
    return s != 0 ? item_of(s) : nullptr;
  }

  void erase(const Ldr* item) noexcept;
  // Points the entry of `old_item` at `new_item` (same key and hash, moved in memory).
  void replace(const Ldr* old_item, Ldr* new_item) noexcept;
  // Grows so that `n` entries fit; false when memory ran out.
  bool reserve(std::uint64_t n) noexcept;
  // Forgets every entry, keeping the table's size.
  void clear() noexcept;

  // Every item, in slot order.
  template <typename F>
  void for_each(F&& f) const {
    if (slots_ == nullptr) return;
    for (std::uint64_t i = 0; i <= mask_; ++i) {
      if (slots_[i] != 0) f(item_of(slots_[i]));
    }
  }

  // Checks that every entry is reachable from its home slot, tags and hashes agree and the count is
  // right. Empty when sound, else what is wrong.
  std::string verify() const;

 private:
  static constexpr std::uint64_t kTagMask = 0xFFFF000000000000ull;
  static constexpr std::uint64_t tag_of(std::uint32_t hash) noexcept {
    return static_cast<std::uint64_t>(hash >> 16) << 48;
  }
  static Ldr* item_of(std::uint64_t s) noexcept {
    return reinterpret_cast<Ldr*>(static_cast<std::uintptr_t>(s & ~kTagMask));
  }
  std::uint64_t* slot_of(const Ldr* item) const noexcept;
  bool grow(std::uint64_t capacity) noexcept;

  struct FreeDeleter {
    void operator()(std::uint64_t* p) const noexcept { std::free(p); }
  };
  std::unique_ptr<std::uint64_t[], FreeDeleter> owner_;
  std::uint64_t* slots_ = nullptr;
  std::uint64_t mask_ = 0;
  std::uint32_t count_ = 0;
};

}  // namespace qarvo::store
