// Feeds arbitrary bytes to the database file loader, then checks that the store it built is sound:
// the key index reaching every item with its hash, counts agreeing, key order strictly ascending,
// the sorted view holding every item.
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
  if (!ldb_verify(db).empty()) std::abort();
  std::uint32_t n = 0;
  const Ldr* prev = nullptr;
  for (Ldr* it = ldb_first(db); it != nullptr; it = ldb_next(db, it)) {
    if (it->keylen == 0 || it->keylen > kMaxKeyLen) std::abort();
    if (prev != nullptr && ldb_key_compare(prev->key, prev->keylen, it->key, it->keylen) >= 0) {
      std::abort();
    }
    prev = it;
    ++n;
  }
  if (n != ldb_items(db)) std::abort();
  SortedView view = ldb_sorted(db, 3, 1);
  std::uint32_t sorted = 0;
  while (view.next() != nullptr) ++sorted;
  if (sorted != n) std::abort();
  ldb_close(db);
  return 0;
}
