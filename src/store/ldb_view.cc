// Value-sorted views and trimming. A view is built on demand into a vector owned by a shared
// pointer; the database keeps the last one (with its selectors) and hands it to later queries with
// the same selectors while it is fresh, each query walking it with its own cursor. Any change to
// the items drops the kept view.
#include <strings.h>

#include <algorithm>
#include <ctime>
#include <functional>
#include <memory>
#include <utility>

#include "common/bytes.h"
#include "store/ldb.h"
#include "store/ldb_env.h"
#include "store/ldb_impl.h"

namespace qarvo::store {

namespace {

bool by_address(const Ldr* a, const Ldr* b) { return std::less<const Ldr*>()(a, b); }

// The TVA total a pair of sort selectors ranks by.
std::optional<long double> tva_rank(const Ldr* item, std::uint32_t axis, std::uint32_t direction) {
  std::uint32_t a = 42;
  std::uint32_t d = 42;
  if (axis <= 2) {
    a = axis;
    if (direction == 2) d = 0;
    if (direction == 3) d = 1;
  }
  return ldb_env().tva_total(item->data_span(), a, d);
}

template <typename Rank>
void sort_ranked(std::vector<Ldr*>& all, Rank rank) {
  using Value = decltype(rank(all.front()));
  std::vector<std::pair<Value, Ldr*>> ranked;
  ranked.reserve(all.size());
  for (Ldr* item : all) ranked.emplace_back(rank(item), item);
  std::sort(ranked.begin(), ranked.end(), [](const auto& a, const auto& b) {
    return a.first != b.first ? a.first > b.first : by_address(a.second, b.second);
  });
  for (std::size_t i = 0; i < ranked.size(); ++i) all[i] = ranked[i].second;
}

// Every item, highest ranked first; ties (and TVA items without totals) by storage address.
std::vector<Ldr*> rank_all(Ldb* db, SortKind kind, std::uint32_t axis, std::uint32_t direction) {
  std::vector<Ldr*> all;
  all.reserve(db->items);
  db->keys.for_each([&](Ldr* item) { all.push_back(item); });
  if (all.empty()) return all;
  switch (kind) {
    case SortKind::kStorage:
      std::sort(all.begin(), all.end(), by_address);
      break;
    case SortKind::kString:
      std::sort(all.begin(), all.end(), [](const Ldr* a, const Ldr* b) {
        std::uint32_t n = std::min(a->datalen, b->datalen);
        int c = ::strncasecmp(reinterpret_cast<const char*>(a->data()),
                              reinterpret_cast<const char*>(b->data()), n);
        return c != 0 ? c < 0 : by_address(a, b);
      });
      break;
    case SortKind::kUint64:
      sort_ranked(all, [](const Ldr* item) -> std::uint64_t {
        return item->datalen < 8 ? 0 : get_be64(item->data());
      });
      break;
    case SortKind::kTva: {
      if (axis == 2) {
        for (Ldr* item : all) ldb_env().tva_sync_last(item->data_span());
      }
      bool have_totals = true;
      for (const Ldr* item : all) {
        if (!tva_rank(item, axis, direction)) {
          have_totals = false;
          break;
        }
      }
      if (!have_totals) {
        std::sort(all.begin(), all.end(), by_address);
        break;
      }
      sort_ranked(all, [&](const Ldr* item) { return *tva_rank(item, axis, direction); });
      break;
    }
  }
  return all;
}

// The first item in key order (from the key-order list when it is current). Caller holds cache_mu.
const Ldr* first_by_key(Ldb* db) {
  if (db->order_valid.load(std::memory_order_relaxed)) {
    for (std::size_t i = db->order_first; i < db->order.size(); ++i) {
      if (db->order[i] != nullptr) return db->order[i];
    }
    return nullptr;
  }
  const Ldr* first = nullptr;
  db->keys.for_each([&](const Ldr* item) {
    if (first == nullptr ||
        ldb_key_compare(item->key, item->keylen, first->key, first->keylen) < 0) {
      first = item;
    }
  });
  return first;
}

// A kept TVA view goes stale once the newest data of the first item in key order is 300 seconds
// old.
bool kept_view_is_stale(Ldb* db, SortKind kind) {
  if (kind != SortKind::kTva) return false;
  const Ldr* first = first_by_key(db);
  if (first == nullptr) return false;
  std::optional<std::uint64_t> last = ldb_env().tva_newest_last(first->data_span());
  if (!last) return false;
  auto now = static_cast<std::uint64_t>(std::time(nullptr));
  return now >= *last + 300;
}

}  // namespace

SortedView ldb_sorted(Ldb* db, std::uint32_t axis, std::uint32_t direction) {
  if (db == nullptr) return {};
  const SortKind kind = default_sort_kind(db->itemtype);
  std::lock_guard lock(db->cache_mu);
  const Ldb::KeptView* kept = db->view.get();
  const bool reuse = kept != nullptr && kept->kind == kind && kept->axis == axis &&
                     (kind != SortKind::kTva || kept->direction == direction) &&
                     !kept_view_is_stale(db, kind);
  if (!reuse) {
    auto items = std::make_shared<const std::vector<Ldr*>>(rank_all(db, kind, axis, direction));
    db->view = std::make_unique<Ldb::KeptView>(Ldb::KeptView{kind, axis, direction, items});
  }
  return SortedView(db->view->items);
}

void ldb_trim(Ldb* db) {
  // A limit below maxitems must not make the excess wrap around and empty the database.
  if (db->items <= db->maxitems) return;
  ldb_trim_always(db);
}

void ldb_trim_always(Ldb* db) {
  if (db->items > db->maxitems) {
    std::vector<Ldr*> ranked = rank_all(db, default_sort_kind(db->itemtype), 3, 1);
    std::uint32_t excess = db->items - db->maxitems;
    for (std::size_t i = ranked.size(); excess > 0 && i > 0; --excess) ldb_delete(db, ranked[--i]);
  }
  if (!is_tva_type(db->itemtype)) return;
  long double total = 0;
  long double inserts = 0;
  bool known = true;
  db->keys.for_each([&](const Ldr* it) {
    if (!known) return;
    std::optional<long double> t = ldb_env().tva_total(it->data_span(), 42, 42);
    std::optional<std::uint64_t> n = ldb_env().tva_total_inserts(it->data_span());
    if (!t || !n) {
      known = false;
      return;
    }
    total += *t;
    inserts += static_cast<long double>(*n);
  });
  if (known) db->avginsert = total / (inserts == 0 ? 1 : inserts);
}

void ldb_apply_limits(Ldb* db) {
  if (db != nullptr && db->maxitems != 0 && db->items > db->limititems) ldb_trim(db);
}

}  // namespace qarvo::store
