// store/ldb_items.h: the item memory of one database. Items are cut from arena chunks that grow
// from 4 KiB to 1 MiB (an item larger than a quarter of the next chunk gets a chunk of its own);
// deleted items go to free lists by size class and are handed out again before the arena grows.
// Nothing is returned to the system before the database is cleared or destroyed. Not thread-safe:
// the owning Ldb's lock guards it.
#pragma once

#include <cstdint>
#include <cstdlib>
#include <memory>
#include <vector>

#include "store/ldb.h"

namespace qarvo::store {

class ItemHeap {
 public:
  ItemHeap() = default;
  ItemHeap(const ItemHeap&) = delete;
  ItemHeap& operator=(const ItemHeap&) = delete;

  // An item holding a copy of the key, with `datalen` bytes of data in use (their contents are
  // left to the caller). With `recycle`, a freed item (the first one of a size class whose room
  // fits) is taken first; it keeps its data capacity where the new key leaves room for it. A new
  // one has datacap == datalen. `hash` and `order` are left to the caller. nullptr when memory
  // runs out.
  Ldr* allocate(const std::uint8_t* key, std::uint32_t keylen, std::uint32_t datalen,
                bool recycle) noexcept;
  // Puts an item back for reuse.
  void release(Ldr* item) noexcept;
  // Forgets every item, live or free; arena chunks are kept for reuse, oversized ones returned.
  void reset() noexcept;

  // Bytes taken from the system.
  std::uint64_t reserved_bytes() const noexcept { return reserved_; }

 private:
  struct FreeDeleter {
    void operator()(std::uint8_t* p) const noexcept { std::free(p); }
  };
  using Block = std::unique_ptr<std::uint8_t, FreeDeleter>;
  struct Chunk {
    Block mem;
    std::uint32_t size;
  };
  static constexpr std::uint32_t kFirstChunk = 4096;
  static constexpr std::uint32_t kMaxChunk = 1u << 20;
  static constexpr int kClasses = 33;

  std::uint8_t* bump(std::uint32_t room) noexcept;

  std::vector<Chunk> chunks_;     // arena chunks in the order they are used
  std::vector<Block> oversized_;  // items of their own
  std::size_t current_ = 0;       // chunk being cut
  std::uint32_t used_ = 0;        // bytes cut from chunks_[current_]
  Ldr* free_[kClasses] = {};      // by floor(log2(room)); the link sits in the key area
  std::uint64_t reserved_ = 0;
};

}  // namespace qarvo::store
