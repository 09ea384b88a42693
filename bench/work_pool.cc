// Worker pool hand-off: items per second from P producer threads to W workers, through the pool's
// bounded per-worker rings (producers wait for room) against one plain unbounded queue (std::deque
// under a mutex and a condition variable) that W consumer threads share. Each item is a small
// record (what the collector hands over is a pointer to a buffer and its length); the work per
// item is a sum, so the numbers measure the hand-off itself.
#include <benchmark/benchmark.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdlib>
#include <deque>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/work_pool.h"

namespace {

using qarvo::platform::PushResult;
using qarvo::platform::StopMode;
using qarvo::platform::WorkPool;
using qarvo::platform::WorkPoolOptions;

constexpr std::uint64_t kItemsPerRun = 200'000;

struct Item {
  std::uint64_t key;
  std::uint64_t value;
};

struct alignas(64) Sum {
  std::uint64_t value = 0;
};

// Runs `producers` threads that together push kItemsPerRun items through `push(item)`.
template <typename Push>
void produce(int producers, Push&& push) {
  std::vector<std::thread> threads;
  for (int p = 0; p < producers; ++p) {
    threads.emplace_back([&, p] {
      for (std::uint64_t i = static_cast<std::uint64_t>(p); i < kItemsPerRun;
           i += static_cast<std::uint64_t>(producers)) {
        push(Item{i, i});
      }
    });
  }
  for (std::thread& t : threads) t.join();
}

void BM_WorkPool(benchmark::State& state) {
  const auto workers = static_cast<std::size_t>(state.range(0));
  const int producers = static_cast<int>(state.range(1));
  std::vector<Sum> sums(workers);
  WorkPoolOptions options;
  for (std::size_t w = 0; w < workers; ++w) options.names.push_back("Bench " + std::to_string(w));
  options.capacity = 1024;
  auto pool = WorkPool<Item>::start(nullptr, options,
                                    [&](std::size_t w, Item& it) { sums[w].value += it.value; });
  if (!pool) {
    state.SkipWithError("no pool");
    return;
  }
  const auto forever = std::chrono::steady_clock::time_point::max();
  for (auto _ : state) {
    produce(producers, [&](Item it) {
      if (pool->push_until(pool->worker_for(it.key), std::move(it), forever) !=
          PushResult::kQueued) {
        std::abort();
      }
    });
    pool->drain();
  }
  (void)pool->stop(StopMode::kDrain);
  std::uint64_t total = 0;
  for (const Sum& s : sums) total += s.value;
  benchmark::DoNotOptimize(total);
  state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(kItemsPerRun));
}

// The yardstick: one shared queue, no bound, no per-worker order.
class PlainQueue {
 public:
  void push(Item it) {
    {
      std::lock_guard lock(mu_);
      items_.push_back(it);
    }
    ready_.notify_one();
  }
  // False once closed and empty.
  bool pop(Item& out) {
    std::unique_lock lock(mu_);
    ready_.wait(lock, [&] { return !items_.empty() || closed_; });
    if (items_.empty()) return false;
    out = items_.front();
    items_.pop_front();
    return true;
  }
  void close() {
    {
      std::lock_guard lock(mu_);
      closed_ = true;
    }
    ready_.notify_all();
  }

 private:
  std::mutex mu_;
  std::condition_variable ready_;
  std::deque<Item> items_;  // guarded by mu_
  bool closed_ = false;     // guarded by mu_
};

void BM_MutexCondvarQueue(benchmark::State& state) {
  const auto workers = static_cast<std::size_t>(state.range(0));
  const int producers = static_cast<int>(state.range(1));
  PlainQueue queue;
  std::vector<Sum> sums(workers);
  std::atomic<std::uint64_t> done{0};
  std::vector<std::thread> consumers;
  for (std::size_t w = 0; w < workers; ++w) {
    consumers.emplace_back([&, w] {
      Item it;
      while (queue.pop(it)) {
        sums[w].value += it.value;
        done.fetch_add(1, std::memory_order_release);
      }
    });
  }
  std::uint64_t expected = 0;
  for (auto _ : state) {
    produce(producers, [&](Item it) { queue.push(it); });
    expected += kItemsPerRun;
    while (done.load(std::memory_order_acquire) < expected) std::this_thread::yield();
  }
  queue.close();
  for (std::thread& t : consumers) t.join();
  std::uint64_t total = 0;
  for (const Sum& s : sums) total += s.value;
  benchmark::DoNotOptimize(total);
  state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(kItemsPerRun));
}

void Shapes(benchmark::internal::Benchmark* b) {
  b->ArgNames({"workers", "producers"});
  b->Args({1, 1})->Args({2, 1})->Args({2, 2})->Args({4, 2});
  b->UseRealTime()->Unit(benchmark::kMillisecond);
}

BENCHMARK(BM_WorkPool)->Apply(Shapes);
BENCHMARK(BM_MutexCondvarQueue)->Apply(Shapes);

}  // namespace
