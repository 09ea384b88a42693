// Keyed store benchmarks, each beside its yardstick on the same input:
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
#include <map>
#include <random>
#include <string>
#include <unordered_map>
#include <vector>

#include "common/unique_fd.h"
#include "store/ldb.h"

namespace {

using namespace qarvo::store;

constexpr std::size_t kKeys = 1'000'000;

const std::vector<std::string>& keys_of(std::size_t len) {
  static std::map<std::size_t, std::vector<std::string>> cache;
  auto& v = cache[len];
  if (v.empty()) {
    std::mt19937_64 rng(len * 7919);
    v.reserve(kKeys);
    for (std::size_t i = 0; i < kKeys; ++i) {
      std::string k(len, '\0');
      for (char& c : k) c = static_cast<char>(rng());
      v.push_back(std::move(k));
    }
  }
  return v;
}

// The same keys in another order, for finds.
const std::vector<std::string>& probe_keys_of(std::size_t len) {
  static std::map<std::size_t, std::vector<std::string>> cache;
  auto& v = cache[len];
  if (v.empty()) {
    v = keys_of(len);
    std::shuffle(v.begin(), v.end(), std::mt19937_64(42));
  }
  return v;
}

const std::uint64_t kValue = 0x0102030405060708ull;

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
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * keys.size()));
}

// The standard containers as yardsticks, on the same keys.
using StdMap = std::map<std::string, std::uint64_t>;
using StdUnorderedMap = std::unordered_map<std::string, std::uint64_t>;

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
constexpr std::size_t kRecordBytes = 16 + kItemKey + kItemData;

std::size_t bench_bytes() {
  const char* mb = std::getenv("LDB_BENCH_MB");
  std::size_t n = mb != nullptr ? std::strtoull(mb, nullptr, 10) : 1024;
  return (n == 0 ? 1024 : n) << 20;
}

char g_dir[64] = "";  // plain storage: still valid when the cleanup below runs

std::string bench_dir() {
  if (g_dir[0] == '\0') {
    std::strcpy(g_dir, "/var/tmp/ldb_bench_XXXXXX");
    if (::mkdtemp(g_dir) == nullptr) std::abort();
  }
  return g_dir;
}

void drop_cache(const std::string& path) {
  if (std::getenv("LDB_BENCH_WARM") != nullptr) return;  // compare from the page cache instead
  qarvo::UniqueFd fd(::open(path.c_str(), O_RDONLY));
  if (fd) ::posix_fadvise(fd.get(), 0, 0, POSIX_FADV_DONTNEED);
}

constexpr Identity kBenchId = 0x00000000beef0001ull;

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

BENCHMARK(BM_LdbSync)->Unit(benchmark::kMillisecond)->Iterations(2)->UseRealTime();
BENCHMARK(BM_PlainWrite)->Unit(benchmark::kMillisecond)->Iterations(2)->UseRealTime();
BENCHMARK(BM_LdbLoad)->Unit(benchmark::kMillisecond)->Iterations(2)->UseRealTime();
BENCHMARK(BM_PlainRead)->Unit(benchmark::kMillisecond)->Iterations(2)->UseRealTime();
BENCHMARK(BM_PlainReadFresh)->Unit(benchmark::kMillisecond)->Iterations(2)->UseRealTime();

}  // namespace

// Removes the files when the run ends.
struct BenchCleanup {
  ~BenchCleanup() {
    if (g_dir[0] != '\0') std::filesystem::remove_all(g_dir);
  }
} g_cleanup;
