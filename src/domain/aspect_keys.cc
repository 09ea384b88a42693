// `aspect get keys`, `printf`, `get caption`, `get details` and `list components`.
#include <algorithm>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "admin/labels.h"
#include "analysis/filter.h"
#include "cli/context.h"
#include "common/text.h"
#include "domain/aspect_query.h"
#include "domain/aspect_render.h"
#include "domain/domain.h"
#include "platform/util.h"
#include "site/site_cmd.h"
#include "site/site_table.h"
#include "store/ldb_cmd.h"

namespace qarvo::domain {
namespace {

namespace msg {
// Each bad-number message shows the offending word, the whole argument line rebuilt by joined()
// and the word's 1-based position.
constexpr char kBadMax[] = "Invalid number for max items '%s' in '%s' (argument %u)\n";
constexpr char kBadFirst[] = "Invalid number for first '%s' in '%s' (argument %u)\n";
constexpr char kNoItems[] = "No %sitems available in database\n";
constexpr char kNoDatabase[] = "No data for key found\n";
constexpr char kNoComponent[] = "No such component called '%s'\n";
constexpr char kLengthMismatch[] = "Key length mismatch for component %s\n";
constexpr char kFormatFailed[] = "Something went wrong during formatting\n";
}  // namespace msg

// Returned when the command ran but had nothing to print, for example when no key passed the
// filter.
constexpr Status kNotModified{304};

std::string text(std::string_view s) { return std::string(s); }

// Rebuilds the argument line for error messages by putting single spaces between the words.
std::string joined(cli::Args args) {
  std::string out;
  for (std::string_view a : args) {
    if (!out.empty()) out += ' ';
    out.append(a);
  }
  return out;
}

// A key argument: "none" (no key) or lower-case hex.
Status key_argument(cli::Context& ctx, std::string_view arg, std::vector<std::uint8_t>& key) {
  // Cleared first so that "none" hands on an empty key instead of whatever the caller's vector
  // held.
  key.clear();
  if (iequals(arg, "none")) return kOk;
  return store::ldb_parse_key(ctx, arg, key);
}

// Shared by printf and get caption. An empty format falls back to the aspect's caption_format, so
// get caption is printf with the aspect's own caption.
Status print_rendered(cli::Context& ctx, std::string_view format, std::string_view key_text) {
  std::optional<QueryScope> scope = query_scope(ctx);
  if (!scope) return kNotFound;
  std::vector<std::uint8_t> key;
  if (Status st = key_argument(ctx, key_text, key); !st.ok()) return st;
  const std::string f(format.empty() ? std::string_view(scope->aspect.caption_format) : format);
  Rendered r = render_key(ctx, *scope, f, key);
  if (!r.status.ok()) return r.status;
  ctx.data("%s\n", r.text.c_str());
  return kOk;
}

}  // namespace

// Returns template text, not final output: the %flow:name% and %flow:name#name% placeholders are
// filled in later when render_record runs the text against a decoded flow record. The key line
// shows the component's own bytes as hex.
std::string details_block(const flow::Component& c, std::span<const std::uint8_t> bytes,
                          std::uint32_t domain_id, bool full, const std::string& ind,
                          const char* tail) {
  using platform::string_printf;
  // Member lines sit one tab deeper than the block's braces.
  const std::string in = ind + "\t";
  const std::string name(c.name);
  const char* type = store::item_type_name(static_cast<std::uint32_t>(c.type));
  std::string t = string_printf("%s{\n", ind.c_str());
  t += in + "key: \"" + hex_text(bytes) + "\",\n";
  t += string_printf("%scomponent: \"%s\",\n", in.c_str(), name.c_str());
  t += string_printf("%stype: \"%s\",\n", in.c_str(), type ? type : "unknown");
  // With full, a details object follows the caption line, so the caption needs a trailing comma.
  const char* sep = full ? "," : "";
  const char* n = name.c_str();
  // style chooses the caption. 2 gives the name, 3 gives the name with the number in parentheses,
  // 4 gives the number with the name in parentheses, and any other value gives the number alone.
  // "%%" in the format yields a literal '%'.
  switch (c.style) {
    case 2:
      t += string_printf("%s\"caption\": \"%%flow:%s#name%%\"%s\n", in.c_str(), n, sep);
      break;
    case 3:
      t += string_printf("%s\"caption\": \"%%flow:%s#name%% (%%flow:%s%%)\"%s\n", in.c_str(), n, n,
                         sep);
      break;
    case 4:
      t += string_printf("%s\"caption\": \"%%flow:%s%% (%%flow:%s#name%%)\"%s\n", in.c_str(), n, n,
                         sep);
      break;
    default:
      t += string_printf("%s\"caption\": \"%%flow:%s%%\"%s\n", in.c_str(), n, sep);
      break;
  }
  if (full) {
    const std::string deep = in + "\t";
    t += string_printf("%s\tdetails: {\n", ind.c_str());
    using J = flow::JsonForm;
    // kName gives only the name, kNumeric only the number, and kNumericNameDomain gives number,
    // name and domain. Any other form gives number and name. Each entry takes a comma only when a
    // later entry follows.
    const bool numeric = c.json != J::kName;
    const bool named = c.json != J::kNumeric;
    const bool domain = c.json == J::kNumericNameDomain;
    if (numeric)
      t += string_printf("%s\"numeric\": \"%%flow:%s%%\"%s\n", deep.c_str(), n,
                         named || domain ? "," : "");
    if (named)
      t +=
          string_printf("%s\"name\": \"%%flow:%s#name%%\"%s\n", deep.c_str(), n, domain ? "," : "");
    // The domain is printed as a bare number and is always the last entry, so it never takes a
    // comma.
    if (domain) t += string_printf("%s\"domain\": %u%s\n", deep.c_str(), domain_id, "");
    t += string_printf("%s\t}\n", ind.c_str());
  }
  // tail lets a caller put a comma between blocks in a list and leave it off the last one.
  t += string_printf("%s}%s\n", ind.c_str(), tail);
  return t;
}

Status aspect_printf(cli::Context& ctx, cli::Args args) {
  return print_rendered(ctx, args[0], args[1]);
}

Status aspect_get_caption(cli::Context& ctx, cli::Args args) {
  return print_rendered(ctx, {}, args[0]);
}

// Arguments are positional: an optional direction word, then a filter, then max items, then the
// index of the first item. Any word after the optional direction is taken as the filter, so a
// count can only be given after a filter.
Status aspect_get_keys(cli::Context& ctx, cli::Args args) {
  std::optional<QueryScope> scope = query_scope(ctx);
  if (!scope) return kNotFound;
  std::size_t at = 0;
  // Sort direction used when no direction word is given.
  std::uint32_t direction = 1;
  if (at < args.size())
    if (const auto d = direction_word(args[at])) {
      direction = *d;
      ++at;
    }
  std::shared_ptr<const analysis::Filter> filter;
  if (at < args.size()) {
    analysis::FilterEnv env;
    env.out = &ctx;
    env.acls = &scope->site->acl_table;
    env.labels = &admin::label_store();
    env.domain = ctx.domain ? ctx.domain->id : 0;
    env.site_id = scope->site->id;
    env.site_name = scope->site->select_name;
    std::unique_ptr<analysis::Filter> built = analysis::Filter::build(env, args[at]);
    if (!built) return kRefused;
    // An empty filter is dropped, so keys are not decoded into flow records for nothing.
    if (!built->empty()) filter = std::move(built);
    ++at;
  }
  // UINT64_MAX means no limit, and first counts from 0.
  std::uint64_t max = UINT64_MAX, first = 0;
  const std::string all = joined(args);
  if (at < args.size()) {
    const auto n = parse_decimal<std::uint64_t>(args[at]);
    if (!n) {
      ctx.msg(msg::kBadMax, text(args[at]).c_str(), all.c_str(), static_cast<unsigned>(at + 1));
      return kRefused;
    }
    max = *n;
    ++at;
  }
  if (at < args.size()) {
    const auto n = parse_decimal<std::uint64_t>(args[at]);
    if (!n) {
      ctx.msg(msg::kBadFirst, text(args[at]).c_str(), all.c_str(), static_cast<unsigned>(at + 1));
      return kRefused;
    }
    first = *n;
    ++at;
  }
  const auto id = selection_identity(ctx, *scope->site, scope->aspect.id, ctx.unit);
  store::LdbRef db;
  if (id)
    db = open_existing("aspect_cmd_get_keys", *id, scope->aspect.itemtype,
                       static_cast<std::uint32_t>(ctx.unit));
  if (!db) {
    ctx.msg(msg::kNoDatabase);
    return kNotFound;
  }
  // The keys in sorted order, copied under the read lock; the filter runs after it.
  std::vector<std::vector<std::uint8_t>> keys;
  {
    store::LdbReadLock lock(db.get());
    const std::uint64_t count = store::ldb_items(db.get());
    // With a filter every key must be read, because only the filter decides which keys count.
    // Otherwise the read stops at first + max, capped at count. Example: count 100, first 10, max
    // 5 reads 15 keys. When first >= count, all keys are read and all of them are skipped later.
    const std::uint64_t want =
        filter || first >= count ? count : std::min(count, first + std::min(max, count));
    keys.reserve(static_cast<std::size_t>(want));
    store::SortedView view =
        store::ldb_sorted(db.get(), std::min<std::uint32_t>(ctx.when, 3), direction);
    while (keys.size() < want) {
      const store::Ldr* item = view.next();
      if (!item) break;
      keys.emplace_back(item->key, item->key + item->keylen);
    }
  }
  // The database is released before filter evaluation and printing, which work only on the copied
  // keys.
  db.reset();
  const SiteRender site(scope->site);
  std::uint64_t passed = 0, printed = 0;
  for (const auto& key : keys) {
    if (printed >= max) break;
    if (filter) {
      flow::FlowRecord rec;
      // key_to_flow gets no context, so keys that fail to decode are skipped silently, just like
      // keys that do not match.
      if (!analysis::key_to_flow(nullptr, scope->aspect.components, key, rec, &site).ok() ||
          !filter->evaluate(rec))
        continue;
    }
    // first counts only keys that passed the filter, so the skipped window lies within the
    // matching keys.
    if (passed++ < first) continue;
    ctx.data("%s\n", hex_text(key).c_str());
    ++printed;
  }
  if (printed == 0) {
    // The message says "matching" only when a filter was given.
    ctx.msg(msg::kNoItems, filter ? "matching " : "");
    return kNotModified;
  }
  return kOk;
}

Status aspect_get_details_composed(cli::Context& ctx, cli::Args args) {
  std::optional<QueryScope> scope = query_scope(ctx);
  if (!scope) return kNotFound;
  std::vector<std::uint8_t> key;
  // Here the key must be given as hex; "none" is not accepted as it is in printf.
  if (Status st = store::ldb_parse_key(ctx, args[0], key); !st.ok()) return st;
  const bool full = args.size() > 1 && iequals(args[1], "full");
  Rendered caption = render_key(ctx, *scope, scope->aspect.caption_format, key);
  if (!caption.status.ok()) return caption.status;
  const SiteRender site(scope->site);
  auto record = std::make_unique<flow::FlowRecord>();
  if (Status st = analysis::key_to_flow(&ctx, scope->aspect.components, key, *record, &site);
      !st.ok())
    return st;
  // The key is echoed exactly as the user typed it.
  std::string out = "{\n\tkey: \"" + text(args[0]) + "\",\n";
  out += "\tcaption: " + caption.text + ",\n\tdetails: [\n";
  std::size_t at = 0;
  // Components with no definition are skipped here, as they are when key offsets are summed, so
  // offsets stay consistent.
  std::vector<const analysis::KeyComponent*> list;
  for (const analysis::KeyComponent& k : scope->aspect.components)
    if (k.component) list.push_back(&k);
  for (std::size_t i = 0; i < list.size(); ++i) {
    const flow::Component& c = *list[i]->component;
    // Clamped so a short key never reads past its end. Example: a 6-byte key with two 4-byte
    // components gives 4 bytes, then 2 bytes, and any later component gets 0 bytes.
    const std::size_t w = std::min<std::size_t>(c.width, key.size() - std::min(at, key.size()));
    const std::span<const std::uint8_t> bytes(key.data() + std::min(at, key.size()), w);
    at += c.width;
    const std::string block =
        details_block(c, bytes, record->domain_src, full, "\t\t", i + 1 < list.size() ? "," : "");
    // Each block's placeholders are filled from the same record decoded from the whole key.
    out += render_record(site, record.get(), block);
  }
  out += "\t]\n}\n";
  ctx.data("%s", out.c_str());
  return kOk;
}

Status aspect_get_details_component(cli::Context& ctx, cli::Args args) {
  std::optional<QueryScope> scope = query_scope(ctx);
  if (!scope) return kNotFound;
  std::vector<std::uint8_t> key;
  if (Status st = store::ldb_parse_key(ctx, args[0], key); !st.ok()) return st;
  const std::string name = text(args[1]);
  // The component is looked up in the global component table by name, not among the aspect's
  // components.
  const flow::Component* c = flow::find_component(name);
  if (!c) {
    ctx.msg(msg::kNoComponent, name.c_str());
    return kNotFound;
  }
  // The key must be exactly one component wide, for example 16 bytes for a 16-byte component.
  if (key.size() != c->width) {
    ctx.msg(msg::kLengthMismatch, name.c_str());
    return kRefused;
  }
  const SiteRender site(scope->site);
  auto record = std::make_unique<flow::FlowRecord>();
  // A one-element list, so key_to_flow decodes the whole key as this component alone.
  const analysis::KeyComponent only{c, 0};
  if (Status st = analysis::key_to_flow(&ctx, std::span(&only, 1), key, *record, &site); !st.ok())
    return st;
  const std::string block = details_block(*c, key, record->domain_src, true, "", "");
  ctx.data("%s", render_record(site, record.get(), block).c_str());
  return kOk;
}

// Prints one line per known component: its name and its header text, rendered without a flow
// record.
Status aspect_list_components(cli::Context& ctx, cli::Args) {
  const SiteRender site(site::ctx_selected_site(ctx));
  for (const flow::Component& c : flow::component_table()) {
    const std::string name(c.name);
    const std::string line =
        platform::string_printf("%s \"%%flow:%s#header%%\"\n", name.c_str(), name.c_str());
    const std::string out = render_record(site, nullptr, line);
    // An empty rendering counts as a formatting failure and stops the listing part-way.
    if (out.empty()) {
      ctx.msg(msg::kFormatFailed);
      return kFailed;
    }
    ctx.data("%s", out.c_str());
  }
  return kOk;
}

}  // namespace qarvo::domain
