/*
 * Computes the process-seeded 32-bit key hash and carries out the key index's probing, deletion,
 * growth and self-check. probe() grows the table before it searches, so the empty slot it returns
 * is still valid when fill() uses it. erase() closes holes by shifting entries back, which lets
 * find(), probe() and slot_of() stop at the first empty slot. grow() rehashes from the hash stored
 * in each item, so it never reads the keys.
 */
#include "store/ldb_index.h"

#include <bit>
#include <cstdlib>
#include <random>

namespace qarvo::store {

static_assert(sizeof(void*) == 8, "index slots keep an address in 48 bits beside a hash tag");
static_assert(std::endian::native == std::endian::little, "key words are hashed as loaded");

namespace {
constexpr std::uint64_t kMul = 0x9E3779B97F4A7C15ull;

// Keys come from the network: a seed chosen per process keeps their hashes unpredictable, so
// that nobody can aim flows at one run of slots. Every index of the process shares it (a merge
// reuses the hashes stored in the items); files never hold hashes.
std::uint64_t process_seed() {
  std::random_device rd;
  return (std::uint64_t{rd()} << 32) ^ rd();
}
const std::uint64_t kSeed = process_seed();

std::uint64_t mix(std::uint64_t h) noexcept {
  h ^= h >> 33;
  h *= 0xff51afd7ed558ccdull;
  h ^= h >> 33;
  h *= 0xc4ceb9fe1a85ec53ull;
  h ^= h >> 33;
  return h;
}
}  // namespace

std::uint32_t ldb_key_hash(const std::uint8_t* key, std::uint32_t keylen) noexcept {
  // Mixing in keylen matters because the tail word is zero-padded: without it, a 2-byte key and
  // the same key followed by a zero byte would hash alike.
  std::uint64_t h = kSeed ^ (std::uint64_t{keylen} * 0xbf58476d1ce4e5b9ull);
  std::uint32_t i = 0;
  for (; i + 8 <= keylen; i += 8) {
    std::uint64_t w;
    std::memcpy(&w, key + i, 8);
    h = std::rotl((h ^ w) * kMul, 29);
  }
  // A 13-byte key takes one full word (bytes 0 to 7), then a 5-byte tail loaded into a zeroed
  // word.
  if (i < keylen) {
    std::uint64_t w = 0;
    std::memcpy(&w, key + i, keylen - i);
    h = std::rotl((h ^ w) * kMul, 29);
  }
  return static_cast<std::uint32_t>(mix(h) >> 32);
}

KeyIndex::Probe KeyIndex::probe(const std::uint8_t* key, std::uint32_t keylen,
                                std::uint32_t hash) noexcept {
  Probe p;
  // Grows before probing. With 12 entries in 16 slots, 13*4=52 > 48, so the table becomes 32
  // slots. An empty table starts at 16. If growth fails, the returned slot is nullptr.
  if ((std::uint64_t{count_} + 1) * 4 > capacity() * 3 &&
      !grow(capacity() == 0 ? 16 : capacity() * 2)) {
    return p;
  }
  const std::uint64_t tag = tag_of(hash);
  for (std::uint64_t i = hash & mask_;; i = (i + 1) & mask_) {
    const std::uint64_t s = slots_[i];
    if (s == 0) {
      p.slot = &slots_[i];
      return p;
    }
    if ((s & kTagMask) == tag) {
      Ldr* item = item_of(s);
      if (item->hash == hash && item->keylen == keylen &&
          ldb_keys_equal(item->key, key, keylen)) {
        p.slot = &slots_[i];
        p.found = item;
        return p;
      }
    }
  }
}

std::uint64_t* KeyIndex::slot_of(const Ldr* item) const noexcept {
  if (slots_ == nullptr) return nullptr;
  // Compares addresses, not keys, so it finds this exact item. Reaching an empty slot means the
  // item is not indexed.
  for (std::uint64_t i = item->hash & mask_;; i = (i + 1) & mask_) {
    const std::uint64_t s = slots_[i];
    if (s == 0) return nullptr;
    if (item_of(s) == item) return &slots_[i];
  }
}

void KeyIndex::erase(const Ldr* item) noexcept {
  std::uint64_t* slot = slot_of(item);
  if (slot == nullptr) return;
  // Backward shift: move later entries of the run into the hole when their home allows it.
  std::uint64_t hole = static_cast<std::uint64_t>(slot - slots_);
  for (std::uint64_t i = (hole + 1) & mask_;; i = (i + 1) & mask_) {
    const std::uint64_t s = slots_[i];
    if (s == 0) break;
    const std::uint64_t home = item_of(s)->hash & mask_;
    // The entry may move to the hole when its home is not inside (hole, i] (cyclically).
    const bool stays = hole <= i ? (home > hole && home <= i) : (home > hole || home <= i);
    if (stays) continue;
    slots_[hole] = s;
    hole = i;
  }
  // The last position vacated in the run becomes empty.
  slots_[hole] = 0;
  --count_;
}

void KeyIndex::replace(const Ldr* old_item, Ldr* new_item) noexcept {
  if (std::uint64_t* slot = slot_of(old_item)) {
    *slot = tag_of(new_item->hash) | reinterpret_cast<std::uintptr_t>(new_item);
  }
}

bool KeyIndex::reserve(std::uint64_t n) noexcept {
  std::uint64_t cap = capacity() == 0 ? 16 : capacity();
  while (n * 4 > cap * 3) cap *= 2;
  return cap == capacity() || grow(cap);
}

void KeyIndex::clear() noexcept {
  if (slots_ != nullptr) std::memset(slots_, 0, capacity() * sizeof(std::uint64_t));
  count_ = 0;
}

bool KeyIndex::grow(std::uint64_t cap) noexcept {
  // The zeroed memory makes every slot start empty. The capacity must be a power of two, since
  // mask = cap - 1.
  auto* fresh = static_cast<std::uint64_t*>(std::calloc(cap, sizeof(std::uint64_t)));
  if (fresh == nullptr) return false;
  const std::uint64_t mask = cap - 1;
  if (slots_ != nullptr) {
    for (std::uint64_t i = 0; i <= mask_; ++i) {
      const std::uint64_t s = slots_[i];
      if (s == 0) continue;
      std::uint64_t j = item_of(s)->hash & mask;
      while (fresh[j] != 0) j = (j + 1) & mask;
      fresh[j] = s;
    }
  }
  // The old table is freed only after every entry has been copied out of it.
  owner_.reset(fresh);
  slots_ = fresh;
  mask_ = mask;
  return true;
}

std::string KeyIndex::verify() const {
  std::uint32_t n = 0;
  std::string problem;
  for_each([&](const Ldr* item) {
    ++n;
    // Only the first problem found is reported.
    if (!problem.empty()) return;
    if (item->keylen == 0 || item->keylen > kMaxKeyLen)
      problem = "bad key length";
    else if (item->hash != ldb_key_hash(item->key, item->keylen))
      problem = "stale hash";
    else if (find(item->key, item->keylen, item->hash) != item)
      problem = "unreachable entry";
  });
  if (problem.empty() && n != count_) problem = "count differs";
  return problem;
}

}  // namespace qarvo::store
