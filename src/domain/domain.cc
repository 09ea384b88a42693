/*
 * Keeps a site's domains and maps traffic to them. domain_table_create makes a DomainTable holding
 * domain 0. domain_add puts each further domain into both the id-indexed slots and the list kept
 * in order of creation, under the table lock. The subnet and AS-number prefix trees each have
 * their own lock and store domain ids as their values. domain_lookup, flow_domains and TreeReader
 * resolve addresses and AS numbers through these trees and fall back to domain 0.
 * domain_config_text and domain_section_text write the site.conf form, and domain_table_close
 * empties the table and releases every domain's database sets.
 */
#include "domain/domain.h"

#include "domain/aspect_cmd.h"

#include <mutex>

#include "cli/context.h"
#include "common/text.h"
#include "domain/aspect_cmd.h"
#include "platform/args.h"
#include "site/site_conf.h"
#include "site/site_table.h"
#include "user/user.h"
#include "user/user_menu.h"

namespace qarvo::domain {
namespace {

namespace msg {
constexpr char kIdRange[] = "ID %u for Domain %s is out of range (1-%u)\n";
constexpr char kEmptyName[] = "Domain name can't be empty\n";
constexpr char kNameTaken[] = "Domain with name \"%s\" already exists as ID %u\n";
constexpr char kIdTaken[] = "Domain with ID \"%u\" already exists as \"%s\"\n";
constexpr char kAdded[] = "Added domain \"%s\"/%u\n";
}  // namespace msg

// Drops every message, so building a table's domain 0 writes nothing.
class QuietSink : public MessageSink {
 public:
  void vprint(bool, const char*, va_list) override {}
};

constexpr std::string_view kKindNames[kFilterKinds] = {"pre", "main", "post", "key"};

// A line of site.conf stays below what the file reader takes, in length and in words.
constexpr std::size_t kConfigLineMax = 8000;
// Caps the items on one line at two below platform::kMaxArgs, the word-count side of the limit
// above.
constexpr unsigned kItemsPerLine = platform::kMaxArgs - 2;

// Walks the tree depth first, parent before children, adding the printed prefix of every non-dummy
// node whose value is the id; dummy nodes are never reported but their children are still
// searched.
void collect(const analysis::PrefixTree::List& list, std::uint32_t id,
             std::vector<std::string>& out) {
  for (const auto& node : list) {
    if (!node.dummy && node.value == id) out.push_back(analysis::prefix_format(node.prefix));
    collect(node.children, id, out);
  }
}

// "<indent>\t<word> item item ..." lines, each below the line limit.
void item_lines(std::string& out, std::string_view indent, std::string_view word,
                const std::vector<std::string>& items) {
  if (items.empty()) return;
  const std::string head = std::string(indent) + "\t" + std::string(word);
  std::string line = head;
  unsigned count = 0;
  for (const std::string& item : items) {
    // The first item of a line is always taken, so each pass makes progress. A later item starts a
    // new line when the space, the item and the line feed would reach kConfigLineMax, or when the
    // line already holds kItemsPerLine items. For example, a 7990-character line and an
    // 8-character item give 7990 + 8 + 2 = 8000, so the line is flushed first.
    if (count > 0 && (line.size() + item.size() + 2 >= kConfigLineMax || count == kItemsPerLine)) {
      out += line + "\n";
      line = head;
      count = 0;
    }
    line += " " + item;
    ++count;
  }
  out += line + "\n";
}

}  // namespace

std::string_view filter_kind_name(unsigned kind) noexcept {
  return kind < kFilterKinds ? kKindNames[kind] : std::string_view{};
}

std::optional<unsigned> filter_kind_by_name(std::string_view name) noexcept {
  for (unsigned k = 0; k < kFilterKinds; ++k)
    if (iequals(name, kKindNames[k])) return k;
  return std::nullopt;
}

// Each of the four filter holders is given the domain's own mutex, so reading a filter takes the
// same lock that guards the settings.
Domain::Domain(std::uint32_t domain_id, std::string domain_name, std::string domain_scope)
    : id(domain_id),
      name(std::move(domain_name)),
      scope(std::move(domain_scope)),
      filters_{analysis::FilterHolder{mu}, analysis::FilterHolder{mu}, analysis::FilterHolder{mu},
               analysis::FilterHolder{mu}} {}

Domain::~Domain() { close_sets(); }

std::string Domain::name_copy() const {
  std::shared_lock lock(mu);
  return name;
}

std::string Domain::scope_copy() const {
  std::shared_lock lock(mu);
  return scope;
}

bool Domain::any_reporting() const {
  std::shared_lock lock(mu);
  for (bool r : reporting)
    if (r) return true;
  return false;
}

bool Domain::has_data() const {
  std::shared_lock lock(mu);
  for (const auto& units : slots)
    for (const store::BdbSlot& slot : units)
      if (slot.set != nullptr) return true;
  return false;
}

void Domain::close_sets() {
  std::unique_lock lock(mu);
  for (auto& units : slots)
    for (store::BdbSlot& slot : units) {
      if (slot.set != nullptr) store::bdb_close(slot.set);
      // Clearing the slot after closing it leaves has_data false. A second close_sets, as from the
      // destructor after domain_table_close, then skips it.
      slot = {};
    }
}

Status domain_add(DomainTable& table, MessageSink& sink, std::uint32_t id, std::string_view name,
                  std::string_view scope, DomainPtr* out) {
  const std::string shown(name);
  // Only the upper bound is checked here; id 0 is accepted, and domain_table_create uses it for
  // the Other domain.
  if (id >= kMaxDomains) {
    sink.msg(msg::kIdRange, id, shown.c_str(), kMaxDomains);
    return kRefused;
  }
  if (name.empty()) {
    sink.msg(msg::kEmptyName);
    return kRefused;
  }
  std::unique_lock lock(table.lock);
  // The name check ignores case and runs under the table's exclusive lock, taking each domain's
  // shared lock inside it in the documented order.
  for (const DomainPtr& d : table.list) {
    std::shared_lock dl(d->mu);
    if (iequals(d->name, name)) {
      sink.msg(msg::kNameTaken, shown.c_str(), d->id);
      return kRefused;
    }
  }
  if (const DomainPtr& d = table.slots[id]) {
    sink.msg(msg::kIdTaken, id, d->name_copy().c_str());
    return kRefused;
  }
  // An empty scope falls back to the name; domain_config_text then leaves scopename out because
  // the two match.
  auto d = std::make_shared<Domain>(id, shown, std::string(scope.empty() ? name : scope));
  table.slots[id] = d;
  table.list.push_back(d);
  if (id > table.highest) table.highest = id;
  sink.msg(msg::kAdded, shown.c_str(), id);
  if (out) *out = std::move(d);
  return kOk;
}

std::shared_ptr<DomainTable> domain_table_create() {
  auto table = std::make_shared<DomainTable>();
  QuietSink quiet;
  if (!domain_add(*table, quiet, 0, kOtherName, kOtherScope, nullptr).ok()) return nullptr;
  return table;
}

void domain_table_close(DomainTable& table) {
  std::vector<DomainPtr> closing;
  {
    std::unique_lock lock(table.lock);
    // The list is swapped out under the lock, so the domains can be closed after every table lock
    // is dropped; close_sets takes each domain's own lock.
    closing.swap(table.list);
    for (DomainPtr& slot : table.slots) slot.reset();
    table.highest = 0;
    table.db_domains.clear();
    for (auto& l : table.filter_domains) l.clear();
  }
  {
    std::unique_lock lock(table.subnet_lock);
    table.subnets.clear();
  }
  {
    std::unique_lock lock(table.asn_lock);
    table.asns.clear();
  }
  // A context may still hold one of them; its databases are released now all the same.
  for (const DomainPtr& d : closing) d->close_sets();
}

DomainPtr domain_by_id(const DomainTable& table, std::uint32_t id) {
  if (id >= kMaxDomains) return nullptr;
  std::shared_lock lock(table.lock);
  return table.slots[id];
}

std::optional<std::uint32_t> domain_free_id(const DomainTable& table) {
  std::shared_lock lock(table.lock);
  // The search starts at 1 because id 0 belongs to the Other domain; with slots 0, 1 and 3 taken
  // it returns 2.
  for (std::uint32_t id = 1; id < kMaxDomains; ++id)
    if (!table.slots[id]) return id;
  return std::nullopt;
}

DomainPtr domain_lookup(const DomainTable& table, const analysis::Prefix& key) {
  std::uint64_t id = 0;
  {
    const bool asn = key.size == 4;
    std::shared_lock lock(asn ? table.asn_lock : table.subnet_lock);
    const analysis::PrefixTree& tree = asn ? table.asns : table.subnets;
    if (const auto* node = tree.longest_match(key)) id = node->value;
  }
  std::shared_lock lock(table.lock);
  if (id < kMaxDomains && table.slots[id]) return table.slots[id];
  // Unmatched keys, out-of-range values and empty slots all end here. After domain_table_close,
  // slot 0 is empty as well, so the result may be null.
  return table.slots[0];
}

FlowDomains flow_domains(const DomainTable& table, const platform::Address& src,
                         std::uint32_t asn_src, const platform::Address& dst, std::uint32_t asn_dst,
                         bool service_is_port_dst) {
  bool by_asn;
  {
    std::shared_lock lock(table.asn_lock);
    by_asn = !table.asns.empty();
  }
  const auto end = [&](const platform::Address& a, std::uint32_t asn) {
    if (by_asn && asn != 0) {
      DomainPtr d = domain_lookup(table, analysis::prefix_from_asn(asn));
      // An AS match on domain 0 counts as no match and falls through to the address lookup.
      if (d && d->id != 0) return d;
    }
    return domain_lookup(table, analysis::prefix_from_address(a));
  };
  const DomainPtr s = end(src, asn_src);
  const DomainPtr d = end(dst, asn_dst);
  FlowDomains out;
  out.src = s ? s->id : 0;
  out.dst = d ? d->id : 0;
  const auto local = [](const DomainPtr& p) {
    if (!p) return false;
    std::shared_lock lock(p->mu);
    return p->local;
  };
  const bool src_local = local(s), dst_local = local(d);
  // Example: the source is in local domain 2 and the destination in non-local domain 0. The ids
  // differ and so does locality, so received is false (sent). With both ends in domain 0, the
  // direction comes from service_is_port_dst instead.
  if (out.src != out.dst && src_local != dst_local)
    out.received = dst_local;
  else
    out.received = !service_is_port_dst;
  return out;
}

std::uint64_t TreeReader::address(const platform::Address& a) const noexcept {
  const auto* node = table_.subnets.longest_match(analysis::prefix_from_address(a));
  return node != nullptr ? node->value : 0;
}

std::uint64_t TreeReader::asn(std::uint32_t asn) const noexcept {
  if (!by_asn_ || asn == 0) return 0;
  const auto* node = table_.asns.longest_match(analysis::prefix_from_asn(asn));
  return node != nullptr ? node->value : 0;
}

std::vector<std::string> domain_prefixes(const DomainTable& table, std::uint32_t id, bool asn) {
  std::vector<std::string> out;
  std::shared_lock lock(asn ? table.asn_lock : table.subnet_lock);
  collect((asn ? table.asns : table.subnets).top(), id, out);
  return out;
}

std::string domain_config_text(const DomainTable& table, const Domain& d, std::string_view indent,
                               bool live) {
  const std::string in(indent);
  const char* ind = in.c_str();
  std::string out;
  std::shared_lock lock(d.mu);
  // Domain 0 exists as soon as the table does, so its block selects it instead of creating it with
  // new.
  if (d.id == 0)
    out += site::conf_printf("%sselect 0\n", ind);
  else
    out += site::conf_printf("%snew %u %s\n", ind, d.id, d.name.c_str());
  out += site::conf_printf("%sset\n", ind);
  // Records where the settings begin, so a blank line goes before the filters only when some
  // setting was written.
  const std::size_t after_set = out.size();
  // The comment and the description are settings of the block: the file reader skips "#" lines,
  // and both must come back with the rest.
  std::string_view comment = d.comment;
  // Each part separated by a line feed becomes its own comment line: a, a line feed, then b gives
  // two lines, and a trailing line feed adds no empty one.
  while (!comment.empty()) {
    const std::size_t end = comment.find('\n');
    const std::string line(comment.substr(0, end));
    out += site::conf_printf("%s\tcomment %s\n", ind, line.c_str());
    if (end == std::string_view::npos) break;
    comment.remove_prefix(end + 1);
  }
  if (!d.description.empty())
    out += site::conf_printf("%s\tdescription %s\n", ind, d.description.c_str());
  // The scope is written only when it differs from the name ignoring case, since domain_add makes
  // the scope the name when none is given.
  if (!iequals(d.scope, d.name))
    out += site::conf_printf("%s\tscopename %s\n", ind, d.scope.c_str());
  if (!d.flag.empty()) out += site::conf_printf("%s\tflag %s\n", ind, d.flag.c_str());
  if (d.cir_sent != 0)
    out +=
        site::conf_printf("%s\tcir_sent %llu\n", ind, static_cast<unsigned long long>(d.cir_sent));
  if (d.cir_recv != 0)
    out +=
        site::conf_printf("%s\tcir_recv %llu\n", ind, static_cast<unsigned long long>(d.cir_recv));
  if (d.local) out += site::conf_printf("%s\tlocal %s\n", ind, "yes");
  if (live) {
    std::string line;
    for (unsigned k = 0; k < store::kPeriodCount; ++k) {
      if (!d.reporting[k]) continue;
      if (const auto p = store::period_by_id(k)) line += " " + std::string(p->name);
    }
    if (!line.empty()) out += in + "\treporting" + line + "\n";
  }
  const std::uint32_t id = d.id;
  std::array<std::shared_ptr<const analysis::Filter>, kFilterKinds> filters;
  // Filters are read with current_locked because their holders share the domain mutex already held
  // here.
  for (unsigned k = 0; k < kFilterKinds; ++k) filters[k] = d.filter(k).current_locked();
  // The domain lock is dropped before the tree locks are taken, since those are never held
  // together with a domain's lock; id was copied beforehand for this.
  lock.unlock();
  item_lines(out, in, "subnet", domain_prefixes(table, id, false));
  item_lines(out, in, "asn", domain_prefixes(table, id, true));
  bool any_filter = false;
  for (const auto& f : filters) any_filter |= f != nullptr;
  if (any_filter) {
    if (out.size() != after_set) out += "\n";
    for (unsigned k = 0; k < kFilterKinds; ++k) {
      if (!filters[k]) continue;
      const std::string text = filters[k]->print();
      out += site::conf_printf("%s\tfilter %s %s\n", ind, std::string(kKindNames[k]).c_str(),
                               text.c_str());
    }
  }
  out += in + "end\n\n";
  return out;
}

std::string domain_section_text(const DomainTable& table, bool live,
                                const analysis::AspectTable* aspects) {
  std::vector<DomainPtr> list;
  {
    std::shared_lock lock(table.lock);
    // The list is copied so the table lock is not held while each domain's lock and the tree locks
    // are taken.
    list = table.list;
  }
  if (list.empty()) return {};
  std::string out = "\ndomain\n";
  for (const DomainPtr& d : list) {
    out += domain_config_text(table, *d, "\t", live);
    if (aspects) out += domain_aspect_lines(*aspects, *d, "\t");
  }
  out += "end\n\n";
  return out;
}

std::uint8_t domain_rights(const cli::Context& ctx, const site::Site& site, std::string_view name) {
  const user::UserPtr u = user::ctx_user(ctx);
  if (!u) return ctx.rights;
  return user::user_rights(*u, site.live_name(), name);
}

DomainTable* site_domains(const site::Site& site) { return site.domains.get(); }

}  // namespace qarvo::domain
