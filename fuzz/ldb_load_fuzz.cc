// Feeds arbitrary bytes to the database file loader, then checks that the store it built is sound:
// the key index in order with exact prefixes and balanced, counts agreeing, the sorted view walkable.
#include <cstdint>
#include <cstdlib>
#include <span>

#include "store/ldb.h"
#include "store/ldb_impl.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace qarvo::store;
  // Small limits so that trimming runs too.
  Ldb* db = ldb_newA("fuzz", nullptr, 0, kItemUint64, kUnitItems, 4, 8);
  if (db == nullptr) return 0;
  ldb_load_bytes(db, std::span<const std::uint8_t>(data, size), "fuzz-input");
  if (!db->keys.verify().empty() || db->keys.size() != ldb_items(db)) std::abort();
  std::uint32_t n = 0;
  for (Ldr* it = ldb_first(db); it != nullptr; it = ldb_next(db, it)) {
    if (it->keylen == 0 || it->keylen > kMaxKeyLen) std::abort();
    ++n;
  }
  if (n != ldb_items(db)) std::abort();
  ldb_sort(db, 3, 1);
  while (ldb_sorted_next(db) != nullptr) {
  }
  ldb_close(db);
  return 0;
}
