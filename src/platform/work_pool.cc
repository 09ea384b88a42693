/*
 * Thin wrappers through which a work pool makes, wakes, joins and idles its worker threads using
 * the thread registry. start() fills the thread list that wake() and join_all() then index by
 * worker number.
 */
#include "platform/work_pool.h"

namespace qarvo::platform {

bool PoolThreads::start(MessageSink* sink, std::span<const std::string> names,
                        const std::function<void(std::size_t)>& body) {
  threads_.reserve(names.size());
  for (std::size_t i = 0; i < names.size(); ++i) {
    ThreadRef t = thread_register(
        sink, names[i], [body, i] { body(i); }, true);
    if (!t) return false;
    threads_.push_back(std::move(t));
  }
  return true;
}

void PoolThreads::wake(std::size_t index) {
  if (index < threads_.size()) thread_wake(*threads_[index]);
}

void PoolThreads::join_all() {
  // A thread that shutdown already reaped (or cancelled) is claimed: thread_join returns at once.
  for (const ThreadRef& t : threads_) thread_join(t);
}

// Splits the period into the seconds and nanoseconds that thread_sleep takes. For example, 5000 ms
// becomes 5 s and 0 ns, and 1500 ms becomes 1 s and 500000000 ns.
void PoolThreads::idle_sleep(std::chrono::milliseconds period) {
  const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(period);
  const auto rest = std::chrono::duration_cast<std::chrono::nanoseconds>(period - seconds);
  (void)thread_sleep(static_cast<unsigned>(seconds.count()), static_cast<long>(rest.count()));
}

}  // namespace qarvo::platform
