// Period bounds: the cached look-up for a time inside the cached windows beside computing the
// windows of every period afresh (the yardstick). Both run in Europe/Amsterdam on times spread
// over one hour, so every look-up hits the cache while the computation does its full work.
#include "store/period.h"

#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstdlib>
#include <ctime>

namespace {

using qarvo::store::kPeriodCount;

constexpr std::uint64_t kHourStart = 1729994400;  // 2024-10-27 03:00 CET

void set_zone() {
  ::setenv("TZ", "Europe/Amsterdam", 1);
  ::tzset();
  qarvo::store::reset_defaults();
}

void BM_BoundsCached(benchmark::State& state) {
  set_zone();
  std::uint64_t starts[kPeriodCount] = {};
  std::uint64_t ends[kPeriodCount] = {};
  qarvo::store::bounds(kHourStart, starts, ends);  // fills the cache
  std::uint64_t t = kHourStart;
  for (auto _ : state) {
    qarvo::store::bounds(t, starts, ends);
    benchmark::DoNotOptimize(starts);
    benchmark::DoNotOptimize(ends);
    t = kHourStart + (t - kHourStart + 37) % 3600;
  }
}
BENCHMARK(BM_BoundsCached);

void BM_BoundsComputed(benchmark::State& state) {
  set_zone();
  std::uint64_t starts[kPeriodCount] = {};
  std::uint64_t ends[kPeriodCount] = {};
  std::uint64_t t = kHourStart;
  for (auto _ : state) {
    qarvo::store::bounds_uncached(t, starts, ends);
    benchmark::DoNotOptimize(starts);
    benchmark::DoNotOptimize(ends);
    t = kHourStart + (t - kHourStart + 37) % 3600;
  }
}
BENCHMARK(BM_BoundsComputed);

}  // namespace
