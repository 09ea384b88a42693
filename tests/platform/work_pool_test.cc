#include "platform/work_pool.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdarg>
#include <cstdint>
#include <memory>
#include <semaphore>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "common/message_sink.h"
#include "platform/state.h"
#include "platform/threads.h"

namespace qarvo::platform {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using Box = std::unique_ptr<int>;  // moved-from is null: shows whether a push took the item

class TextSink final : public MessageSink {
 public:
  void vprint(bool, const char* fmt, va_list ap) override {
    char line[512];
    std::vsnprintf(line, sizeof line, fmt, ap);
    text += line;
  }
  std::string text;
};

class WorkPoolTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_EQ(thread_count(), 0u); }
  void TearDown() override {
    state().running.store(true);
    thread_reap();
    EXPECT_EQ(thread_count(), 0u);
  }
};

// A handler that stops in its first item until the test opens the gate: the worker is then known
// to be busy, so what the test queues stays queued.
struct Gate {
  std::binary_semaphore entered{0};
  std::binary_semaphore open{0};
  std::atomic<int> handled{0};
  void operator()(std::size_t, Box&) {
    if (handled.fetch_add(1) == 0) {
      entered.release();
      open.acquire();
    }
  }
};

std::unique_ptr<WorkPool<Box>> gated_pool(Gate& gate, std::size_t capacity) {
  WorkPoolOptions options;
  options.names = {"WorkerThread"};
  options.capacity = capacity;
  options.idle_check = 1h;  // only a push wakes the worker
  auto pool =
      WorkPool<Box>::start(nullptr, options, [&gate](std::size_t w, Box& b) { gate(w, b); });
  if (pool) {
    EXPECT_EQ(pool->try_push(0, std::make_unique<int>(0)), PushResult::kQueued);
    gate.entered.acquire();
  }
  return pool;
}

TEST_F(WorkPoolTest, QueueHoldsCapacityItemsAndRefusesTheNextWithoutTakingIt) {
  for (std::size_t capacity : {1u, 2u, 7u}) {
    SCOPED_TRACE(capacity);
    Gate gate;
    auto pool = gated_pool(gate, capacity);
    ASSERT_TRUE(pool);
    for (std::size_t i = 0; i < capacity; ++i) {
      EXPECT_EQ(pool->try_push(0, std::make_unique<int>(1)), PushResult::kQueued);
    }
    Box extra = std::make_unique<int>(42);
    EXPECT_EQ(pool->try_push(0, std::move(extra)), PushResult::kFull);
    EXPECT_EQ(pool->push_until(0, std::move(extra), Clock::now()), PushResult::kFull);
    ASSERT_TRUE(extra);
    EXPECT_EQ(*extra, 42);
    WorkerStats s = pool->stats(0);
    EXPECT_EQ(s.queued, capacity);
    EXPECT_EQ(s.refused, 2u);
    EXPECT_EQ(s.handled, 0u);

    // A producer waiting for room gets it once the worker moves on.
    std::thread producer([&] {
      EXPECT_EQ(pool->push_until(0, std::move(extra), Clock::now() + 1h), PushResult::kQueued);
    });
    gate.open.release();
    producer.join();
    EXPECT_FALSE(extra);
    EXPECT_TRUE(pool->drain());
    s = pool->stats(0);
    EXPECT_EQ(s.queued, 0u);
    EXPECT_EQ(s.handled, capacity + 2);
    EXPECT_EQ(gate.handled.load(), static_cast<int>(capacity + 2));
    EXPECT_EQ(pool->stop(StopMode::kDrain), 0u);
  }
}

TEST_F(WorkPoolTest, StopWithItemsQueuedDrainsOrDiscardsThem) {
  struct Case {
    StopMode mode;
    std::uint64_t handled;  // items the handler saw, of 1 + capacity
    std::size_t discarded;
  };
  constexpr std::size_t kCapacity = 4;
  constexpr Case kCases[] = {
      {StopMode::kDrain, 1 + kCapacity, 0},
      {StopMode::kDiscard, 1, kCapacity},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(static_cast<int>(c.mode));
    Gate gate;
    auto pool = gated_pool(gate, kCapacity);
    ASSERT_TRUE(pool);
    for (std::size_t i = 0; i < kCapacity; ++i) {
      ASSERT_EQ(pool->try_push(0, std::make_unique<int>(1)), PushResult::kQueued);
    }
    std::size_t dropped = 99;
    std::thread stopper([&] { dropped = pool->stop(c.mode); });
    // The queue is full, so pushes are refused until the stop is under way; then they are closed.
    Box probe = std::make_unique<int>(7);
    while (pool->try_push(0, std::move(probe)) != PushResult::kStopped) std::this_thread::yield();
    EXPECT_TRUE(probe);
    gate.open.release();
    stopper.join();
    EXPECT_EQ(dropped, c.discarded);
    const WorkerStats s = pool->stats(0);
    EXPECT_EQ(s.handled, c.handled);
    EXPECT_EQ(s.discarded, c.discarded);
    EXPECT_EQ(s.queued, 0u);
    EXPECT_EQ(gate.handled.load(), static_cast<int>(c.handled));
    EXPECT_EQ(thread_count(), 0u);
    EXPECT_EQ(pool->try_push(0, std::make_unique<int>(1)), PushResult::kStopped);
    EXPECT_EQ(pool->stop(StopMode::kDrain), 0u);
  }
}

// Several producers push numbered items to several workers at once through small queues: every
// item is handled exactly once, and each worker sees each producer's items in push order.
TEST_F(WorkPoolTest, NoItemLostOrDoubledAndOrderKeptPerWorker) {
  struct Item {
    std::uint32_t producer;
    std::uint32_t seq;
  };
  struct Case {
    std::size_t workers;
    std::size_t producers;
    std::size_t capacity;
    std::uint32_t items;  // per producer
    bool blocking;        // push_until; otherwise try_push, retried while full
  };
  constexpr Case kCases[] = {
      {1, 1, 1, 2000, true},
      {2, 4, 3, 2000, true},
      {3, 2, 16, 3000, false},
      {4, 3, 64, 3000, true},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(testing::Message() << c.workers << " workers, " << c.producers << " producers");
    // Written only by the worker of that index; read after stop() joined them.
    std::vector<std::vector<Item>> seen(c.workers);
    WorkPoolOptions options;
    for (std::size_t w = 0; w < c.workers; ++w)
      options.names.push_back("Analyzer " + std::to_string(w));
    options.capacity = c.capacity;
    options.idle_check = 1h;  // a lost wake-up hangs the test instead of slowing it down
    auto pool = WorkPool<Item>::start(nullptr, options,
                                      [&](std::size_t w, Item& it) { seen[w].push_back(it); });
    ASSERT_TRUE(pool);
    std::vector<std::thread> producers;
    for (std::uint32_t p = 0; p < c.producers; ++p) {
      producers.emplace_back([&, p] {
        for (std::uint32_t i = 0; i < c.items; ++i) {
          const std::size_t w = pool->worker_for(p * 7 + i);
          Item it{p, i};
          if (c.blocking) {
            ASSERT_EQ(pool->push_until(w, std::move(it), Clock::now() + 1h), PushResult::kQueued);
          } else {
            PushResult r;
            while ((r = pool->try_push(w, Item{it})) == PushResult::kFull)
              std::this_thread::yield();
            ASSERT_EQ(r, PushResult::kQueued);
          }
        }
      });
    }
    for (std::thread& t : producers) t.join();
    EXPECT_TRUE(pool->drain());
    EXPECT_EQ(pool->stop(StopMode::kDrain), 0u);

    std::vector<std::vector<int>> count(c.producers, std::vector<int>(c.items, 0));
    std::uint64_t handled = 0;
    for (std::size_t w = 0; w < c.workers; ++w) {
      std::vector<std::int64_t> last(c.producers, -1);
      for (const Item& it : seen[w]) {
        ASSERT_LT(it.producer, c.producers);
        ASSERT_LT(it.seq, c.items);
        EXPECT_EQ(pool->worker_for(it.producer * 7 + it.seq), w);
        EXPECT_GT(static_cast<std::int64_t>(it.seq), last[it.producer]) << "out of order on " << w;
        last[it.producer] = it.seq;
        ++count[it.producer][it.seq];
      }
      handled += pool->stats(w).handled;
    }
    EXPECT_EQ(handled, std::uint64_t{c.producers} * c.items);
    for (std::size_t p = 0; p < c.producers; ++p) {
      for (std::uint32_t i = 0; i < c.items; ++i) {
        ASSERT_EQ(count[p][i], 1) << "producer " << p << " item " << i;
      }
    }
  }
}

TEST_F(WorkPoolTest, WorkersAreListedUnderTheirNames) {
  WorkPoolOptions options;
  options.names = {"WorkerThread", "StoreFlow[1/site]"};
  auto pool = WorkPool<int>::start(nullptr, options, [](std::size_t, int&) {});
  ASSERT_TRUE(pool);
  EXPECT_EQ(thread_count(), 2u);
  TextSink sink;
  ASSERT_TRUE(thread_list(sink).ok());
  EXPECT_NE(sink.text.find(" : WorkerThread ["), std::string::npos) << sink.text;
  EXPECT_NE(sink.text.find(" : StoreFlow[1/site] ["), std::string::npos) << sink.text;
  EXPECT_EQ(pool->stop(StopMode::kDrain), 0u);
  EXPECT_EQ(thread_count(), 0u);
  EXPECT_FALSE(WorkPool<int>::start(nullptr, WorkPoolOptions{}, [](std::size_t, int&) {}));
}

// Shutdown clears the running flag and posts every thread's semaphore: an idle worker wakes from
// an hour-long idle sleep and leaves; a busy one leaves after its item, its queue left to stop().
TEST_F(WorkPoolTest, ShutdownEndsIdleAndBusyWorkers) {
  Gate gate;
  WorkPoolOptions options;
  options.names = {"WorkerThread", "Analyzer"};
  options.capacity = 8;
  options.idle_check = 1h;
  auto pool = WorkPool<Box>::start(nullptr, options, [&gate](std::size_t w, Box& b) {
    if (w == 1) gate(w, b);
  });
  ASSERT_TRUE(pool);
  ASSERT_EQ(pool->try_push(1, std::make_unique<int>(0)), PushResult::kQueued);
  gate.entered.acquire();
  ASSERT_EQ(pool->try_push(1, std::make_unique<int>(1)), PushResult::kQueued);
  ASSERT_EQ(pool->try_push(1, std::make_unique<int>(2)), PushResult::kQueued);
  state().running.store(false);
  gate.open.release();
  EXPECT_TRUE(thread_wait_all());  // every worker ended by itself
  EXPECT_EQ(thread_count(), 0u);
  EXPECT_FALSE(pool->drain());  // the busy one left two items behind
  EXPECT_EQ(pool->try_push(0, std::make_unique<int>(3)), PushResult::kStopped);
  EXPECT_EQ(pool->stop(StopMode::kDrain), 2u);
  EXPECT_EQ(pool->stats(1).handled, 1u);
  EXPECT_EQ(pool->stats(1).discarded, 2u);
}

TEST_F(WorkPoolTest, AHandlerThatThrowsEndsItsWorkerAndClosesItsQueue) {
  WorkPoolOptions options;
  options.names = {"WorkerThread"};
  auto pool = WorkPool<int>::start(nullptr, options, [](std::size_t, int& v) {
    if (v < 0) throw std::runtime_error("bad item");
  });
  ASSERT_TRUE(pool);
  ASSERT_EQ(pool->try_push(0, 1), PushResult::kQueued);
  ASSERT_EQ(pool->try_push(0, -1), PushResult::kQueued);
  EXPECT_FALSE(pool->drain());  // returns once the worker is gone
  // Pushes are closed rather than left to wait for a worker that will never come.
  EXPECT_EQ(pool->push_until(0, 2, Clock::now() + 1h), PushResult::kStopped);
  EXPECT_EQ(pool->stop(StopMode::kDrain), 0u);
  const WorkerStats s = pool->stats(0);
  EXPECT_EQ(s.handled, 1u);
  EXPECT_EQ(s.discarded, 1u);
}

}  // namespace
}  // namespace qarvo::platform
