// store/period_set_impl.h: what the parts of the period database sets share (period_set.cc and
// period_rotate.cc) and their tests. Other modules use store/period_set.h.
#pragma once

#include <array>
#include <cstdint>
#include <shared_mutex>
#include <span>

#include "store/period_set.h"

namespace qarvo::store {

// The global list. Walk it holding bdb_list_mutex() (shared is enough to read).
std::shared_mutex& bdb_list_mutex() noexcept;
Bdb* bdb_list_head() noexcept;

// Releases one use of each set under one acquisition of the list lock (bdb_close for many).
void bdb_close_many(std::span<Bdb* const> sets);

// A set flagged for removal also leaves the built-in aspect "total" (aspect id 0, keyed by aspect
// id) of its site, domain and unit: deletes the item keyed by the set's aspect id from that
// period's "total" database when it exists. The names are found first, with no lock held; the
// entry is removed under the set's lock.
using TotalNames = std::array<DbName, kPeriodCount>;
TotalNames total_names(const Bdb& set);
void forget_total_entry(const Bdb& set, std::uint8_t period, const DbName& name);

}  // namespace qarvo::store
