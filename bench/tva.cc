// Time value array benchmarks, each beside its yardstick on the same input:
//  - insert: 1M flows of 0-299 s (one or two 300 s bins) into a two-direction, two-axis TVA of a
//    day, against the same long-double clipping and bin-share arithmetic on plain arrays;
//  - percentile of an 8940-bin axis, against std::nth_element on a copy of the bins.
#include "store/tva.h"

#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdint>
#include <functional>
#include <random>
#include <vector>

namespace {

using namespace qarvo::store;

// 288 bins of 300 s cover one day of 86,400 s. kStart works out to 1,699,916,400.
constexpr std::uint32_t kDx = 300;
constexpr std::uint32_t kDayBins = 288;
constexpr std::uint64_t kStart = 1'700'000'000 - 1'700'000'000 % 86400 - 3600;  // a local midnight
constexpr std::uint64_t kEnd = kStart + kDx * kDayBins;

// s and e are start and end in seconds, v is the value and d is the direction, 0 or 1.
struct Flow {
  std::uint64_t s, e;
  long double v;
  unsigned d;
};

// 2^20 flows, so `i & (size - 1)` wraps. A flow starts anywhere in the day and may end up to 299 s
// past kEnd.
const std::vector<Flow>& flows() {
  static const std::vector<Flow> all = [] {
    std::mt19937_64 rng(42);
    std::vector<Flow> f(1 << 20);
    for (Flow& x : f) {
      x.s = kStart + rng() % (kEnd - kStart);
      x.e = x.s + rng() % kDx;
      x.v = static_cast<long double>(1 + rng() % 1500);
      x.d = static_cast<unsigned>(rng() & 1);
    }
    return f;
  }();
  return all;
}

// Every iteration inserts into the same buffer, so totals keep growing across iterations.
void BM_TvaInsert(benchmark::State& state) {
  std::vector<std::uint8_t> t(tva_size(2, 2, kDayBins));
  tva_init(t, kStart, kEnd, kDx, 2, 2, kDayBins);
  const auto& f = flows();
  std::size_t i = 0;
  for (auto _ : state) {
    const Flow& x = f[i++ & (f.size() - 1)];
    tva_insert(t, x.s, x.e, x.v, x.d);
  }
  benchmark::DoNotOptimize(t.data());
}
BENCHMARK(BM_TvaInsert);

// The same work on plain arrays: two axes x two directions, each with a total, span and bins.
void BM_PlainArrayInsert(benchmark::State& state) {
  struct Cell {
    std::uint64_t x0, xn, xf, xl;
    long double tot;
    std::vector<double> bins;
  };
  std::vector<Cell> cells;
  for (int a = 0; a < 2; ++a) {
    for (int d = 0; d < 2; ++d) {
      // Axis 1 spans the day before kStart. Since every flow starts at or after kStart, the test
      // below skips axis 1 for each flow.
      const std::uint64_t x0 = a == 0 ? kStart : kStart - (kEnd - kStart);
      cells.push_back(
          {x0, x0 + (kEnd - kStart), x0 + (kEnd - kStart), x0, 0, std::vector<double>(kDayBins)});
    }
  }
  long double axis[2] = {0, 0}, grand = 0;
  const auto& f = flows();
  std::size_t i = 0;
  for (auto _ : state) {
    const Flow& x = f[i++ & (f.size() - 1)];
    for (int a = 0; a < 2; ++a) {
      Cell& c = cells[a * 2 + x.d];
      if (x.s >= c.xn || x.e < c.x0) continue;
      long double part = x.v;
      std::uint64_t s1 = x.s, e1 = x.e;
      // The start is clipped with a share kept in proportion to time. For s = x0-100, e = x0+200
      // and v = 300, part becomes 300 - 100*300/300 = 200.
      if (x.s < c.x0) {
        part = x.v - (c.x0 - x.s) * x.v / (x.e - x.s);
        s1 = c.x0;
      }
      // Clips the end against the span that is left after clipping the start, (e - s1), not the
      // original one.
      if (x.e > c.xn) {
        part -= (x.e - c.xn) * part / (x.e - s1);
        e1 = c.xn;
      }
      c.tot += part;
      axis[a] += part;
      grand += part;
      c.xf = std::min(c.xf, s1);
      c.xl = std::max(c.xl, e1);
      // With e1 == xn, b2 is kDayBins, but then o2 % kDx is 0, so bins[b2] is never touched.
      const std::uint64_t o1 = s1 - c.x0, o2 = e1 - c.x0, b1 = o1 / kDx, b2 = o2 / kDx;
      if (s1 == e1 || b1 == b2) {
        c.bins[b1] += static_cast<double>(part);
        continue;
      }
      // For offsets 250 to 320, rate is part/70, and bins 0 and 1 get 50 and 20 times rate.
      const long double rate = part / (e1 - s1);
      c.bins[b1] += static_cast<double>(rate * (kDx - o1 % kDx));
      if (o2 % kDx != 0) c.bins[b2] += static_cast<double>(rate * (o2 % kDx));
      for (std::uint64_t b = b1 + 1; b < b2; ++b) c.bins[b] += static_cast<double>(rate * kDx);
    }
  }
  benchmark::DoNotOptimize(cells.data());
  benchmark::DoNotOptimize(grand);
  benchmark::DoNotOptimize(axis);
}
BENCHMARK(BM_PlainArrayInsert);

constexpr std::uint32_t kPercentileBins = 8940;

// Each bin is a zero-length flow at its own start in direction 0. bins keeps the same values for
// the yardstick.
std::vector<std::uint8_t> percentile_tva(std::vector<double>& bins) {
  std::vector<std::uint8_t> t(tva_size(1, 1, kPercentileBins));
  tva_init(t, kStart, kStart + std::uint64_t{kDx} * kPercentileBins, kDx, 1, 1, kPercentileBins);
  std::mt19937_64 rng(7);
  bins.resize(kPercentileBins);
  for (std::uint32_t i = 0; i < kPercentileBins; ++i) {
    bins[i] = static_cast<double>(rng() % 1'000'000);
    const std::uint64_t at = kStart + std::uint64_t{i} * kDx;
    tva_insert(t, at, at, bins[i], 0);
  }
  return t;
}

void BM_TvaPercentile95(benchmark::State& state) {
  std::vector<double> bins;
  const auto t = percentile_tva(bins);
  for (auto _ : state) benchmark::DoNotOptimize(tva_percentile_standard(t, 0, 95));
}
BENCHMARK(BM_TvaPercentile95);

void BM_NthElementOnCopy95(benchmark::State& state) {
  std::vector<double> bins;
  percentile_tva(bins);
  // 8940*5/100+1 = 448, so the 448th largest bin is taken. The copy is made each time because
  // nth_element reorders it.
  const std::size_t k = kPercentileBins * 5 / 100 + 1;
  std::vector<double> copy;
  for (auto _ : state) {
    copy = bins;
    std::nth_element(copy.begin(), copy.begin() + static_cast<std::ptrdiff_t>(k - 1), copy.end(),
                     std::greater<double>());
    benchmark::DoNotOptimize(copy[k - 1] / kDx);
  }
}
BENCHMARK(BM_NthElementOnCopy95);

}  // namespace
