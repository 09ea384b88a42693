// The item and unit type tables, the fixed databases and the key order.
#include <bit>
#include <cstring>

#include "common/text.h"
#include "store/ldb.h"
#include "store/ldb_impl.h"

namespace qarvo::store {

static_assert(std::endian::native == std::endian::little,
              "key comparison finds the first differing byte with a little-endian load");

namespace {

// Indexed by item type code; the static_assert below ties the count to kItemTypeMax so
// item_type_name() never reads past the end.
constexpr const char* kItemTypeNames[] = {
    "unknown",        "tva_single",   "tva",       "tva_counter", "string",
    "uint8",          "uint16",       "uint32",    "uint64",      "unused",
    "system",         "session",      "site",      "temporary",   "netflow_template",
    "vevovuzu_other", "flowfileinfo", "acl",       "ip",          "asn",
    "port",           "domain",       "interface", "mask",        "raw"};
static_assert(std::size(kItemTypeNames) == kItemTypeMax + 1);

struct UnitName {
  const char* name;
  const char* rate;
};
// Each unit has a plain name and a rate name, indexed by unit type code; octets are reported as a
// bit rate.
constexpr UnitName kUnitNames[] = {{"things", "things/s"}, {"packets", "packets/s"},
                                   {"octets", "bits/s"},   {"octperpkt", "opr/s"},
                                   {"flows", "flows/s"},   {"items", "items/s"}};
static_assert(std::size(kUnitNames) == kUnitTypeMax + 1);

}  // namespace

const char* item_type_name(std::uint32_t code) noexcept {
  // Codes above the maximum give nullptr.
  return code <= kItemTypeMax ? kItemTypeNames[code] : nullptr;
}
const char* unit_type_name(std::uint32_t code) noexcept {
  return code <= kUnitTypeMax ? kUnitNames[code].name : nullptr;
}
const char* unit_rate_name(std::uint32_t code) noexcept {
  return code <= kUnitTypeMax ? kUnitNames[code].rate : nullptr;
}

// Case-insensitive linear search; returns the first matching code, or nullopt.
std::optional<std::uint16_t> item_type_by_name(std::string_view name) noexcept {
  for (std::uint16_t i = 0; i <= kItemTypeMax; ++i) {
    if (iequals(kItemTypeNames[i], name)) return i;
  }
  return std::nullopt;
}

std::optional<std::uint16_t> unit_type_by_name(std::string_view name) noexcept {
  for (std::uint16_t i = 0; i <= kUnitTypeMax; ++i) {
    if (iequals(kUnitNames[i].name, name)) return i;
  }
  return std::nullopt;
}

// Linear search of kFixedDbs by the low part of the identity; first match wins, nullptr if none.
const FixedDb* fixed_db(Identity low) noexcept {
  for (const FixedDb& f : kFixedDbs) {
    if (f.low == low) return &f;
  }
  return nullptr;
}

// TVA types are tested first, so they never fall through to the other kinds; anything unlisted
// sorts by storage address.
SortKind default_sort_kind(std::uint32_t itemtype) noexcept {
  if (is_tva_type(itemtype)) return SortKind::kTva;
  if (itemtype == kItemString) return SortKind::kString;
  if (itemtype == kItemUint64) return SortKind::kUint64;
  return SortKind::kStorage;
}

// Shorter keys order first; equal lengths compare bytewise from `start`, and a nonzero result is
// one more than the first differing index in magnitude, e.g. ±4 for a difference at byte 3.
int ldb_key_compare(const std::uint8_t* a, std::uint32_t alen, const std::uint8_t* b,
                    std::uint32_t blen, std::uint32_t start) noexcept {
  if (alen != blen) return alen < blen ? -1 : 1;
  std::uint32_t i = start;
  while (i + 8 <= alen) {
    std::uint64_t x, y;
    std::memcpy(&x, a + i, 8);
    std::memcpy(&y, b + i, 8);
    if (x != y) {
      i += static_cast<std::uint32_t>(std::countr_zero(x ^ y)) / 8;
      return a[i] < b[i] ? -static_cast<int>(i + 1) : static_cast<int>(i + 1);
    }
    i += 8;
  }
  for (; i < alen; ++i) {
    if (a[i] != b[i]) return a[i] < b[i] ? -static_cast<int>(i + 1) : static_cast<int>(i + 1);
  }
  return 0;
}

}  // namespace qarvo::store
