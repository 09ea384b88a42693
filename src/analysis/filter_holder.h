// analysis/filter_holder.h: where a domain or an aspect keeps one of its filters. The owner
// supplies its own read-write lock (a domain: the domain list's lock; an aspect: its own):
// analyzer threads take a reference under the read lock and evaluate without it; a new text is
// parsed first and, only when it parses, swapped in under the write lock. The old filter is freed
// when its last reference goes, after the lock is released, so no reader ever sees freed memory.
// A text that does not parse leaves the previous filter in place.
// Locks: the owner's lock (taken here for the swap and the copy only).
#pragma once

#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string_view>
#include <utility>

#include "analysis/filter.h"
#include "common/status.h"
#include "common/text.h"

namespace qarvo::analysis {

class FilterHolder {
 public:
  explicit FilterHolder(std::shared_mutex& owner_lock) : lock_(owner_lock) {}
  FilterHolder(const FilterHolder&) = delete;
  FilterHolder& operator=(const FilterHolder&) = delete;

  // The current filter (nullptr when none is set); stays valid while the caller holds it.
  std::shared_ptr<const Filter> current() const {
    std::shared_lock lock(lock_);
    return filter_;
  }
  // The same for a caller that already holds the owner's lock (read or write).
  const std::shared_ptr<const Filter>& current_locked() const noexcept { return filter_; }

  // Parses the text and replaces the filter: 200, or 400 with the parse message in env.out and the
  // previous filter kept. "none" (any case) or an empty text removes the filter.
  Status replace(const FilterEnv& env, std::string_view text) {
    std::shared_ptr<const Filter> next;
    if (!iequals(text, "none")) {
      std::unique_ptr<Filter> built = Filter::build(env, text);
      if (!built) return Status{400};
      if (!built->empty()) next = std::move(built);
    }
    swap_in(std::move(next));
    return Status{200};
  }
  // Installs an already built filter (nullptr: none).
  void swap_in(std::shared_ptr<const Filter> next) {
    {
      std::unique_lock lock(lock_);
      filter_.swap(next);
    }
    // `next` now holds the previous filter; it is released here, outside the lock.
  }

 private:
  std::shared_mutex& lock_;
  std::shared_ptr<const Filter> filter_;
};

}  // namespace qarvo::analysis
