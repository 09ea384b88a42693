// Period database set benchmarks, each beside its yardstick:
//  - fold: 10k working items (2 bins each) into the databases of 7 periods, against 70k
//    std::unordered_map look-ups with 2 bin adds each into plain arrays;
//  - rotation of a database of 4000 hour items to the following hour, against a memset of the
//    current rows of 4000 items of the same size;
//  - cycle_all over 1000 sets with nothing to rotate, against 1000 uncontended mutex lock/unlock
//    pairs.
#include <stdlib.h>

#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "common/message_sink.h"
#include "platform/state.h"
#include "store/ldb.h"
#include "store/ldb_impl.h"
#include "store/period.h"
#include "store/period_set.h"
#include "store/tva.h"

namespace {

using namespace qarvo;
using namespace qarvo::store;

constexpr std::uint64_t kT = 1'773'500'000;  // a chosen time
constexpr std::uint16_t kSevenPeriods = 0xFE;  // hour to monthhires
constexpr unsigned kFoldItems = 10'000;
constexpr unsigned kFoldBins = 24;  // the fold runs on coarse periods of about this many bins

// Discards every message bdb_new would print.
class NullSink : public MessageSink {
 public:
  void vprint(bool, const char*, va_list) override {}
};

// A scratch base directory for the databases' files.
class Scratch {
 public:
  // Points the platform's base directory at a fresh temporary directory before bdb_list_init, so
  // the databases created here write their files there. The destructor restores the previous
  // directory and removes the temporary one.
  Scratch() {
    char tmpl[] = "/tmp/bench_pset_XXXXXX";
    dir_ = ::mkdtemp(tmpl);
    saved_ = platform::state().base_dir;
    platform::state().base_dir = dir_;
    (void)bdb_list_init(nullptr);
  }
  ~Scratch() {
    platform::state().base_dir = saved_;
    std::filesystem::remove_all(dir_);
  }

 private:
  std::string dir_, saved_;
};

// Every period at about kFoldBins bins, so that 70k items fit in memory.
void coarse_periods() {
  // Starts at 1, leaving period 0 unchanged. Each period's resolution becomes its length divided
  // by kFoldBins, rounded up. A length of 3600 gives 150, i.e. 24 bins.
  for (unsigned p = 1; p < kPeriodCount; ++p) {
    const Period& d = period_default(p);
    (void)set_resolution(p, (d.length + kFoldBins - 1) / kFoldBins);
  }
}

// Builds n items keyed by their 8-byte index k, reserving room first. Each item holds one value,
// 100 + k % 1000, inserted over [at, at + 19]. tva_insert's last argument alternates between 0 and
// 1 with k's low bit.
LdbRef make_working(unsigned n, std::uint64_t at) {
  LdbRef w = ldb_open("work", "", 0, kItemTva, kUnitOctets, 0, 0);
  ldb_reserve(w.get(), n);
  const std::uint64_t size = tva_size(1, 2, 2);
  std::vector<std::uint8_t> buf(size);
  for (std::uint64_t k = 0; k < n; ++k) {
    tva_init(buf, at, at + 20, 10, 1, 2, 2);
    tva_insert(buf, at, at + 19, static_cast<long double>(100 + k % 1000), k & 1);
    ldb_put(w.get(), &k, sizeof k, buf.data(), static_cast<std::uint32_t>(size));
  }
  return w;
}

// Sets the remove flag before closing, so that closing removes the set's files, then clears the
// slot.
void close_removing(BdbSlot& slot) {
  slot.set->remove[0] = 1;
  bdb_close(slot.set);
  slot.set = nullptr;
}

// The first fold, outside the loop, creates every key in all seven period databases. The timed
// folds therefore only add into existing items. Items are counted as 10k × 7 per iteration.
void BM_FoldSevenPeriods(benchmark::State& state) {
  Scratch scratch;
  coarse_periods();
  NullSink sink;
  BdbAspect aspect{9, "bench", kItemTva, 0, 0};
  BdbSlot slot{nullptr, kSevenPeriods};
  (void)bdb_new(sink, {std::uint16_t{0}, 1, &aspect, kUnitOctets}, slot, kT);
  LdbRef w = make_working(kFoldItems, kT);
  (void)riredu_add_db_item(0, w.get(), slot.set);  // every key exists from here on
  for (auto _ : state) {
    benchmark::DoNotOptimize(riredu_add_db_item(0, w.get(), slot.set));
  }
  state.SetItemsProcessed(state.iterations() * kFoldItems * 7);
  close_removing(slot);
  // Undoes coarse_periods, so the benchmarks that follow see the default resolutions.
  reset_defaults();
}
BENCHMARK(BM_FoldSevenPeriods)->Unit(benchmark::kMillisecond);

// The yardstick keeps seven maps of 10k keys, each key leading to its row of 24 bins. b = k % 23
// keeps b + 1 within the row. For example, k = 45 gives b = 22 and adds to bins 22 and 23.
void BM_MapLookupsAndBinAdds(benchmark::State& state) {
  std::vector<std::unordered_map<std::uint64_t, std::uint32_t>> maps(7);
  std::vector<std::vector<long double>> rows(7, std::vector<long double>(kFoldItems * kFoldBins));
  for (auto& m : maps) {
    m.reserve(kFoldItems);
    for (std::uint64_t k = 0; k < kFoldItems; ++k) m.emplace(k, static_cast<std::uint32_t>(k));
  }
  for (auto _ : state) {
    for (unsigned p = 0; p < 7; ++p) {
      for (std::uint64_t k = 0; k < kFoldItems; ++k) {
        auto it = maps[p].find(k);
        long double* row = rows[p].data() + std::size_t{it->second} * kFoldBins;
        const unsigned b = static_cast<unsigned>(k % (kFoldBins - 1));
        row[b] += 50;
        row[b + 1] += 50;
      }
    }
    benchmark::DoNotOptimize(rows[3].data());
  }
  state.SetItemsProcessed(state.iterations() * kFoldItems * 7);
}
BENCHMARK(BM_MapLookupsAndBinAdds)->Unit(benchmark::kMillisecond);

constexpr unsigned kRotateItems = 4000;

// start is kT rounded down to the hour: 1,773,500,000 − 3,200 = 1,773,496,800. Each iteration
// writes a value into every item's current hour outside the timing, then advances start by 3600
// and times rotating the database to that hour.
void BM_RotateHourDatabase(benchmark::State& state) {
  reset_defaults();
  const Period hour = *period_by_id(kPeriodHour);
  const std::uint32_t n = hour.numentries();
  std::uint64_t start = kT - kT % 3600;
  LdbRef db = ldb_open("rotate", "", 0, kItemTva, kUnitOctets, 0, 0);
  ldb_set_period(db.get(), {start, start + 3600, hour.resolution, n});
  const std::uint64_t size = tva_size(3, 2, n);
  std::vector<Ldr*> items;
  for (std::uint64_t k = 0; k < kRotateItems; ++k) {
    Upserted up = ldb_upsert(db.get(), &k, sizeof k, static_cast<std::uint32_t>(size));
    tva_init(up.item->data_span(), start, start + 3600, hour.resolution, 3, 2, n);
    items.push_back(up.item);
  }
  for (auto _ : state) {
    state.PauseTiming();
    for (Ldr* it : items) tva_insert(it->data_span(), start + 100, start + 200, 1000, 0);
    start += 3600;
    state.ResumeTiming();
    benchmark::DoNotOptimize(bdb_rotate_db(db.get(), hour, {start, start + 3600}));
  }
  // All 4000 items are expected to survive every rotation.
  if (ldb_items(db.get()) != kRotateItems) state.SkipWithError("rotation deleted live items");
  state.SetItemsProcessed(state.iterations() * kRotateItems);
}
BENCHMARK(BM_RotateHourDatabase)->Unit(benchmark::kMicrosecond);

void BM_MemsetCurrentRows(benchmark::State& state) {
  const std::uint32_t n = period_default(kPeriodHour).numentries();
  const std::uint64_t size = tva_size(3, 2, n);
  // Starts at size − row, so the memset clears each item's last n × 16 bytes.
  const std::size_t row = std::size_t{n} * 8 * 2;  // the current axis, both directions
  std::vector<std::vector<std::uint8_t>> items(kRotateItems, std::vector<std::uint8_t>(size, 1));
  for (auto _ : state) {
    for (auto& it : items) std::memset(it.data() + (size - row), 0, row);
    benchmark::DoNotOptimize(items[7].data());
  }
  state.SetItemsProcessed(state.iterations() * kRotateItems);
}
BENCHMARK(BM_MemsetCurrentRows)->Unit(benchmark::kMicrosecond);

constexpr unsigned kSets = 1000;

// Creates 1000 sets, each with hour and day databases, all created at kT. cycle_all(kT) then finds
// nothing due, and the final call confirms it rotated 0.
void BM_CycleAllNothingToRotate(benchmark::State& state) {
  Scratch scratch;
  reset_defaults();
  NullSink sink;
  BdbAspect aspect{9, "bench", kItemTva, 0, 0};
  std::vector<BdbSlot> slots(kSets, BdbSlot{nullptr, (1u << kPeriodHour) | (1u << kPeriodDay)});
  for (unsigned d = 0; d < kSets; ++d) {
    (void)bdb_new(sink, {std::uint16_t{0}, static_cast<std::uint16_t>(d + 1), &aspect, kUnitOctets},
                  slots[d], kT);
  }
  for (auto _ : state) benchmark::DoNotOptimize(cycle_all(kT));
  if (cycle_all(kT) != 0) state.SkipWithError("something rotated");
  state.SetItemsProcessed(state.iterations() * kSets);
  for (BdbSlot& s : slots) close_removing(s);
}
BENCHMARK(BM_CycleAllNothingToRotate)->Unit(benchmark::kMicrosecond);

// With a single thread, the lock is never contended. ClobberMemory keeps the compiler from
// removing the empty lock and unlock pairs.
void BM_MutexPairs(benchmark::State& state) {
  std::mutex mu;
  for (auto _ : state) {
    for (unsigned i = 0; i < kSets; ++i) {
      mu.lock();
      benchmark::ClobberMemory();
      mu.unlock();
    }
  }
  state.SetItemsProcessed(state.iterations() * kSets);
}
BENCHMARK(BM_MutexPairs)->Unit(benchmark::kMicrosecond);

}  // namespace
