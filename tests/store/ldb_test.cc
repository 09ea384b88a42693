/*
 * Unit tests for the store: the item and unit tables and identity packing, key comparison, put,
 * find and delete with free-list reuse and memory accounting, sorted views for uint64, string and
 * TVA items, trimming to limits, shared opens by identity with usage counts, the file format on
 * sync, loader recovery from damaged files, path naming through an injected environment, threads,
 * fatal argument checks and randomized checks against std::map. The helpers at the top wrap the
 * pointer-and-length API in string_view and build file records by hand, so the codec is checked
 * against a separate encoding. Tests that change process-wide state (the running flag, base_dir,
 * the log file, the installed environment) set it back before they end, so later tests start from
 * the defaults.
 */
#include "store/ldb.h"

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "cli/context.h"
#include "common/bytes.h"
#include "platform/state.h"
#include "store/ldb_env.h"
#include "ldb_test_util.h"
#include "store/ldb_impl.h"

namespace qarvo::store {
namespace {

// Takes no lock: tests that share a database between threads take LdbWriteLock around it
// themselves. Returns whatever ldb_put returns, and the tests below show nullptr both for a
// refused key and for an item trimmed as soon as it is stored.
Ldr* put(Ldb* db, std::string_view key, std::string_view data) {
  return ldb_put(db, key.data(), static_cast<std::uint32_t>(key.size()), data.data(),
                 static_cast<std::uint32_t>(data.size()));
}
Ldr* find(Ldb* db, std::string_view key) {
  return ldb_find(db, key.data(), static_cast<std::uint32_t>(key.size()));
}
// Uses datalen, not datacap, so capacity left over after a shrink is not part of the returned
// bytes.
std::string data_of(const Ldr* item) {
  return std::string(reinterpret_cast<const char*>(item->data()), item->datalen);
}
std::string key_of(const Ldr* item) {
  return std::string(reinterpret_cast<const char*>(item->key), item->keylen);
}
// ldb_first/ldb_next walk key order, which the order tests pin down as length first, then unsigned
// bytes.
std::vector<std::string> keys_in_order(Ldb* db) {
  std::vector<std::string> out;
  for (Ldr* it = ldb_first(db); it != nullptr; it = ldb_next(db, it)) out.push_back(key_of(it));
  return out;
}
// The eight-byte big-endian form that uint64 items are ranked by when it leads the data, as the
// sort and trim tests use it.
std::string be64(std::uint64_t v) {
  std::string s(8, '\0');
  put_be64(reinterpret_cast<std::uint8_t*>(s.data()), v);
  return s;
}

// A unique directory under /tmp, removed with everything in it on destruction, so synced files and
// leftover .new files never reach another test.
class TempDir {
 public:
  TempDir() {
    char tmpl[] = "/tmp/ldb_test_XXXXXX";
    path_ = ::mkdtemp(tmpl);
  }
  ~TempDir() { std::filesystem::remove_all(path_); }
  std::string file(std::string_view name) const { return path_ + "/" + std::string(name); }
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

// A file that cannot be opened reads as an empty string, because the stream then yields no
// characters.
std::string read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}
// Truncates first, so each case replaces the whole file instead of appending to what an earlier
// case left.
void write_file(const std::string& path, std::string_view bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

// File records built by hand (independent of the codec under test).
using ldbtest::record;
// Builds the 32-byte Database Information record (4+4+8+8+4+4 bytes, each field little-endian)
// under an empty key; for example info_record(24, 5, 0, 0, 0, 0) is what a raw database with items
// as its unit writes first, as the shared-open test expects.
std::string info_record(std::uint32_t itemtype, std::uint32_t unittype, std::uint64_t start,
                        std::uint64_t end, std::uint32_t res, std::uint32_t n) {
  std::string d;
  auto le = [&](std::uint64_t v, int bytes) {
    for (int i = 0; i < bytes; ++i) d.push_back(static_cast<char>(v >> (8 * i)));
  };
  le(itemtype, 4);
  le(unittype, 4);
  le(start, 8);
  le(end, 8);
  le(res, 4);
  le(n, 4);
  return record("", d);
}

// The name tables end where the lookups return nullptr: item types run up to 24 and unit types up
// to 5.
TEST(LdbTypes, TablesAndIdentities) {
  EXPECT_STREQ(item_type_name(0), "unknown");
  EXPECT_STREQ(item_type_name(14), "netflow_template");
  EXPECT_STREQ(item_type_name(24), "raw");
  EXPECT_EQ(item_type_name(25), nullptr);
  EXPECT_STREQ(unit_type_name(3), "octperpkt");
  EXPECT_STREQ(unit_rate_name(2), "bits/s");
  EXPECT_EQ(unit_type_name(6), nullptr);
  EXPECT_EQ(item_type_by_name("TVA_Counter"), std::optional<std::uint16_t>(3));
  EXPECT_EQ(unit_type_by_name("flows"), std::optional<std::uint16_t>(4));
  // Only a whole name is accepted: "tva_" does not match as a prefix of a longer type name.
  EXPECT_FALSE(item_type_by_name("tva_").has_value());

  // The packed value shows the layout: site in bits 48 to 63, domain in bits 32 to 47, period in
  // bits 24 to 31, aspect ending at bit 8 and unit in the low byte.
  Identity id = make_identity(0x1234, 0x0042, 3, 7, 2);
  EXPECT_EQ(id, 0x1234004203000702ull);
  EXPECT_EQ(identity_site(id), 0x1234);
  EXPECT_EQ(identity_domain(id), 0x42);
  EXPECT_EQ(identity_period(id), 3);
  EXPECT_EQ(identity_aspect(id), 7);
  EXPECT_EQ(identity_unit(id), 2);

  const FixedDb* t = fixed_db(101);
  ASSERT_NE(t, nullptr);
  EXPECT_STREQ(t->tag, "NetFlow Templates");
  EXPECT_EQ(t->maxitems, 1000u);
  // For this fixed database the site lands in the top 16 bits and 0x65 (101) in the low bits,
  // while fixed database 202 yields just 202 whatever site is given.
  EXPECT_EQ(fixed_identity(*t, 5), 0x0005000000000065ull);
  EXPECT_EQ(fixed_identity(*fixed_db(202), 5), 202u);
  EXPECT_EQ(fixed_db(102), nullptr);
}

// The result is more than a sign: for keys of different length it is plus or minus 1, and for
// equal length it is the 1-based position of the first differing byte, negative when a's byte is
// smaller, so "abc" against "abd" gives -3.
TEST(LdbKeyCompare, LengthFirstThenBytes) {
  struct Case {
    std::string a, b;
    int want;
  };
  const Case cases[] = {
      {"abc", "abc", 0},
      {"ab", "abc", -1},           // shorter first, even as a prefix
      {"abc", "ab", 1},
      {"zz", "aaa", -1},           // length beats bytes
      {"abc", "abd", -3},          // first difference at index 2
      {"b", "a", 1},
      {std::string("\x80", 1), std::string("\x7f", 1), 1},  // unsigned bytes
      {"0123456789abcdefX", "0123456789abcdefY", -17},        // past the 8-byte steps
      {"01234567Z9abcdef", "01234567A9abcdef", 9},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.a + " vs " + c.b);
    // Lengths are narrowed to uint32 to match the API; every key here is far below that range.
    EXPECT_EQ(ldb_key_compare(reinterpret_cast<const std::uint8_t*>(c.a.data()),
                              static_cast<std::uint32_t>(c.a.size()),
                              reinterpret_cast<const std::uint8_t*>(c.b.data()),
                              static_cast<std::uint32_t>(c.b.size())),
              c.want);
  }
}

// Covers the basic item life cycle on a database with no backing file and no lock, which is enough
// on a single thread.
TEST(LdbItems, PutFindOverwriteDelete) {
  Ldb* db = ldb_newA("t", nullptr, 0, kItemRaw, kUnitItems, 0, 0);
  ASSERT_NE(db, nullptr);
  ASSERT_NE(put(db, "alpha", "one"), nullptr);
  ASSERT_NE(put(db, "beta", "two"), nullptr);
  EXPECT_EQ(ldb_items(db), 2u);
  EXPECT_EQ(data_of(find(db, "alpha")), "one");
  EXPECT_EQ(find(db, "alph"), nullptr);
  EXPECT_EQ(find(db, "alphaa"), nullptr);

  Ldr* before = find(db, "alpha");
  // An overwrite with data of the same length returns the very same item, so earlier pointers to
  // it stay valid.
  EXPECT_EQ(put(db, "alpha", "ONE"), before);  // same length: in place
  EXPECT_EQ(data_of(find(db, "alpha")), "ONE");
  EXPECT_EQ(ldb_items(db), 2u);

  ldb_delete(db, find(db, "alpha"));
  EXPECT_EQ(find(db, "alpha"), nullptr);
  EXPECT_EQ(ldb_items(db), 1u);
  // The deleted item is kept on the free list and counted there, not given back.
  EXPECT_EQ(ldb_freed(db), 1u);
  // Memory is counted as 320 per live item plus its data capacity: only "beta" with its 3 data
  // bytes remains, giving 323, and the freed item no longer counts.
  EXPECT_EQ(ldb_memusage(db), 320u + 3u);

  // Refused keys: empty and longer than 256 bytes.
  EXPECT_EQ(ldb_put(db, "", 0, "x", 1), nullptr);
  std::string long_key(257, 'k');
  // 257 bytes is one past the largest key accepted; the refused put leaves the item count at 1.
  EXPECT_EQ(put(db, long_key, "x"), nullptr);
  EXPECT_EQ(ldb_items(db), 1u);
  ldb_close(db);
}

// Order checks on single-byte through three-byte keys, including 0xff, which has to sort after 'z'
// because bytes compare unsigned.
TEST(LdbItems, OrderIsLengthThenBytesAndLengthsNeverEqual) {
  Ldb* db = ldb_newA("t", nullptr, 0, kItemRaw, kUnitItems, 0, 0);
  for (const std::string& k : std::vector<std::string>{"b", "ab", "a", "aa", "abc", "z", "ba", std::string(1, '\xff')}) {
    put(db, k, "d");
  }
  std::vector<std::string> want = {"a", "b", "z", std::string(1, '\xff'), "aa", "ab", "ba", "abc"};
  EXPECT_EQ(keys_in_order(db), want);
  // A key that is a prefix of another is a different key.
  put(db, std::string("a\0", 2), "zero");
  // "a" and the two-byte "a\0" are separate items: length compares first, so the extra zero byte
  // is never ignored.
  EXPECT_EQ(data_of(find(db, "a")), "d");
  EXPECT_EQ(data_of(find(db, std::string("a\0", 2))), "zero");
  ldb_close(db);
}

// 256 bytes is the longest key accepted; two keys that differ only in their last byte have to
// survive a write to the file and a reload.
TEST(LdbItems, Keys256Bytes) {
  TempDir dir;
  const std::string path = dir.file("k256");
  std::string k1(256, 'a'), k2(256, 'a');
  k2[255] = 'b';
  {
    Ldb* db = ldb_newA("t", path.c_str(), 0x7001, kItemRaw, kUnitItems, 0, 0);
    ASSERT_NE(db, nullptr);
    LdbWriteLock lock(db);
    ASSERT_NE(put(db, k1, "first"), nullptr);
    ASSERT_NE(put(db, k2, "second"), nullptr);
    EXPECT_EQ(ldb_items(db), 2u);
  }
  // A second open of the same identity raises usage to 2; closing it right away brings it back to
  // 1 without writing the file.
  ldb_close(ldb_newA("t", path.c_str(), 0x7001, kItemRaw, kUnitItems, 0, 0));  // usage 2 -> 1
  {
    // ldb_list_find is called with the list mutex held shared.
    std::shared_lock l(ldb_list_mutex());
    Ldb* db = ldb_list_find(0x7001);
    ASSERT_NE(db, nullptr);
    EXPECT_EQ(ldb_usage(db), 1u);
  }
  std::shared_lock l(ldb_list_mutex());
  Ldb* db = ldb_list_find(0x7001);
  // The shared lock is released before the close, since closing the last user takes the database
  // off the list.
  l.unlock();
  // The last close writes the file, so the new open below reads both 256-byte keys back from disk.
  ldb_close(db);  // syncs
  Ldb* back = ldb_newA("t", path.c_str(), 0x7001, kItemRaw, kUnitItems, 0, 0);
  {
    LdbReadLock lock(back);
    ASSERT_NE(find(back, k1), nullptr);
    EXPECT_EQ(data_of(find(back, k2)), "second");
    EXPECT_EQ(find(back, k1)->keylen, 256u);
  }
  ldb_close(back);
}

// Memory follows capacity, not length: 320 + 10 = 330 at first, 320 + 40 = 360 after growing, and
// still 360 after shrinking to 5 bytes within the 40 already allocated.
TEST(LdbItems, ResizeAdjustsMemusageByCapacity) {
  Ldb* db = ldb_newA("t", nullptr, 0, kItemRaw, kUnitItems, 0, 0);
  put(db, "k", std::string(10, 'x'));
  EXPECT_EQ(ldb_memusage(db), 330u);
  put(db, "k", std::string(40, 'y'));  // grows: reallocated to exactly 40
  EXPECT_EQ(ldb_items(db), 1u);
  EXPECT_EQ(ldb_memusage(db), 360u);
  EXPECT_EQ(data_of(find(db, "k")), std::string(40, 'y'));
  put(db, "k", std::string(5, 'z'));  // shrinks within capacity: kept, capacity unchanged
  EXPECT_EQ(ldb_memusage(db), 360u);
  EXPECT_EQ(find(db, "k")->datalen, 5u);
  EXPECT_EQ(data_of(find(db, "k")), "zzzzz");
  // Neighbours stay reachable after the relink of a moved item.
  for (int i = 0; i < 50; ++i) put(db, "n" + std::to_string(i), "v");
  put(db, "n25", std::string(300, 'q'));
  EXPECT_EQ(data_of(find(db, "n25")), std::string(300, 'q'));
  EXPECT_EQ(ldb_verify(db), "");
  EXPECT_EQ(keys_in_order(db).size(), 51u);
  ldb_close(db);
}

// The free list is taken from its head, last deleted first, with the first item big enough reused.
TEST(LdbItems, FreeListFirstFitReuse) {
  Ldb* db = ldb_newA("t", nullptr, 0, kItemRaw, kUnitItems, 0, 0);
  put(db, "small", std::string(4, 'a'));
  put(db, "large", std::string(100, 'b'));
  Ldr* large = find(db, "large");
  ldb_delete(db, find(db, "small"));
  ldb_delete(db, large);
  // Both items freed: no live item is left, so nothing is counted.
  EXPECT_EQ(ldb_memusage(db), 0u);
  // 50 bytes do not fit the 4-byte item (head of the list is the large one, deleted last).
  Ldr* reused = put(db, "new", std::string(50, 'c'));
  EXPECT_EQ(reused, large);
  EXPECT_EQ(reused->datacap, 100u);
  // 320 + 100: the reused item keeps its capacity of 100, even though it holds 50 bytes.
  EXPECT_EQ(ldb_memusage(db), 420u);  // accounted by capacity
  EXPECT_EQ(data_of(reused), std::string(50, 'c'));
  ldb_close(db);
}

// Uint64 items are ranked largest value first; "b" and "d" tie at 500 and may come in either
// order, so only the last two places are checked.
TEST(LdbSort, Uint64LargestFirstStringCaseInsensitive) {
  Ldb* db = ldb_newA("t", nullptr, 0, kItemUint64, kUnitItems, 0, 0);
  put(db, "a", be64(5));
  put(db, "b", be64(500));
  put(db, "c", be64(7));
  put(db, "d", be64(500));
  SortedView view = ldb_sorted(db, 3, 1);
  std::vector<std::string> got;
  while (Ldr* it = view.next()) got.push_back(key_of(it));
  ASSERT_EQ(got.size(), 4u);
  EXPECT_EQ(got[2], "c");
  EXPECT_EQ(got[3], "a");
  EXPECT_EQ(view.next(), nullptr);
  // A put drops the kept order: the next view holds the new item.
  put(db, "e", be64(1));
  EXPECT_EQ(ldb_sorted(db, 3, 1).size(), 5u);
  ldb_close(db);

  // String items are ranked by their NUL-terminated text, case-insensitive, so "Apple" comes
  // before "banana" despite its capital letter.
  Ldb* s = ldb_newA("t", nullptr, 0, kItemString, kUnitItems, 0, 0);
  put(s, "1", std::string("banana\0", 7));
  put(s, "2", std::string("Apple\0", 6));
  put(s, "3", std::string("cherry\0", 7));
  view = ldb_sorted(s, 3, 1);
  got.clear();
  while (Ldr* it = view.next()) got.push_back(key_of(it));
  EXPECT_EQ(got, (std::vector<std::string>{"2", "1", "3"}));
  ldb_close(s);
}

// maxitems 10, limit 20: nothing is trimmed up to 20 items, and the first put above 20 cuts back
// to the ten highest values.
TEST(LdbTrim, KeepsTheTenHighestAtTheTwentyFirstKey) {
  Ldb* db = ldb_newA("t", nullptr, 0, kItemUint64, kUnitItems, 10, 20);
  for (int i = 1; i <= 20; ++i) put(db, "k" + std::to_string(i), be64(static_cast<std::uint64_t>(i * 3 % 21)));
  EXPECT_EQ(ldb_items(db), 20u);
  // The 21st item passes the limit: 21 items go down to 10, so 11 are freed. The values for i =
  // 1..20 are 3 to 18 three times each plus 0 twice, so 1000, three 18s, three 15s and three 12s
  // remain.
  put(db, "k21", be64(1000));
  EXPECT_EQ(ldb_items(db), 10u);
  EXPECT_EQ(ldb_freed(db), 11u);
  std::vector<std::uint64_t> kept;
  for (Ldr* it = ldb_first(db); it != nullptr; it = ldb_next(db, it)) kept.push_back(get_be64(it->data()));
  std::sort(kept.begin(), kept.end());
  // values i*3%21 for i=1..20 are 3,6,...,18,0,3,...; plus 1000: the ten largest
  std::vector<std::uint64_t> all;
  for (int i = 1; i <= 20; ++i) all.push_back(static_cast<std::uint64_t>(i * 3 % 21));
  all.push_back(1000);
  std::sort(all.begin(), all.end());
  std::vector<std::uint64_t> want(all.end() - 10, all.end());
  EXPECT_EQ(kept, want);
  EXPECT_NE(find(db, "k21"), nullptr);
  // An item ranked below the kept ones is trimmed right after it is stored.
  for (int i = 22; i <= 31; ++i) put(db, "k" + std::to_string(i), be64(2000));
  EXPECT_EQ(ldb_items(db), 20u);
  // "low" makes 21 items, and at value 0 it ranks below the ten kept, so it is trimmed in the same
  // put and the put returns nullptr.
  EXPECT_EQ(put(db, "low", be64(0)), nullptr);
  EXPECT_EQ(ldb_items(db), 10u);
  ldb_close(db);

  // A limit below maxitems trims nothing (instead of wrapping around).
  db = ldb_newA("t", nullptr, 0, kItemUint64, kUnitItems, 5, 2);
  for (int i = 0; i < 4; ++i) put(db, "k" + std::to_string(i), be64(static_cast<std::uint64_t>(i)));
  EXPECT_EQ(ldb_items(db), 4u);
  put(db, "k9", be64(9));
  put(db, "k8", be64(8));
  EXPECT_EQ(ldb_items(db), 5u);  // cut back to maxitems once above it
  // The cut removes the lowest value, which is "k0" at 0.
  EXPECT_EQ(find(db, "k0"), nullptr);
  ldb_close(db);
}

// Opens of one identity share one database, and its file is written only when the last user
// closes.
TEST(LdbShared, TwoOpensShareOneDatabase) {
  TempDir dir;
  const std::string path = dir.file("shared");
  Ldb* a = ldb_newA("one", path.c_str(), 0x7002, kItemRaw, kUnitItems, 0, 0);
  Ldb* b = ldb_newA("two", path.c_str(), 0x7002, kItemRaw, kUnitItems, 0, 0);
  // Same identity, same pointer; the tag given by the first open is the one kept.
  ASSERT_EQ(a, b);
  EXPECT_EQ(ldb_usage(a), 2u);
  EXPECT_EQ(ldb_tag(a), "one");
  {
    LdbWriteLock lock(a);
    put(a, "key", "value");
  }
  ldb_close(a);
  {
    std::shared_lock l(ldb_list_mutex());
    EXPECT_EQ(ldb_list_find(0x7002), b);
  }
  EXPECT_EQ(ldb_usage(b), 1u);
  EXPECT_FALSE(std::filesystem::exists(path));  // not synced while a user remains
  ldb_close(b);
  {
    std::shared_lock l(ldb_list_mutex());
    EXPECT_EQ(ldb_list_find(0x7002), nullptr);
  }
  EXPECT_TRUE(std::filesystem::exists(path));
  // The file is the information record for raw items with items as unit (24 and 5) with a zero
  // period, followed by the one item.
  EXPECT_EQ(read_file(path), info_record(24, 5, 0, 0, 0, 0) + record("key", "value"));

  // Fail mode opens only what exists.
  EXPECT_EQ(ldb_newA("x", dir.file("missing").c_str(), 0x7003, kItemRaw, kUnitItems, 0, 0, true),
            nullptr);
  // The trailing true makes a missing file an error (nullptr, as for "missing" above); an existing
  // file opens and loads normally.
  Ldb* c = ldb_newA("x", path.c_str(), 0x7002, kItemRaw, kUnitItems, 0, 0, true);
  ASSERT_NE(c, nullptr);
  EXPECT_EQ(ldb_items(c), 1u);
  // The file is deleted at the last close instead of being written.
  ldb_set_remove_at_close(c, true);
  ldb_close(c);
  EXPECT_FALSE(std::filesystem::exists(path));
}

// A clone copies the items, types and limits, but gets the tag "cloned" and no backing file.
TEST(LdbClone, CopiesItemsAndSettings) {
  Ldb* src = ldb_newA("src", nullptr, 0, kItemString, kUnitPackets, 7, 9);
  put(src, "a", "1");
  put(src, "bb", "22");
  LdbRef clone = ldb_clone(src, 0);
  ASSERT_TRUE(clone);
  Ldb* c = clone.get();
  EXPECT_EQ(ldb_tag(c), "cloned");
  EXPECT_EQ(ldb_backing(c), "");
  EXPECT_EQ(ldb_itemtype(c), kItemString);
  EXPECT_EQ(ldb_unittype(c), kUnitPackets);
  EXPECT_EQ(ldb_maxitems(c), 7u);
  EXPECT_EQ(ldb_limititems(c), 9u);
  EXPECT_EQ(keys_in_order(c), keys_in_order(src));
  EXPECT_EQ(data_of(find(c, "bb")), "22");
  clone.reset();
  ldb_close(src);
}

// A sync writes to path.new, then renames it over path, with the information record first and the
// items in key order: "a" before "bb" even though "bb" was stored first.
TEST(LdbFile, SyncWritesInfoRecordThenItemsInKeyOrder) {
  TempDir dir;
  const std::string path = dir.file("db");
  Ldb* db = ldb_newA("t", path.c_str(), 0x7010, kItemString, kUnitFlows, 0, 0);
  ldb_set_period(db, {1000, 2000, 60, 17});
  {
    LdbWriteLock lock(db);
    put(db, "bb", "2");
    put(db, "a", "1");
  }
  auto ctx = cli::Context::create_system();
  EXPECT_EQ(ldb_sync(ctx.get(), db).code(), 200);
  // Item type 4 and unit 4 are kItemString and kUnitFlows; the period values follow in the order
  // set above.
  EXPECT_EQ(read_file(path),
            info_record(4, 4, 1000, 2000, 60, 17) + record("a", "1") + record("bb", "2"));
  EXPECT_EQ(ctx->output(),
            "Syncing database with Identity 0000000000007010 into file " + path + ".new\n" +
                "Replacing " + path + " with newly stored " + path + ".new\n" +
                "Identity 0000000000007010 Stored 2 items in " + path + "\n");
  EXPECT_FALSE(std::filesystem::exists(path + ".new"));
  ldb_close(db);
}

// The old file loads as one item, which is then deleted, so the database is empty when it is
// synced.
TEST(LdbFile, EmptyDatabaseIsNeverWrittenAndOldFileSurvives) {
  TempDir dir;
  const std::string path = dir.file("db");
  const std::string old = record("old", "data");
  write_file(path, old);
  Ldb* db = ldb_newA("t", path.c_str(), 0x7011, kItemRaw, kUnitItems, 0, 0);
  {
    LdbWriteLock lock(db);
    ldb_delete(db, find(db, "old"));
  }
  auto ctx = cli::Context::create_system();
  // An empty database still answers 200, but only reports its 0 items and writes nothing.
  EXPECT_EQ(ldb_sync(ctx.get(), db).code(), 200);
  EXPECT_EQ(ctx->output(), "Database with Identity 0000000000007011, backing " + path +
                               " still only has 0 items\n");
  ldb_close(db);
  // Not even the last close replaces the file, so the old contents survive.
  EXPECT_EQ(read_file(path), old);
}

// With kItemUnknown no information record is written, so the file holds only the item, and a later
// open keeps the types it was given.
TEST(LdbFile, UnknownItemTypeWritesNoInfoAndLoadKeepsCreatorsValues) {
  TempDir dir;
  const std::string path = dir.file("db");
  Ldb* db = ldb_newA("t", path.c_str(), 0x7012, kItemUnknown, kUnitItems, 0, 0);
  {
    LdbWriteLock lock(db);
    put(db, "k", "v");
  }
  ldb_close(db);
  EXPECT_EQ(read_file(path), record("k", "v"));
  db = ldb_newA("t", path.c_str(), 0x7012, kItemString, kUnitOctets, 0, 0);
  ldb_set_period(db, {1, 2, 3, 4});
  EXPECT_EQ(ldb_itemtype(db), kItemString);
  EXPECT_EQ(ldb_unittype(db), kUnitOctets);
  ldb_set_remove_at_close(db, true);
  ldb_close(db);
}

TEST(LdbFile, FailedTemporaryFileAnswers400AndKeepsOldFile) {
  TempDir dir;
  const std::string path = dir.file("db");
  // A directory under the temporary file's name makes opening it fail, which has to answer 400 and
  // leave no new file behind.
  std::filesystem::create_directory(path + ".new");  // cannot be opened as a file
  Ldb* db = ldb_newA("t", path.c_str(), 0x7013, kItemRaw, kUnitItems, 0, 0);
  {
    LdbWriteLock lock(db);
    put(db, "k", "v");
  }
  auto ctx = cli::Context::create_system();
  EXPECT_EQ(ldb_sync(ctx.get(), db).code(), 400);
  EXPECT_TRUE(ctx->output().starts_with("Database storage to " + path + ".new failed: "))
      << ctx->output();
  // Removed so that the close below can write its own file.
  std::filesystem::remove(path + ".new");
  ldb_close(db);
}

// Collects the log lines written while it lives.
class LogCapture {
 public:
  // Points the platform log at an anonymous temporary file for as long as the object lives.
  LogCapture() : file_(std::tmpfile()) { platform::state().log_file = file_; }
  ~LogCapture() {
    // Detached before the file is closed, so no log line is written to a closed stream.
    platform::state().log_file = nullptr;
    std::fclose(file_);
  }
  // Flushes, then reads from the start, so each call returns everything logged since construction.
  std::string text() {
    std::fflush(file_);
    std::string out;
    std::rewind(file_);
    char buf[4096];
    while (std::size_t n = std::fread(buf, 1, sizeof buf, file_)) out.append(buf, n);
    return out;
  }

 private:
  std::FILE* file_;
};

struct LoadCase {
  const char* name;
  std::string file;
  std::vector<std::string> keys;  // loaded, in key order
  const char* log;                // expected in the log ("" for a silent load)
  // The default matches the "a" record in the good prefix; only the replace case overrides it.
  const char* a_data = "1";       // data held under key "a" when it loaded
};

// A file record is a 4-byte tag, a 4-byte record length, 4-byte key and data lengths (bytes 8 to
// 15), then key and data, with record length = 16 + key + data. The good prefix is 18 + 20 = 38
// bytes, which is why every fault is reported at position 38.
TEST(LdbFile, LoaderKeepsRecordsBeforeTheFirstBadOne) {
  const std::string good = record("a", "1") + record("bb", "22");
  // Changing the first tag byte leaves a record the loader does not recognise.
  std::string bad_tag = record("c", "3");
  bad_tag[0] = 'L';
  // The record length no longer equals 16 + 1 + 1 = 18.
  std::string bad_len = record("c", "3");
  bad_len[4] = 99;  // record length no longer 16 + key + data
  // Data length 0xffffffff with record length 16: in 32 bits 16 + 1 + 0xffffffff wraps to 16, so
  // the two agree there. The log shows both as 16, yet this record and everything after it is
  // dropped.
  std::string huge = record("c", "3");
  huge[12] = '\xff';
  huge[13] = '\xff';
  huge[14] = '\xff';
  huge[15] = '\xff';  // data length 4 GB: sums past 32 bits
  huge[4] = 0x10;
  huge[5] = 0;
  huge[6] = 0;
  huge[7] = 0;  // 16 + 1 + 0xffffffff wraps to 16 in 32 bits
  // A 300-byte key is over 256, but unlike the other faults the loader skips just this record, so
  // "d" after it still loads.
  std::string long_key = record(std::string(300, 'k'), "x");
  const LoadCase cases[] = {
      {"intact", good, {"a", "bb"}, ""},
      {"cut inside the last record", good + record("ccc", "333").substr(0, 20), {"a", "bb"},
       "Corrupted >= v4.0 database detected (lengths incorrect) at position 38 of file @, size 58, "
       "key_length 3, data_length 3, calced length 22, should-be-length 22\n"},
      {"cut inside a header", good + record("ccc", "333").substr(0, 9), {"a", "bb"},
       "Ignoring 9 trailing bytes at position 38 of file @, size 47\n"},
      {"bad tag", good + bad_tag + record("d", "4"), {"a", "bb"},
       "Corrupted database detected (no 'LIDB' or 'LiDB' tag) at position 38 of file @, size 74\n"},
      {"bad record length", good + bad_len + record("d", "4"), {"a", "bb"},
       "Corrupted >= v4.0 database detected (lengths incorrect) at position 38 of file @, size 74, "
       "key_length 1, data_length 1, calced length 18, should-be-length 99\n"},
      {"wrapping lengths", good + huge + record("d", "4"), {"a", "bb"},
       "key_length 1, data_length 4294967295, calced length 16, should-be-length 16\n"},
      {"short information record", good + record("", "short") + record("d", "4"), {"a", "bb"},
       "Corrupted >= v4.0 database detected, Database Information has incorrect length of 5 while "
       "32 expected, at position 38 of file @, size 77, key_length 0, data_length 5\n"},
      {"key over 256 bytes is skipped", good + long_key + record("d", "4"), {"a", "d", "bb"},
       "Skipping record with a key of 300 bytes (more than 256) at position 38 of file @\n"},
      {"later record replaces earlier", good + record("a", "9"), {"a", "bb"}, "", "9"},
      {"empty", "", {}, "Database loading of 000000000000710a/t from @ failed\n"},
  };
  TempDir dir;
  Identity id = 0x7100;
  for (const LoadCase& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = dir.file("load");
    write_file(path, c.file);
    LogCapture log;
    Ldb* db = ldb_newA("t", path.c_str(), ++id, kItemRaw, kUnitItems, 0, 0);
    ASSERT_NE(db, nullptr);
    // In every case the records before the first fault are kept and the rest is dropped; only the
    // long-key case goes on past its record.
    EXPECT_EQ(keys_in_order(db), c.keys);
    EXPECT_EQ(ldb_verify(db), "");
    EXPECT_EQ(ldb_items(db), c.keys.size());
    // "a" is missing in the empty case, so its data is checked only when it loaded.
    if (Ldr* a = ldb_find(db, "a", 1); a != nullptr) {
      EXPECT_EQ(data_of(a), c.a_data);
    }
    std::string want = c.log;
    // '@' marks where the per-test path goes in the expected log line.
    if (auto at = want.find('@'); at != std::string::npos) want.replace(at, 1, path);
    // An empty expectation means the load must log nothing at all.
    if (want.empty()) {
      EXPECT_EQ(log.text(), "");
    } else {
      EXPECT_NE(log.text().find(want), std::string::npos) << log.text();
    }
    // Deleted at close, so the next case starts from the file written for it and not from a
    // rewrite of this one.
    ldb_set_remove_at_close(db, true);
    ldb_close(db);
  }
}

TEST(LdbFile, InformationRecordSetsTypesAndPeriod) {
  TempDir dir;
  const std::string path = dir.file("info");
  // substr(16) drops the 16-byte header to get the 32 data bytes, and 8 more are added to make a
  // 40-byte information record.
  std::string longer = info_record(4, 2, 100, 200, 5, 20);
  // 40 data bytes: the first 32 are used
  longer = record("", longer.substr(16) + "EXTRA!!!") + record("k", "v");
  write_file(path, longer);
  Ldb* db = ldb_newA("t", path.c_str(), 0x7200, kItemRaw, kUnitItems, 0, 0);
  // Item type 4 and unit 2 from the file replace the raw and items the creator passed.
  EXPECT_EQ(ldb_itemtype(db), kItemString);
  EXPECT_EQ(ldb_unittype(db), kUnitOctets);
  LdbPeriod p = ldb_get_period(db);
  EXPECT_EQ(p.start, 100u);
  EXPECT_EQ(p.end, 200u);
  EXPECT_EQ(p.resolution, 5u);
  EXPECT_EQ(p.numentries, 20u);
  EXPECT_EQ(ldb_items(db), 1u);
  ldb_set_remove_at_close(db, true);
  ldb_close(db);

  // Out-of-table types keep the creator's types.
  write_file(path, info_record(99, 77, 1, 2, 3, 4) + record("k", "v"));
  db = ldb_newA("t", path.c_str(), 0x7201, kItemRaw, kUnitItems, 0, 0);
  EXPECT_EQ(ldb_itemtype(db), kItemRaw);
  EXPECT_EQ(ldb_unittype(db), kUnitItems);
  EXPECT_EQ(ldb_get_period(db).end, 2u);
  ldb_set_remove_at_close(db, true);
  ldb_close(db);
}

// Keys are the first 1 to 4 bytes of the big-endian i * 7919. Below 3000 the product stays under
// 2^25, so one-byte keys are only 0 or 1 and many short keys repeat, and later puts overwrite
// earlier ones. The test therefore compares key lists and memory, not a count.
TEST(LdbFile, LargeInOrderFileRoundTrips) {
  TempDir dir;
  const std::string path = dir.file("big");
  Ldb* db = ldb_newA("t", path.c_str(), 0x7310, kItemRaw, kUnitItems, 0, 0);
  {
    LdbWriteLock lock(db);
    for (std::uint32_t i = 0; i < 3000; ++i) {
      std::uint8_t k[4];
      put_be32(k, i * 7919u);
      ldb_put(db, k, 1 + i % 4, &i, sizeof i);  // keys of 1 to 4 bytes
    }
  }
  const std::vector<std::string> before = keys_in_order(db);
  const std::uint32_t mem = ldb_memusage(db);
  ldb_close(db);
  db = ldb_newA("t", path.c_str(), 0x7310, kItemRaw, kUnitItems, 0, 0);
  EXPECT_EQ(keys_in_order(db), before);
  // Equal memory after reload means the loader allocates each item at its data length, just as the
  // puts did.
  EXPECT_EQ(ldb_memusage(db), mem);
  EXPECT_EQ(ldb_verify(db), "");
  LdbRef copy = ldb_clone(db, 0);
  EXPECT_EQ(keys_in_order(copy.get()), before);
  EXPECT_EQ(ldb_verify(copy.get()), "");
  copy.reset();
  ldb_close(db);
}

// 30 uint64 records with values 0 to 29 are loaded under maxitems 5 and limit 10; the exact count
// left depends on when trimming runs, so only the range is checked.
TEST(LdbFile, LoadAppliesLimits) {
  TempDir dir;
  const std::string path = dir.file("lim");
  std::string f;
  for (int i = 0; i < 30; ++i) f += record("k" + std::to_string(i), be64(static_cast<std::uint64_t>(i)));
  write_file(path, f);
  Ldb* db = ldb_newA("t", path.c_str(), 0x7300, kItemUint64, kUnitItems, 5, 10);
  EXPECT_LE(ldb_items(db), 10u);
  EXPECT_GE(ldb_items(db), 5u);
  EXPECT_NE(find(db, "k29"), nullptr);  // the largest value always survives
  ldb_set_remove_at_close(db, true);
  ldb_close(db);
}

TEST(LdbList, SyncAllReportsAndCloseAllForceCloses) {
  TempDir dir;
  Ldb* a = ldb_newA("a", dir.file("a").c_str(), 0x7400, kItemRaw, kUnitItems, 0, 0);
  // No backing file, so sync_all stores nothing for this one and reports only the 0x7400 database.
  Ldb* b = ldb_newA("b", nullptr, 0x7401, kItemRaw, kUnitItems, 0, 0);
  {
    LdbWriteLock lock(a);
    put(a, "k", "v");
  }
  auto ctx = cli::Context::create_system();
  EXPECT_EQ(ldb_sync_all(ctx.get()).code(), 200);
  std::string out(ctx->output());
  EXPECT_EQ(out.rfind("Synchronizing all the LDB's\n", 0), 0u);
  EXPECT_NE(out.find("Identity 0000000000007400 Stored 1 items in "), std::string::npos);
  EXPECT_TRUE(out.ends_with("Synchronizing all the LDB's - done\n"));
  // The second open raises b to usage 2, so the forced close below has to end it despite a
  // remaining user.
  ldb_newA("b", nullptr, 0x7401, kItemRaw, kUnitItems, 0, 0);  // usage 2
  EXPECT_EQ(ldb_usage(b), 2u);
  const unsigned no_wait[] = {0};
  // A single zero delay, so close_all does not wait before it closes what is still open.
  ldb_close_all_with_delays(no_wait);
  std::shared_lock l(ldb_list_mutex());
  EXPECT_EQ(ldb_list_head(), nullptr);
}

// Writes beyond a small file size limit fail with EFBIG (SIGXFSZ ignored meanwhile).
class FileSizeLimit {
 public:
  explicit FileSizeLimit(rlim_t bytes) {
    old_handler_ = std::signal(SIGXFSZ, SIG_IGN);
    ::getrlimit(RLIMIT_FSIZE, &old_);
    rlimit lim = old_;
    lim.rlim_cur = bytes;
    ::setrlimit(RLIMIT_FSIZE, &lim);
  }
  ~FileSizeLimit() {
    ::setrlimit(RLIMIT_FSIZE, &old_);
    std::signal(SIGXFSZ, old_handler_);
  }

 private:
  rlimit old_{};
  void (*old_handler_)(int) = nullptr;
};

TEST(LdbFile, FailedWritesLeaveTheOldFileAndTheTemporaryOne) {
  TempDir dir;
  const std::string path = dir.file("db");
  const std::string old = record("old", "data");
  write_file(path, old);
  struct Case {
    rlim_t limit;
    const char* part;
  };
  // With 20 bytes even the 48-byte information record does not fit; with 60 it fits and the 2 MiB
  // item record fails.
  const Case cases[] = {{20, "Database Information"}, {60, "Data"}};
  Identity id = 0x7500;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.part);
    Ldb* db = ldb_newA("t", path.c_str(), ++id, kItemString, kUnitItems, 0, 0);
    {
      LdbWriteLock lock(db);
      put(db, "k", std::string(2u << 20, 'x'));  // larger than the write buffer
    }
    auto ctx = cli::Context::create_system();
    {
      FileSizeLimit limit(c.limit);
      // A failed write still answers 200; the failure is only in the output.
      EXPECT_EQ(ldb_sync(ctx.get(), db).code(), 200);
    }
    // Identities count up from 0x7500, so the two cases are 0x7501 and 0x7502.
    std::string want = std::string("Couldn't write ") + c.part + " of Identity " +
                       (id == 0x7501 ? "0000000000007501" : "0000000000007502") + " to " + path +
                       ".new: File too large (errno 27)\n";
    EXPECT_NE(std::string(ctx->output()).find(want), std::string::npos) << ctx->output();
    EXPECT_EQ(std::string(ctx->output()).find("Replacing"), std::string::npos);
    // The rename never happens, so the old file is untouched and the partial .new file stays
    // beside it.
    EXPECT_EQ(read_file(path), old);
    EXPECT_TRUE(std::filesystem::exists(path + ".new"));
    {
      // Emptied so the close writes nothing, because an empty database is never written; the old
      // file then survives for the next case.
      LdbWriteLock lock(db);
      while (Ldr* it = ldb_first(db)) ldb_delete(db, it);
    }
    ldb_close(db);
  }
}

// Sites, periods and aspects as the modules above would answer.
class TestEnv : public LdbEnv {
 public:
  std::optional<LdbSiteInfo> site(std::uint16_t id) const override {
    if (id == 3) return LdbSiteInfo{"acme", "ACME", false, ""};
    if (id == 4) return LdbSiteInfo{"acme-2024", "ACME 2024", true, "acme"};
    return std::nullopt;
  }
  std::optional<std::string> aspect_name(std::uint16_t site, std::uint8_t aspect) const override {
    if (site == 3 && aspect == 9) return "ports";
    return std::nullopt;
  }
  std::optional<std::string> period_name(std::uint8_t id) const override {
    if (id == 1) return "day";
    return std::nullopt;
  }
};

// Paths go under base_dir as /var/sites/<site>/db/<period>/ followed by the aspect name and unit
// name, or by both as 8-digit hex numbers when the aspect has no name, with "_<domain>" added for
// a nonzero domain. Site 4's paths go under the acme site's snapshots directory.
TEST(LdbGetDbName, BuildsPathsAndCreatesDirectories) {
  TempDir dir;
  TestEnv env;
  LdbEnvScope env_scope(env);
  const std::string saved_base = platform::state().base_dir;
  platform::state().base_dir = dir.path();
  struct Case {
    Identity id;
    int code;
    std::string path;  // under the base directory
    std::string log;
  };
  const Case cases[] = {
      {make_identity(3, 0, 1, 9, 2), 200, "/var/sites/acme/db/day/ports@octets", ""},
      {make_identity(3, 7, 1, 9, 4), 200, "/var/sites/acme/db/day/ports@flows_7", ""},
      {make_identity(3, 0, 1, 5, 1), 200, "/var/sites/acme/db/day/00000005_00000001", ""},
      {make_identity(4, 2, 1, 9, 2), 200, "/var/sites/acme/snapshots/2024/db/day/00000009_00000002_2", ""},
      {make_identity(8, 0, 1, 9, 2), 500, "",
       "Site ID 8 in Identity 0008000001000902 given to ldb_getdbname() doesn't exist\n"},
      {make_identity(3, 0, 6, 9, 2), 500, "",
       "Period ID 6 in Identity 0003000006000902 given to ldb_getdbname() doesn't exist\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path + c.log);
    LogCapture log;
    DbName name = ldb_getdbname(c.id);
    EXPECT_EQ(name.status.code(), c.code);
    if (c.code == 200) {
      EXPECT_EQ(name.path, dir.path() + c.path);
      auto parent = std::filesystem::path(name.path).parent_path();
      EXPECT_TRUE(std::filesystem::is_directory(parent));
      struct stat st{};
      ::stat(parent.c_str(), &st);
      // Directories are created on the way with mode 0700.
      EXPECT_EQ(st.st_mode & 0777, 0700u);
    } else {
      EXPECT_NE(log.text().find(c.log), std::string::npos) << log.text();
    }
  }
  {
    LogCapture log;
    // The same identity that works above fails with 500 when 20 is passed as the second argument.
    EXPECT_EQ(ldb_getdbname(make_identity(3, 0, 1, 9, 2), 20).status.code(), 500);
    EXPECT_NE(log.text().find("Could not create pathname for LDB with identity 0003000001000902 "
                              "given to ldb_getdbname()\n"),
              std::string::npos);
  }
  // Put back so later tests see the base directory they started with.
  platform::state().base_dir = saved_base;
}

// Each round opens, writes and closes the same identity, so between rounds the last close writes
// the file and a later open reads it back. Each thread checks that its own first key lived through
// those round trips.
TEST(LdbConcurrency, OpenPutCloseFromManyThreads) {
  TempDir dir;
  const std::string path = dir.file("conc");
  constexpr int kThreads = 4;
  constexpr int kRounds = 200;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kRounds; ++i) {
        Ldb* db = ldb_newA("conc", path.c_str(), 0x7600, kItemRaw, kUnitItems, 0, 0);
        ASSERT_NE(db, nullptr);
        {
          LdbWriteLock lock(db);
          put(db, "t" + std::to_string(t) + "-" + std::to_string(i), "v");
        }
        {
          LdbReadLock lock(db);
          EXPECT_NE(find(db, "t" + std::to_string(t) + "-0"), nullptr);
        }
        if (i % 50 == 0) (void)ldb_sync_all(nullptr);
        ldb_close(db);
      }
    });
  }
  for (auto& th : threads) th.join();
  Ldb* db = ldb_newA("conc", path.c_str(), 0x7600, kItemRaw, kUnitItems, 0, 0);
  // Keys are unique per thread and round, so 4 * 200 = 800 items, none lost or doubled.
  EXPECT_EQ(ldb_items(db), static_cast<std::uint32_t>(kThreads * kRounds));
  EXPECT_EQ(ldb_usage(db), 1u);
  ldb_close(db);
}

// TVA items as the time value arrays would answer, from a stand-in layout of four u64 values:
// total of direction 0, total of direction 1, insert count, newest "last" time of axis 0.
class TvaEnv : public LdbEnv {
 public:
  static std::uint64_t v(std::span<const std::uint8_t> d, int i) {
    return d.size() >= 32 ? get_be64(d.data() + 8 * i) : 0;
  }
  std::optional<long double> tva_total(std::span<const std::uint8_t> d, std::uint32_t axis,
                                       std::uint32_t dir) const override {
    // Either argument at 42 gives the sum of the first two values; otherwise dir picks one of the
    // four values by index.
    if (axis == 42 || dir == 42) return static_cast<long double>(v(d, 0) + v(d, 1));
    return static_cast<long double>(v(d, static_cast<int>(dir)));
  }
  std::optional<std::uint64_t> tva_total_inserts(std::span<const std::uint8_t> d) const override {
    return v(d, 2);
  }
  std::optional<std::uint64_t> tva_newest_last(std::span<const std::uint8_t> d) const override {
    return v(d, 3);
  }
  // Counts calls only; synced is mutable because the override is const.
  void tva_sync_last(std::span<std::uint8_t>) const override { ++synced; }
  mutable int synced = 0;
};

// Builds the four-value data that TvaEnv reads.
std::string tva(std::uint64_t sent, std::uint64_t received, std::uint64_t inserts,
                std::uint64_t last) {
  return be64(sent) + be64(received) + be64(inserts) + be64(last);
}

std::vector<std::string> sorted_keys(Ldb* db, std::uint32_t axis, std::uint32_t direction) {
  SortedView view = ldb_sorted(db, axis, direction);
  std::vector<std::string> out;
  while (Ldr* it = view.next()) out.push_back(key_of(it));
  return out;
}

// An installed environment lasts as long as its scope; the one before it comes back after.
TEST(LdbEnvScopeTest, NestedScopesPutBackTheOuterEnvironment) {
  // The address of the default environment, to check that it is back once both scopes end.
  const LdbEnv* defaults = &ldb_env();
  TestEnv outer_env;
  TvaEnv inner_env;
  {
    LdbEnvScope outer(outer_env);
    EXPECT_EQ(&ldb_env(), &outer_env);
    {
      LdbEnvScope inner(inner_env);
      EXPECT_EQ(&ldb_env(), &inner_env);
    }
    EXPECT_EQ(&ldb_env(), &outer_env);
  }
  EXPECT_EQ(&ldb_env(), defaults);
}

TEST(LdbSort, TvaSelectorsReuseAndStaleness) {
  TvaEnv env;
  // Held in an optional so the environment can be removed partway through with reset().
  std::optional<LdbEnvScope> env_scope(std::in_place, env);
  const auto now = static_cast<std::uint64_t>(std::time(nullptr));
  Ldb* db = ldb_newA("t", nullptr, 0, kItemTva, kUnitOctets, 0, 0);
  put(db, "a", tva(10, 1, 1, now));
  put(db, "b", tva(5, 20, 1, now));
  put(db, "c", tva(7, 7, 1, now));
  // Sent 10, 7, 5 gives a, c, b; received 20, 7, 1 gives b, c, a; grand totals 25, 14, 11 give b,
  // c, a.
  EXPECT_EQ(sorted_keys(db, 0, 2), (std::vector<std::string>{"a", "c", "b"}));  // sent
  EXPECT_EQ(sorted_keys(db, 0, 3), (std::vector<std::string>{"b", "c", "a"}));  // received
  EXPECT_EQ(sorted_keys(db, 3, 1), (std::vector<std::string>{"b", "c", "a"}));  // grand total
  EXPECT_EQ(env.synced, 0);
  EXPECT_EQ(sorted_keys(db, 2, 1).size(), 3u);
  // Axis 2 calls tva_sync_last once for each of the 3 items before ranking.
  EXPECT_EQ(env.synced, 3);  // axis 2 brings every item up to date first

  // A fresh view is reused even when the data changed in place...
  sorted_keys(db, 0, 2);
  std::string changed = tva(100, 0, 1, now);
  std::memcpy(find(db, "b")->data(), changed.data(), changed.size());
  // "b" now holds 100 sent, yet the reused view still puts it last.
  EXPECT_EQ(sorted_keys(db, 0, 2), (std::vector<std::string>{"a", "c", "b"}));
  // ...until the first item's newest data is 300 seconds old.
  std::string old_a = tva(10, 1, 1, now - 300);
  std::memcpy(find(db, "a")->data(), old_a.data(), old_a.size());
  // With "a" 300 seconds stale the ranking is computed again: b 100, a 10, c 7.
  EXPECT_EQ(sorted_keys(db, 0, 2), (std::vector<std::string>{"b", "a", "c"}));
  ldb_close(db);

  // Trimming keeps the highest grand totals and recomputes the average per insert.
  db = ldb_newA("t", nullptr, 0, kItemTvaSingle, kUnitOctets, 2, 3);
  put(db, "a", tva(10, 0, 2, now));
  put(db, "b", tva(30, 0, 3, now));
  put(db, "c", tva(1, 0, 1, now));
  put(db, "d", tva(50, 0, 5, now));
  EXPECT_EQ(keys_in_order(db), (std::vector<std::string>{"b", "d"}));
  // The average is recomputed over the items kept: (30 + 50) / (3 + 5) = 10.
  EXPECT_DOUBLE_EQ(static_cast<double>(ldb_avginsert(db)), 80.0 / 8.0);
  ldb_close(db);
  // From here the default environment is back in place.
  env_scope.reset();

  // Without the time value arrays, TVA items keep storage order.
  db = ldb_newA("t", nullptr, 0, kItemTva, kUnitOctets, 0, 0);
  put(db, "a", tva(1, 0, 1, now));
  put(db, "b", tva(9, 0, 1, now));
  std::vector<std::string> got = sorted_keys(db, 3, 1);
  Ldr* a = find(db, "a");
  Ldr* b = find(db, "b");
  // The expected order is the order of the item addresses, which is the storage order the view
  // falls back to.
  EXPECT_EQ(got, std::less<Ldr*>()(a, b) ? (std::vector<std::string>{"a", "b"})
                                         : (std::vector<std::string>{"b", "a"}));
  ldb_close(db);
}

// Bad arguments to ldb_newA end the process with exit code 214 and print the call's arguments,
// with null pointers as "(null)" and fail mode as "fail" or "nofail". The threadsafe style runs
// each death check in a fresh process, which matters since other tests start threads.
TEST(LdbDeathTest, ProgrammingErrorsTerminate) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(ldb_newA(nullptr, nullptr, 0, kItemRaw, kUnitItems, 0, 0),
              ::testing::ExitedWithCode(214),
              "No Tag passed to ldb_newA\\(\\(null\\),\\(null\\),0000000000000000,24,5,nofail\\)");
  EXPECT_EXIT(ldb_newA("t", nullptr, 5, 25, kUnitItems, 0, 0), ::testing::ExitedWithCode(214),
              "Invalid Itemtype 25 passed to ldb_newA\\(t,\\(null\\),0000000000000005,25,5,nofail\\)");
  EXPECT_EXIT(ldb_newA("t", "f", 5, kItemRaw, 6, 0, 0, true), ::testing::ExitedWithCode(214),
              "Invalid Unittype 6 passed to ldb_newA\\(t,f,0000000000000005,24,6,fail\\)");
}

TEST(LdbShutdown, NoDatabasesWhileStopping) {
  // While the running flag is down no database is created; the flag is raised again right after.
  platform::state().running = false;
  EXPECT_EQ(ldb_newA("t", nullptr, 0, kItemRaw, kUnitItems, 0, 0), nullptr);
  platform::state().running = true;
}

// Random puts and deletes against std::map: order, counts and the balance rule.
TEST(LdbProperty, MatchesStdMapAndStaysBalanced) {
  std::mt19937 rng(12345);
  Ldb* db = ldb_newA("t", nullptr, 0, kItemRaw, kUnitItems, 0, 0);
  auto less = [](const std::string& a, const std::string& b) {
    return a.size() != b.size() ? a.size() < b.size() : a < b;
  };
  // std::string compares chars signed on this platform? Use unsigned order explicitly.
  auto uless = [&](const std::string& a, const std::string& b) {
    if (a.size() != b.size()) return a.size() < b.size();
    return std::memcmp(a.data(), b.data(), a.size()) < 0;
  };
  (void)less;
  std::map<std::string, std::string, decltype(uless)> oracle(uless);
  std::uniform_int_distribution<int> len(1, 6);
  std::uniform_int_distribution<int> byte(0, 3);
  auto random_key = [&] {
    std::string k(static_cast<std::size_t>(len(rng)), '\0');
    // Bytes 0x7e to 0x81 cross 0x80, where signed and unsigned char order disagree.
    for (char& c : k) c = static_cast<char>(0x7e + byte(rng));  // around the sign boundary
    return k;
  };
  for (int round = 0; round < 20000; ++round) {
    int op = static_cast<int>(rng() % 10);
    std::string k = random_key();
    // The first 2000 rounds only put, so the later deletes find a filled database.
    if (op < 6 || round < 2000) {
      std::string v = std::to_string(rng() % 1000);
      ASSERT_NE(put(db, k, v), nullptr);
      oracle[k] = v;
    } else {
      Ldr* it = find(db, k);
      // Presence in the store and in the oracle must agree, both for hits and for misses.
      ASSERT_EQ(it != nullptr, oracle.count(k) == 1) << round;
      if (it != nullptr) {
        EXPECT_EQ(data_of(it), oracle[k]);
        ldb_delete(db, it);
        oracle.erase(k);
      }
    }
    // Balance and links are checked every 500 rounds, so a broken step is caught near the round
    // that caused it.
    if (round % 500 == 0) {
      ASSERT_EQ(ldb_verify(db), "") << "round " << round;
      ASSERT_EQ(ldb_items(db), oracle.size());
    }
  }
  ASSERT_EQ(ldb_verify(db), "");
  std::vector<std::string> want;
  for (const auto& [k, v] : oracle) want.push_back(k);
  EXPECT_EQ(keys_in_order(db), want);
  // The sorted view (storage order here) holds every item, also after deletes.
  EXPECT_EQ(ldb_sorted(db, 3, 1).size(), ldb_items(db));
  // Up to 200 deletes from the front; the sorted view has to drop each one, so its size keeps
  // matching the item count.
  for (int i = 0; i < 200 && ldb_first(db) != nullptr; ++i) ldb_delete(db, ldb_first(db));
  EXPECT_EQ(ldb_verify(db), "");
  EXPECT_EQ(ldb_sorted(db, 3, 1).size(), ldb_items(db));
  ldb_close(db);
}

// Runs of colliding and neighbouring entries in the hash index: every delete shifts later entries
// back, and every remaining key stays reachable.
TEST(LdbProperty, SequentialKeysInsertDeleteKeepIndexSound) {
  Ldb* db = ldb_newA("t", nullptr, 0, kItemRaw, kUnitItems, 0, 0);
  for (std::uint32_t i = 0; i < 5000; ++i) {
    std::uint8_t k[4];
    put_be32(k, i);
    ASSERT_NE(ldb_put(db, k, 4, nullptr, 0), nullptr);
  }
  EXPECT_EQ(ldb_verify(db), "");
  // i = 0, 3, ..., 4998: 1667 keys deleted, leaving 5000 - 1667 = 3333.
  for (std::uint32_t i = 0; i < 5000; i += 3) {
    std::uint8_t k[4];
    put_be32(k, i);
    ldb_delete(db, ldb_find(db, k, 4));
  }
  EXPECT_EQ(ldb_verify(db), "");
  for (std::uint32_t i = 0; i < 5000; ++i) {
    std::uint8_t k[4];
    put_be32(k, i);
    EXPECT_EQ(ldb_find(db, k, 4) != nullptr, i % 3 != 0) << i;
  }
  EXPECT_EQ(ldb_items(db), 5000u - 1667u);
  ldb_close(db);
}

}  // namespace
}  // namespace qarvo::store
