/*
 * Implements the site's domain command menu. The new, select and list commands choose a domain,
 * and the set and get submenus work on the one held in ctx.domain. Every set command, plus get
 * comment and get config, goes through admin_only, which checks administrator rights on the
 * domain; reader only needs a selected site and domain. Settings are changed under the domain's
 * exclusive lock and subnets and AS numbers in the table's trees under their own locks. Filters go
 * through the domain's FilterHolders, and non-key filters are also recorded in the table's
 * filter-domain lists.
 */
#include "domain/domain_cmd.h"

#include <algorithm>
#include <mutex>
#include <shared_mutex>
#include <string>

#include "admin/labels.h"
#include "analysis/filter_cmd.h"
#include "analysis/prefix_parse.h"
#include "cli/context.h"
#include "common/text.h"
#include "domain/aspect_cmd.h"
#include "domain/domain.h"
#include "platform/util.h"
#include "site/site_cmd.h"
#include "site/site_conf.h"
#include "store/period.h"

namespace qarvo::domain {
namespace {

namespace msg {
constexpr char kNoTable[] = "Site %s has no domains\n";
constexpr char kInvalidId[] = "Invalid ID given \"%s\"\n";
constexpr char kNoFreeId[] = "No free domains available anymore (maximum of %u)\n";
constexpr char kSelectRange[] = "Domains are in the range of 0-%llu or 'main'\n";
constexpr char kNotConfigured[] = "Domain %u is not configured, no domain selected\n";
constexpr char kNoPermission[] = "User has no permission for domain %u - %s (%s)\n";
constexpr char kSelected[] = "Selected domain %u - %s (%s)\n";
constexpr char kListEntry[] = "%u \"%s\" \"%s\"\n";
constexpr char kNoDomains[] = "No domains have been defined\n";
constexpr char kNeedAdmin[] = "Administrative permissions are required\n";
constexpr char kAsnModified[] = "ASN %s has been modified\n";
constexpr char kPrefixModified[] = "Prefix %s has been modified\n";
constexpr char kCirSent[] = "Setting domain %u/%s's Sent CIR to %llu\n";
constexpr char kCirRecv[] = "Setting domain %u/%s's Received CIR to %llu\n";
constexpr char kBadCir[] = "Invalid CIR '%s'\n";
constexpr char kCommentModified[] = "Comment modified\n";
constexpr char kDescriptionAdded[] = "Description added\n";
constexpr char kUnknownFilter[] = "Unknown filter '%s' specified\n";
constexpr char kFilterRemoved[] = "%s Filter has been removed\n";
constexpr char kFilterSet[] = "Configured %s-filter of domain %s/%u to: \"%s\"\n";
constexpr char kFilterTooLong[] =
    "A filter of %u characters does not fit a line of the configuration file\n";
constexpr char kFilterDomain[] = "Added domain \"%s\"/%u as a FilterDomain\n";
constexpr char kFlag[] = "Setting domain %u/%s's flag to %s\n";
constexpr char kLocal[] = "Setting Domain %s to %s\n";
constexpr char kEmptyName[] = "Domain name can't be empty\n";
constexpr char kNameTaken[] = "Domain with name \"%s\" already exists as ID %u\n";
constexpr char kSameName[] = "Domain ID %u is already called \"%s\"\n";
constexpr char kNameNow[] = "Domain name is now: %s\n";
constexpr char kEmptyScope[] = "Domain scopename can't be empty\n";
constexpr char kScopeNow[] = "Domain scope name is now: %s\n";
constexpr char kReports[] = "Reports reconfigured\n";
constexpr char kNoAsns[] = "No ASNs are configured\n";
constexpr char kNoSubnets[] = "No subnets are configured\n";
constexpr char kNoComment[] = "No comment is configured for this domain\n";
constexpr char kNoDescription[] = "No description is configured for this domain\n";
constexpr char kNoFlag[] = "Not configured\n";
constexpr char kNoReporting[] = "No reporting periods have been selected\n";
}  // namespace msg

// Status for commands that find nothing to show or list.
constexpr Status kNotModified{304};
// The file reader takes lines shorter than this.
constexpr std::size_t kConfigLineMax = 8000;

struct Selection {
  site::SitePtr site;
  DomainTable* table = nullptr;
  DomainPtr domain;
};

// The selected site's table (the requirement bits have made sure a site is selected).
DomainTable* table_of(cli::Context& ctx, site::SitePtr& site) {
  // The site is handed back through the out parameter even when it has no table, so callers can
  // use it for rights checks.
  site = site::ctx_selected_site(ctx);
  DomainTable* table = site ? site_domains(*site) : nullptr;
  if (!table) ctx.msg(msg::kNoTable, site ? site->select_name.c_str() : "");
  return table;
}

// Only site and domain are filled: table stays null and nothing is locked, while the shared
// pointers keep both alive for the command.
Selection selection(cli::Context& ctx) {
  Selection s;
  s.site = site::ctx_selected_site(ctx);
  s.domain = ctx.domain;
  return s;
}

// Admin or root rights on the domain's name always allow. On a snapshot site, any logged-in user
// may administer its domains.
bool may_administer(cli::Context& ctx, const site::Site& site, const Domain& d) {
  const std::uint8_t r = domain_rights(ctx, site, d.name_copy());
  if ((r & (cli::kRightAdmin | cli::kRightRoot)) != 0) return true;
  return site.is_snapshot() && (r & cli::kRightLoggedIn) != 0;
}

// Runs a `set` or admin-only `get` command after checking administrator rights on the domain.
template <Status (*Fn)(cli::Context&, cli::Args, const site::Site&, Domain&)>
Status admin_only(cli::Context& ctx, cli::Args args) {
  Selection s = selection(ctx);
  // Without a selected site or domain, the command is refused before any rights check.
  if (!s.site || !s.domain) return kRefused;
  if (!may_administer(ctx, *s.site, *s.domain)) {
    ctx.msg(msg::kNeedAdmin);
    return Status{411};
  }
  return Fn(ctx, args, *s.site, *s.domain);
}

// Runs a read command with no rights check beyond the menu's own permission bits.
template <Status (*Fn)(cli::Context&, cli::Args, const site::Site&, Domain&)>
Status reader(cli::Context& ctx, cli::Args args) {
  Selection s = selection(ctx);
  if (!s.site || !s.domain) return kRefused;
  return Fn(ctx, args, *s.site, *s.domain);
}

// ---- domain new, select, list --------------------------------------------------------------

Status cmd_new(cli::Context& ctx, cli::Args args) {
  // The selection is cleared first, so a failed new leaves no domain selected.
  ctx.domain.reset();
  site::SitePtr site;
  DomainTable* table = table_of(ctx, site);
  if (!table) return kNotFound;
  std::uint32_t id = 0;
  // The word id, in any case, takes the lowest free id; with ids 0, 1 and 3 in use that is 2.
  if (iequals(args[0], "id")) {
    const auto free = domain_free_id(*table);
    if (!free) {
      ctx.msg(msg::kNoFreeId, kMaxDomains);
      return kRefused;
    }
    id = *free;
  } else {
    const auto parsed = parse_decimal<std::uint32_t>(args[0]);
    // Id 0 is refused here because it is the Other domain made with the table; values that are too
    // large are refused by domain_add.
    if (!parsed || *parsed == 0) {
      ctx.msg(msg::kInvalidId, std::string(args[0]).c_str());
      return kRefused;
    }
    id = *parsed;
  }
  DomainPtr d;
  // An empty scope lets domain_add use the name as scope, and ctx is the sink for its messages.
  if (Status st = domain_add(*table, ctx, id, args[1], {}, &d); !st.ok()) return st;
  ctx.domain = std::move(d);
  return kOk;
}

Status cmd_select(cli::Context& ctx, cli::Args args) {
  // Cleared first, so any failed select leaves no domain selected.
  ctx.domain.reset();
  site::SitePtr site;
  DomainTable* table = table_of(ctx, site);
  if (!table) return kNotFound;
  std::uint32_t id = 0;
  // main, in any case, selects domain 0.
  if (!iequals(args[0], "main")) {
    const auto parsed = parse_decimal<std::uint32_t>(args[0]);
    if (!parsed || *parsed >= kMaxDomains) {
      ctx.msg(msg::kSelectRange, static_cast<unsigned long long>(kMaxDomains));
      return kNotFound;
    }
    id = *parsed;
  }
  DomainPtr d = domain_by_id(*table, id);
  if (!d) {
    ctx.msg(msg::kNotConfigured, id);
    return kNotFound;
  }
  const std::string name = d->name_copy(), scope = d->scope_copy();
  // Selecting needs the logged-in bit in the user's rights for this domain's name; without it the
  // answer is 403.
  if ((domain_rights(ctx, *site, name) & cli::kRightLoggedIn) == 0) {
    ctx.msg(msg::kNoPermission, id, name.c_str(), scope.c_str());
    return Status{403};
  }
  ctx.domain = std::move(d);
  ctx.msg(msg::kSelected, id, name.c_str(), scope.c_str());
  return kOk;
}

Status cmd_list(cli::Context& ctx, cli::Args) {
  site::SitePtr site;
  DomainTable* table = table_of(ctx, site);
  if (!table) return kNotFound;
  std::vector<DomainPtr> list;
  {
    std::shared_lock lock(table->lock);
    // The list is copied under the shared lock and read afterwards, so name_copy never runs with
    // the table lock held.
    list = table->list;
  }
  bool any = false;
  for (const DomainPtr& d : list) {
    const std::string name = d->name_copy(), scope = d->scope_copy();
    // Domains the user has no rights on are skipped without a message; if every one is skipped,
    // the answer is 304.
    if ((domain_rights(ctx, *site, name) & cli::kRightLoggedIn) == 0) continue;
    ctx.data(msg::kListEntry, d->id, name.c_str(), scope.c_str());
    any = true;
  }
  if (!any) {
    ctx.msg(msg::kNoDomains);
    return kNotModified;
  }
  return kOk;
}

// ---- domain set ------------------------------------------------------------------------------

Status apply_prefixes(cli::Context& ctx, cli::Args args, const site::Site& site, Domain& d,
                      bool asn) {
  DomainTable* table = site_domains(site);
  if (!table) return kNotFound;
  analysis::PrefixItemArgs items;
  // The parser gets this domain's id as the accepting value and 0 as the rejecting one.
  items.accept = d.id;
  items.reject = 0;
  items.kind = asn ? analysis::kPrefixKindAsn : analysis::kPrefixKindIp;
  // Each argument is applied on its own under the tree's exclusive lock. The first failure
  // returns, and the arguments before it stay applied.
  for (std::string_view arg : args) {
    Status st = kOk;
    {
      std::unique_lock lock(asn ? table->asn_lock : table->subnet_lock);
      st = analysis::prefix_parse_item(&ctx, asn ? table->asns : table->subnets, arg, items);
    }
    if (!st.ok()) return st;
    ctx.msg(asn ? msg::kAsnModified : msg::kPrefixModified, std::string(arg).c_str());
  }
  return kOk;
}

Status set_asn(cli::Context& ctx, cli::Args args, const site::Site& site, Domain& d) {
  return apply_prefixes(ctx, args, site, d, true);
}
Status set_subnet(cli::Context& ctx, cli::Args args, const site::Site& site, Domain& d) {
  return apply_prefixes(ctx, args, site, d, false);
}

Status set_cir(cli::Context& ctx, std::string_view arg, Domain& d, bool sent) {
  // Any value parse_decimal accepts is stored, 0 included; domain_config_text leaves a zero CIR
  // out.
  const auto value = parse_decimal<std::uint64_t>(arg);
  if (!value) {
    ctx.msg(msg::kBadCir, std::string(arg).c_str());
    return kRefused;
  }
  std::unique_lock lock(d.mu);
  (sent ? d.cir_sent : d.cir_recv) = *value;
  ctx.msg(sent ? msg::kCirSent : msg::kCirRecv, d.id, d.name.c_str(),
          static_cast<unsigned long long>(*value));
  return kOk;
}
Status set_cir_sent(cli::Context& ctx, cli::Args args, const site::Site&, Domain& d) {
  return set_cir(ctx, args[0], d, true);
}
Status set_cir_recv(cli::Context& ctx, cli::Args args, const site::Site&, Domain& d) {
  return set_cir(ctx, args[0], d, false);
}

Status set_comment(cli::Context& ctx, cli::Args args, const site::Site&, Domain& d) {
  std::unique_lock lock(d.mu);
  // comment_add works on the comment under the domain's exclusive lock, and its failing status is
  // passed on unchanged.
  if (Status st = cli::comment_add(ctx, d.comment, args[0]); !st.ok()) return st;
  ctx.msg(msg::kCommentModified);
  return kOk;
}

Status set_description(cli::Context& ctx, cli::Args args, const site::Site&, Domain& d) {
  std::unique_lock lock(d.mu);
  d.description = std::string(args[0]);
  ctx.msg(msg::kDescriptionAdded);
  return kOk;
}

Status set_filter(cli::Context& ctx, cli::Args args, const site::Site& site, Domain& d) {
  const auto kind = filter_kind_by_name(args[0]);
  if (!kind) {
    ctx.msg(msg::kUnknownFilter, std::string(args[0]).c_str());
    return kNotFound;
  }
  std::string text;
  // The arguments after the kind are joined by single spaces, so a filter may span several words.
  for (std::string_view a : args.subspan(1)) {
    if (!text.empty()) text += ' ';
    text.append(a);
  }
  const std::string kind_name(filter_kind_name(*kind));
  // The name is copied before anything is swapped, for the messages below.
  const std::string name = d.name_copy();
  // none, in any case, removes the filter without building anything.
  if (iequals(text, "none")) {
    d.filter(*kind).swap_in(nullptr);
    ctx.msg(msg::kFilterRemoved, kind_name.c_str());
    return kOk;
  }
  analysis::FilterEnv env;
  env.out = &ctx;
  env.acls = &site.acl_table;
  env.labels = &admin::label_store();
  env.domain = d.id;
  env.site_id = site.id;
  env.site_name = site.select_name;
  std::unique_ptr<analysis::Filter> built = analysis::Filter::build(env, text);
  // A text that does not compile leaves the filter that was there.
  if (!built) return kRefused;
  std::shared_ptr<const analysis::Filter> filter;
  // A filter that builds but is empty is stored as null, the same as none, and shown as
  // kNoFilterText.
  if (!built->empty()) filter = std::move(built);
  const std::string shown = filter ? filter->print() : std::string(analysis::kNoFilterText);
  // The filter must fit its line of site.conf (indented in the domain section), or the site
  // would not load again.
  const std::string line =
      site::conf_printf("\t\tfilter %s %s\n", kind_name.c_str(), shown.c_str());
  // The line is formatted with the two-tab indent of the site.conf domain section, so a
  // 7999-character line already fails line.size() + 1 >= 8000. A line that does not end in its
  // line feed is refused as well.
  if (line.size() + 1 >= kConfigLineMax || line.back() != '\n') {
    ctx.msg(msg::kFilterTooLong, static_cast<unsigned>(shown.size()));
    return kRefused;
  }
  // d.mu is not held here because the holder takes that same mutex itself.
  d.filter(*kind).swap_in(std::move(filter));
  ctx.msg(msg::kFilterSet, kind_name.c_str(), name.c_str(), d.id, shown.c_str());
  // Key filters stay out of filter_domains, which has lists only for pre, main and post.
  if (*kind != kFilterKey) {
    DomainTable* table = site_domains(site);
    if (!table) return kOk;
    std::unique_lock lock(table->lock);
    auto& list = table->filter_domains[*kind];
    // Each domain is listed once per kind, in the order it first got such a filter.
    if (std::find(list.begin(), list.end(), d.id) == list.end()) {
      list.push_back(d.id);
      ctx.msg(msg::kFilterDomain, name.c_str(), d.id);
    }
  }
  return kOk;
}

Status set_flag(cli::Context& ctx, cli::Args args, const site::Site&, Domain& d) {
  std::unique_lock lock(d.mu);
  // The flag is stored as given, with no check of its form.
  d.flag = std::string(args[0]);
  ctx.msg(msg::kFlag, d.id, d.name.c_str(), d.flag.c_str());
  return kOk;
}

Status set_local(cli::Context& ctx, cli::Args args, const site::Site&, Domain& d) {
  std::unique_lock lock(d.mu);
  d.local = platform::bool_word(args[0]);
  ctx.msg(msg::kLocal, d.name.c_str(), d.local ? "local" : "remote");
  return kOk;
}

Status set_name(cli::Context& ctx, cli::Args args, const site::Site& site, Domain& d) {
  const std::string_view name = args[0];
  const std::string shown(name);
  if (name.empty()) {
    ctx.msg(msg::kEmptyName);
    return kRefused;
  }
  DomainTable* table = site_domains(site);
  if (!table) return kNotFound;
  // The table's exclusive lock is held from the name check to the rename, so no domain_add or
  // other rename can take the name in between.
  std::unique_lock lock(table->lock);
  for (const DomainPtr& other : table->list) {
    // The domain itself is skipped, so a rename that only changes case is allowed.
    if (other.get() == &d) continue;
    if (iequals(other->name_copy(), name)) {
      ctx.msg(msg::kNameTaken, shown.c_str(), other->id);
      return kRefused;
    }
  }
  std::unique_lock dl(d.mu);
  // An exact match changes nothing and still answers 200; a change in case alone renames.
  if (d.name == name) {
    ctx.msg(msg::kSameName, d.id, shown.c_str());
    return kOk;
  }
  // A scope that followed the name, equal ignoring case, follows it again: name Web with scope
  // web, renamed to Mail, gets scope Mail.
  if (iequals(d.scope, d.name)) d.scope = shown;
  d.name = shown;
  ctx.msg(msg::kNameNow, shown.c_str());
  return kOk;
}

Status set_scopename(cli::Context& ctx, cli::Args args, const site::Site&, Domain& d) {
  if (args[0].empty()) {
    ctx.msg(msg::kEmptyScope);
    return kRefused;
  }
  std::unique_lock lock(d.mu);
  // Unlike the name, the scope is not checked against other domains.
  d.scope = std::string(args[0]);
  ctx.msg(msg::kScopeNow, d.scope.c_str());
  return kOk;
}

Status set_reporting(cli::Context& ctx, cli::Args args, const site::Site&, Domain& d) {
  std::unique_lock lock(d.mu);
  // Words apply left to right: all then -<period> turns every period on and then that one off, and
  // none then +<period> leaves only that one.
  for (std::string_view a : args) {
    if (iequals(a, "none")) {
      d.reporting.fill(false);
      continue;
    }
    if (iequals(a, "all")) {
      d.reporting.fill(true);
      continue;
    }
    bool on = true;
    // A leading + or - is stripped before the lookup, and a bare name counts as +.
    if (!a.empty() && (a[0] == '+' || a[0] == '-')) {
      on = a[0] == '+';
      a.remove_prefix(1);
    }
    // Names that match no period are left alone.
    if (const auto p = store::period_by_name(a); p && p->id < store::kPeriodCount)
      d.reporting[p->id] = on;
  }
  ctx.msg(msg::kReports);
  return kOk;
}

// ---- domain get ------------------------------------------------------------------------------

Status print_prefixes(cli::Context& ctx, const site::Site& site, const Domain& d, bool asn) {
  DomainTable* table = site_domains(site);
  const std::vector<std::string> items =
      table ? domain_prefixes(*table, d.id, asn) : std::vector<std::string>{};
  // A missing table and a domain without prefixes both answer 304 with the message.
  if (items.empty()) {
    ctx.msg(asn ? msg::kNoAsns : msg::kNoSubnets);
    return kNotModified;
  }
  for (const std::string& item : items) ctx.data("%s\n", item.c_str());
  return kOk;
}
Status get_asn(cli::Context& ctx, cli::Args, const site::Site& site, Domain& d) {
  return print_prefixes(ctx, site, d, true);
}
Status get_subnet(cli::Context& ctx, cli::Args, const site::Site& site, Domain& d) {
  return print_prefixes(ctx, site, d, false);
}

Status get_cir_sent(cli::Context& ctx, cli::Args, const site::Site&, Domain& d) {
  std::shared_lock lock(d.mu);
  ctx.data("%llu\n", static_cast<unsigned long long>(d.cir_sent));
  return kOk;
}
Status get_cir_recv(cli::Context& ctx, cli::Args, const site::Site&, Domain& d) {
  std::shared_lock lock(d.mu);
  ctx.data("%llu\n", static_cast<unsigned long long>(d.cir_recv));
  return kOk;
}

// A text field, or the message for an empty one (304).
Status print_text(cli::Context& ctx, const Domain& d, std::string Domain::*field,
                  const char* none) {
  // The field is read through a member pointer under the shared lock. When none is null, an empty
  // field answers 200 with no output.
  std::shared_lock lock(d.mu);
  const std::string& text = d.*field;
  if (text.empty()) {
    if (!none) return kOk;
    ctx.msg("%s", none);
    return kNotModified;
  }
  ctx.data("%s\n", text.c_str());
  return kOk;
}
Status get_comment(cli::Context& ctx, cli::Args, const site::Site&, Domain& d) {
  return print_text(ctx, d, &Domain::comment, msg::kNoComment);
}
Status get_description(cli::Context& ctx, cli::Args, const site::Site&, Domain& d) {
  return print_text(ctx, d, &Domain::description, msg::kNoDescription);
}
Status get_flag(cli::Context& ctx, cli::Args, const site::Site&, Domain& d) {
  return print_text(ctx, d, &Domain::flag, msg::kNoFlag);
}
Status get_name(cli::Context& ctx, cli::Args, const site::Site&, Domain& d) {
  return print_text(ctx, d, &Domain::name, nullptr);
}
Status get_scopename(cli::Context& ctx, cli::Args, const site::Site&, Domain& d) {
  return print_text(ctx, d, &Domain::scope, nullptr);
}

Status get_config(cli::Context& ctx, cli::Args, const site::Site& site, Domain& d) {
  DomainTable* table = site_domains(site);
  if (!table) return kNotFound;
  // Reporting periods are written only for live sites, not snapshots; with an empty indent the
  // block starts at the left margin.
  std::string text = domain_config_text(*table, d, "", !site.is_snapshot());
  if (site.aspects) text += domain_aspect_lines(*site.aspects, d, "");
  ctx.data("%s", text.c_str());
  return kOk;
}

std::string filter_text(const Domain& d, unsigned kind) {
  // current() takes the holder's lock, which is the domain's mu, so this is called without d.mu
  // held.
  const auto f = d.filter(kind).current();
  return f ? f->print() : std::string();
}

Status get_filter(cli::Context& ctx, cli::Args args, const site::Site&, Domain& d) {
  const auto kind = filter_kind_by_name(args[0]);
  if (!kind) {
    ctx.msg(msg::kUnknownFilter, std::string(args[0]).c_str());
    return kNotFound;
  }
  const std::string text = filter_text(d, *kind);
  // An unset filter shows as none.
  ctx.data("%s\n", text.empty() ? "none" : text.c_str());
  return kOk;
}

// id is const, so no lock is needed.
Status get_id(cli::Context& ctx, cli::Args, const site::Site&, Domain& d) {
  ctx.data("%u\n", d.id);
  return kOk;
}

Status get_local(cli::Context& ctx, cli::Args, const site::Site&, Domain& d) {
  std::shared_lock lock(d.mu);
  ctx.data("%s\n", d.local ? "yes" : "no");
  return kOk;
}

std::string reporting_names(const Domain& d) {
  // Called with d.mu held from get_info; ids that period_by_id does not know are skipped.
  std::string out;
  for (unsigned k = 0; k < store::kPeriodCount; ++k) {
    if (!d.reporting[k]) continue;
    if (const auto p = store::period_by_id(k)) out += " " + std::string(p->name);
  }
  return out;
}

Status get_reporting(cli::Context& ctx, cli::Args, const site::Site&, Domain& d) {
  std::shared_lock lock(d.mu);
  bool any = false;
  for (unsigned k = 0; k < store::kPeriodCount; ++k) {
    if (!d.reporting[k]) continue;
    if (const auto p = store::period_by_id(k)) {
      ctx.data("%s\n", std::string(p->name).c_str());
      any = true;
    }
  }
  // Answers 304 when no selected period is known to period_by_id.
  if (!any) {
    ctx.msg(msg::kNoReporting);
    return kNotModified;
  }
  return kOk;
}

Status get_info(cli::Context& ctx, cli::Args, const site::Site&, Domain& d) {
  std::string filters[kFilterKinds];
  // All four filters are read before d.mu is taken, for the same reason as in filter_text.
  for (unsigned k = 0; k < kFilterKinds; ++k) filters[k] = filter_text(d, k);
  std::shared_lock lock(d.mu);
  const auto line = [&](const char* label, const std::string& value) {
    ctx.data("%-16s: %s\n", label, value.c_str());
  };
  ctx.data("%-16s: %u\n", "Id", d.id);
  line("Name", d.name);
  line("ScopeName", d.scope);
  if (filters[kFilterPre].empty())
    line("Pre-Filter", "none");
  else
    line("Pre Filter", filters[kFilterPre]);
  if (filters[kFilterMain].empty())
    line("Filter", "none");
  else
    line("Main Filter", filters[kFilterMain]);
  line("Post Filter", filters[kFilterPost].empty() ? "none" : filters[kFilterPost]);
  line("Key Filter", filters[kFilterKey].empty() ? "none" : filters[kFilterKey]);
  line("Flag", d.flag);
  line("Local", d.local ? "yes" : "no");
  ctx.data("%-16s: %llu\n", "CIR Sent", static_cast<unsigned long long>(d.cir_sent));
  ctx.data("%-16s: %llu\n", "CIR Received", static_cast<unsigned long long>(d.cir_recv));
  // reporting_names starts each name with a space, hence no space after the colon.
  ctx.data("%-16s:%s\n", "Report", reporting_names(d).c_str());
  return kOk;
}

using namespace cli::require;
using namespace cli::perm;
// Every set command needs a selected domain and a configuration that is not locked.
constexpr std::uint32_t kSet = kDomain | kNoConfigLocked;

// Every set entry goes through admin_only, so kLoggedIn only admits the user to the menu;
// administrator rights on the domain are checked when the command runs.
constexpr cli::Command kSetCommands[] = {
    {"asn", admin_only<set_asn>, 1, -1, kSet, "<asn> [<asn>...]", kLoggedIn,
     "Add AS numbers to the domain"},
    {"cir_sent", admin_only<set_cir_sent>, 1, 1, kSet, "<cir>", kLoggedIn,
     "Set the committed sent rate"},
    {"cir_recv", admin_only<set_cir_recv>, 1, 1, kSet, "<cir>", kLoggedIn,
     "Set the committed received rate"},
    {"comment", admin_only<set_comment>, 1, 1, kSet, "<comment>", kLoggedIn, "Add a comment line"},
    {"description", admin_only<set_description>, 1, 1, kSet, "<description>", kLoggedIn,
     "Set the description"},
    {"filter", admin_only<set_filter>, 2, -1, kSet, "pre|main|post|key <filter>", kLoggedIn,
     "Set a filter"},
    {"flag", admin_only<set_flag>, 1, 1, kSet, "<url>", kLoggedIn, "Set the flag"},
    {"local", admin_only<set_local>, 1, 1, kSet, "yes|no", kLoggedIn,
     "Set whether the domain is local"},
    {"name", admin_only<set_name>, 1, 1, kSet, "<name>", kLoggedIn, "Rename the domain"},
    {"scopename", admin_only<set_scopename>, 1, 1, kSet, "<scopename>", kLoggedIn,
     "Set the scope name"},
    {"reporting", admin_only<set_reporting>, 1, -1, kSet, "(none|all|[+|-]<period>", kLoggedIn,
     "Set the reporting periods"},
    {"subnet", admin_only<set_subnet>, 1, -1, kSet, "<prefix> [<prefix>...]", kLoggedIn,
     "Add subnets to the domain"},
};
constexpr cli::Menu kSetMenu{"set", 1, kSetCommands};

// Most get entries use reader. comment and config use admin_only, and reporting is barred on
// snapshot sites by kNoSnapshot.
constexpr cli::Command kGetCommands[] = {
    {"asn", reader<get_asn>, 0, 0, kDomain, {}, kLoggedIn, "Show the AS numbers"},
    {"aspects", domain_get_aspects, 0, 0, kDomain, {}, kLoggedIn, "Show the selected aspects"},
    {"cir_sent", reader<get_cir_sent>, 0, 0, kDomain, {}, kLoggedIn, "Show the sent CIR"},
    {"cir_recv", reader<get_cir_recv>, 0, 0, kDomain, {}, kLoggedIn, "Show the received CIR"},
    {"comment", admin_only<get_comment>, 0, 0, kDomain, {}, kLoggedIn, "Show the comment"},
    {"config", admin_only<get_config>, 0, 0, kDomain, {}, kLoggedIn, "Show the configuration"},
    {"description", reader<get_description>, 0, 0, kDomain, {}, kLoggedIn, "Show the description"},
    {"filter", reader<get_filter>, 1, 1, kDomain, "pre|main|post|key", kLoggedIn, "Show a filter"},
    {"flag", reader<get_flag>, 0, 0, kDomain, {}, kLoggedIn, "Show the flag"},
    {"id", reader<get_id>, 0, 0, kDomain, {}, kLoggedIn, "Show the id"},
    {"info", reader<get_info>, 0, 0, kDomain, {}, kLoggedIn, "Show the domain's settings"},
    {"local", reader<get_local>, 0, 0, kDomain, {}, kLoggedIn, "Show whether it is local"},
    {"name", reader<get_name>, 0, 0, kDomain, {}, kLoggedIn, "Show the name"},
    {"scopename", reader<get_scopename>, 0, 0, kDomain, {}, kLoggedIn, "Show the scope name"},
    {"reporting",
     reader<get_reporting>,
     0,
     0,
     kDomain | kNoSnapshot,
     {},
     kLoggedIn,
     "Show the reporting periods"},
    {"subnet", reader<get_subnet>, 0, 0, kDomain, {}, kLoggedIn, "Show the subnets"},
};
constexpr cli::Menu kGetMenu{"get", 1, kGetCommands};

// Submenu entries have no handler and point at their menu. new needs admin rights with
// kSnapshotWaiver, while select and list need only a selected site.
constexpr cli::Command kDomainCommands[] = {
    {"aspect", nullptr, 0, -1, kNone, {}, kLoggedIn, "Aspect management", &kAspectMenu},
    {"filter", nullptr, 0, -1, kNone, {}, kLoggedIn, "Filter management", &analysis::kFilterMenu},
    {"set", nullptr, 0, -1, kNoConfigLocked, {}, kLoggedIn, "Set domain properties", &kSetMenu},
    {"get", nullptr, 0, -1, kNone, {}, kLoggedIn, "Get domain properties", &kGetMenu},
    {"new", cmd_new, 2, 2, kSite, "id <name>", kAdmin | kSnapshotWaiver, "Create a new domain"},
    {"select", cmd_select, 1, 1, kSite, "<id>", kLoggedIn, "Select a domain"},
    {"list", cmd_list, 0, 0, kSite, {}, kLoggedIn, "List the domains"},
};

}  // namespace

// The only symbol of this file visible outside it; the handlers and tables above stay in the
// unnamed namespace.
const cli::Menu kDomainMenu{"domain", 2, kDomainCommands};

}  // namespace qarvo::domain
