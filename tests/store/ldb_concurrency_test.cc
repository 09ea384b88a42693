// The store under many threads at once: writers upserting into a shared table, analyzers merging
// private working sets into it, queries walking sorted views and key order, the `db` commands
// (list, keys, stats, sync) and opens and closes of the same database. Run under ThreadSanitizer
// in CI. At the end every update is counted exactly once, in memory and in the file.
#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "cli/context.h"
#include "common/bytes.h"
#include "store/ldb.h"
#include "store/ldb_cmd.h"
#include "store/ldb_impl.h"
#include "store/ldb_test_util.h"

namespace qarvo::store {
namespace {

constexpr Identity kShared = 0x7900;
constexpr int kKeys = 300;

std::string key_of(int i) { return "flow-key-" + std::to_string(i % kKeys); }

// Data: a big-endian count (what the uint64 order ranks by) and a second counter.
void add(Ldr& item, std::uint64_t n) {
  put_be64(item.data(), get_be64(item.data()) + n);
  put_be64(item.data() + 8, get_be64(item.data() + 8) + 2 * n);
}

std::uint64_t total(Ldb* db) {
  std::uint64_t sum = 0;
  for (Ldr* it = ldb_first(db); it != nullptr; it = ldb_next(db, it)) {
    EXPECT_EQ(get_be64(it->data() + 8), 2 * get_be64(it->data()));
    sum += get_be64(it->data());
  }
  return sum;
}

TEST(LdbConcurrency, WritersMergersReadersAndCommandsAtOnce) {
  ldbtest::TempDir dir;
  const std::string path = dir.file("shared");
  LdbRef table = ldb_open("shared", path.c_str(), kShared, kItemUint64, kUnitItems, 0, 0);
  ASSERT_TRUE(table);
  constexpr int kWriters = 2, kWrites = 3000;
  constexpr int kMergers = 2, kBatches = 40, kBatchUpdates = 150;
  std::atomic<int> running{kWriters + kMergers};
  std::vector<std::thread> threads;

  for (int w = 0; w < kWriters; ++w) {
    threads.emplace_back([&, w] {
      for (int i = 0; i < kWrites; ++i) {
        const std::string k = key_of(i * 7 + w);
        LdbWriteLock lock(table.get());
        add(*ldb_upsert(table.get(), k.data(), static_cast<std::uint32_t>(k.size()), 16).item, 1);
      }
      --running;
    });
  }
  for (int m = 0; m < kMergers; ++m) {
    threads.emplace_back([&, m] {
      LdbRef work = ldb_open("work", nullptr, 0, kItemUint64, kUnitItems, 0, 0);
      for (int b = 0; b < kBatches; ++b) {
        for (int i = 0; i < kBatchUpdates; ++i) {
          const std::string k = key_of(i * 13 + b + m);
          add(*ldb_upsert(work.get(), k.data(), static_cast<std::uint32_t>(k.size()), 16).item, 1);
        }
        ldb_merge(table.get(), work.get(),
                  [](Ldr& d, const Ldr& s) { add(d, get_be64(s.data())); });
        ldb_clear(work.get());
      }
      --running;
    });
  }
  // Queries: sorted views in rank order, key order ascending.
  threads.emplace_back([&] {
    while (running > 0) {
      LdbReadLock lock(table.get());
      SortedView view = ldb_sorted(table.get(), 3, 1);
      std::uint64_t prev = ~std::uint64_t{0};
      while (Ldr* it = view.next()) {
        const std::uint64_t v = get_be64(it->data());
        EXPECT_LE(v, prev);
        prev = v;
      }
      const Ldr* last = nullptr;
      for (Ldr* it = ldb_first(table.get()); it != nullptr; it = ldb_next(table.get(), it)) {
        if (last != nullptr) {
          EXPECT_LT(ldb_key_compare(last->key, last->keylen, it->key, it->keylen), 0);
        }
        last = it;
      }
    }
  });
  // The `db` commands, as root; a busy database is an accepted answer.
  threads.emplace_back([&] {
    auto ctx = cli::Context::create_system();
    while (running > 0) {
      struct Step {
        Status (*handler)(cli::Context&, cli::Args);
        std::vector<std::string_view> args;
      };
      const Step steps[] = {{ldb_cmd_list, {}},
                            {ldb_cmd_keys, {"7900"}},
                            {ldb_cmd_stats, {"7900"}},
                            {ldb_cmd_sync, {}}};
      for (const Step& s : steps) {
        ctx->clear_output();
        const int code = s.handler(*ctx, cli::Args(s.args.data(), s.args.size())).code();
        EXPECT_TRUE(code == 200 || code == 404) << code << " " << ctx->output();
      }
    }
  });
  // Other holders come and go.
  threads.emplace_back([&] {
    while (running > 0) {
      LdbRef again = ldb_open("shared", path.c_str(), kShared, kItemUint64, kUnitItems, 0, 0);
      EXPECT_EQ(again.get(), table.get());
    }
  });
  for (std::thread& t : threads) t.join();

  const std::uint64_t want =
      std::uint64_t{kWriters} * kWrites + std::uint64_t{kMergers} * kBatches * kBatchUpdates;
  {
    LdbReadLock lock(table.get());
    EXPECT_EQ(ldb_items(table.get()), static_cast<std::uint32_t>(kKeys));
    EXPECT_EQ(total(table.get()), want);
    EXPECT_EQ(ldb_verify(table.get()), "");
  }
  EXPECT_EQ(ldb_usage(table.get()), 1u);
  table.reset();  // the last use: written to the file
  LdbRef back = ldb_open("shared", path.c_str(), kShared, kItemUint64, kUnitItems, 0, 0);
  EXPECT_EQ(total(back.get()), want);
  ldb_set_remove_at_close(back.get(), true);
}

}  // namespace
}  // namespace qarvo::store
