// platform/work_pool.h: a small pool of named worker threads, each with a bounded queue of its
// own, for handing work from one thread to others (the collector's buffers to the analysis).
// Workers are made through the thread registry under the names the caller gives, so they show in
// `system show threads` like any other thread, sleep on their registry semaphore when idle, and
// leave when shutdown clears the running flag and posts that semaphore. Items given to one worker
// are handled by it one at a time, in the order they were queued.
// Limits: each queue holds at most `capacity` items in a ring allocated when the pool starts; a
// push past that is refused at once (try_push) or waits for room until its deadline (push_until).
// Queuing an item allocates nothing.
// Locks: one mutex per worker guards its ring, flags and counters. It is a leaf: the handler runs,
// the item is destroyed and the registry is called without it.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "common/message_sink.h"
#include "platform/state.h"
#include "platform/threads.h"

namespace qarvo::platform {

// A first-in first-out ring of fixed capacity, allocated once. No locking of its own.
template <typename T>
class BoundedRing {
 public:
  BoundedRing() = default;
  explicit BoundedRing(std::size_t capacity) : slots_(capacity) {}

  std::size_t capacity() const noexcept { return slots_.size(); }
  std::size_t size() const noexcept { return size_; }
  bool empty() const noexcept { return size_ == 0; }
  bool full() const noexcept { return size_ == slots_.size(); }

  // The caller checks full() first.
  void push(T&& value) {
    std::size_t at = head_ + size_;
    if (at >= slots_.size()) at -= slots_.size();
    slots_[at].emplace(std::move(value));
    ++size_;
  }
  // The caller checks empty() first.
  T pop() {
    std::optional<T>& slot = slots_[head_];
    T value = std::move(*slot);
    slot.reset();
    if (++head_ == slots_.size()) head_ = 0;
    --size_;
    return value;
  }
  void clear() noexcept {
    for (std::optional<T>& slot : slots_) slot.reset();
    head_ = 0;
    size_ = 0;
  }

 private:
  std::vector<std::optional<T>> slots_;
  std::size_t head_ = 0;  // oldest item
  std::size_t size_ = 0;
};

// The threads of a pool, made, woken and joined through the thread registry (work_pool.cc).
class PoolThreads {
 public:
  PoolThreads() = default;
  PoolThreads(const PoolThreads&) = delete;
  PoolThreads& operator=(const PoolThreads&) = delete;

  // Starts one join-at-exit thread per name, running body(index). False when one could not be
  // made (the registry reports it through `sink` and the log); those made so far keep running.
  bool start(MessageSink* sink, std::span<const std::string> names,
             const std::function<void(std::size_t)>& body);
  // Posts the worker's registry semaphore (ends its idle sleep).
  void wake(std::size_t index);
  // Waits for every started thread to end.
  void join_all();
  // Idle sleep of the calling worker, on its registry semaphore.
  static void idle_sleep(std::chrono::milliseconds period);

 private:
  std::vector<ThreadRef> threads_;  // set by start() before any item is queued
};

enum class PushResult { kQueued, kFull, kStopped };
enum class StopMode {
  kDrain,    // workers handle what is queued, then leave
  kDiscard,  // workers leave after the item in hand; the rest is dropped
};

struct WorkPoolOptions {
  std::vector<std::string> names;  // one worker per name, listed under it
  std::size_t capacity = 64;       // items each worker's queue holds (at least 1)
  // How often an idle worker looks at the running flag even when nobody wakes it.
  std::chrono::milliseconds idle_check{5000};
};

struct WorkerStats {
  std::size_t queued = 0;     // waiting now
  std::uint64_t handled = 0;  // handed to the handler
  std::uint64_t refused = 0;  // pushes turned away because the queue was full
  std::uint64_t discarded =
      0;  // dropped by stop(), left at shutdown, or lost in a handler that threw
};

template <typename Task>
class WorkPool {
 public:
  // Runs on the worker's thread for each of its items, in queue order, with no lock held.
  using Handler = std::function<void(std::size_t worker, Task& task)>;

  // Starts the workers. Null when a thread could not be made (reported through `sink` and the
  // log by the registry) or the options name no worker; workers already made are stopped again.
  static std::unique_ptr<WorkPool> start(MessageSink* sink, WorkPoolOptions options,
                                         Handler handler) {
    if (options.names.empty()) return nullptr;
    if (options.capacity == 0) options.capacity = 1;
    auto pool = std::make_unique<WorkPool>(Private{}, std::move(options), std::move(handler));
    const bool made = pool->threads_.start(sink, pool->options_.names,
                                           [p = pool.get()](std::size_t i) { p->run(i); });
    if (!made) return nullptr;  // the destructor stops the ones that run
    return pool;
  }

  // Only start() makes pools (the workers keep a pointer to theirs).
  class Private {
    explicit Private() = default;
    friend class WorkPool;
  };
  WorkPool(Private, WorkPoolOptions options, Handler handler)
      : options_(std::move(options)),
        handler_(std::move(handler)),
        lanes_(std::make_unique<Lane[]>(options_.names.size())) {
    for (std::size_t i = 0; i < options_.names.size(); ++i) {
      lanes_[i].ring = BoundedRing<Task>(options_.capacity);
    }
  }
  // Stops as stop(StopMode::kDiscard) does. Not from one of the pool's own workers.
  ~WorkPool() { (void)stop(StopMode::kDiscard); }
  WorkPool(const WorkPool&) = delete;
  WorkPool& operator=(const WorkPool&) = delete;

  std::size_t workers() const noexcept { return options_.names.size(); }
  std::size_t capacity() const noexcept { return options_.capacity; }
  // The worker a key's items go to, so that they are handled in order.
  std::size_t worker_for(std::uint64_t key) const noexcept {
    return static_cast<std::size_t>(key % options_.names.size());
  }

  // Queues `task` for `worker` (below workers()) when its queue has room. The task is moved from
  // only when it was queued; kFull and kStopped leave it with the caller.
  PushResult try_push(std::size_t worker, Task&& task) {
    return push(worker, std::move(task), std::nullopt);
  }
  // As try_push, waiting for room until `deadline`. A full queue wakes its waiting producers
  // once half of it is free (or at their deadline, when there is room by then).
  PushResult push_until(std::size_t worker, Task&& task,
                        std::chrono::steady_clock::time_point deadline) {
    return push(worker, std::move(task), deadline);
  }

  // Waits until every queue is empty and no item is in hand, or `deadline`. True when all work
  // queued before the call was handled; false at the deadline, when a worker left with items
  // still queued (shutdown), or when a handler threw (its worker is gone).
  bool drain(std::chrono::steady_clock::time_point deadline =
                 std::chrono::steady_clock::time_point::max()) {
    for (std::size_t i = 0; i < workers(); ++i) {
      Lane& lane = lanes_[i];
      std::unique_lock lock(lane.mu);
      const bool settled = lane.settled.wait_until(
          lock, deadline, [&] { return (lane.ring.empty() && !lane.busy) || lane.exited; });
      if (!settled || !lane.ring.empty() || lane.lost) return false;
    }
    return true;
  }

  // Tells the workers to leave (after the queued items with kDrain), waits for them, and drops
  // whatever is still queued. Pushes from then on get kStopped. Returns the number of items
  // dropped. Idempotent; not from one of the pool's own workers.
  std::size_t stop(StopMode mode) {
    std::lock_guard stop_lock(stop_mu_);
    if (!joined_) {
      for (std::size_t i = 0; i < workers(); ++i) {
        Lane& lane = lanes_[i];
        {
          std::lock_guard lock(lane.mu);
          lane.stop = mode == StopMode::kDrain ? Stop::kDrain : Stop::kDiscard;
          lane.idle = false;
        }
        lane.room.notify_all();
        threads_.wake(i);
      }
      threads_.join_all();
      joined_ = true;
    }
    std::size_t dropped = 0;
    for (std::size_t i = 0; i < workers(); ++i) {
      Lane& lane = lanes_[i];
      std::lock_guard lock(lane.mu);
      dropped += lane.ring.size();
      lane.discarded += lane.ring.size();
      lane.ring.clear();
    }
    return dropped;
  }

  WorkerStats stats(std::size_t worker) const {
    const Lane& lane = lanes_[worker];
    std::lock_guard lock(lane.mu);
    return {lane.ring.size(), lane.handled, lane.refused, lane.discarded};
  }

 private:
  enum class Stop { kNo, kDrain, kDiscard };

  struct alignas(64) Lane {
    mutable std::mutex mu;
    std::condition_variable room;     // a producer waits for space
    std::condition_variable settled;  // empty and idle, or the worker left
    BoundedRing<Task> ring;           // guarded by mu
    Stop stop = Stop::kNo;            // guarded by mu
    bool idle = false;          // guarded by mu: the worker sleeps, or is about to; a push wakes it
    bool busy = false;          // guarded by mu: an item is in the handler
    bool exited = false;        // guarded by mu: the worker left its loop
    bool lost = false;          // guarded by mu: the worker died in the handler
    std::uint32_t waiting = 0;  // guarded by mu: producers in push_until
    std::uint64_t handled = 0;  // guarded by mu
    std::uint64_t refused = 0;  // guarded by mu
    std::uint64_t discarded = 0;  // guarded by mu
  };

  PushResult push(std::size_t worker, Task&& task,
                  std::optional<std::chrono::steady_clock::time_point> deadline) {
    Lane& lane = lanes_[worker];
    bool wake = false;
    {
      std::unique_lock lock(lane.mu);
      auto closed = [&] { return lane.stop != Stop::kNo || lane.exited; };
      if (deadline && lane.ring.full() && !closed()) {
        ++lane.waiting;
        lane.room.wait_until(lock, *deadline, [&] { return !lane.ring.full() || closed(); });
        --lane.waiting;
      }
      if (closed()) return PushResult::kStopped;
      if (lane.ring.full()) {
        ++lane.refused;
        return PushResult::kFull;
      }
      lane.ring.push(std::move(task));
      wake = std::exchange(lane.idle, false);
    }
    if (wake) threads_.wake(worker);
    return PushResult::kQueued;
  }

  // Marks the worker gone however its loop ends (a handler that throws ends the thread, which
  // the registry logs), so that drain() and producers waiting for room stop waiting for it.
  struct LeaveGuard {
    Lane& lane;
    ~LeaveGuard() {
      {
        std::lock_guard lock(lane.mu);
        if (lane.busy) {  // the handler threw: its item never came back
          lane.lost = true;
          ++lane.discarded;
        }
        lane.exited = true;
        lane.busy = false;
        lane.idle = false;
      }
      lane.settled.notify_all();
      lane.room.notify_all();
    }
  };

  void run(std::size_t index) {
    Lane& lane = lanes_[index];
    LeaveGuard guard{lane};
    std::unique_lock lock(lane.mu);
    while (true) {
      if (!is_running() || lane.stop == Stop::kDiscard) break;
      if (lane.ring.empty()) {
        if (lane.stop == Stop::kDrain) break;
        lane.idle = true;
        lock.unlock();
        lane.settled.notify_all();
        PoolThreads::idle_sleep(options_.idle_check);
        lock.lock();
        continue;
      }
      lane.idle = false;
      {
        Task task = lane.ring.pop();
        lane.busy = true;
        // Waiting producers are woken once half the ring is free, not at every item: woken one
        // by one, each would fill the single free slot and wait again.
        const bool wake_producers =
            lane.waiting != 0 && lane.ring.size() <= lane.ring.capacity() / 2;
        lock.unlock();
        if (wake_producers) lane.room.notify_all();
        handler_(index, task);
      }  // the item is destroyed before the lock is taken again
      lock.lock();
      lane.busy = false;
      ++lane.handled;
      if (lane.ring.empty()) lane.settled.notify_all();
    }
  }

  const WorkPoolOptions options_;
  const Handler handler_;
  std::unique_ptr<Lane[]> lanes_;
  PoolThreads threads_;
  std::mutex stop_mu_;
  bool joined_ = false;  // guarded by stop_mu_
};

}  // namespace qarvo::platform
