// store/tva_show.h: how time value arrays are shown: the unit display table, the JSON data series
// rows and the `db showitem` text.
// Locks: none (the caller holds the LDB's lock).
#pragma once

#include <cstdint>
#include <optional>
#include <span>

#include "common/status.h"
#include "store/tva.h"

namespace qarvo {
class MessageSink;
}

namespace qarvo::store {

struct TvaUnit {
  const char* name;       // "packets", "bytes", ...
  const char* rate_name;  // "pkts/s", "bit/s", ...
  unsigned rate_multiplier;
};
// The display of a unit type; nullopt for a type without one.
std::optional<TvaUnit> tva_unit(std::uint32_t unittype) noexcept;

// JSON data rows of `tvas` (each already validated) for the rotating axes, oldest first, between
// start and end (when not given: those of `axis` of the first TVA). In rate mode each bin is
// shown as bin x multiplier / dx.
struct TvaTimeRange {
  std::uint64_t start, end;
};
Status tva_series(MessageSink& out, std::span<const TvaConstBytes> tvas, unsigned axis,
                  std::optional<TvaTimeRange> range, const char* indent, bool rate,
                  unsigned multiplier);

// The `db showitem` body of one TVA item; `with_series` adds each axis's data series.
void tva_show(MessageSink& out, TvaConstBytes data, std::uint32_t unittype, bool with_series);

}  // namespace qarvo::store
