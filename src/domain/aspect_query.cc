// `aspect get data`: selection, special items and the JSON document.
#include "domain/aspect_query.h"

#include <algorithm>
#include <cmath>
#include <new>
#include <shared_mutex>
#include <string>

#include "admin/labels.h"
#include "admin/system_cmd.h"
#include "analysis/filter.h"
#include "cli/context.h"
#include "common/text.h"
#include "domain/aspect_render.h"
#include "domain/domain.h"
#include "platform/util.h"
#include "site/site_table.h"
#include "store/ldb_cmd.h"
#include "store/ldb_env.h"
#include "store/tva.h"
#include "store/tva_show.h"

namespace qarvo::domain {
namespace {

namespace msg {
constexpr char kBadDataItems[] = "Parameter dataitems is not a number (%s)\n";
constexpr char kNoLegendAfterData[] = "Missing parameter (legenditems after dataitems)\n";
constexpr char kBadLegendItems[] = "Parameter legenditems is not a number (%s)\n";
constexpr char kBadOffsetTop[] = "Parameter offset is not a valid number (%s)\n";
constexpr char kNoLegendItems[] = "Missing parameter (legenditems)\n";
constexpr char kNoOffset[] = "Missing parameter (offset)\n";
constexpr char kBadOffset[] = "Parameter offset is not a number (%s)\n";
constexpr char kNoFilter[] = "Missing parameter (filter)\n";
constexpr char kNoMatchAspect[] = "Missing parameter (matching aspect name)\n";
constexpr char kAspectNotFound[] = "Aspect '%s' not found for site %s\n";
constexpr char kNoMatchKey[] = "Missing parameter (matching key)\n";
constexpr char kBadMatchKey[] = "Given key for matching (%s) is invalid\n";
constexpr char kNoMatchComponent[] = "Missing parameter; need at least one component to match on\n";
constexpr char kNotInMatching[] = "Given component (%s) does not exist in matching aspect (%s)\n";
constexpr char kNotInSelected[] = "Given component (%s) does not exist in selected aspect (%s)\n";
constexpr char kUnknownSub[] = "Unknown sub-command '%s'\n";
constexpr char kUnknownOption[] = "Unknown option '%s'\n";
constexpr char kTotalOfTotals[] = "Can't show total for the totals\n";
constexpr char kNoTotalDb[] =
    "Total Database is not available, thus can't service request for 'other' or 'total' item\n";
constexpr char kNoTotalItem[] = "No data was collected yet (no total)\n";
constexpr char kWhyCallMe[] = "If you don't want any data nor any legend items, why call me?\n";
constexpr char kLegendOtherNeedsOther[] = "other is required to calculate legendother\n";
constexpr char kMatchOtherNeedsTotal[] = "matchtotal is required to calculate matchother\n";
constexpr char kNoDatabase[] = "No such database configured (%016llx)\n";
constexpr char kNotTvaItems[] = "Can only get dataitems from TVA and TVA Single itemtype\n";
constexpr char kNoMemOther[] = "Out of memory while duplicating other\n";
constexpr char kNoMemMatch[] = "Out of memory while duplicating mdatat\n";
constexpr char kNoMemItems[] = "No memory left for dataitems\n";
constexpr char kNoDataFound[] = "No data found\n";
constexpr char kEmptyDb[] = "No data available in database (%016llx / %s\n";
}  // namespace msg

// Status for a command that ran but had nothing to return.
constexpr Status kNotModified{304};
// Status for unparsable numbers and unknown sub-commands.
constexpr Status kBadNumber{403};

using Bytes = std::vector<std::uint8_t>;

// The logical axis a per-item statistic reads for a "when" (both: the current axis) and the one
// totals read (both: every rotating axis).
unsigned stat_axis(std::uint32_t when) { return when > 2 ? 0u : when; }
// A "when" above 2 sums every rotating axis for totals, while per-item statistics read axis 0.
unsigned total_axis(std::uint32_t when) { return when > 2 ? store::kTvaAll : when; }

// Sums both directions on the total axis for the given "when".
long double when_total(store::TvaConstBytes data, std::uint32_t when) {
  return store::tva_total(data, total_axis(when), store::kTvaAll);
}

// A grand total that is 0 up to the rounding of subtracting shown items from a total.
bool is_zero(long double grand, long double scale) {
  // The tolerance scales with the whole total. Example: a scale of 1e12 tolerates 1000, and any
  // scale below 1 tolerates 1e-9.
  return std::fabs(grand) <= 1e-9L * std::max<long double>(1.0L, std::fabs(scale));
}

// An empty TVA of the shape of `like` (kind, directions, bins, resolution, axis 0's bounds).
Bytes empty_like(store::TvaConstBytes like) {
  // Kind, directions and number of entries are copied so that tva_merge can add items of that
  // shape into the result.
  const unsigned kind = store::tva_kind(like), dirs = store::tva_directions(like);
  const std::uint32_t n = store::tva_numentries(like);
  Bytes out(store::tva_size(kind, dirs, n));
  store::tva_init(out, store::tva_x0(like, 0, 0), store::tva_xn(like, 0, 0),
                  store::tva_resolution(like), kind, dirs, n);
  return out;
}

// Owned copies of an item's key and value, so they stay usable after the database lock is
// released.
struct Candidate {
  Bytes key;
  Bytes data;
};

}  // namespace

// Works in three phases. Candidates are copied under the database lock; then, with no lock held,
// they are tested, the offset window is taken and the match total is built; then the special items
// are formed from the total and the match total. sel is reset first, so a failed call leaves it
// empty.
Status select_data(MessageSink& out, store::Ldb* db, const DataRequest& req, const Bytes* total,
                   const std::string& visible_name, DataSelection& sel) {
  sel = DataSelection{};
  // accept is set only by the filter and match sub-commands.
  const bool tested = static_cast<bool>(req.accept);
  std::vector<Candidate> candidates;
  std::uint32_t legend = 0, data = 0;
  {
    store::LdbWriteLock lock(db);
    const std::uint32_t count = store::ldb_items(db);
    if (count == 0) {
      out.msg(msg::kEmptyDb, static_cast<unsigned long long>(store::ldb_identity(db)),
              visible_name.c_str());
      return kNotModified;
    }
    // Client numbers are bounded by what the database holds before anything is allocated.
    legend = std::min(req.legenditems, count);
    // Series never exceed the legend count, and legendonly asks for none at all.
    data = req.legendonly ? 0 : std::min(std::min(req.dataitems, req.legenditems), count);
    // The TVA itemtype check applies only when series are wanted.
    if (data > 0 && store::ldb_itemtype(db) != store::kItemTva &&
        store::ldb_itemtype(db) != store::kItemTvaSingle) {
      out.msg(msg::kNotTvaItems);
      return kRefused;
    }
    try {
      const auto take = [&](const store::Ldr* item) {
        const store::TvaConstBytes bytes(item->data(), item->datalen);
        // Invalid items and items with a zero total are dropped before they can fill or shift the
        // window, and the loop below reads on in their place.
        if (!store::tva_valid(bytes) || when_total(bytes, req.when) == 0) return;
        candidates.push_back(
            {Bytes(item->key, item->key + item->keylen), Bytes(bytes.begin(), bytes.end())});
      };
      if (req.sub == DataRequest::Sub::kKeys) {
        // Keys are taken in the order given. Missing keys are skipped, and a key given twice
        // becomes two candidates.
        for (const Bytes& k : req.keys) {
          const store::Ldr* item =
              store::ldb_find(db, k.data(), static_cast<std::uint32_t>(k.size()));
          if (item) take(item);
        }
      } else {
        // Without a key test only the window is needed, unless the match total counts all.
        const std::size_t want =
            tested || req.matchtotal ? count : static_cast<std::size_t>(req.offset) + legend;
        // The reserve is capped at the item count, because want can only exceed it by way of the
        // offset.
        candidates.reserve(std::min<std::size_t>(want, count));
        store::SortedView view = store::ldb_sorted(db, req.when, req.direction);
        while (candidates.size() < want) {
          const store::Ldr* item = view.next();
          if (!item) break;
          take(item);
        }
      }
    } catch (const std::bad_alloc&) {
      out.msg(msg::kNoMemItems);
      return kFailed;
    }
  }

  // No lock from here on: keys are tested (a filter may look up the site's domains).
  const bool keyed = req.sub == DataRequest::Sub::kKeys;
  // In keys mode every candidate is shown; otherwise at most the legend or data count, whichever
  // is larger.
  const std::uint32_t shown_max =
      keyed ? static_cast<std::uint32_t>(candidates.size()) : std::max(legend, data);
  Bytes matchtotal;
  std::vector<const Bytes*> series;
  std::uint32_t skipped = 0;
  try {
    for (Candidate& c : candidates) {
      // The test runs before the match total is added to, so the match total sums only accepted
      // keys, including those skipped by the offset and those past the window.
      if (tested && !req.accept(c.key)) continue;
      if (req.matchtotal) {
        // The first accepted item sets the shape of the empty sum it is then added into.
        if (matchtotal.empty()) matchtotal = empty_like(c.data);
        store::tva_merge(matchtotal, c.data, 1.0L);
      }
      // The offset counts only accepted items and is ignored in keys mode.
      if (!keyed && skipped < req.offset) {
        ++skipped;
        continue;
      }
      const auto n = static_cast<std::uint32_t>(sel.items.size());
      // Once the window is full, the loop stops unless the match total still needs the remaining
      // items.
      if (n >= shown_max) {
        if (!req.matchtotal) break;
        continue;
      }
      DataItem item;
      // Example: 10 legend items and 3 data items make the first 3 shown items both legend and
      // series, and the next 7 legend only. graphonly clears legend, and legendonly clears series.
      item.legend = !req.graphonly && (keyed || n < legend);
      item.series = !req.legendonly && (keyed || n < data);
      // An item that is neither legend nor series is not stored and does not use a place in the
      // window.
      if (!item.legend && !item.series) continue;
      // Moving is fine because candidates are not read again after this loop.
      item.key = std::move(c.key);
      item.data = std::move(c.data);
      sel.items.push_back(std::move(item));
    }
  } catch (const std::bad_alloc&) {
    out.msg(msg::kNoMemMatch);
    return kFailed;
  }
  if (sel.items.empty()) {
    out.msg(msg::kNoDataFound);
    return kNotModified;
  }
  for (const DataItem& i : sel.items)
    if (i.series) sel.series = true;

  // The special items: copies of the total or the match total, less what is shown.
  const auto less = [&](Bytes t, bool by_legend) {
    for (const DataItem& i : sel.items)
      if (by_legend ? i.legend : i.series) store::tva_merge(t, i.data, -1.0L);
    return t;
  };
  // A special whose remainder rounds to zero against its whole is dropped. Example: a total of
  // 1000 that is fully covered by the shown items gives no OTHER.
  const auto add = [&](const char* id, const char* caption, Bytes t, const Bytes& whole) {
    if (t.empty()) return;
    store::ldb_env().tva_sync_last(t);
    const long double scale = store::tva_total(whole, store::kTvaAll, store::kTvaAll);
    if (is_zero(store::tva_total(t, store::kTvaAll, store::kTvaAll), scale)) return;
    sel.specials.push_back({id, caption, std::move(t)});
  };
  try {
    // total is non-null only when the caller read the aspect's total item.
    if (total && (req.other || req.legendother || req.total)) {
      if (req.other) add("OTHER", "Other", less(*total, false), *total);
      if (req.legendother) add("LEGENDOTHER", "Others", less(*total, true), *total);
      if (req.total) add("TOTAL", "Total", *total, *total);
    }
  } catch (const std::bad_alloc&) {
    out.msg(msg::kNoMemOther);
    return kFailed;
  }
  try {
    // The match total stays empty when no candidate was accepted, and then neither match special
    // appears.
    if (req.matchtotal && !matchtotal.empty()) {
      if (req.matchother) add("MATCHOTHER", "Match Other", less(matchtotal, false), matchtotal);
      add("MATCHTOTAL", "Match Total", matchtotal, matchtotal);
    }
  } catch (const std::bad_alloc&) {
    out.msg(msg::kNoMemMatch);
    return kFailed;
  }
  return kOk;
}

// Writes the JSON in three outputs: the items array, then a data object produced directly by
// tva_series when there are series, then the header and axes. The first shown item, or else the
// first special, supplies the axis bounds, resolution and directions, so sel must hold at least
// one of the two.
void write_data_document(MessageSink& out, const DataSelection& sel, const DocumentInfo& info) {
  using platform::string_printf;
  // The multiplier scales the average, minimum, maximum and series values, but not the totals.
  const unsigned mul = rate_multiplier(info.unit);
  const unsigned axis = stat_axis(info.when), taxis = total_axis(info.when);
  std::string doc = "{\n\t\"expires_in\": 180,\n\t\"items\": [\n";
  bool first = true;
  // Totals are read on the total axis and the other statistics on the stat axis. Only graphed
  // items carry a color.
  const auto stats = [&](store::TvaConstBytes t, std::optional<unsigned> color) {
    const unsigned dirs = store::tva_directions(t);
    if (color) doc += string_printf("\t\t\t\"color\":\t\"#%06x\",\n", *color);
    doc += string_printf("\t\t\t\"total\":\t[ %.2Lf", store::tva_total(t, taxis, 0));
    if (dirs > 1) doc += string_printf(", %.2Lf", store::tva_total(t, taxis, 1));
    doc += " ],\n";
    const auto row = [&](const char* name, auto fn, const char* end) {
      doc += string_printf("\t\t\t\"%s\":\t[ %.2f", name, static_cast<double>(fn(0)) * mul);
      if (dirs > 1) doc += string_printf(", %.2f", static_cast<double>(fn(1)) * mul);
      doc += end;
    };
    row(
        "average", [&](unsigned d) { return store::tva_average(t, axis, d); }, " ],\n");
    row(
        "minimum", [&](unsigned d) { return store::tva_minimum(t, axis, d); }, " ],\n");
    row(
        "maximum", [&](unsigned d) { return store::tva_maximum(t, axis, d); }, " ]\n");
    doc += "\t\t}";
  };
  // Counts graphed items only, so colors follow graph order. Colors cycle through 31 rows of
  // kColors starting at row 1: positions 0 and 31 both use row 1.
  unsigned position = 0;
  for (std::size_t i = 0; i < sel.items.size(); ++i) {
    const DataItem& item = sel.items[i];
    if (!first) doc += ",\n";
    first = false;
    doc += "\t\t{\n\t\t\t\"id\":\t\t\"" + hex_text(item.key) + "\",\n";
    // Captions are matched to items by index; an item without a caption gets an empty string.
    doc += "\t\t\t\"caption\":\t\"" +
           json_escape(i < info.captions.size() ? info.captions[i] : std::string()) + "\",\n";
    std::optional<unsigned> color;
    if (item.series) color = admin::kColors[1 + (position++ % 31)][1];
    stats(item.data, color);
  }
  for (const SpecialItem& s : sel.specials) {
    if (!first) doc += ",\n";
    first = false;
    // Special ids and captions are fixed literals, so they are not escaped.
    doc += string_printf("\t\t{\n\t\t\t\"id\":\t\t\"%s\",\n\t\t\t\"caption\":\t\"%s\",\n", s.id,
                         s.caption);
    stats(s.data, std::nullopt);
  }
  // The trailing comma is needed because either the data object or itemheader always follows.
  doc += "\n\t],";
  out.data("%s", doc.c_str());
  doc.clear();

  const store::TvaConstBytes lead = !sel.items.empty()
                                        ? store::TvaConstBytes(sel.items.front().data)
                                        : store::TvaConstBytes(sel.specials.front().data);
  bool wrote_series = false;
  // Series are written only when some item is graphed and the lead TVA has a resolution and
  // entries.
  if (sel.series && store::tva_resolution(lead) != 0 && store::tva_numentries(lead) != 0) {
    std::vector<store::TvaConstBytes> tvas;
    for (const DataItem& item : sel.items)
      if (item.series) tvas.emplace_back(item.data);
    out.data("\t\"data\": {\n");
    (void)store::tva_series(out, tvas, axis, std::nullopt, "\t\t", info.datarate, mul);
    out.data("\t},");
    wrote_series = true;
  }

  doc += "\t\"itemheader\":\t\"" + json_escape(info.header) + "\",\n";
  doc +=
      string_printf("\t\"directiontype\": \"%s\",\n", info.local_direction ? "is_local" : "flow");
  doc += string_printf("\t\"datatype\":\t\"%s\",\n", info.datarate ? "rate" : "volume");
  doc += string_printf("\t\"ratemul\":\t%u,\n", mul);
  doc += "\t\"axes\": {\n\t\t\"x\": {\n\t\t\t\"caption\":\t\"time\",\n";
  doc += "\t\t\t\"unit\":\t\t\"seconds\",\n";
  // A "when" above 2 takes the end from axis 0. The start comes from axis 1 when the lead has more
  // than one rotating axis.
  const unsigned xaxis = info.when > 2 ? 0u : info.when;
  std::uint64_t start = store::tva_x0(lead, xaxis, 0);
  if (info.when > 2 && store::tva_rotating(lead) > 1) start = store::tva_x0(lead, 1, 0);
  doc += string_printf("\t\t\t\"start\":\t%llu,\n", static_cast<unsigned long long>(start));
  doc += string_printf("\t\t\t\"end\":\t\t%llu",
                       static_cast<unsigned long long>(store::tva_xn(lead, xaxis, 0)));
  // The resolution is written only alongside a data object.
  if (wrote_series)
    doc += string_printf(",\n\t\t\t\"resolution\":\t%u", store::tva_resolution(lead));
  doc += "\n\t\t},\n\t\t\"y\": {\n";
  // The y captions follow the lead's number of directions.
  doc += store::tva_directions(lead) > 1 ? "\t\t\t\"caption\":\t[\"sent\", \"received\"],\n"
                                         : "\t\t\t\"caption\":\t[\"sent\"],\n";
  const char* unit = store::unit_type_name(static_cast<std::uint32_t>(info.unit));
  doc += string_printf("\t\t\t\"unit\":\t\t\"%s\"\n", unit ? unit : "unknown");
  doc += "\t\t}\n\t}\n}\n";
  out.data("%s", doc.c_str());
}

// ---- The command --------------------------------------------------------------------------------

namespace {

std::string text(std::string_view s) { return std::string(s); }

// Tells top's optional offset apart from the option words that may follow it.
bool starts_digit(std::string_view w) { return !w.empty() && w[0] >= '0' && w[0] <= '9'; }

// A component's bytes in keys of an aspect: offset and width; nullopt when it has none.
struct KeySlice {
  std::size_t offset, width;
};
// Components are matched by pointer identity. The offset is the sum of the widths of the defined
// components before the match.
std::optional<KeySlice> key_slice(const std::vector<analysis::KeyComponent>& list,
                                  const flow::Component* c) {
  std::size_t at = 0;
  for (const analysis::KeyComponent& k : list) {
    if (!k.component) continue;
    if (k.component == c) return KeySlice{at, k.component->width};
    at += k.component->width;
  }
  return std::nullopt;
}

// Parses a legenditems word into req (top's messages).
Status legend_word(cli::Context& ctx, cli::Args args, std::size_t& at, DataRequest& req) {
  if (at >= args.size()) {
    ctx.msg(msg::kNoLegendItems);
    return kNotFound;
  }
  const auto n = parse_decimal<std::uint32_t>(args[at]);
  if (!n) {
    ctx.msg(msg::kBadLegendItems, text(args[at]).c_str());
    return kBadNumber;
  }
  req.legenditems = *n;
  req.dataitems = *n;
  ++at;
  return kOk;
}

// `filter` and `match`: legenditems and the offset.
Status window_words(cli::Context& ctx, cli::Args args, std::size_t& at, DataRequest& req) {
  // filter and match both require legenditems followed by an offset.
  if (Status st = legend_word(ctx, args, at, req); !st.ok()) return st;
  if (at >= args.size()) {
    ctx.msg(msg::kNoOffset);
    return kNotFound;
  }
  const auto n = parse_decimal<std::uint32_t>(args[at]);
  if (!n) {
    ctx.msg(msg::kBadOffset, text(args[at]).c_str());
    return kBadNumber;
  }
  req.offset = *n;
  ++at;
  return kOk;
}

// `match`: the other aspect, its key and the components compared.
Status match_words(cli::Context& ctx, cli::Args args, std::size_t& at, const QueryScope& scope,
                   DataRequest& req) {
  if (at >= args.size()) {
    ctx.msg(msg::kNoMatchAspect);
    return kNotFound;
  }
  const std::string other_name = text(args[at++]);
  AspectCopy other;
  {
    const analysis::AspectTable& table = *scope.site->aspects;
    std::shared_lock lock(table.lock);
    const analysis::AspectPtr a = analysis::aspect_find_locked(table, other_name);
    if (!a) {
      ctx.msg(msg::kAspectNotFound, other_name.c_str(), scope.site->select_name.c_str());
      return kNotFound;
    }
    other = aspect_copy(*a);
  }
  if (at >= args.size()) {
    ctx.msg(msg::kNoMatchKey);
    return kNotFound;
  }
  const std::string key_text = text(args[at++]);
  // The key must be valid hex and exactly as long as the matching aspect's keys.
  const auto key = hex_bytes(key_text);
  std::size_t other_len = 0;
  for (const analysis::KeyComponent& k : other.components)
    if (k.component) other_len += k.component->width;
  if (!key || key->size() != other_len) {
    ctx.msg(msg::kBadMatchKey, key_text.c_str());
    return kRefused;
  }
  std::vector<std::pair<KeySlice, KeySlice>> compared;
  // Component names are read until the first word that is not one; the remaining words go to the
  // option loop.
  for (; at < args.size(); ++at) {
    const flow::Component* c = flow::find_component(args[at]);
    if (!c) break;
    const auto theirs = key_slice(other.components, c);
    if (!theirs) {
      ctx.msg(msg::kNotInMatching, text(args[at]).c_str(), other.name.c_str());
      return kNotFound;
    }
    const auto mine = key_slice(scope.aspect.components, c);
    if (!mine) {
      ctx.msg(msg::kNotInSelected, text(args[at]).c_str(), scope.aspect.name.c_str());
      return kNotFound;
    }
    compared.emplace_back(*mine, *theirs);
  }
  if (compared.empty()) {
    ctx.msg(msg::kNoMatchComponent);
    return kNotFound;
  }
  // Captures copies of the key and the offsets. For each named component, the candidate's bytes at
  // its own offset must equal the given key's bytes at the matching aspect's offset. Example:
  // ip_src at offset 0 here and at offset 16 there compares candidate bytes 0-15 with given bytes
  // 16-31.
  req.accept = [given = *key, compared](std::span<const std::uint8_t> k) {
    for (const auto& [mine, theirs] : compared) {
      // Rejects candidate keys too short to hold the component.
      if (mine.offset + mine.width > k.size()) return false;
      if (!std::equal(k.begin() + static_cast<std::ptrdiff_t>(mine.offset),
                      k.begin() + static_cast<std::ptrdiff_t>(mine.offset + mine.width),
                      given.begin() + static_cast<std::ptrdiff_t>(theirs.offset)))
        return false;
    }
    return true;
  };
  return kOk;
}

// The aspect's total item from the `total` database of the same selection.
Status read_total(cli::Context& ctx, const QueryScope& scope, Bytes& total) {
  // Aspect id 0 selects the totals database of the same selection and unit.
  const auto id = selection_identity(ctx, *scope.site, 0, ctx.unit);
  store::LdbRef db;
  if (id)
    db = open_existing("aspect_cmd_get_total", *id, store::kItemTva,
                       static_cast<std::uint32_t>(ctx.unit));
  if (!db) {
    ctx.msg(msg::kNoTotalDb);
    return kNotFound;
  }
  {
    store::LdbReadLock lock(db.get());
    // The total item's key is the aspect id stored as a single byte.
    const std::uint8_t key = static_cast<std::uint8_t>(scope.aspect.id);
    const store::Ldr* item = store::ldb_find(db.get(), &key, 1);
    if (item) total.assign(item->data(), item->data() + item->datalen);
  }
  // A missing or invalid total item yields 304, and the whole request stops there.
  if (total.empty() || !store::tva_valid(total)) {
    ctx.msg(msg::kNoTotalItem);
    return kNotModified;
  }
  return kOk;
}

}  // namespace

// The sub-command and its fixed words come first, then option words in any order. The request is
// checked, the aspect's database is read through select_data, captions are rendered with no lock
// held, and the document is written.
Status aspect_get_data(cli::Context& ctx, cli::Args args) {
  std::optional<QueryScope> scope = query_scope(ctx);
  if (!scope) return kNotFound;
  DataRequest req;
  req.when = std::min<std::uint32_t>(ctx.when, 3);
  const std::string_view sub = args[0];
  std::size_t at = 1;
  if (iequals(sub, "top")) {
    // "top @D L" sets D data items and L legend items. Example: "top @3 10" graphs 3 items and
    // lists 10.
    if (at < args.size() && !args[at].empty() && args[at][0] == '@') {
      const auto n = parse_decimal<std::uint32_t>(args[at].substr(1));
      if (!n) {
        ctx.msg(msg::kBadDataItems, text(args[at].substr(1)).c_str());
        return kBadNumber;
      }
      ++at;
      if (at >= args.size()) {
        ctx.msg(msg::kNoLegendAfterData);
        return kNotFound;
      }
      if (Status st = legend_word(ctx, args, at, req); !st.ok()) return st;
      req.dataitems = *n;
    } else if (Status st = legend_word(ctx, args, at, req); !st.ok()) {
      return st;
    }
    // The offset is optional and is recognised only by a leading digit, so options may follow L
    // directly.
    if (at < args.size() && starts_digit(args[at])) {
      const auto n = parse_decimal<std::uint32_t>(args[at]);
      if (!n) {
        ctx.msg(msg::kBadOffsetTop, text(args[at]).c_str());
        return kBadNumber;
      }
      req.offset = *n;
      ++at;
    }
  } else if (iequals(sub, "keys")) {
    // In keys mode the keys themselves are collected by the option loop.
    req.sub = DataRequest::Sub::kKeys;
  } else if (iequals(sub, "filter")) {
    req.sub = DataRequest::Sub::kFilter;
    if (Status st = window_words(ctx, args, at, req); !st.ok()) return st;
    if (at >= args.size()) {
      ctx.msg(msg::kNoFilter);
      return kNotFound;
    }
    analysis::FilterEnv env;
    env.out = &ctx;
    env.acls = &scope->site->acl_table;
    env.labels = &admin::label_store();
    env.domain = ctx.domain ? ctx.domain->id : 0;
    env.site_id = scope->site->id;
    env.site_name = scope->site->select_name;
    std::shared_ptr<const analysis::Filter> filter = analysis::Filter::build(env, args[at++]);
    if (!filter) return kRefused;
    // The rendering context is shared so the stored accept closure keeps it alive after this
    // function returns.
    auto site = std::make_shared<SiteRender>(scope->site);
    req.accept = [filter, site,
                  components = scope->aspect.components](std::span<const std::uint8_t> key) {
      flow::FlowRecord rec;
      // Keys that do not decode into a flow record are rejected.
      if (!analysis::key_to_flow(nullptr, components, key, rec, site.get()).ok()) return false;
      return filter->evaluate(rec);
    };
  } else if (iequals(sub, "match")) {
    req.sub = DataRequest::Sub::kMatch;
    if (Status st = window_words(ctx, args, at, req); !st.ok()) return st;
    if (Status st = match_words(ctx, args, at, *scope, req); !st.ok()) return st;
  } else {
    ctx.msg(msg::kUnknownSub, text(sub).c_str());
    return kBadNumber;
  }

  // When a direction word is given more than once, the last one wins.
  for (; at < args.size(); ++at) {
    const std::string_view w = args[at];
    if (iequals(w, "datarate"))
      req.datarate = true;
    else if (iequals(w, "legendonly"))
      req.legendonly = true;
    else if (iequals(w, "graphonly"))
      req.graphonly = true;
    else if (iequals(w, "other"))
      req.other = true;
    else if (iequals(w, "legendother"))
      req.legendother = true;
    else if (iequals(w, "total"))
      req.total = true;
    else if (iequals(w, "matchother"))
      req.matchother = true;
    else if (iequals(w, "matchtotal"))
      req.matchtotal = true;
    else if (const auto d = direction_word(w))
      req.direction = *d;
    else if (req.sub == DataRequest::Sub::kKeys) {
      // An unknown key is skipped like one the database does not hold.
      if (auto k = hex_bytes(w)) req.keys.push_back(std::move(*k));
    } else {
      ctx.msg(msg::kUnknownOption, text(w).c_str());
      return kRefused;
    }
  }
  if (req.sub == DataRequest::Sub::kKeys) {
    // The window is sized to the keys given; with no keys both counts are 0 and the check below
    // refuses the request.
    req.legenditems = req.dataitems = static_cast<std::uint32_t>(req.keys.size());
  }

  // Aspect id 0 is the totals aspect itself.
  if ((req.other || req.total) && scope->aspect.id == 0) {
    ctx.msg(msg::kTotalOfTotals);
    return kRefused;
  }
  // Also refuses top with 0 legend items, because legend_word gives dataitems the same value.
  if ((req.legendonly && req.graphonly) || (req.legenditems == 0 && req.dataitems == 0)) {
    ctx.msg(msg::kWhyCallMe);
    return kRefused;
  }
  if (req.legendother && !req.other) {
    ctx.msg(msg::kLegendOtherNeedsOther);
    return kNotFound;
  }
  if (req.matchother && !req.matchtotal) {
    ctx.msg(msg::kMatchOtherNeedsTotal);
    return kNotFound;
  }
  const auto id = selection_identity(ctx, *scope->site, scope->aspect.id, ctx.unit);
  store::LdbRef db;
  if (id)
    db = open_existing("aspect_cmd_get_data", *id, scope->aspect.itemtype,
                       static_cast<std::uint32_t>(ctx.unit));
  if (!db) {
    // When no identity could be formed, 0 is shown as the database id.
    ctx.msg(msg::kNoDatabase, static_cast<unsigned long long>(id.value_or(0)));
    return kNotModified;
  }
  Bytes total;
  // The total is read only when a special item needs it, and a failure there stops the request.
  if (req.other || req.legendother || req.total) {
    if (Status st = read_total(ctx, *scope, total); !st.ok()) return st;
  }
  DataSelection sel;
  if (Status st = select_data(ctx, db.get(), req, total.empty() ? nullptr : &total,
                              scope->aspect.visible_name, sel);
      !st.ok())
    return st;
  // Released before rendering, which works only on the copied selection.
  db.reset();

  // Captions are rendered with no lock held (a host name may be resolved).
  DocumentInfo info;
  info.local_direction = scope->aspect.local_direction;
  info.unit = ctx.unit;
  info.when = req.when;
  info.datarate = req.datarate;
  // Captions are built in the same order as sel.items, which write_data_document matches by index.
  for (const DataItem& item : sel.items) {
    Rendered r = render_key(ctx, *scope, scope->aspect.caption_format, item.key);
    if (!r.status.ok()) return r.status;
    info.captions.push_back(std::move(r.text));
  }
  // The header is rendered with an empty key.
  Rendered header = render_key(ctx, *scope, scope->aspect.header_format, {});
  if (!header.status.ok()) return header.status;
  info.header = std::move(header.text);
  write_data_document(ctx, sel, info);
  return kOk;
}

}  // namespace qarvo::domain
