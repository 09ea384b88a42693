/*
 * Implements the aspect command menu. It creates and selects aspects in the selected site's aspect
 * table, reads and changes their properties, chooses per domain and unit which period databases
 * collect an aspect, and reads statistics from those databases. Handlers are reached through the
 * constant command tables, which carry argument counts and requirement and permission bits.
 * Property handlers run through reader or writer; these take the table's shared or exclusive lock
 * and first check that the context's aspect is still the record in its slot. Where several locks
 * are held, they are taken in the order aspect table, domain list, domain, database set, database.
 */
#include "domain/aspect_cmd.h"

#include <algorithm>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <vector>

#include "admin/labels.h"
#include "analysis/aspect_name.h"
#include "analysis/key_components.h"
#include "analysis/makekey.h"
#include "cli/context.h"
#include "common/text.h"
#include "domain/aspect_query.h"
#include "domain/domain.h"
#include "platform/util.h"
#include "site/site_cmd.h"
#include "site/site_conf.h"
#include "store/ldb.h"
#include "store/period.h"
#include "store/period_set.h"
#include "store/tva.h"

namespace qarvo::domain {
namespace {

using analysis::Aspect;
using analysis::AspectPtr;
using analysis::AspectTable;
using analysis::kAspectSlotCount;
using analysis::kTotalVisibleName;

namespace msg {
constexpr char kNoAspects[] = "Site %s has no aspects\n";
constexpr char kNotEnough[] = "Not enough arguments where provided\n";
constexpr char kIdRange[] = "Aspect ID can only be upto %llu\n";
constexpr char kTooMany[] = "Only %u components can be defined\n";
constexpr char kNoItemType[] = "No such itemtype '%s' for aspect '%s'\n";
constexpr char kIdTaken[] = "Aspect ID %u is already defined\n";
constexpr char kBuiltIn[] = "Can't replace built-in aspects '%s'\n";
constexpr char kInUse[] = "Aspect %s is in use, can't replace it\n";
constexpr char kReplacing[] = "Aspect '%s' already exists, replacing\n";
constexpr char kNotFound[] = "Aspect '%s' not found for site %s\n";
constexpr char kNoFreeId[] = "Only %llu user aspects can be defined\n";
constexpr char kAdded[] = "Added aspect %s (%s/%s/%s/%u,%u/%llu) to site %s\n";
constexpr char kUnknownUnit[] = "Unknown unittype %s\n";
constexpr char kThings[] =
    "Can't select an aspect with unit type 'things', please specify a unittype\n";
constexpr char kSelected[] = "The aspect is now: %s, unittype: %s\n";
constexpr char kNoneDefined[] = "No aspects have been defined\n";
constexpr char kNoDescription[] = "No description is configured for this aspect\n";
constexpr char kNoComment[] = "No comment is configured for this aspect\n";
constexpr char kNoComponents[] = "No components defined for aspect %s\n";
constexpr char kNoData[] = "No data is being collected\n";
constexpr char kNotInUse[] = "Not in use\n";
constexpr char kNoMatching[] = "No matching aspects where found\n";
constexpr char kNameTooLong[] =
    "Name too long, please use a short name, enter a full description in the description field\n";
constexpr char kVisibleName[] = "Aspect %s now has a visible name of: %s\n";
constexpr char kDescriptionAdded[] = "Description added\n";
constexpr char kCommentAdded[] = "Comment added\n";
constexpr char kCaptionChanged[] = "Caption format changed\n";
constexpr char kFilterRemoved[] = "Filter has been removed\n";
constexpr char kFilterAlreadyRemoved[] = "Filter was already removed\n";
constexpr char kFilterConfigured[] = "Filter configured\n";
constexpr char kFilterTooLong[] =
    "A filter of %u characters does not fit a line of the configuration file\n";
constexpr char kBadItemsLim[] = "Invalid number (%s) for itemslim\n";
constexpr char kItemsLimZero[] = "Can't set itemslim to 0 (unlimited)\n";
constexpr char kItemsLim[] = "Set Items Limit to %u\n";
constexpr char kBadItemsMax[] = "Invalid number (%s) for itemsmax (minimum of 10)\n";
constexpr char kItemsMax[] = "Set Items Maximum to %u\n";
constexpr char kNoPeriod[] = "No such period '%s'\n";
constexpr char kNoFixed[] = "Can't accept period 'fixed' (%s) for non-snapshot sites\n";
constexpr char kPeriodsSame[] = "Aspects period configuration remains the same\n";
constexpr char kPeriodsChanged[] = "Aspects period configuration reconfigured\n";
constexpr char kNoTotal[] = "No total during setperiods, something is really wrong here\n";
constexpr char kDbRemoved[] = "Removed \"%s\"/%u from the Database Domain list\n";
constexpr char kDbAdded[] = "Added \"%s\"/%u to the Database Domain list\n";
constexpr char kNoSelectedAspects[] = "No aspects have been selected\n";
constexpr char kBadEpochs[] =
    "Please provide valid start/end epochtimes (s=\"%s\"/%llu, e=\"%s\"/%llu)\n";
constexpr char kEpochOrder[] =
    "Invalid start/end epochtime provided, start should be before end (s=\"%s\"/%llu, "
    "e=\"%s\"/%llu)\n";
constexpr char kUnknownHow[] = "Unknown how '%s'\n";
constexpr char kPercentileKind[] =
    "First argument must specify the type of Percentile calculation: oku or standard\n";
constexpr char kBadPercentile[] = "Please provide a valid percentile\n";
constexpr char kNotTva[] = "'get tva' can only handle TVA's and not items of type '%s'\n";
constexpr char kNoDb[] = "'get tva' couldn't open the required database\n";
constexpr char kNoKey[] = "Key (%s) not found in database\n";
}  // namespace msg

// Status for answers with nothing to show or nothing done, such as an empty list or a missing
// description, kept apart from kOk.
constexpr Status kNotModified{304};
// The file reader takes lines shorter than this.
constexpr std::size_t kConfigLineMax = 8000;
// Unit types an aspect can be collected in: packets to items.
constexpr unsigned kFirstUnit = store::kUnitPackets;

// Copies a view into a string so it can be passed to a %s format through c_str(); views need not
// end in a null character.
std::string text(std::string_view s) { return std::string(s); }

// The selected site's aspect table, or a message.
AspectTable* aspects_of(cli::Context& ctx, site::SitePtr& site) {
  // The site is handed back through `site` because the table pointer comes from site->aspects.
  // Callers keep that pointer only while they hold `site`.
  site = site::ctx_selected_site(ctx);
  AspectTable* table = site ? site->aspects.get() : nullptr;
  // With no site selected, the message names an empty site.
  if (!table) ctx.msg(msg::kNoAspects, site ? site->select_name.c_str() : "");
  return table;
}

const char* item_name(std::uint32_t code) {
  const char* n = store::item_type_name(code);
  return n ? n : "unknown";
}

// Joins the names of the filled component slots: components A and B with ", " give "A, B". Empty
// slots add neither a name nor a separator.
std::string component_names(const Aspect& a, const char* sep) {
  std::string out;
  for (const analysis::KeyComponent& c : a.components) {
    if (!c.component) continue;
    if (!out.empty()) out += sep;
    out.append(c.component->name);
  }
  return out;
}

analysis::FilterEnv filter_env(cli::Context& ctx, const site::Site& site) {
  analysis::FilterEnv env;
  env.out = &ctx;
  env.acls = &site.acl_table;
  env.labels = &admin::label_store();
  // The domain is set only when one is selected; otherwise the environment keeps its default.
  if (ctx.domain) env.domain = ctx.domain->id;
  env.site_id = site.id;
  env.site_name = site.select_name;
  return env;
}

// ---- new, select, makekey, list ------------------------------------------------------------

Status cmd_new(cli::Context& ctx, cli::Args args) {
  site::SitePtr site;
  AspectTable* table = aspects_of(ctx, site);
  if (!table) return kNotFound;
  // Arguments are the name, the item type, an optional numeric id, then the components. In "new
  // web tva 5 a b" the id is 5 and the components start at index 3; a non-numeric third word is
  // taken as the first component.
  std::size_t first = 2;
  std::uint32_t id = 0;
  bool given_id = false;
  if (args.size() > 2) {
    if (const auto n = parse_decimal<std::uint64_t>(args[2])) {
      if (*n >= kAspectSlotCount) {
        ctx.msg(msg::kIdRange, static_cast<unsigned long long>(kAspectSlotCount));
        return kRefused;
      }
      id = static_cast<std::uint32_t>(*n);
      // An explicit 0 counts as no id, since slot 0 belongs to the built-in aspect; a free id is
      // then chosen below.
      given_id = id != 0;
      first = 3;
    }
  }
  // At least one component must follow the name, the item type and the id.
  if (args.size() <= first) {
    ctx.msg(msg::kNotEnough);
    return kRefused;
  }
  const cli::Args words = args.subspan(first);
  if (words.size() > analysis::kMaxAspectComponents) {
    ctx.msg(msg::kTooMany, static_cast<unsigned>(analysis::kMaxAspectComponents));
    return kRefused;
  }
  const std::string given(args[0]);
  // An unknown item type is reported together with the aspect name as typed.
  const auto itemtype = store::item_type_by_name(args[1]);
  if (!itemtype) {
    ctx.msg(msg::kNoItemType, text(args[1]).c_str(), given.c_str());
    return kNotFound;
  }
  // The key name is derived from the typed name; the typed text is kept as the visible name.
  const analysis::AspectKeyName key = analysis::aspect_key_name(&ctx, given);
  if (!key.status.ok()) return key.status;
  analysis::ParsedComponents parsed = analysis::parse_key_components(&ctx, words);
  if (!parsed.status.ok()) return parsed.status;

  auto rec = std::make_shared<Aspect>();
  rec->name = key.name;
  rec->visible_name = given;
  rec->itemtype = *itemtype;
  rec->set_components(std::move(parsed.components));
  std::tie(rec->caption_format, rec->header_format) =
      analysis::aspect_default_formats(rec->components);

  // Lookup, id checks and placement all happen under one exclusive lock, so no other command can
  // take the id in between.
  std::unique_lock lock(table->lock);
  const AspectPtr existing = analysis::aspect_find_locked(*table, key.name);
  // A given id is refused only when another aspect holds it; re-creating an aspect at its own id
  // is allowed.
  if (given_id && table->slots[id] && table->slots[id] != existing) {
    ctx.msg(msg::kIdTaken, id);
    return kRefused;
  }
  if (existing) {
    if (existing->id == 0) {
      ctx.msg(msg::kBuiltIn, existing->name.c_str());
      return kRefused;
    }
    // Domains hold period database sets made for the old layout: a new layout would be merged
    // into files of another shape.
    if (existing->usecount != 0) {
      ctx.msg(msg::kInUse, existing->name.c_str());
      return kRefused;
    }
    ctx.msg(msg::kReplacing, existing->name.c_str());
    // Moving a replaced aspect to a new id empties its old slot, so the record is not left in two
    // slots.
    if (given_id && id != existing->id) table->place(existing->id, nullptr);
    id = given_id ? id : existing->id;
  } else {
    ctx.msg(msg::kNotFound, key.name.c_str(), site->select_name.c_str());
    if (!given_id) {
      // Without a given id, the id after table->highest is taken. Once that passes the last slot,
      // the scan runs down from the top and takes the highest empty slot above 0.
      id = table->highest + 1;
      if (id >= kAspectSlotCount) {
        id = 0;
        for (std::uint32_t i = kAspectSlotCount - 1; i >= 1 && id == 0; --i)
          if (!table->slots[i]) id = i;
        if (id == 0) {
          ctx.msg(msg::kNoFreeId, static_cast<unsigned long long>(kAspectSlotCount - 1));
          return kRefused;
        }
      }
    }
  }
  // highest only grows, so ids freed below it are reused only through the downward scan.
  table->highest = std::max<std::uint64_t>(table->highest, id);
  rec->id = id;
  table->place(id, rec);
  ctx.msg(msg::kAdded, rec->name.c_str(), rec->visible_name.c_str(), text(args[1]).c_str(),
          item_name(rec->itemtype), unsigned{rec->itemtype}, id,
          static_cast<unsigned long long>(kAspectSlotCount), site->select_name.c_str());
  // The new aspect becomes the context's selection.
  ctx.aspect = std::move(rec);
  return kOk;
}

Status cmd_select(cli::Context& ctx, cli::Args args) {
  site::SitePtr site;
  AspectTable* table = aspects_of(ctx, site);
  if (!table) return kNotFound;
  // The selected unit stays unless a second argument names another. "things" is refused with 304
  // and leaves the selection unchanged.
  std::uint64_t unit = ctx.unit;
  if (args.size() > 1) {
    const auto u = store::unit_type_by_name(args[1]);
    if (!u) {
      ctx.msg(msg::kUnknownUnit, text(args[1]).c_str());
      return kNotFound;
    }
    if (*u == store::kUnitThings) {
      ctx.msg(msg::kThings);
      return kNotModified;
    }
    unit = *u;
  }
  AspectPtr a;
  {
    // The shared lock covers only the lookup; after it, the context holds the found record itself.
    std::shared_lock lock(table->lock);
    a = analysis::aspect_find_locked(*table, args[0]);
  }
  if (!a) {
    ctx.msg(msg::kNotFound, text(args[0]).c_str(), site->select_name.c_str());
    return kNotFound;
  }
  ctx.aspect = a;
  ctx.unit = unit;
  const char* unit_name = store::unit_type_name(static_cast<std::uint32_t>(unit));
  ctx.msg(msg::kSelected, a->name.c_str(), unit_name ? unit_name : "unknown");
  return kOk;
}

// The selected aspect with the table it must still be in (the requirement bits have checked that
// one is selected).
struct Selected {
  site::SitePtr site;
  AspectTable* table = nullptr;
  AspectPtr aspect;
};
Selected selected(cli::Context& ctx) {
  Selected s;
  s.table = aspects_of(ctx, s.site);
  s.aspect = ctx.aspect;
  // Clearing table when no aspect is selected lets callers test one field for both failures.
  if (!s.aspect) s.table = nullptr;
  return s;
}

// False (with the not-found message) when the selected aspect was replaced since it was selected:
// its record is no longer the site's (caller holds the aspects lock).
bool still_placed(cli::Context& ctx, const Selected& s) {
  // The id is range-checked before it indexes slots. A record replaced by new fails the identity
  // test even when its id was reused.
  if (s.aspect->id < kAspectSlotCount && s.table->slots[s.aspect->id] == s.aspect) return true;
  ctx.msg(msg::kNotFound, s.aspect->name.c_str(), s.site->select_name.c_str());
  return false;
}

Status cmd_makekey(cli::Context& ctx, cli::Args args) {
  Selected s = selected(ctx);
  if (!s.table) return kNotFound;
  std::vector<analysis::KeyComponent> components;
  {
    std::shared_lock lock(s.table->lock);
    // The components are copied so the table lock is released before makekey runs.
    components = s.aspect->components;
  }
  // Host names are resolved here, with no lock held.
  return analysis::makekey(ctx, components, args, analysis::system_resolver());
}

Status list_defined(cli::Context& ctx, cli::Args) {
  site::SitePtr site;
  AspectTable* table = aspects_of(ctx, site);
  if (!table) return kNotFound;
  std::shared_lock lock(table->lock);
  bool any = false;
  // Prints one line per filled slot in id order: name, visible name, item type, then the quoted
  // component list.
  for (const AspectPtr& a : table->slots) {
    if (!a) continue;
    ctx.data("%s %s %s ", a->name.c_str(), a->visible_name.c_str(), item_name(a->itemtype));
    ctx.data("\"%s\"\n", component_names(*a, ", ").c_str());
    any = true;
  }
  if (!any) {
    ctx.msg(msg::kNoneDefined);
    return kNotModified;
  }
  return kOk;
}

Status list_itemtypes(cli::Context& ctx, cli::Args) {
  // Only the three TVA item types are listed.
  for (std::uint32_t t : {store::kItemTvaSingle, store::kItemTva, store::kItemTvaCounter})
    ctx.data("%s\n", item_name(t));
  return kOk;
}

Status list_unittypes(cli::Context& ctx, cli::Args) {
  // Lists the unit types aspects can be collected in, which is the same range set_periods accepts.
  for (std::uint32_t u = kFirstUnit; u <= store::kUnitTypeMax; ++u)
    ctx.data("%s\n", store::unit_type_name(u));
  return kOk;
}

// ---- get ---------------------------------------------------------------------------------------

// Runs a reader of the selected aspect under the aspects read lock.
template <Status (*Fn)(cli::Context&, cli::Args, const Aspect&)>
Status reader(cli::Context& ctx, cli::Args args) {
  // The site and the selection are looked up again on every call, so each command sees the current
  // table.
  Selected s = selected(ctx);
  if (!s.table) return kNotFound;
  std::shared_lock lock(s.table->lock);
  if (!still_placed(ctx, s)) return kNotFound;
  return Fn(ctx, args, *s.aspect);
}

Status get_name(cli::Context& ctx, cli::Args, const Aspect& a) {
  ctx.data("%s\n", a.visible_name.c_str());
  return kOk;
}
Status get_itemtype(cli::Context& ctx, cli::Args, const Aspect& a) {
  ctx.data("%s\n", item_name(a.itemtype));
  return kOk;
}
Status get_itemsmax(cli::Context& ctx, cli::Args, const Aspect& a) {
  ctx.data("%u\n", a.itemsmax);
  return kOk;
}
Status get_itemslim(cli::Context& ctx, cli::Args, const Aspect& a) {
  ctx.data("%u\n", a.itemslim);
  return kOk;
}
Status get_description(cli::Context& ctx, cli::Args, const Aspect& a) {
  if (a.description.empty()) {
    ctx.msg(msg::kNoDescription);
    return kNotModified;
  }
  ctx.data("%s\n", a.description.c_str());
  return kOk;
}
Status get_comment(cli::Context& ctx, cli::Args, const Aspect& a) {
  if (a.comment.empty()) {
    ctx.msg(msg::kNoComment);
    return kNotModified;
  }
  ctx.data("%s\n", a.comment.c_str());
  return kOk;
}
Status get_captionformat(cli::Context& ctx, cli::Args, const Aspect& a) {
  ctx.data("%s\n", a.caption_format.c_str());
  return kOk;
}
Status get_filter(cli::Context& ctx, cli::Args, const Aspect& a) {
  // Shows "none" when no filter is set.
  const auto f = a.filter.current();
  ctx.data("%s\n", f ? f->print().c_str() : "none");
  return kOk;
}
Status get_directiontype(cli::Context& ctx, cli::Args, const Aspect& a) {
  ctx.data("%s\n", a.local_direction ? "is_local" : "flow");
  return kOk;
}
Status get_components(cli::Context& ctx, cli::Args, const Aspect& a) {
  if (a.components.empty()) {
    ctx.msg(msg::kNoComponents, a.name.c_str());
    return kNotModified;
  }
  for (const analysis::KeyComponent& c : a.components)
    if (c.component) ctx.data("%s\n", text(c.component->name).c_str());
  return kOk;
}
Status get_usecount(cli::Context& ctx, cli::Args, const Aspect& a) {
  ctx.data("%u\n", a.usecount);
  return kOk;
}
Status get_config(cli::Context& ctx, cli::Args args, const Aspect& a) {
  // The optional argument is put in front of every configuration line, as aspect_section_text does
  // with two tabs.
  const std::string t = aspect_config_text(a, args.empty() ? std::string_view{} : args[0]);
  ctx.data("%s", t.c_str());
  return kOk;
}

// Value types that match across aspects even when the components differ.
bool shared_value_type(flow::ValueType t) {
  using VT = flow::ValueType;
  // Address, AS number, port, domain id and interface components match any other component of the
  // same type; other types match only the same component.
  return t == VT::kAddress || t == VT::kAsn || t == VT::kPort || t == VT::kDomainId ||
         t == VT::kInterface;
}

Status get_matching(cli::Context& ctx, cli::Args, const Aspect& a) {
  site::SitePtr site;
  AspectTable* table = aspects_of(ctx, site);
  if (!table) return kNotFound;
  bool any = false;
  for (const AspectPtr& other : table->slots) {
    // This runs inside reader, whose shared lock covers this walk of the slots. The aspect itself
    // is skipped by address.
    if (!other || other.get() == &a) continue;
    std::string line;
    for (const analysis::KeyComponent& mine : a.components) {
      if (!mine.component) continue;
      const bool match = std::any_of(
          other->components.begin(), other->components.end(),
          [&](const analysis::KeyComponent& theirs) {
            if (!theirs.component) return false;
            if (theirs.component == mine.component) return true;
            return theirs.component->type == mine.component->type &&
                   shared_value_type(mine.component->type);
          });
      // Each of this aspect's components that the other aspect also carries is listed. Two
      // different components that are both of address type match; two of another shared type do
      // not.
      if (match) line += " " + text(mine.component->name);
    }
    if (line.empty()) continue;
    // Lines read "<other> <component> ..."; aspects with no match are left out.
    ctx.data("%s%s\n", other->name.c_str(), line.c_str());
    any = true;
  }
  if (!any) {
    ctx.msg(msg::kNoMatching);
    return kNotModified;
  }
  return kOk;
}

// Domains of the selected site in list order.
std::vector<DomainPtr> domains_of(const site::Site& site) {
  // The list is copied under the domain-list lock, so callers walk it without holding that lock.
  const DomainTable* dt = site_domains(site);
  if (!dt) return {};
  std::shared_lock lock(dt->lock);
  return dt->list;
}

Status get_collectingdomains(cli::Context& ctx, cli::Args) {
  Selected s = selected(ctx);
  if (!s.table) return kNotFound;
  const std::uint32_t id = s.aspect->id;
  bool any = false;
  for (const DomainPtr& d : domains_of(*s.site)) {
    std::shared_lock lock(d->mu);
    // aspect_periods[id] holds one period mask per unit. A domain is listed when any of its units
    // collects the aspect.
    const auto& units = d->aspect_periods[id];
    if (std::none_of(units.begin(), units.end(), [](std::uint16_t m) { return m != 0; }))
      continue;
    ctx.data("%s\n", d->name.c_str());
    any = true;
  }
  if (!any) {
    ctx.msg(msg::kNotInUse);
    return kNotModified;
  }
  return kOk;
}

Status get_numkeys(cli::Context& ctx, cli::Args) {
  Selected s = selected(ctx);
  if (!s.table || !ctx.domain) return kNotFound;
  const std::uint32_t id = s.aspect->id;
  const std::uint64_t unit = ctx.unit;
  // Period and unit are checked before they index the domain's slots and the set's databases.
  if (ctx.period < 0 || ctx.period >= static_cast<int>(store::kPeriodCount) ||
      unit > store::kUnitTypeMax) {
    ctx.msg(msg::kNoData);
    return kNotFound;
  }
  Domain& d = *ctx.domain;
  std::shared_lock dl(d.mu);
  // No database set means the domain does not collect this aspect in this unit.
  store::Bdb* set = d.slots[id][unit].set;
  if (!set) {
    ctx.msg(msg::kNoData);
    return kNotFound;
  }
  std::shared_lock sl(set->mu);
  store::Ldb* db = set->dbs[static_cast<unsigned>(ctx.period)].get();
  if (!db) {
    ctx.msg(msg::kNoData);
    return kNotFound;
  }
  // The domain, set and database locks are all held while the item count is read.
  store::LdbReadLock rl(db);
  ctx.data("%llu\n", static_cast<unsigned long long>(store::ldb_items(db)));
  return kOk;
}

// Hex digits to bytes; nullopt for an odd count, a non-hex digit or more than a key holds.
std::optional<std::vector<std::uint8_t>> hex_key(std::string_view hex) {
  // "0a1F" gives the bytes 0x0a and 0x1f. An empty, odd-length or too-long text gives nullopt, as
  // does any non-hex digit.
  if (hex.empty() || hex.size() % 2 != 0 || hex.size() / 2 > analysis::kMaxKeyLength)
    return std::nullopt;
  std::vector<std::uint8_t> out;
  const auto digit = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  for (std::size_t i = 0; i < hex.size(); i += 2) {
    const int hi = digit(hex[i]), lo = digit(hex[i + 1]);
    if (hi < 0 || lo < 0) return std::nullopt;
    out.push_back(static_cast<std::uint8_t>(hi * 16 + lo));
  }
  return out;
}

// Looks `key` up in the selected period database of the selected domain, aspect and unit and
// runs `use` on the item's data under the database's read lock.
template <class Use>
Status with_tva_item(cli::Context& ctx, const Selected& s, std::string_view key, Use use) {
  // The aspect's item type is checked before any lock is taken; the database's own type is checked
  // again once the item is found.
  if (!store::is_tva_type(s.aspect->itemtype)) {
    ctx.msg(msg::kNotTva, item_name(s.aspect->itemtype));
    return kRefused;
  }
  const std::uint64_t unit = ctx.unit;
  if (!ctx.domain || ctx.period < 0 || ctx.period >= static_cast<int>(store::kPeriodCount) ||
      unit > store::kUnitTypeMax) {
    ctx.msg(msg::kNoDb);
    return kNotFound;
  }
  // A key that is not valid hex is reported like a missing key, after the database has been found.
  const auto bytes = hex_key(key);
  Domain& d = *ctx.domain;
  std::shared_lock dl(d.mu);
  store::Bdb* set = d.slots[s.aspect->id][unit].set;
  // A default-constructed lock owns nothing, so the set lock is taken only when a set exists.
  std::shared_lock<std::shared_mutex> sl;
  if (set) sl = std::shared_lock(set->mu);
  store::Ldb* db = set ? set->dbs[static_cast<unsigned>(ctx.period)].get() : nullptr;
  if (!db) {
    ctx.msg(msg::kNoDb);
    return kNotFound;
  }
  store::LdbReadLock rl(db);
  store::Ldr* item =
      bytes ? store::ldb_find(db, bytes->data(), static_cast<std::uint32_t>(bytes->size()))
            : nullptr;
  if (!item) {
    ctx.msg(msg::kNoKey, text(key).c_str());
    return kNotFound;
  }
  if (!store::is_tva_type(store::ldb_itemtype(db))) {
    ctx.msg(msg::kNotTva, item_name(store::ldb_itemtype(db)));
    return kRefused;
  }
  // use runs while every lock is held, so the item's bytes are valid only inside it.
  use(store::TvaConstBytes(item->data(), item->datalen));
  return kOk;
}

Status get_tva(cli::Context& ctx, cli::Args args) {
  Selected s = selected(ctx);
  if (!s.table) return kNotFound;
  // Times are parsed as unsigned decimals before the mode word is checked, so bad times are
  // reported first.
  const auto start = parse_decimal<std::uint64_t>(args[1]);
  const auto end = parse_decimal<std::uint64_t>(args[2]);
  const std::string sa = text(args[1]), ea = text(args[2]);
  const auto shown = [](const std::optional<std::uint64_t>& v) {
    // Unparsed times show as 0: start "abc" and end "100" report s="abc"/0.
    return static_cast<unsigned long long>(v.value_or(0));
  };
  if (!start || !end) {
    ctx.msg(msg::kBadEpochs, sa.c_str(), shown(start), ea.c_str(), shown(end));
    return kRefused;
  }
  // start must be strictly below end, so equal times are refused too.
  if (*start >= *end) {
    ctx.msg(msg::kEpochOrder, sa.c_str(), shown(start), ea.c_str(), shown(end));
    return kRefused;
  }
  store::TvaRange mode;
  // Mode words are matched without regard to case.
  if (iequals(args[0], "avg")) {
    mode = store::TvaRange::kAverage;
  } else if (iequals(args[0], "sum")) {
    mode = store::TvaRange::kSum;
  } else if (iequals(args[0], "min")) {
    mode = store::TvaRange::kMin;
  } else if (iequals(args[0], "max")) {
    mode = store::TvaRange::kMax;
  } else {
    ctx.msg(msg::kUnknownHow, text(args[0]).c_str());
    return kRefused;
  }
  {
    // The placement check takes the table lock briefly; the lock is released before the database
    // locks are taken.
    std::shared_lock lock(s.table->lock);
    if (!still_placed(ctx, s)) return kNotFound;
  }
  return with_tva_item(ctx, s, args[3], [&](store::TvaConstBytes data) {
    // Direction 1 is always printed. When the data has more than one direction, a second value for
    // direction 2 follows on the same line.
    ctx.data("%2.2f", static_cast<double>(store::tva_range(data, mode, 1u, *start, *end)));
    if (store::tva_directions(data) > 1)
      ctx.data(" %2.2f", static_cast<double>(store::tva_range(data, mode, 2u, *start, *end)));
    ctx.data("\n");
  });
}

Status get_tva_percentile(cli::Context& ctx, cli::Args args) {
  Selected s = selected(ctx);
  if (!s.table) return kNotFound;
  // "oku" or "standard" in any case is accepted; anything else is refused before the percentile is
  // parsed.
  const bool oku = iequals(args[0], "oku");
  if (!oku && !iequals(args[0], "standard")) {
    ctx.msg(msg::kPercentileKind);
    return kRefused;
  }
  const auto p = parse_decimal<unsigned>(args[1]);
  // Only whole percentiles from 1 to 99 are accepted.
  if (!p || *p < 1 || *p > 99) {
    ctx.msg(msg::kBadPercentile);
    return kRefused;
  }
  {
    std::shared_lock lock(s.table->lock);
    if (!still_placed(ctx, s)) return kNotFound;
  }
  // The "when" axis: current or previous (the others read the current one).
  const unsigned axis = ctx.when == 1 ? 1u : 0u;
  return with_tva_item(ctx, s, args[2], [&](store::TvaConstBytes data) {
    ctx.data("%2.2f\n", oku ? store::tva_percentile_oku(data, axis, *p)
                              : store::tva_percentile_standard(data, axis, *p));
  });
}

// ---- set ---------------------------------------------------------------------------------------

// Runs a change of the selected aspect under the aspects write lock.
template <Status (*Fn)(cli::Context&, cli::Args, const site::Site&, Aspect&)>
Status writer(cli::Context& ctx, cli::Args args) {
  // Works like reader but under the exclusive lock, so the handler may change the record.
  Selected s = selected(ctx);
  if (!s.table) return kNotFound;
  std::unique_lock lock(s.table->lock);
  if (!still_placed(ctx, s)) return kNotFound;
  return Fn(ctx, args, *s.site, *s.aspect);
}

std::string joined(cli::Args args) {
  // Rejoins the arguments with single spaces: "web" and "traffic" give "web traffic".
  std::string out;
  for (std::string_view a : args) {
    if (!out.empty()) out += ' ';
    out.append(a);
  }
  return out;
}

Status set_name(cli::Context& ctx, cli::Args args, const site::Site&, Aspect& a) {
  if (args[0].size() > analysis::kMaxAspectName) {
    ctx.msg(msg::kNameTooLong);
    return kRefused;
  }
  // Only the visible name changes; the key name that select matches stays the same.
  a.visible_name = text(args[0]);
  ctx.msg(msg::kVisibleName, a.name.c_str(), a.visible_name.c_str());
  return kOk;
}

Status set_description(cli::Context& ctx, cli::Args args, const site::Site&, Aspect& a) {
  const std::string t = joined(args);
  // "none" in any case clears the description instead of storing the word.
  a.description = iequals(t, "none") ? std::string() : t;
  ctx.msg(msg::kDescriptionAdded);
  return kOk;
}

Status set_comment(cli::Context& ctx, cli::Args args, const site::Site&, Aspect& a) {
  // A refusal from comment_add is passed on unchanged, without the added message.
  if (Status st = cli::comment_add(ctx, a.comment, joined(args)); !st.ok()) return st;
  ctx.msg(msg::kCommentAdded);
  return kOk;
}

Status set_captionformat(cli::Context& ctx, cli::Args args, const site::Site&, Aspect& a) {
  const std::string t = joined(args);
  // An empty format or "none" restores the default derived from the components.
  if (t.empty() || iequals(t, "none"))
    a.caption_format = analysis::aspect_default_formats(a.components).first;
  else
    a.caption_format = t;
  ctx.msg(msg::kCaptionChanged);
  return kOk;
}

Status set_filter(cli::Context& ctx, cli::Args args, const site::Site& site, Aspect& a) {
  const std::string t = joined(args);
  if (iequals(t, "none")) {
    // Removal succeeds whether or not a filter was set; only the message differs.
    const bool had = a.filter.current() != nullptr;
    a.filter.swap_in(nullptr);
    ctx.msg(had ? msg::kFilterRemoved : msg::kFilterAlreadyRemoved);
    return kOk;
  }
  // The filter is built against the environment from filter_env: the site's ACL table, the label
  // store and the selected domain.
  std::unique_ptr<analysis::Filter> built = analysis::Filter::build(filter_env(ctx, site), t);
  // A text that does not compile keeps the filter that was there: dropping it would widen what
  // the aspect counts.
  if (!built) return kRefused;
  std::shared_ptr<const analysis::Filter> filter;
  // A filter that builds empty is stored as no filter.
  if (!built->empty()) filter = std::move(built);
  if (filter) {
    // The filter must fit its line of site.conf, or the site would not load again.
    const std::string shown = filter->print();
    const std::string line = site::conf_printf("\t\tset filter %s\n", shown.c_str());
    // The line's length plus one must stay under kConfigLineMax: a line of 7998 characters passes,
    // and one of 7999 is refused.
    if (line.size() + 1 >= kConfigLineMax) {
      ctx.msg(msg::kFilterTooLong, static_cast<unsigned>(shown.size()));
      return kRefused;
    }
  }
  a.filter.swap_in(std::move(filter));
  ctx.msg(msg::kFilterConfigured);
  return kOk;
}

// Applies the aspect's limits to its period databases in every domain (aspects lock held).
void apply_limits(cli::Context& ctx, const site::Site& site, const Aspect& a) {
  // Each domain's sets of this aspect, in every unit, get the new limits. The results of
  // riredu_setlimits are not checked here.
  for (const DomainPtr& d : domains_of(site)) {
    std::shared_lock lock(d->mu);
    for (const store::BdbSlot& slot : d->slots[a.id])
      if (slot.set) (void)store::riredu_setlimits(ctx, slot.set, a.itemsmax, a.itemslim);
  }
}

Status set_itemslim(cli::Context& ctx, cli::Args args, const site::Site& site, Aspect& a) {
  const auto n = parse_decimal<std::uint32_t>(args[0]);
  if (!n) {
    ctx.msg(msg::kBadItemsLim, text(args[0]).c_str());
    return kRefused;
  }
  // Zero is refused, so a limit set here is never unlimited.
  if (*n == 0) {
    ctx.msg(msg::kItemsLimZero);
    return kRefused;
  }
  a.itemslim = *n;
  ctx.msg(msg::kItemsLim, a.itemslim);
  apply_limits(ctx, site, a);
  return kOk;
}

Status set_itemsmax(cli::Context& ctx, cli::Args args, const site::Site& site, Aspect& a) {
  const auto n = parse_decimal<std::uint32_t>(args[0]);
  if (!n || *n < analysis::kMinItemsMax) {
    ctx.msg(msg::kBadItemsMax, text(args[0]).c_str());
    return kRefused;
  }
  a.itemsmax = *n;
  // The limit is raised to at least the new maximum: with itemslim at 100, setting itemsmax to 500
  // makes itemslim 500.
  a.itemslim = std::max(a.itemslim, a.itemsmax);
  ctx.msg(msg::kItemsMax, a.itemsmax);
  apply_limits(ctx, site, a);
  return kOk;
}

// Brings the domain's period database set of (aspect, unit) in line with `mask` (aspects lock,
// domain-list lock and the domain's lock held).
Status align_set(cli::Context& ctx, const site::Site& site, Domain& d, const Aspect& a,
                 unsigned unit, std::uint16_t mask) {
  // The descriptor narrows the aspect id to 8 bits and the site and domain ids to 16 bits, as the
  // target fields take them.
  store::BdbAspect ba;
  ba.id = static_cast<std::uint8_t>(a.id);
  ba.name = a.name;
  ba.itemtype = a.itemtype;
  ba.itemsmax = a.itemsmax;
  ba.itemslim = a.itemslim;
  store::BdbTarget target;
  target.site = static_cast<std::uint16_t>(site.id);
  target.domain = static_cast<std::uint16_t>(d.id);
  target.aspect = &ba;
  target.unit = static_cast<std::uint8_t>(unit);
  store::BdbSlot& slot = d.slots[a.id][unit];
  Status st = kOk;
  // A zero mask closes the set and clears the slot. Any other mask records the periods and lets
  // bdb_ensure open what they need.
  if (mask == 0) {
    if (slot.set) {
      // Every period database goes (files included) before the domain's use is released.
      st = store::bdb_open_periods(ctx, target, 0, *slot.set);
      store::bdb_close(slot.set);
      slot.set = nullptr;
    }
    slot.periods = 0;
  } else {
    slot.periods = mask;
    st = store::bdb_ensure(ctx, target, slot);
  }
  // The domain's mask is recorded even when opening or closing failed; the status goes back to the
  // caller.
  d.aspect_periods[a.id][unit] = mask;
  return st;
}

Status set_periods(cli::Context& ctx, cli::Args args) {
  Selected s = selected(ctx);
  if (!s.table || !ctx.domain) return kNotFound;
  const std::uint64_t unit = ctx.unit;
  // The unit must be one that aspects are collected in; things is refused.
  if (unit < kFirstUnit || unit > store::kUnitTypeMax) {
    ctx.msg(msg::kThings);
    return kNotModified;
  }
  const bool snapshot = s.site->is_snapshot();
  std::uint16_t mask = 0;
  bool used_all = false;
  // Words apply left to right, and "none" clears what came before, so "all none <p>" selects only
  // <p>. On snapshot sites only the fixed period counts and other names are skipped; elsewhere
  // fixed is reported and skipped. An unknown name aborts before anything changes.
  for (std::string_view w : args) {
    if (iequals(w, "none")) {
      mask = 0;
      continue;
    }
    if (iequals(w, "all")) {
      used_all = true;
      // "all" means every defined period except fixed on ordinary sites, and only fixed on
      // snapshot sites.
      if (snapshot) {
        mask |= 1u << store::kPeriodFixed;
      } else {
        for (unsigned k = 0; k < store::kPeriodCount; ++k)
          if (k != store::kPeriodFixed && store::period_by_id(k)) mask |= 1u << k;
      }
      continue;
    }
    const auto p = store::period_by_name(w);
    if (!p || p->id >= store::kPeriodCount) {
      ctx.msg(msg::kNoPeriod, text(w).c_str());
      return kNotFound;
    }
    if (p->id == store::kPeriodFixed && !snapshot) {
      ctx.msg(msg::kNoFixed, text(w).c_str());
      continue;
    }
    if (snapshot && p->id != store::kPeriodFixed) continue;
    mask |= static_cast<std::uint16_t>(1u << p->id);
  }

  DomainTable* dt = site_domains(*s.site);
  if (!dt) return kNotFound;
  Domain& d = *ctx.domain;
  std::unique_lock al(s.table->lock);
  const std::uint32_t id = s.aspect->id;
  if (!still_placed(ctx, s)) return kNotFound;
  // Slot 0 holds the built-in aspect that carries the totals.
  const AspectPtr total = s.table->slots[0];
  if (!total) {
    ctx.msg(msg::kNoTotal);
    return kFailed;
  }
  std::unique_lock tl(dt->lock);
  std::unique_lock dl(d.mu);
  const std::uint16_t old = d.aspect_periods[id][unit];
  // An unchanged mask is left alone unless "all" was used, in which case the sets are aligned
  // anyway.
  if (old == mask && !used_all) {
    ctx.msg(msg::kPeriodsSame);
    return kOk;
  }
  Status st = kOk;
  if (id != 0) {
    // usecount counts the domain and unit pairs that collect the aspect; new refuses to replace an
    // aspect while its usecount is above 0.
    if (old == 0 && mask != 0) ++s.aspect->usecount;
    // The count never drops below 0.
    if (old != 0 && mask == 0 && s.aspect->usecount > 0) --s.aspect->usecount;
    st = align_set(ctx, *s.site, d, *s.aspect, static_cast<unsigned>(unit), mask);
    // The built-in aspect holds the total of every other aspect in the periods of any of them.
    std::uint16_t all = 0;
    // If aspect 1 collects periods 0 and 1 in this unit and aspect 2 collects period 2, the
    // built-in aspect gets the mask 0b111.
    for (unsigned i = 1; i < kAspectSlotCount; ++i) all |= d.aspect_periods[i][unit];
    if (all != d.aspect_periods[0][unit]) {
      const Status tst = align_set(ctx, *s.site, d, *total, static_cast<unsigned>(unit), all);
      // The first failure is the one returned.
      if (st.ok()) st = tst;
    }
  }
  bool collects = false;
  for (const auto& units : d.aspect_periods)
    for (std::uint16_t m : units) collects |= m != 0;
  const std::string name = d.name;
  // The domain lock is released before the database domain list changes; the domain-list lock
  // taken above still guards the list.
  dl.unlock();
  auto& list = dt->db_domains;
  const auto at = std::find(list.begin(), list.end(), d.id);
  // After this call, a domain is in db_domains exactly when any aspect in any unit collects in it.
  // The list is updated even when aligning failed.
  if (!collects && at != list.end()) {
    list.erase(at);
    ctx.msg(msg::kDbRemoved, name.c_str(), d.id);
  } else if (collects && at == list.end()) {
    list.push_back(d.id);
    ctx.msg(msg::kDbAdded, name.c_str(), d.id);
  }
  if (!st.ok()) return st;
  ctx.msg(msg::kPeriodsChanged);
  return kOk;
}

using namespace cli::require;
using namespace cli::perm;
// kSel needs a selected site, domain and aspect, and kSetReq adds kNoConfigLocked. kAdm is admin
// permission together with the snapshot waiver.
constexpr std::uint32_t kSel = kSite | kDomain | kAspect;
constexpr std::uint32_t kSetReq = kSel | kNoConfigLocked;
constexpr std::uint32_t kAdm = kAdmin | kSnapshotWaiver;

// Each row holds the name, the handler, the minimum and maximum argument counts (-1 leaves the
// upper end open), the requirement bits, the usage, the permission, the help text and an optional
// submenu.
constexpr cli::Command kListCommands[] = {
    {"definedaspects", list_defined, 0, 0, kSite, {}, kLoggedIn, "List the site's aspects"},
    {"itemtypes", list_itemtypes, 0, 0, kNone, {}, kLoggedIn, "List the item types"},
    {"unittypes", list_unittypes, 0, 0, kNone, {}, kLoggedIn, "List the unit types"},
    {"components", aspect_list_components, 0, 0, kSite | kNoAdminSite, {}, kLoggedIn,
     "List the components"},
};
constexpr cli::Menu kListMenu{"list", 1, kListCommands};

constexpr cli::Command kDetailsCommands[] = {
    {"composed", aspect_get_details_composed, 1, 2, kSel, "<key> [full]", kLoggedIn,
     "Describe a key"},
    {"component", aspect_get_details_component, 2, 2, kSel, "<key> <component>", kLoggedIn,
     "Describe one component of a key"},
};
constexpr cli::Menu kDetailsMenu{"details", 1, kDetailsCommands};

constexpr cli::Command kGetCommands[] = {
    {"data", aspect_get_data, 1, -1, kSel, "top|keys|filter|match ... [<option>...]", kLoggedIn,
     "Get the data of keys as a JSON document"},
    {"keys", aspect_get_keys, 0, 4, kSel, "[either|sent|received] [<filter> [<number> [<first>]]]",
     kLoggedIn, "List the keys"},
    {"caption", aspect_get_caption, 1, 1, kSel, "<key>|none", kLoggedIn, "Render a key's caption"},
    {"details", nullptr, 0, -1, kNone, {}, kLoggedIn, "Describe keys", &kDetailsMenu},
    {"name", reader<get_name>, 0, 0, kSel, {}, kLoggedIn, "Show the visible name"},
    {"itemtype", reader<get_itemtype>, 0, 0, kSel, {}, kLoggedIn, "Show the item type"},
    {"itemsmax", reader<get_itemsmax>, 0, 0, kSel, {}, kLoggedIn, "Show the items kept"},
    {"itemslim", reader<get_itemslim>, 0, 0, kSel, {}, kLoggedIn, "Show the items limit"},
    {"description", reader<get_description>, 0, 0, kSel, {}, kLoggedIn, "Show the description"},
    {"comment", reader<get_comment>, 0, 0, kSel, {}, kAdm, "Show the comment"},
    {"captionformat", reader<get_captionformat>, 0, 0, kSel, {}, kLoggedIn,
     "Show the caption format"},
    {"filter", reader<get_filter>, 0, 0, kSel, {}, kLoggedIn, "Show the filter"},
    {"directiontype", reader<get_directiontype>, 0, 0, kSel, {}, kLoggedIn,
     "Show the direction type"},
    {"components", reader<get_components>, 0, 0, kSel, {}, kLoggedIn, "Show the components"},
    {"usecount", reader<get_usecount>, 0, 0, kSel, {}, kLoggedIn, "Show the use count"},
    {"numkeys", get_numkeys, 0, 0, kSel, {}, kLoggedIn, "Show the number of keys"},
    {"collectingdomains", get_collectingdomains, 0, 0, kSel, {}, kLoggedIn,
     "Show the domains collecting the aspect"},
    {"matching", reader<get_matching>, 0, 0, kSel, {}, kLoggedIn, "Show matching aspects"},
    {"config", reader<get_config>, 0, 1, kSel, "[<prefix>]", kAdm, "Show the configuration"},
    {"tva", get_tva, 4, 4, kSel, "avg|sum|min|max <start> <end> <key>", kLoggedIn,
     "Show a statistic of a key"},
    {"tva_percentile", get_tva_percentile, 3, 3, kSel, "standard|oku <percentile> <key>", kLoggedIn,
     "Show a percentile of a key"},
};
constexpr cli::Menu kGetMenu{"get", 1, kGetCommands};

constexpr cli::Command kSetCommands[] = {
    {"name", writer<set_name>, 1, 1, kSetReq, "<name>", kAdm, "Set the visible name"},
    {"description", writer<set_description>, 1, -1, kSetReq, "<description>", kAdm,
     "Set the description"},
    {"comment", writer<set_comment>, 1, -1, kSetReq, "<comment>", kAdm, "Add a comment line"},
    {"captionformat", writer<set_captionformat>, 0, -1, kSetReq, "<format>", kAdm,
     "Set the caption format"},
    {"filter", writer<set_filter>, 1, -1, kSetReq, "<filter>", kAdm, "Set the key filter"},
    {"itemslim", writer<set_itemslim>, 1, 1, kSetReq, "<number>", kAdm, "Set the items limit"},
    {"itemsmax", writer<set_itemsmax>, 1, 1, kSetReq, "<number>", kAdm, "Set the items kept"},
    {"periods", set_periods, 1, -1, kSetReq, "<period> [<period>...]", kAdm,
     "Select the periods collected in the selected domain"},
};
constexpr cli::Menu kSetMenu{"set", 1, kSetCommands};

constexpr cli::Command kAspectCommands[] = {
    {"new", cmd_new, 2, -1, kSite, "<aspect> <item> [id] <component> [<component>...]", kAdm,
     "Create an aspect"},
    {"select", cmd_select, 1, 2, kSite, "<name> [<unittype>]", kLoggedIn, "Select an aspect"},
    {"makekey", cmd_makekey, 1, -1, kSel, {}, kLoggedIn, {}},
    {"printf", aspect_printf, 2, 2, kSel, "<format> <key>|none", kLoggedIn,
     "Render a key through a format"},
    {"export", aspect_export, 2, 2, kSite | kDomain, "orbexflow <filename>", kAdmin,
     "Export the orbex aspect's data"},
    {"list", nullptr, 0, -1, kNone, {}, kLoggedIn, "List aspects and types", &kListMenu},
    {"get", nullptr, 0, -1, kNone, {}, kLoggedIn, "Get aspect properties", &kGetMenu},
    {"set", nullptr, 0, -1, kNoConfigLocked, {}, kAdm, "Set aspect properties", &kSetMenu},
};

}  // namespace

const cli::Menu kAspectMenu{"aspect", 2, kAspectCommands};

Status domain_get_aspects(cli::Context& ctx, cli::Args) {
  site::SitePtr site;
  AspectTable* table = aspects_of(ctx, site);
  if (!table || !ctx.domain) return kNotFound;
  std::shared_lock al(table->lock);
  std::shared_lock dl(ctx.domain->mu);
  bool any = false;
  // Lists every aspect, built-in included, once for each unit it collects in: name, item type,
  // unit, then the names of the periods in its mask.
  for (unsigned id = 0; id < kAspectSlotCount; ++id) {
    const AspectPtr& a = table->slots[id];
    if (!a) continue;
    for (unsigned u = kFirstUnit; u <= store::kUnitTypeMax; ++u) {
      const std::uint16_t mask = ctx.domain->aspect_periods[id][u];
      if (mask == 0) continue;
      ctx.data("%s %s %s", a->name.c_str(), item_name(a->itemtype), store::unit_type_name(u));
      for (unsigned k = 0; k < store::kPeriodCount; ++k)
        if (mask & (1u << k))
          if (const auto p = store::period_by_id(k)) ctx.data(" %s", text(p->name).c_str());
      ctx.data("\n");
      any = true;
    }
  }
  if (!any) {
    ctx.msg(msg::kNoSelectedAspects);
    return kNotModified;
  }
  return kOk;
}

std::string aspect_config_text(const Aspect& a, std::string_view prefix) {
  const std::string p(prefix);
  const char* in = p.c_str();
  std::string out;
  if (a.id == 0) {
    out += site::conf_printf("%sselect %s\n", in, a.name.c_str());
  } else {
    out += site::conf_printf("%snew %s ", in, a.name.c_str());
    // Item type and component names come from fixed tables: written bare.
    out += platform::string_printf("%s %u", item_name(a.itemtype), a.id);
    for (const analysis::KeyComponent& c : a.components) {
      if (!c.component) continue;
      out += " " + text(c.component->name);
      if (c.mask != 0) out += platform::string_printf("/%u", c.mask);
    }
    out += "\n";
  }
  // The built-in aspect is made with its visible name "Total".
  if (a.visible_name != (a.id == 0 ? std::string(kTotalVisibleName) : a.name))
    out += site::conf_printf("%sset name %s\n", in, a.visible_name.c_str());
  // Limits are written only when they differ from the defaults, so unchanged aspects stay short.
  if (a.itemsmax != analysis::kDefaultItemsMax)
    out += site::conf_printf("%sset itemsmax %u\n", in, a.itemsmax);
  if (a.itemslim != analysis::kDefaultItemsLim)
    out += site::conf_printf("%sset itemslim %u\n", in, a.itemslim);
  if (!a.description.empty())
    out += site::conf_printf("%sset description %s\n", in, a.description.c_str());
  // Comment lines are settings too, so that they come back with the rest.
  std::string_view comment = a.comment;
  // Each comment line becomes its own "set comment" line: "a\nb" gives two lines, and a trailing
  // newline adds no empty one.
  while (!comment.empty()) {
    const std::size_t end = comment.find('\n');
    out += site::conf_printf("%sset comment %s\n", in, text(comment.substr(0, end)).c_str());
    if (end == std::string_view::npos) break;
    comment.remove_prefix(end + 1);
  }
  // The caption format is compared to the default without regard to case, and it is never written
  // for the built-in aspect.
  if (a.id != 0) {
    const auto defaults = analysis::aspect_default_formats(a.components);
    if (!iequals(a.caption_format, defaults.first))
      out += site::conf_printf("%sset captionformat %s\n", in, a.caption_format.c_str());
  }
  if (const auto f = a.filter.current())
    out += site::conf_printf("%sset filter %s\n", in, f->print().c_str());
  return out;
}

std::string aspect_section_text(const AspectTable& table) {
  std::string body;
  {
    std::shared_lock lock(table.lock);
    // The table's shared lock is taken here, so callers must not already hold it exclusively.
    for (const AspectPtr& a : table.slots) {
      if (!a) continue;
      std::string t = aspect_config_text(*a, "\t\t");
      // The built-in aspect is written only when something of it was changed.
      if (a->id == 0 && t.find('\n') == t.size() - 1) continue;
      // A blank line separates aspects.
      if (!body.empty()) body += "\n";
      body += t;
    }
  }
  // An empty string means there is no aspect section to write at all.
  if (body.empty()) return {};
  // Aspect settings need a selected domain: domain 0 always exists.
  return "\ndomain\n\tselect 0\n\taspect\n" + body + "\tend\nend\n\n";
}

std::string domain_aspect_lines(const AspectTable& table, const Domain& d,
                                std::string_view indent) {
  const std::string in(indent);
  std::string out;
  std::shared_lock al(table.lock);
  std::shared_lock dl(d.mu);
  // The built-in aspect follows the others: its periods are their union.
  for (unsigned id = 1; id < kAspectSlotCount; ++id) {
    // Only slots 1 and up are written. Each aspect and unit pair with a nonzero mask becomes one
    // select line and one set periods line.
    const AspectPtr& a = table.slots[id];
    if (!a) continue;
    for (unsigned u = kFirstUnit; u <= store::kUnitTypeMax; ++u) {
      const std::uint16_t mask = d.aspect_periods[id][u];
      if (mask == 0) continue;
      // The first pair opens the block with "aspect"; each later pair is preceded by a blank line.
      out += out.empty() ? in + "aspect\n" : "\n";
      out += site::conf_printf("%s\tselect %s %s\n", in.c_str(), a->name.c_str(),
                               store::unit_type_name(u));
      out += in + "\tset periods";
      for (unsigned k = 0; k < store::kPeriodCount; ++k)
        if (mask & (1u << k))
          if (const auto p = store::period_by_id(k)) out += " " + text(p->name);
      out += "\n";
    }
  }
  // With indent "\t" the output is "\taspect", "\t\tselect <aspect> <unit>", "\t\tset periods ..."
  // and so on, then "\tend" and a blank line. Nothing is written when no pair collects.
  if (!out.empty()) out += in + "end\n\n";
  return out;
}

}  // namespace qarvo::domain
