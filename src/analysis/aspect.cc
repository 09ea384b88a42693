/*
 * Builds and looks up a site's aspects. set_components derives a record's key layout and its
 * direction and state flags from its component list. aspect_default_formats builds caption and
 * header templates from the same list. aspect_table_create makes a table whose slot 0 holds the
 * built-in total aspect. AspectTable::place stores a record in a slot and copies its name and item
 * type into a separately locked entry array, so entry() can answer without the table lock.
 * aspect_find_locked scans the slots and relies on the caller holding the table lock.
 */
#include "analysis/aspect.h"

#include <cstdio>

#include "common/text.h"
#include "platform/util.h"
#include "store/ldb.h"

namespace qarvo::analysis {

namespace {

// True when the component's field is the destination side of a pair (port_dst, ip_dst, ...) or
// the component is a pair itself.
bool has_destination_field(const flow::Component& c) {
  // A component counts when it is a pair itself, or when some pair's destination offset equals its
  // offset; the whole component table is scanned on each call.
  if (c.is_pair()) return true;
  for (const flow::Component& p : flow::component_table())
    if (p.is_pair() && p.offset_dst == c.offset) return true;
  return false;
}

}  // namespace

void Aspect::set_components(std::vector<KeyComponent> list) {
  components = std::move(list);
  layout = KeyLayout::compile(components);
  // Components with no component pointer are skipped; the flags only move away from the record's
  // initial values.
  for (const KeyComponent& c : components) {
    if (c.component == nullptr) continue;
    if (has_destination_field(*c.component)) local_direction = false;
    if (c.component->kind == flow::RenderKind::kFlowState) all_states = true;
  }
}

namespace {

// One component's template by its display style; `name_suffix` follows "#name", `suffix` the
// plain value.
std::string component_format(const flow::Component& c, const char* name_suffix,
                             const char* suffix) {
  const std::string n(c.name);
  // Style 2 shows the name, 3 the name then the value in parentheses, 4 the value then the name,
  // and any other style the value alone; e.g. style 3 for "port" gives "%flow:port#name%
  // (%flow:port%)".
  switch (c.style) {
    case 2:
      return platform::string_printf("%%flow:%s#name%s%%", n.c_str(), name_suffix);
    case 3:
      return platform::string_printf("%%flow:%s#name%s%% (%%flow:%s%s%%)", n.c_str(), name_suffix,
                                     n.c_str(), suffix);
    case 4:
      return platform::string_printf("%%flow:%s%s%% (%%flow:%s#name%s%%)", n.c_str(), suffix,
                                     n.c_str(), name_suffix);
    default:
      return platform::string_printf("%%flow:%s%s%%", n.c_str(), suffix);
  }
}

}  // namespace

std::pair<std::string, std::string> aspect_default_formats(std::span<const KeyComponent> list) {
  std::string caption, header;
  for (const KeyComponent& c : list) {
    if (c.component == nullptr) continue;
    // Components are joined by ", ", and null components add neither text nor a separator.
    if (!caption.empty()) {
      caption += ", ";
      header += ", ";
    }
    caption += component_format(*c.component, "", "");
    // The header variant puts ".header" after "#name" and "#header" after the plain value.
    header += component_format(*c.component, ".header", "#header");
  }
  return {caption, header};
}

std::shared_ptr<AspectTable> aspect_table_create() {
  auto table = std::make_shared<AspectTable>();
  auto total = std::make_shared<Aspect>();
  total->id = 0;
  total->name = kTotalAspectName;
  total->visible_name = kTotalVisibleName;
  total->itemtype = store::kItemTva;
  std::vector<KeyComponent> list;
  // Total is keyed by the single component "aspect" with mask 0.
  list.push_back({flow::find_component("aspect"), 0});
  total->set_components(std::move(list));
  total->caption_format = "Total";
  total->header_format = "Total";
  table->place(0, std::move(total));
  return table;
}

void AspectTable::place(std::uint32_t id, AspectPtr a) {
  // Ids of 32 or above are ignored without any change.
  if (id >= kAspectSlotCount) return;
  std::optional<Entry> e;
  // The entry is built before `a` is moved into the slot; a null `a` clears the entry.
  if (a) e = Entry{a->name, a->itemtype};
  slots[id] = std::move(a);
  // The slot is written under the caller's write lock, and the entry under entries_lock_, so
  // entry() readers never need the table lock.
  std::lock_guard lock(entries_lock_);
  entries_[id] = std::move(e);
}

std::optional<AspectTable::Entry> AspectTable::entry(std::uint32_t id) const {
  if (id >= kAspectSlotCount) return std::nullopt;
  std::lock_guard lock(entries_lock_);
  return entries_[id];
}

AspectPtr aspect_find_locked(const AspectTable& table, std::string_view name) {
  // Empty slots are skipped, and the first match in slot order is returned.
  for (const AspectPtr& a : table.slots)
    if (a && iequals(a->name, name)) return a;
  return nullptr;
}

}  // namespace qarvo::analysis
