// Keyed store benchmarks, each beside its yardstick on the same input:
//  - counting: 3M Zipf-distributed updates over 1M distinct 17-byte keys with 16-byte counters,
//    on a private table (upsert) against std::unordered_map; the same stream split over one and
//    two threads that aggregate privately and merge into one shared table; a merge of a 100k-key
//    working set into a 1M-key table beside the same updates to std::unordered_map; bytes per item
//    (counters bytes_per_item, key_bytes, value_bytes) of both;
//  - put and find of 1M random keys (4, 17, 19 bytes) against std::map and std::unordered_map;
//  - sync and load of a large database against a plain sequential write (with fsync) and read of
//    the same number of bytes. LDB_BENCH_MB sets the size (default 1024). The files' pages are
//    dropped from the page cache before each read, so reads come from the disk (LDB_BENCH_WARM=1:
//    both read from the page cache).
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <malloc.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <map>
#include <random>
#include <thread>
#include <string>
#include <unordered_map>
#include <vector>

#include "common/bytes.h"
#include "common/unique_fd.h"
#include "store/ldb.h"
#include "store/ldb_impl.h"

namespace {

using namespace qarvo::store;
using qarvo::get_le64;
using qarvo::put_le64;

// One million keys per key length; every benchmark of a given length draws from the same set.
constexpr std::size_t kKeys = 1'000'000;

// Builds kKeys strings of len random bytes on first use and caches them per length. Later calls
// with the same length return the same vector, so Ldb and the standard containers are timed on
// identical input. std::map nodes never move on insert, so a reference returned earlier stays
// valid after other lengths are added. With 4-byte keys, some of the 1M random strings can be
// equal, so a table may hold fewer than 1M items.
const std::vector<std::string>& keys_of(std::size_t len) {
  static std::map<std::size_t, std::vector<std::string>> cache;
  auto& v = cache[len];
  if (v.empty()) {
    // Seeding from the length makes each length's keys reproducible from run to run, and different
    // from the other lengths' keys.
    std::mt19937_64 rng(len * 7919);
    v.reserve(kKeys);
    for (std::size_t i = 0; i < kKeys; ++i) {
      std::string k(len, '\0');
      // Each byte takes the low 8 bits of a 64-bit draw.
      for (char& c : k) c = static_cast<char>(rng());
      v.push_back(std::move(k));
    }
  }
  return v;
}

// The same keys in another order, for finds.
const std::vector<std::string>& probe_keys_of(std::size_t len) {
  // A separate cache from keys_of: each entry is a copy of that length's keys, shuffled once with
  // a fixed seed. Finds then visit the table in an order unrelated to insertion.
  static std::map<std::size_t, std::vector<std::string>> cache;
  auto& v = cache[len];
  if (v.empty()) {
    v = keys_of(len);
    std::shuffle(v.begin(), v.end(), std::mt19937_64(42));
  }
  return v;
}

// The 8-byte value stored under every key in the put and find benchmarks.
const std::uint64_t kValue = 0x0102030405060708ull;

// Each iteration builds a fresh table with no path (filled_db below passes a file path) and puts
// every key. Closing the table is paused out of the timing, so only the inserts are measured.
void BM_LdbPut(benchmark::State& state) {
  const auto& keys = keys_of(static_cast<std::size_t>(state.range(0)));
  for (auto _ : state) {
    Ldb* db = ldb_newA("bench", nullptr, 0, kItemRaw, kUnitItems, 0, 0);
    for (const std::string& k : keys) {
      ldb_put(db, k.data(), static_cast<std::uint32_t>(k.size()), &kValue, sizeof kValue);
    }
    state.PauseTiming();
    ldb_close(db);
    state.ResumeTiming();
  }
  // Items are counted as iterations × key count, e.g. 3 iterations of 1M keys give 3M puts.
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * keys.size()));
}

// The standard containers as yardsticks, on the same keys.
using StdMap = std::map<std::string, std::uint64_t>;
using StdUnorderedMap = std::unordered_map<std::string, std::uint64_t>;

// The map is allocated on the heap so that its destruction can be paused out of the timing, as
// ldb_close is above. operator[] inserts the key, or overwrites the value if the key is a
// duplicate.
template <typename Map>
void BM_ContainerPut(benchmark::State& state) {
  const auto& keys = keys_of(static_cast<std::size_t>(state.range(0)));
  for (auto _ : state) {
    auto* m = new Map;
    for (const std::string& k : keys) (*m)[k] = kValue;
    state.PauseTiming();
    delete m;
    state.ResumeTiming();
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * keys.size()));
}

// The table is filled once, before the timed loop. Each iteration then looks up every key in the
// shuffled order. The hit count is passed to DoNotOptimize so the compiler cannot drop the
// lookups.
void BM_LdbFind(benchmark::State& state) {
  const auto len = static_cast<std::size_t>(state.range(0));
  Ldb* db = ldb_newA("bench", nullptr, 0, kItemRaw, kUnitItems, 0, 0);
  for (const std::string& k : keys_of(len)) {
    ldb_put(db, k.data(), static_cast<std::uint32_t>(k.size()), &kValue, sizeof kValue);
  }
  const auto& probes = probe_keys_of(len);
  for (auto _ : state) {
    std::uint64_t found = 0;
    for (const std::string& k : probes) {
      found += ldb_find(db, k.data(), static_cast<std::uint32_t>(k.size())) != nullptr;
    }
    benchmark::DoNotOptimize(found);
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * probes.size()));
  ldb_close(db);
}

// The same as BM_LdbFind, for a standard container filled with the same keys.
template <typename Map>
void BM_ContainerFind(benchmark::State& state) {
  const auto len = static_cast<std::size_t>(state.range(0));
  Map m;
  for (const std::string& k : keys_of(len)) m[k] = kValue;
  const auto& probes = probe_keys_of(len);
  for (auto _ : state) {
    std::uint64_t found = 0;
    for (const std::string& k : probes) found += m.find(k) != m.end();
    benchmark::DoNotOptimize(found);
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * probes.size()));
}

// ---- counting ----
constexpr std::size_t kCountKeyLen = 17;
// The length of the update stream: each key index drawn is one flow to count.
constexpr std::size_t kUpdates = 3'000'000;
// Two little-endian 64-bit counters: packets at offset 0, octets at offset 8. count_into and
// add_into use this layout.
constexpr std::uint32_t kCounterBytes = 16;

// Indices into the 1M keys, Zipf-distributed (exponent 1, as flows are: few keys carry most of the
// traffic), shuffled so that rank and key are unrelated.
const std::vector<std::uint32_t>& zipf_stream() {
  // Rank i has weight 1/(i+1), and cdf holds the running sums, so sum ends near 14.39 for 1M
  // ranks. A uniform draw in [0, sum) maps through lower_bound to the first rank whose running sum
  // reaches it. A draw of 0.7 gives rank 0 (cdf[0] = 1); a draw of 1.2 gives rank 1 (cdf[1] =
  // 1.5). Rank 0 therefore gets about 1/14.39, or 7%, of the 3M updates.
  static std::vector<std::uint32_t> stream;
  if (stream.empty()) {
    std::vector<double> cdf(kKeys);
    double sum = 0;
    for (std::size_t i = 0; i < kKeys; ++i) {
      sum += 1.0 / static_cast<double>(i + 1);
      cdf[i] = sum;
    }
    std::vector<std::uint32_t> rank_to_key(kKeys);
    for (std::size_t i = 0; i < kKeys; ++i) rank_to_key[i] = static_cast<std::uint32_t>(i);
    // Each rank is assigned a random key index, so the heavy keys are scattered across the table
    // instead of being the first few.
    std::shuffle(rank_to_key.begin(), rank_to_key.end(), std::mt19937_64(7));
    std::mt19937_64 rng(99);
    std::uniform_real_distribution<double> u(0, sum);
    stream.reserve(kUpdates);
    for (std::size_t i = 0; i < kUpdates; ++i) {
      auto r = static_cast<std::size_t>(std::lower_bound(cdf.begin(), cdf.end(), u(rng)) -
                                        cdf.begin());
      // Floating-point rounding can make the draw exceed cdf's last entry. lower_bound then
      // returns end, and the min keeps r within range.
      stream.push_back(rank_to_key[std::min(r, kKeys - 1)]);
    }
  }
  return stream;
}

// 100k keys of the same length that are not among keys_of(17).
const std::vector<std::string>& fresh_keys() {
  // Uses a different seed from keys_of(17) (17 × 7919), so the 100k keys form a separate random
  // set of the same length.
  static std::vector<std::string> v;
  if (v.empty()) {
    std::mt19937_64 rng(31337);
    for (std::size_t i = 0; i < 100'000; ++i) {
      std::string k(kCountKeyLen, '\0');
      for (char& c : k) c = static_cast<char>(rng());
      v.push_back(std::move(k));
    }
  }
  return v;
}

// The value type the standard-container yardsticks count into. It mirrors the 16 counter bytes Ldb
// stores per item.
struct Counters {
  std::uint64_t packets = 0;
  std::uint64_t octets = 0;
};

// What one flow adds: one packet of its octets.
inline void count_into(std::uint8_t* data, std::uint64_t octets) {
  // data must point at 16 bytes laid out as in kCounterBytes.
  put_le64(data, get_le64(data) + 1);
  put_le64(data + 8, get_le64(data + 8) + octets);
}
// Adds both counters of src into dst. It serves as the combine step passed to ldb_merge.
inline void add_into(std::uint8_t* dst, const std::uint8_t* src) {
  put_le64(dst, get_le64(dst) + get_le64(src));
  put_le64(dst + 8, get_le64(dst + 8) + get_le64(src + 8));
}

// ldb_upsert returns the key's item, creating it if the key is new. Its 16 bytes then get one
// packet added. The octets are 64 + (index & 1023), so 64 to 1087, and the same key always adds
// the same amount. For example, index 1030 adds 64 + 6 = 70.
void count_slice(Ldb* db, const std::vector<std::string>& keys, const std::uint32_t* idx,
                 std::size_t n) {
  for (std::size_t i = 0; i < n; ++i) {
    const std::string& k = keys[idx[i]];
    Upserted u = ldb_upsert(db, k.data(), static_cast<std::uint32_t>(k.size()), kCounterBytes);
    count_into(u.item->data(), 64 + (idx[i] & 1023));
  }
}

// Heap use as glibc's mallinfo2 reports it: bytes in allocated chunks plus mmapped blocks. The
// difference across building a table gives that table's footprint.
std::size_t heap_in_use() {
  struct mallinfo2 mi = ::mallinfo2();
  return mi.uordblks + mi.hblkhd;
}

// Only count_slice is timed; creating the table and measuring the heap are paused.
void BM_CountLdbPrivate(benchmark::State& state) {
  const auto& keys = keys_of(kCountKeyLen);
  const auto& stream = zipf_stream();
  double bytes_per_item = 0;
  for (auto _ : state) {
    state.PauseTiming();
    const std::size_t before = heap_in_use();
    Ldb* db = ldb_newA("count", nullptr, 0, kItemRaw, kUnitItems, 0, 0);
    state.ResumeTiming();
    count_slice(db, keys, stream.data(), stream.size());
    state.PauseTiming();
    // ldb_items counts the distinct keys the stream touched. This is fewer than 1M, because
    // Zipf-tail keys may never be drawn. bytes_per_item keeps only the last iteration's value.
    bytes_per_item = static_cast<double>(heap_in_use() - before) / ldb_items(db);
    ldb_close(db);
    state.ResumeTiming();
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * stream.size()));
  state.counters["bytes_per_item"] = bytes_per_item;
  state.counters["key_bytes"] = kCountKeyLen;
  state.counters["value_bytes"] = kCounterBytes;
}

// operator[] value-initialises a Counters to zero the first time a key is seen. After that, the
// same arithmetic as count_into is applied.
void BM_CountUnorderedMap(benchmark::State& state) {
  const auto& keys = keys_of(kCountKeyLen);
  const auto& stream = zipf_stream();
  double bytes_per_item = 0;
  for (auto _ : state) {
    state.PauseTiming();
    const std::size_t before = heap_in_use();
    auto* m = new std::unordered_map<std::string, Counters>;
    state.ResumeTiming();
    for (std::uint32_t i : stream) {
      Counters& c = (*m)[keys[i]];
      c.packets += 1;
      c.octets += 64 + (i & 1023);
    }
    state.PauseTiming();
    // m->size() is the distinct-key count, as ldb_items is above.
    bytes_per_item = static_cast<double>(heap_in_use() - before) / static_cast<double>(m->size());
    delete m;
    state.ResumeTiming();
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * stream.size()));
  state.counters["bytes_per_item"] = bytes_per_item;
  state.counters["key_bytes"] = kCountKeyLen;
  state.counters["value_bytes"] = kCounterBytes;
}

// The update stream split over N threads; each aggregates 64k updates privately, then merges
// them into the shared table (one write-lock acquisition per batch) and starts again.
void BM_CountMergeThreads(benchmark::State& state) {
  // The thread count comes from Arg(1) or Arg(2).
  const auto threads = static_cast<std::size_t>(state.range(0));
  const auto& keys = keys_of(kCountKeyLen);
  const auto& stream = zipf_stream();
  // With one thread, a 3M share gives 46 batches: 45 full ones of 65536, then 50,880. With two
  // threads, each 1.5M share gives 23 batches: 22 full, then 58,208.
  constexpr std::size_t kBatch = 65536;
  constexpr Identity kSharedId = 0x00000000beef0002ull;
  auto merge_add = [](Ldr& d, const Ldr& s) { add_into(d.data(), s.data()); };
  using Clock = std::chrono::steady_clock;
  // These sums accumulate across all iterations and threads. merge_share below is therefore one
  // ratio over the whole run.
  std::atomic<std::int64_t> merge_ns{0}, work_ns{0};
  for (auto _ : state) {
    // The shared table is created anew each iteration and released only after every worker has
    // joined.
    LdbRef shared = ldb_open("shared", nullptr, kSharedId, kItemRaw, kUnitItems, 0, 0);
    std::vector<std::thread> workers;
    // Any remainder of the division is left uncounted. 3M divides evenly by both 1 and 2.
    const std::size_t share = stream.size() / threads;
    for (std::size_t t = 0; t < threads; ++t) {
      // t is captured by value, because the loop variable changes while the threads run.
      workers.emplace_back([&, t] {
        LdbRef work = ldb_open("work", nullptr, 0, kItemRaw, kUnitItems, 0, 0);
        const std::uint32_t* begin = stream.data() + t * share;
        const auto start = Clock::now();
        std::chrono::nanoseconds merging{0};
        for (std::size_t done = 0; done < share; done += kBatch) {
          // The min shortens the last batch to whatever is left of the share.
          count_slice(work.get(), keys, begin + done, std::min(kBatch, share - done));
          const auto m = Clock::now();
          ldb_merge(shared.get(), work.get(), merge_add);
          merging += Clock::now() - m;
          // Emptying the private table after each merge means every update is merged exactly once.
          // Without it, earlier batches would be added to the shared table again.
          ldb_clear(work.get());
        }
        merge_ns += merging.count();
        // The thread's whole working time, counting, merging and clearing alike. It is the
        // denominator of merge_share.
        work_ns += std::chrono::nanoseconds(Clock::now() - start).count();
      });
    }
    for (std::thread& w : workers) w.join();
    state.PauseTiming();
    shared.reset();
    state.ResumeTiming();
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * stream.size()));
  // The part of the threads' time spent in merges (lock waits included): with one thread, the
  // serial fraction that bounds what more threads can gain.
  state.counters["merge_share"] = static_cast<double>(merge_ns.load()) /
                                  static_cast<double>(std::max<std::int64_t>(1, work_ns.load()));
}

// 100k keys merged into a table of the 1M keys: Arg(0) all of them already there (counters
// combined), Arg(1) all new (copied in; removed again outside the timing).
void BM_MergeIntoLarge(benchmark::State& state) {
  // Arg(1) merges keys the table lacks; Arg(0) merges keys it already holds.
  const bool fresh = state.range(0) != 0;
  const auto& keys = keys_of(kCountKeyLen);
  const auto& extra = fresh_keys();
  constexpr std::size_t kWorkKeys = 100'000;
  Ldb* table = ldb_newA("large", nullptr, 0, kItemRaw, kUnitItems, 0, 0);
  std::uint8_t zero[kCounterBytes] = {};
  // All 1M keys start with zero counters, so the table is already at full size before any merge.
  for (const std::string& k : keys) ldb_put(table, k.data(), kCountKeyLen, zero, kCounterBytes);
  Ldb* work = ldb_newA("work", nullptr, 0, kItemRaw, kUnitItems, 0, 0);
  for (std::size_t i = 0; i < kWorkKeys; ++i) {
    // keys[i*7] reaches at most index 699,993, so every Arg(0) key is a distinct key already in
    // the table.
    const std::string& k = fresh ? extra[i] : keys[i * 7];
    // Each working item holds one packet of 100 octets.
    count_into(ldb_upsert(work, k.data(), kCountKeyLen, kCounterBytes).item->data(), 100);
  }
  auto merge_add = [](Ldr& d, const Ldr& s) { add_into(d.data(), s.data()); };
  for (auto _ : state) {
    // With Arg(0), the table's counters keep growing across iterations. Only the combining cost is
    // timed, not the values.
    ldb_merge(table, work, merge_add);
    if (fresh) {
      state.PauseTiming();
      for (std::size_t i = 0; i < kWorkKeys; ++i) {
        // Removing the new keys after each merge means the next iteration inserts them again,
        // instead of combining into copies left from the previous one.
        ldb_delete(table, ldb_find(table, extra[i].data(), kCountKeyLen));
      }
      state.ResumeTiming();
    }
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * kWorkKeys));
  ldb_close(work);
  ldb_close(table);
}

// The yardstick holds its working set as a plain vector of pairs. Each merge is then one
// operator[] lookup plus two adds per key.
void BM_MergeIntoLargeUnorderedMap(benchmark::State& state) {
  const bool fresh = state.range(0) != 0;
  const auto& keys = keys_of(kCountKeyLen);
  const auto& extra = fresh_keys();
  constexpr std::size_t kWorkKeys = 100'000;
  std::unordered_map<std::string, Counters> table;
  for (const std::string& k : keys) table[k] = Counters{};
  std::vector<std::pair<std::string, Counters>> work;
  for (std::size_t i = 0; i < kWorkKeys; ++i) {
    std::string k = fresh ? extra[i] : keys[i * 7];
    work.emplace_back(std::move(k), Counters{1, 100});
  }
  for (auto _ : state) {
    for (const auto& [k, c] : work) {
      Counters& t = table[k];
      t.packets += c.packets;
      t.octets += c.octets;
    }
    if (fresh) {
      state.PauseTiming();
      // Erasing the new keys outside the timing plays the same role as the deletes in
      // BM_MergeIntoLarge.
      for (const auto& [k, c] : work) table.erase(k);
      state.ResumeTiming();
    }
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * kWorkKeys));
}

// A fixed three iterations, because each one builds a table of up to 1M items.
BENCHMARK(BM_CountLdbPrivate)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_CountUnorderedMap)->Unit(benchmark::kMillisecond)->Iterations(3);
// UseRealTime is needed because the work runs on worker threads. The benchmark thread's CPU time
// would cover little more than the joins.
BENCHMARK(BM_CountMergeThreads)
    ->Arg(1)
    ->Arg(2)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(3)
    ->UseRealTime();
BENCHMARK(BM_MergeIntoLarge)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->Iterations(20);
BENCHMARK(BM_MergeIntoLargeUnorderedMap)
    ->Arg(0)
    ->Arg(1)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(20);

// Key lengths of 4, 17 and 19 bytes for every put and find benchmark.
#define KEY_LENGTHS Arg(4)->Arg(17)->Arg(19)->Unit(benchmark::kMillisecond)
BENCHMARK(BM_LdbPut)->KEY_LENGTHS->Iterations(3);
BENCHMARK_TEMPLATE(BM_ContainerPut, StdMap)->KEY_LENGTHS->Iterations(3);
BENCHMARK_TEMPLATE(BM_ContainerPut, StdUnorderedMap)->KEY_LENGTHS->Iterations(3);
BENCHMARK(BM_LdbFind)->KEY_LENGTHS;
BENCHMARK_TEMPLATE(BM_ContainerFind, StdMap)->KEY_LENGTHS;
BENCHMARK_TEMPLATE(BM_ContainerFind, StdUnorderedMap)->KEY_LENGTHS;

// ---- files ----
constexpr std::uint32_t kItemData = 1000;
constexpr std::uint32_t kItemKey = 16;
// 16 + 16 + 1000 = 1032 bytes per item. At the default 1024 MB, this gives 1,040,447 items.
constexpr std::size_t kRecordBytes = 16 + kItemKey + kItemData;

// The size in MB comes from LDB_BENCH_MB. Unset, unparsable or zero means 1024. For example, 256
// gives 268,435,456 bytes.
std::size_t bench_bytes() {
  const char* mb = std::getenv("LDB_BENCH_MB");
  std::size_t n = mb != nullptr ? std::strtoull(mb, nullptr, 10) : 1024;
  return (n == 0 ? 1024 : n) << 20;
}

char g_dir[64] = "";  // plain storage: still valid when the cleanup below runs

// Creates the directory once per process, under /var/tmp, with mkdtemp filling in the X's; the
// process aborts if creation fails. The ldb and plain files share this directory, which is how the
// load and read benchmarks find what the sync and write benchmarks produced.
std::string bench_dir() {
  if (g_dir[0] == '\0') {
    std::strcpy(g_dir, "/var/tmp/ldb_bench_XXXXXX");
    if (::mkdtemp(g_dir) == nullptr) std::abort();
  }
  return g_dir;
}

// A length of 0 advises the whole file. If the open fails, nothing is dropped and the read that
// follows may come from the cache.
void drop_cache(const std::string& path) {
  if (std::getenv("LDB_BENCH_WARM") != nullptr) return;  // compare from the page cache instead
  qarvo::UniqueFd fd(::open(path.c_str(), O_RDONLY));
  if (fd) ::posix_fadvise(fd.get(), 0, 0, POSIX_FADV_DONTNEED);
}

constexpr Identity kBenchId = 0x00000000beef0001ull;

// Each key is 16 bytes: i big-endian in the first 8, zeros after. Keys therefore sort bytewise in
// insertion order. The first 8 data bytes hold i in host order and the rest are 0x5a. The write
// lock is held across all the puts.
Ldb* filled_db(const std::string& path) {
  Ldb* db = ldb_newA("bench", path.c_str(), kBenchId, kItemRaw, kUnitItems, 0, 0);
  std::vector<std::uint8_t> data(kItemData, 0x5a);
  const std::size_t items = bench_bytes() / kRecordBytes;
  LdbWriteLock lock(db);
  for (std::size_t i = 0; i < items; ++i) {
    std::uint8_t key[kItemKey] = {};
    for (int b = 0; b < 8; ++b) key[b] = static_cast<std::uint8_t>(i >> (56 - 8 * b));
    std::memcpy(data.data(), &i, sizeof i);
    ldb_put(db, key, kItemKey, data.data(), kItemData);
  }
  return db;
}

// The database is filled once, outside the timed loop, and each iteration times one ldb_sync.
// Bytes per iteration are the file's size after the syncs.
void BM_LdbSync(benchmark::State& state) {
  const std::string path = bench_dir() + "/ldb.db";
  Ldb* db = filled_db(path);
  for (auto _ : state) {
    benchmark::DoNotOptimize(ldb_sync(nullptr, db));
  }
  const auto bytes = static_cast<std::int64_t>(std::filesystem::file_size(path));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * bytes);
  // Closing would sync once more: drop the items first.
  {
    LdbWriteLock lock(db);
    while (Ldr* it = ldb_first(db)) ldb_delete(db, it);
  }
  ldb_close(db);
}

// Writes the same byte count as the database's items × kRecordBytes, in 1 MiB chunks, into a
// truncated file. The fsync is inside the timing, matching a sync. A short write reports an error,
// but the loop still runs to the end.
void BM_PlainWrite(benchmark::State& state) {
  const std::string path = bench_dir() + "/plain.db";
  const std::size_t items = bench_bytes() / kRecordBytes;
  const std::size_t total = items * kRecordBytes;
  std::vector<std::uint8_t> buf(std::size_t{1} << 20, 0x5a);
  for (auto _ : state) {
    qarvo::UniqueFd fd(::open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC, 0666));
    for (std::size_t done = 0; done < total;) {
      std::size_t n = std::min(buf.size(), total - done);
      if (::write(fd.get(), buf.data(), n) != static_cast<ssize_t>(n)) state.SkipWithError("write");
      done += n;
    }
    ::fsync(fd.get());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * total));
}

// Needs the file left by BM_LdbSync, which is registered earlier and so runs first. Each iteration
// drops the file's cached pages, then times opening the database from the file. Teardown is the
// same as in BM_LdbSync and is kept out of the timing.
void BM_LdbLoad(benchmark::State& state) {
  const std::string path = bench_dir() + "/ldb.db";
  if (!std::filesystem::exists(path)) {
    state.SkipWithError("run BM_LdbSync first");
    return;
  }
  const auto bytes = static_cast<std::int64_t>(std::filesystem::file_size(path));
  for (auto _ : state) {
    state.PauseTiming();
    drop_cache(path);
    state.ResumeTiming();
    Ldb* db = ldb_newA("bench", path.c_str(), kBenchId, kItemRaw, kUnitItems, 0, 0);
    benchmark::DoNotOptimize(ldb_items(db));
    state.PauseTiming();
    {
      LdbWriteLock lock(db);
      while (Ldr* it = ldb_first(db)) ldb_delete(db, it);
    }
    ldb_close(db);
    state.ResumeTiming();
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * bytes);
}

// One 1 MiB buffer is reused for every read. Summing each chunk's first byte keeps the reads
// observable without touching the rest.
void BM_PlainRead(benchmark::State& state) {
  const std::string path = bench_dir() + "/plain.db";
  if (!std::filesystem::exists(path)) {
    state.SkipWithError("run BM_PlainWrite first");
    return;
  }
  const auto bytes = static_cast<std::int64_t>(std::filesystem::file_size(path));
  std::vector<std::uint8_t> buf(std::size_t{1} << 20);
  for (auto _ : state) {
    state.PauseTiming();
    drop_cache(path);
    state.ResumeTiming();
    qarvo::UniqueFd fd(::open(path.c_str(), O_RDONLY));
    std::uint64_t sum = 0;
    while (true) {
      ssize_t n = ::read(fd.get(), buf.data(), buf.size());
      if (n <= 0) break;
      sum += buf[0];
    }
    benchmark::DoNotOptimize(sum);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * bytes);
}

// The same read into freshly allocated memory: what touching new pages costs a load that keeps
// every byte.
void BM_PlainReadFresh(benchmark::State& state) {
  const std::string path = bench_dir() + "/plain.db";
  if (!std::filesystem::exists(path)) {
    state.SkipWithError("run BM_PlainWrite first");
    return;
  }
  const auto bytes = static_cast<std::size_t>(std::filesystem::file_size(path));
  for (auto _ : state) {
    state.PauseTiming();
    drop_cache(path);
    state.ResumeTiming();
    // A new buffer each iteration, so the timing includes the page faults of first writing to it.
    auto* mem = static_cast<std::uint8_t*>(std::malloc(bytes));
    qarvo::UniqueFd fd(::open(path.c_str(), O_RDONLY));
    for (std::size_t done = 0; done < bytes;) {
      ssize_t n = ::read(fd.get(), mem + done, std::min<std::size_t>(std::size_t{1} << 20, bytes - done));
      if (n <= 0) break;
      done += static_cast<std::size_t>(n);
    }
    benchmark::DoNotOptimize(mem[bytes / 2]);
    state.PauseTiming();
    std::free(mem);
    state.ResumeTiming();
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes));
}

// Registration order matters: each sync or write runs before the load or read that needs its file.
BENCHMARK(BM_LdbSync)->Unit(benchmark::kMillisecond)->Iterations(2)->UseRealTime();
BENCHMARK(BM_PlainWrite)->Unit(benchmark::kMillisecond)->Iterations(2)->UseRealTime();
BENCHMARK(BM_LdbLoad)->Unit(benchmark::kMillisecond)->Iterations(2)->UseRealTime();
BENCHMARK(BM_PlainRead)->Unit(benchmark::kMillisecond)->Iterations(2)->UseRealTime();
BENCHMARK(BM_PlainReadFresh)->Unit(benchmark::kMillisecond)->Iterations(2)->UseRealTime();

}  // namespace

// Removes the files when the run ends.
struct BenchCleanup {
  // Runs when the program exits, after every benchmark, and removes the directory only if
  // bench_dir created it.
  ~BenchCleanup() {
    if (g_dir[0] != '\0') std::filesystem::remove_all(g_dir);
  }
} g_cleanup;
