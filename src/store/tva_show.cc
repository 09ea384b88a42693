/*
 * Renders time value arrays as text. A unit table supplies names and rate multipliers, and
 * tva_series writes JSON rows of bin values across several TVAs for a time range. tva_show prints
 * one validated TVA's header fields, totals, per-cell statistics and percentiles, optionally
 * followed by each rotating axis's series. Physical axis indexes are converted to logical ones
 * relative to the current axis before the accessors are called.
 */
#include "store/tva_show.h"

#include <time.h>

#include <algorithm>
#include <new>
#include <string>

#include "common/message_sink.h"
#include "platform/util.h"

namespace qarvo::store {
namespace msg {
inline constexpr char kNoItems[] = "No items, no data\n";
inline constexpr char kNoDetail[] = "TVA doesn't contain any detailed data\n";
inline constexpr char kNoMemory[] = "Couldn't allocate memory for entries cache\n";
inline constexpr char kUnknownUnit[] = "Unknown Unit Type %u\n";
inline constexpr char kBadData[] = "Item data is not a valid time value array (%zu bytes)\n";
}  // namespace msg

namespace {

using ull = unsigned long long;

constexpr const char* kDirectionName[] = {"positive", "negative"};
constexpr unsigned kPercentiles[] = {95, 80, 75};

std::string local_time(std::uint64_t t) {
  const time_t tt = static_cast<time_t>(t);
  struct tm tm {};
  if (localtime_r(&tt, &tm) == nullptr) return "?";
  char buf[64];
  const std::size_t n = strftime(buf, sizeof buf, "%Y-%m-%d %H:%M:%S %Z", &tm);
  return std::string(buf, n);
}

// One data row of the series: the bin's start and the values of every TVA and direction.
void append_row(std::string& out, std::span<const TvaConstBytes> tvas, unsigned axis,
                std::uint64_t index, std::uint64_t bin_start, const char* indent, bool rate,
                unsigned multiplier, std::uint32_t dx) {
  // Each row is keyed by the bin's start time, then holds one bracketed list per TVA with one
  // value per direction of that TVA.
  out += platform::string_printf("%s\"%llu\": [ ", indent, static_cast<ull>(bin_start));
  for (std::size_t t = 0; t < tvas.size(); ++t) {
    if (t > 0) out += ", ";
    out += "[";
    const unsigned dirs = tva_directions(tvas[t]);
    for (unsigned d = 0; d < dirs; ++d) {
      if (d > 0) out += ",";
      double v = tva_bin(tvas[t], axis, d, index).value_or(0.0);
      // Rate mode turns a bin amount into a per-second rate scaled by the unit; e.g. 1500 bytes in
      // a 300 s bin with multiplier 8 shows 40.00.
      if (rate) v = v * multiplier / dx;
      out += platform::string_printf(" %0.2f", v);
    }
    out += " ]";
  }
  out += " ]";
}

}  // namespace

std::optional<TvaUnit> tva_unit(std::uint32_t unittype) noexcept {
  switch (unittype) {
    case 1:
      return TvaUnit{"packets", "pkts/s", 1};
    case 2:
      return TvaUnit{"bytes", "bit/s", 8};
    case 3:
      return TvaUnit{"octperpkt", "octperpkt/s", 1};
    case 4:
      return TvaUnit{"flows", "flows/s", 1};
    default:
      return std::nullopt;
  }
}

Status tva_series(MessageSink& out, std::span<const TvaConstBytes> tvas, unsigned axis,
                  std::optional<TvaTimeRange> range, const char* indent, bool rate,
                  unsigned multiplier) {
  if (tvas.empty()) {
    out.msg(msg::kNoItems);
    return kFailed;
  }
  const TvaConstBytes first = tvas[0];
  const std::uint32_t dx = tva_resolution(first);
  const std::uint32_t n = tva_numentries(first);
  // Without a resolution or bins there are no rows to show; this returns status 403 rather than
  // kFailed.
  if (dx == 0 || n == 0) {
    out.msg(msg::kNoDetail);
    return Status{403};
  }
  // The default range is the span of logical axis `axis`, direction 0, of the first TVA.
  if (!range) range = TvaTimeRange{tva_x0(first, axis, 0), tva_xn(first, axis, 0)};
  try {
    std::string text;
    bool any = false;
    // Oldest axis first: previous, then current.
    for (unsigned l = tva_rotating(first); l-- > 0;) {
      const std::uint64_t x0 = tva_x0(first, l, 0), xn = tva_xn(first, l, 0);
      const std::uint64_t lo = std::max(range->start, x0), hi = std::min(range->end, xn);
      if (hi <= lo) continue;  // the axis lies outside the range
      // The range is clipped to the axis and turned into bin indexes; e.g. x0 1000, dx 60, range
      // 1130 to 1300 gives bins 2, 3 and 4, with the end capped at numentries.
      const std::uint64_t from = (lo - x0) / dx;
      const std::uint64_t to = std::min<std::uint64_t>((hi - x0) / dx, n);
      for (std::uint64_t i = from; i < to; ++i) {
        if (any) text += ",\n";
        append_row(text, tvas, l, i, x0 + i * dx, indent, rate, multiplier, dx);
        any = true;
      }
    }
    if (any) text += "\n";
    // Everything is built first and sent in one data call, so an allocation failure sends no
    // partial rows.
    if (!text.empty()) out.data("%s", text.c_str());
  } catch (const std::bad_alloc&) {
    out.msg(msg::kNoMemory);
    return kFailed;
  }
  return kOk;
}

void tva_show(MessageSink& out, TvaConstBytes data, std::uint32_t unittype, bool with_series) {
  const std::optional<TvaUnit> unit = tva_unit(unittype);
  // An unknown unit type is reported as data and nothing else is shown.
  if (!unit) {
    out.data(msg::kUnknownUnit, static_cast<unsigned>(unittype));
    return;
  }
  // The bytes are checked before any accessor reads them; a malformed item prints only its size.
  if (!tva_valid(data)) {
    out.data(msg::kBadData, data.size());
    return;
  }
  const std::uint32_t dx = tva_resolution(data);
  const unsigned kind = tva_kind(data), dirs = tva_directions(data);
  const unsigned rotating = tva_rotating(data), cur = tva_current_axis(data);
  const bool detail = dx > 0 && tva_numentries(data) > 0;
  // The item type is inferred from the shape: no resolution means a counter; otherwise one
  // direction means tva_single.
  const char* real = dx == 0 ? "tva_counter" : dirs == 1 ? "tva_single" : "tva";
  const char* rate_name = unit->rate_name;
  const double mult = unit->rate_multiplier;
  out.data("Real Item Type    : %s\n", real);
  out.data("Resolution   (dx) : %llu\n", static_cast<ull>(dx));
  out.data("Axises            : %u\n", kind * dirs);
  out.data("Current Axis      : %u\n", cur);
  out.data("Max Axis X        : %u\n", kind);
  out.data("Max Axis Y        : %u\n", dirs);
  out.data("Numentries        : %u\n", static_cast<unsigned>(tva_numentries(data)));
  out.data("Unit Type         : %s\n", unit->name);
  out.data("Rate Multiplier   : %u\n", unit->rate_multiplier);
  if (kind == 3) out.data("Last Synchronized : %s\n", tva_synced(data) ? "yes" : "no");

  // Header totals by physical axis, then the grand total as axis 3 ("both").
  struct AxisSum {
    unsigned phys;
    long double total;
    std::uint64_t inserts;
  };
  AxisSum sums[4];
  unsigned nsums = 0;
  for (unsigned a = 0; a < kind; ++a) {
    // Totals are read by physical axis from the header, but tva_inserts takes a logical axis; e.g.
    // with current axis 1 of 2 rotating, physical 0 is logical 1.
    sums[nsums++] = {
        a, tva_get_ld(data.data() + tvafmt::kAxisTotal + 12 * a),
        tva_inserts(data, a == kTvaLastAxis ? kTvaLastAxis : (a + rotating - cur) % rotating)};
  }
  // Index 3 labels the grand total, summed over all axes and directions via kTvaAll.
  sums[nsums++] = {3, tva_total(data, kTvaAll, kTvaAll), tva_inserts(data, kTvaAll)};
  for (unsigned i = 0; i < nsums; ++i) {
    out.data("Total[%2u]         : %Lf (%s)\n", sums[i].phys, sums[i].total,
             tva_axis_name(data, sums[i].phys));
  }
  for (unsigned i = 0; i < nsums; ++i) {
    out.data("Inserts[%2u]       : %llu (%s)\n", sums[i].phys, static_cast<ull>(sums[i].inserts),
             tva_axis_name(data, sums[i].phys));
  }
  for (unsigned i = 0; i < nsums; ++i) {
    // An axis without inserts shows an average of 0 instead of dividing by zero.
    const long double avg =
        sums[i].inserts == 0 ? 0 : sums[i].total / static_cast<long double>(sums[i].inserts);
    out.data("AverageInsert[%2u] : %Lf (%s)\n", sums[i].phys, avg,
             tva_axis_name(data, sums[i].phys));
  }

  // The last block keeps its index, while rotating axes count back from the current physical axis.
  auto logical = [&](unsigned phys) {
    return phys == kTvaLastAxis ? kTvaLastAxis : (phys + rotating - cur) % rotating;
  };
  // Gives the bin number of time t on an axis starting at x0, or 0 for a counter (dx 0) or a time
  // before the start; e.g. x0 1000, dx 60, t 1190 gives 3.
  auto bin_no = [&](std::uint64_t t, std::uint64_t x0) -> ull {
    return dx == 0 || t < x0 ? 0 : static_cast<ull>((t - x0) / dx);
  };
  auto since = [](std::uint64_t t, std::uint64_t x0) -> ull {
    return t < x0 ? 0 : static_cast<ull>(t - x0);
  };
  for (unsigned a = 0; a < kind; ++a) {
    const unsigned l = logical(a);
    for (unsigned d = 0; d < dirs; ++d) {
      const std::uint64_t x0 = tva_x0(data, l, d), xn = tva_xn(data, l, d);
      const std::uint64_t xf = tva_xf(data, l, d), xl = tva_xl(data, l, d);
      out.data("\n");
      out.data("Axis              : %u (%s %s)\n", a, tva_axis_name(data, a), kDirectionName[d]);
      out.data("Start        (x0) : %12llu (%6llu) %s\n", static_cast<ull>(x0), bin_no(x0, x0),
               local_time(x0).c_str());
      out.data("End          (xn) : %12llu (%6llu) %s (%llu)\n", static_cast<ull>(xn),
               bin_no(xn, x0), local_time(xn).c_str(), since(xn, x0));
      out.data("Used Numentries   : %llu\n", bin_no(xn, x0));
      out.data("First        (xf) : %12llu (%6llu) %s\n", static_cast<ull>(xf), bin_no(xf, x0),
               local_time(xf).c_str());
      out.data("Last         (xl) : %12llu (%6llu) %s (%llu)\n", static_cast<ull>(xl),
               bin_no(xl, x0), local_time(xl).c_str(), since(xl, x0));
      out.data("Total       (tot) : %Lf %s\n", tva_total(data, l, d), unit->name);
      // Averages, minima and maxima are rates and are scaled by the unit's multiplier, e.g. 8 to
      // show bytes as bits.
      out.data("Average     (avg) : %f %s\n", static_cast<double>(tva_average(data, l, d)) * mult,
               rate_name);
      out.data("Minimum     (min) : %f %s\n", tva_minimum(data, l, d) * mult, rate_name);
      out.data("Maximum     (max) : %f %s\n", tva_maximum(data, l, d) * mult, rate_name);
      // Percentiles need bins, so they are skipped for items without detail rows.
      if (detail) {
        for (unsigned p : kPercentiles) {
          out.data("%u percentile     : %f %s\n", p, tva_percentile_direction(data, l, d, p) * mult,
                   rate_name);
        }
      }
    }
  }
  if (detail) {
    for (unsigned a = 0; a < rotating; ++a) {
      const unsigned l = logical(a);
      out.data("Percentile's (%s)\n", tva_axis_name(data, a));
      for (unsigned p : kPercentiles) {
        out.data("%u percentile     : %f %s\n", p, tva_percentile_standard(data, l, p) * mult,
                 rate_name);
      }
      for (unsigned p : kPercentiles) {
        out.data("%uo percentile    : %f %s\n", p, tva_percentile_oku(data, l, p) * mult,
                 rate_name);
      }
    }
  }
  if (with_series) {
    for (unsigned a = 0; a < rotating; ++a) {
      const unsigned l = logical(a);
      out.data("Datablock %u (%s)\n", a, tva_axis_name(data, a));
      const TvaConstBytes one[] = {data};
      // With no range given, tva_series clips to axis l's own span and shows amounts rather than
      // rates; the first failure stops the remaining axes.
      if (!tva_series(out, one, l, std::nullopt, "", false, unit->rate_multiplier).ok()) break;
    }
  }
}

}  // namespace qarvo::store
