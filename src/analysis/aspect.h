// analysis/aspect.h: the aspect record and a site's aspect table. An aspect is an analysis
// dimension of a site: the ordered components (with masks) whose values form the key traffic is
// counted under, the item type of its data, item limits, an optional key filter, display formats
// and texts. Slot 0 holds the built-in aspect "total", made with the table, whose keys are the ids
// of the other aspects.
//
// Locks: the table's lock (the site's aspects lock, read-write) guards the slots, the highest id
// and every field of every record but the filter; it is taken after the site-table lock and
// before the domain-list lock (set periods holds it while it changes the domains' period sets).
// A record's filter sits in a FilterHolder guarded by the record's own filter lock (a leaf).
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "analysis/aspect_key.h"
#include "analysis/filter_holder.h"

namespace qarvo::analysis {

inline constexpr std::uint32_t kAspectSlotCount = 32;
inline constexpr std::uint32_t kDefaultItemsMax = 2000;
inline constexpr std::uint32_t kDefaultItemsLim = 4000;
inline constexpr std::uint32_t kMinItemsMax = 10;
inline constexpr char kTotalAspectName[] = "total";
inline constexpr char kTotalVisibleName[] = "Total";

class Aspect {
 public:
  Aspect() : filter(filter_lock) {}
  Aspect(const Aspect&) = delete;
  Aspect& operator=(const Aspect&) = delete;

  // Guards the filter only (a leaf); declared first because the holder is made with it.
  mutable std::shared_mutex filter_lock;
  std::uint32_t id = 0;
  std::uint32_t itemsmax = kDefaultItemsMax;
  std::uint32_t itemslim = kDefaultItemsLim;
  std::uint16_t itemtype = 0;
  std::string name;          // key name: lower-case letters, digits, "_" and "."
  std::string visible_name;  // at most 63 characters
  std::string comment;       // lines joined by a line feed; empty = none
  std::string description;   // empty = none
  std::string caption_format;
  std::string header_format;
  // Direction type: true "is_local", false "flow" (a component has a destination-side field).
  bool local_direction = true;
  // True when the aspect sees flows in every state, else only accepted ones.
  bool all_states = false;
  // (domain, unit) pairs that collect the aspect.
  std::uint32_t usecount = 0;
  std::vector<KeyComponent> components;
  KeyLayout layout;
  FilterHolder filter;

  // Sets the components, the layout and what the components imply (direction type, states).
  void set_components(std::vector<KeyComponent> list);
};

using AspectPtr = std::shared_ptr<Aspect>;

class AspectTable {
 public:
  mutable std::shared_mutex lock;
  std::array<AspectPtr, kAspectSlotCount> slots;
  std::uint32_t highest = 0;  // the highest id given out

  // What the store names an aspect's database files by (key name and item type), kept apart
  // under a leaf lock: the store asks for it while `set periods` holds the aspects lock.
  struct Entry {
    std::string name;
    std::uint16_t itemtype = 0;
  };
  // Sets slot `id` to `a` (null: empty) and publishes its entry; the caller holds the write lock.
  void place(std::uint32_t id, AspectPtr a);
  std::optional<Entry> entry(std::uint32_t id) const;

 private:
  mutable std::mutex entries_lock_;
  std::array<std::optional<Entry>, kAspectSlotCount> entries_;
};

// The default caption and header formats of a component list.
std::pair<std::string, std::string> aspect_default_formats(std::span<const KeyComponent> list);

// A table with the built-in aspect "total" in slot 0.
std::shared_ptr<AspectTable> aspect_table_create();

// Case-insensitive by key name; null when none (caller holds the table lock).
AspectPtr aspect_find_locked(const AspectTable& table, std::string_view name);

}  // namespace qarvo::analysis
