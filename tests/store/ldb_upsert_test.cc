// upsert and merge against a plain std::map, and their edge cases.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <map>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "common/bytes.h"
#include "store/ldb.h"
#include "store/ldb_impl.h"

namespace qarvo::store {
namespace {

// Two big-endian counters, as the analysis keeps packets and octets.
struct Counters {
  std::uint64_t a = 0;
  std::uint64_t b = 0;
  bool operator==(const Counters&) const = default;
};
// The two counters are decoded from the first 16 data bytes of an item; the defaulted equality
// lets an Oracle built from the store be compared directly with the one the test keeps.
Counters read_counters(const Ldr& item) {
  // Reads bytes 0..7 and 8..15 as big-endian values, so the item must hold at least 16 data bytes;
  // every caller here asks upsert or put for exactly 16.
  return {get_be64(item.data()), get_be64(item.data() + 8)};
}
void add_counters(Ldr& item, std::uint64_t a, std::uint64_t b) {
  // Adds in place with unsigned wraparound; an item that upsert has just created starts with
  // zeroed data, so the first add simply stores a and b.
  put_be64(item.data(), get_be64(item.data()) + a);
  put_be64(item.data() + 8, get_be64(item.data() + 8) + b);
}

// The store's key order: length first, then unsigned bytes.
struct KeyLess {
  bool operator()(const std::string& x, const std::string& y) const {
    // A shorter key always sorts first, so "zz" sorts before "aaa"; only keys of equal length
    // reach memcmp, which compares bytes as unsigned, putting 0x7e before 0x83.
    if (x.size() != y.size()) return x.size() < y.size();
    return std::memcmp(x.data(), y.data(), x.size()) < 0;
  }
};
using Oracle = std::map<std::string, Counters, KeyLess>;

Oracle contents(Ldb* db) {
  Oracle out;
  std::string last;
  // The store is walked in its own order, and each key must be strictly greater than the one
  // before under KeyLess, so a wrong order or a duplicate is reported. EXPECT is used rather than
  // ASSERT so the walk continues. Callers hold the table's read lock for the shared table.
  for (Ldr* it = ldb_first(db); it != nullptr; it = ldb_next(db, it)) {
    std::string k(reinterpret_cast<const char*>(it->key), it->keylen);
    EXPECT_TRUE(out.empty() || KeyLess()(last, k)) << "key order";
    out.emplace(k, read_counters(*it));
    last = k;
  }
  return out;
}

Upserted upsert(Ldb* db, const std::string& key, std::uint32_t datalen) {
  // The key size is narrowed to uint32; keys in these tests are at most 17 bytes.
  return ldb_upsert(db, key.data(), static_cast<std::uint32_t>(key.size()), datalen);
}

// Random upserts into private working sets, merged into a shared table now and then, with
// deletes and overwrites in between; the table must always equal the map kept beside it.
TEST(LdbUpsertMerge, MatchesStdMap) {
  // The fixed seed makes each run repeat exactly, and every assertion streams its round number so
  // a failure can be traced.
  std::mt19937 rng(4242);
  // Only table is touched under LdbWriteLock or LdbReadLock; work is private to this loop and is
  // never locked.
  Ldb* table = ldb_newA("merged", nullptr, 0x7700, kItemRaw, kUnitItems, 0, 0);
  Ldb* work = ldb_newA("work", nullptr, 0, kItemRaw, kUnitItems, 0, 0);
  ASSERT_NE(table, nullptr);
  ASSERT_NE(work, nullptr);
  Oracle want_table;
  Oracle want_work;
  std::uniform_int_distribution<int> len(1, 20);
  std::uniform_int_distribution<int> byte(0, 5);
  auto random_key = [&] {
    // The key length is 17 when the first draw is divisible by 3 (6 of 20 values). Otherwise a
    // second draw gives 1 + draw % 3, a length of 1 to 3. Bytes run from 0x7e to 0x83, so short
    // keys collide often and cross the 0x80 boundary.
    std::string k(static_cast<std::size_t>(len(rng)) % 3 == 0 ? 17 : 1 + len(rng) % 3, '\0');
    for (char& c : k) c = static_cast<char>(0x7e + byte(rng));
    return k;
  };
  // A merge calls this with dst already in table and src from work, summing both counters.
  auto add = [](Ldr& dst, const Ldr& src) {
    const Counters s = read_counters(src);
    add_counters(dst, s.a, s.b);
  };
  for (int round = 0; round < 30000; ++round) {
    // The split is 80% upserts into work, 5% merges, 8% direct upserts into table, 4% deletes and
    // 3% overwrites.
    const int op = static_cast<int>(rng() % 100);
    if (op < 80) {
      const std::string k = random_key();
      const std::uint64_t a = rng() % 7, b = rng() % 1500;
      Upserted u = upsert(work, k, 16);
      ASSERT_NE(u.item, nullptr);
      // The count is taken before want_work[k] below inserts the key, so created must be true
      // exactly for a key the oracle did not yet hold.
      EXPECT_EQ(u.created, want_work.count(k) == 0) << round;
      add_counters(*u.item, a, b);
      want_work[k].a += a;
      want_work[k].b += b;
    } else if (op < 85) {
      // New keys are counted before want_table[k] inserts them, and the total must equal
      // ldb_merge's return value.
      std::uint32_t expect_new = 0;
      for (const auto& [k, c] : want_work) {
        expect_new += want_table.count(k) == 0;
        want_table[k].a += c.a;
        want_table[k].b += c.b;
      }
      EXPECT_EQ(ldb_merge(table, work, add), expect_new) << round;
      // Clearing work after each merge keeps any batch from being merged twice; want_work is
      // cleared to match.
      ldb_clear(work);
      want_work.clear();
      EXPECT_EQ(ldb_items(work), 0u);
    } else if (op < 93) {
      // Direct upsert into the shared table under its lock.
      const std::string k = random_key();
      LdbWriteLock lock(table);
      add_counters(*upsert(table, k, 16).item, 1, 1);
      want_table[k].a += 1;
      want_table[k].b += 1;
    } else if (op < 97) {
      const std::string k = random_key();
      LdbWriteLock lock(table);
      Ldr* it = ldb_find(table, k.data(), static_cast<std::uint32_t>(k.size()));
      ASSERT_EQ(it != nullptr, want_table.count(k) == 1) << round;
      if (it != nullptr) {
        ldb_delete(table, it);
        want_table.erase(k);
      }
    } else {
      const std::string k = random_key();
      std::string v(16, '\0');
      // The value is counters {9, 0}. A put replaces the whole record, so the oracle entry is
      // overwritten rather than summed.
      put_be64(reinterpret_cast<std::uint8_t*>(v.data()), 9);
      LdbWriteLock lock(table);
      ASSERT_NE(ldb_put(table, k.data(), static_cast<std::uint32_t>(k.size()), v.data(), 16),
                nullptr);
      want_table[k] = Counters{9, 0};
    }
    // Round 0 is included, so the empty and near-empty states are checked as well.
    if (round % 1000 == 0) {
      LdbReadLock lock(table);
      ASSERT_EQ(ldb_verify(table), "") << round;
      ASSERT_EQ(ldb_verify(work), "") << round;
      ASSERT_EQ(contents(table), want_table) << round;
      ASSERT_EQ(contents(work), want_work) << round;
    }
  }
  {
    LdbReadLock lock(table);
    EXPECT_EQ(contents(table), want_table);
    EXPECT_EQ(ldb_items(table), want_table.size());
  }
  ldb_close(work);
  ldb_close(table);
}

TEST(LdbUpsert, ResizeKeepsLeadingBytesAndZeroesTheRest) {
  Ldb* db = ldb_newA("t", nullptr, 0, kItemRaw, kUnitItems, 0, 0);
  Upserted u = ldb_upsert(db, "k", 1, 4);
  ASSERT_TRUE(u.created);
  // A newly created item's data reads back as all zero.
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(u.item->data()), 4), std::string(4, '\0'));
  std::memcpy(u.item->data(), "abcd", 4);
  // Growing past the capacity moves the item: an exact capacity, accounted by it.
  u = ldb_upsert(db, "k", 1, 12);
  EXPECT_FALSE(u.created);
  EXPECT_EQ(u.item->datalen, 12u);
  EXPECT_EQ(u.item->datacap, 12u);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(u.item->data()), 12),
            std::string("abcd") + std::string(8, '\0'));
  // The expected usage is 320 per item plus the data capacity, here 320 + 12 = 332.
  EXPECT_EQ(ldb_memusage(db), 320u + 12u);
  // Shrinking keeps the capacity; growing again within it zeroes the regained bytes.
  u = ldb_upsert(db, "k", 1, 2);
  // This writes 'x' past datalen but inside datacap (bytes 2..11), so the next regrow must zero
  // bytes 2..5 and not reveal them.
  std::memset(u.item->data() + 2, 'x', 10);
  u = ldb_upsert(db, "k", 1, 6);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(u.item->data()), 6),
            std::string("ab") + std::string(4, '\0'));
  // The usage is still 332 because the shrink to 2 and the regrow to 6 both stay within the
  // capacity of 12.
  EXPECT_EQ(ldb_memusage(db), 332u);
  // Refused keys.
  EXPECT_EQ(ldb_upsert(db, "", 0, 4).item, nullptr);
  // A 257-byte key is refused like the empty one, and neither changes the item count.
  EXPECT_EQ(ldb_upsert(db, std::string(257, 'k').data(), 257, 4).item, nullptr);
  EXPECT_EQ(ldb_items(db), 1u);
  EXPECT_EQ(ldb_verify(db), "");
  ldb_close(db);
}

TEST(LdbMerge, LimitsApplyOnceAfterTheBatch) {
  // Ten new keys into a table of at most 5: upserts never trim, the merge trims once to 3.
  Ldb* table = ldb_newA("t", nullptr, 0, kItemUint64, kUnitItems, 3, 5);
  Ldb* work = ldb_newA("w", nullptr, 0, kItemUint64, kUnitItems, 3, 5);
  for (std::uint64_t i = 1; i <= 10; ++i) {
    std::string k = "k" + std::to_string(i);
    Upserted u = upsert(work, k, 8);
    put_be64(u.item->data(), i * 10);
  }
  EXPECT_EQ(ldb_items(work), 10u);
  int combined = 0;
  // The table starts empty, so all ten keys are new and the combine callback never runs.
  EXPECT_EQ(ldb_merge(table, work, [&](Ldr&, const Ldr&) { ++combined; }), 10u);
  EXPECT_EQ(combined, 0);
  std::vector<std::uint64_t> kept;
  for (Ldr* it = ldb_first(table); it != nullptr; it = ldb_next(table, it)) {
    kept.push_back(get_be64(it->data()));
  }
  std::sort(kept.begin(), kept.end());
  EXPECT_EQ(kept, (std::vector<std::uint64_t>{80, 90, 100}));
  // Seven records were trimmed: 10 merged minus 3 kept.
  EXPECT_EQ(ldb_freed(table), 7u);
  // The same batch again meets existing keys only where they survived.
  EXPECT_EQ(ldb_merge(table, work,
                      [&](Ldr& d, const Ldr& s) {
                        // This runs only for the three surviving keys. The other seven keys are
                        // new again, so the merge returns 7 and then trims back to 3.
                        ++combined;
                        put_be64(d.data(), get_be64(d.data()) + get_be64(s.data()));
                      }),
            7u);
  EXPECT_EQ(combined, 3);
  EXPECT_EQ(ldb_items(table), 3u);
  EXPECT_EQ(ldb_verify(table), "");
  ldb_close(work);
  ldb_close(table);
}

TEST(LdbClear, WorkingSetRefillsAfterClear) {
  Ldb* work = ldb_newA("w", nullptr, 0, kItemRaw, kUnitItems, 0, 0);
  for (int pass = 0; pass < 3; ++pass) {
    for (int i = 0; i < 2000; ++i) {
      // Within a pass the multiplier keeps keys distinct, giving 2000 items, and key0 occurs in
      // every pass. The expected usage is 2000 × (320 + 16) = 672000.
      std::string k = "key" + std::to_string(i * (pass + 1));
      add_counters(*upsert(work, k, 16).item, 1, 2);
    }
    EXPECT_EQ(ldb_items(work), 2000u);
    EXPECT_EQ(ldb_memusage(work), 2000u * (320u + 16u));
    EXPECT_EQ(ldb_verify(work), "");
    Ldr* it = ldb_find(work, "key0", 4);
    ASSERT_NE(it, nullptr);
    EXPECT_EQ(read_counters(*it), (Counters{1, 2}));
    // After a clear, usage drops to zero and lookups fail, yet the next pass refills normally.
    ldb_clear(work);
    EXPECT_EQ(ldb_items(work), 0u);
    EXPECT_EQ(ldb_memusage(work), 0u);
    EXPECT_EQ(ldb_first(work), nullptr);
    EXPECT_EQ(ldb_find(work, "key0", 4), nullptr);
  }
  ldb_close(work);
}

// Two queries walk their own views: one reader's progress never moves the other's cursor.
TEST(LdbSortedView, ReadersHaveTheirOwnCursors) {
  Ldb* db = ldb_newA("t", nullptr, 0x7701, kItemUint64, kUnitItems, 0, 0);
  {
    LdbWriteLock lock(db);
    for (std::uint64_t i = 1; i <= 5; ++i) {
      std::uint8_t v[8];
      put_be64(v, i);
      std::string k = "k" + std::to_string(i);
      ldb_put(db, k.data(), static_cast<std::uint32_t>(k.size()), v, 8);
    }
  }
  std::vector<std::uint64_t> a, b;
  {
    LdbReadLock lock(db);
    // This view yields values in descending order, 5 down to 1; first consumes 5 and 4 before
    // second is made.
    SortedView first = ldb_sorted(db, 3, 1);
    ASSERT_NE(first.next(), nullptr);
    ASSERT_NE(first.next(), nullptr);
    SortedView second = ldb_sorted(db, 3, 1);
    while (Ldr* it = second.next()) b.push_back(get_be64(it->data()));
    while (Ldr* it = first.next()) a.push_back(get_be64(it->data()));
  }
  EXPECT_EQ(b, (std::vector<std::uint64_t>{5, 4, 3, 2, 1}));
  // first resumes at 3 even though second has run to its end, since each view keeps its own
  // position.
  EXPECT_EQ(a, (std::vector<std::uint64_t>{3, 2, 1}));
  ldb_close(db);
}

}  // namespace
}  // namespace qarvo::store
