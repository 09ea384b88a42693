// domain/domain.h: the domains of a site. A domain is the part of a site's traffic taken by its
// subnets, AS numbers and filters; the analysis keeps databases and reports per domain. Every
// site other than the Administrative one has domain 0 "Other" (scope name "All"), made with the
// site, which takes what no other domain takes.
//
// The site record holds its DomainTable (site/site_table.h); the site module only sees it through
// the SiteParts hooks the application wires to this module.
//
// Locks: the table's domain-list lock (read-write) guards the slots, the list, the highest id and
// the filter-domain lists; a domain's own lock (taken after the list lock) guards its settings
// and its filters; the subnet tree and the ASN tree each have their own lock (taken after the
// list lock, never together with a domain's lock).
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

#include "analysis/acl_ref.h"
#include "analysis/aspect.h"
#include "analysis/filter_holder.h"
#include "analysis/prefix.h"
#include "common/message_sink.h"
#include "common/status.h"
#include "platform/address.h"
#include "store/period.h"
#include "store/period_set.h"

namespace qarvo::cli {
class Context;
}
namespace qarvo::site {
class Site;
}

namespace qarvo::domain {

inline constexpr std::uint32_t kMaxDomains = 4096;
inline constexpr char kOtherName[] = "Other";
inline constexpr char kOtherScope[] = "All";
// Aspect slots and unit types of a domain's aspect selection.
inline constexpr unsigned kAspectSlots = 32;
inline constexpr unsigned kUnitTypes = 6;

enum FilterKind : unsigned { kFilterPre = 0, kFilterMain = 1, kFilterPost = 2, kFilterKey = 3 };
inline constexpr unsigned kFilterKinds = 4;
// "pre", "main", "post", "key".
std::string_view filter_kind_name(unsigned kind) noexcept;
std::optional<unsigned> filter_kind_by_name(std::string_view name) noexcept;

class Domain {
 public:
  Domain(std::uint32_t id, std::string name, std::string scope);
  ~Domain();
  Domain(const Domain&) = delete;
  Domain& operator=(const Domain&) = delete;

  const std::uint32_t id;
  // Guards every field below but the filters, which take it themselves (FilterHolder).
  mutable std::shared_mutex mu;
  std::string name;
  std::string scope;        // defaults to the name
  std::string comment;      // lines joined by a line feed; empty = none
  std::string description;  // empty = none
  std::string flag;         // a URL; empty = none
  std::array<bool, store::kPeriodCount> reporting{};
  bool local = false;
  std::uint64_t cir_sent = 0, cir_recv = 0;
  // Per aspect slot and unit type, the live periods (bit k = period k) the aspect collects in.
  std::array<std::array<std::uint16_t, kUnitTypes>, kAspectSlots> aspect_periods{};
  // The domain's period database sets (store/period_set.h).
  store::BdbSlots slots{};

  analysis::FilterHolder& filter(unsigned kind) { return filters_[kind]; }
  const analysis::FilterHolder& filter(unsigned kind) const { return filters_[kind]; }

  // A copy of name and scope name under the lock.
  std::string name_copy() const;
  std::string scope_copy() const;
  bool any_reporting() const;
  // True when one of the domain's period database sets exists.
  bool has_data() const;
  // Releases the period database sets (when the domain closes).
  void close_sets();

 private:
  analysis::FilterHolder filters_[kFilterKinds];
};

using DomainPtr = std::shared_ptr<Domain>;

// The domain table, list and trees of one site.
class DomainTable {
 public:
  // The domain-list lock.
  mutable std::shared_mutex lock;
  std::array<DomainPtr, kMaxDomains> slots;
  std::vector<DomainPtr> list;  // in order of creation
  std::uint64_t highest = 0;    // the highest id in use
  // Domains that make databases (kept with the aspect selections) and, per filter kind but
  // "key", the domains that have such a filter, in the order they got it.
  std::vector<std::uint32_t> db_domains;
  std::array<std::vector<std::uint32_t>, 3> filter_domains;

  mutable std::shared_mutex subnet_lock;
  analysis::PrefixTree subnets;  // values: domain ids
  mutable std::shared_mutex asn_lock;
  analysis::PrefixTree asns;  // values: domain ids
};

// What adding a domain may run into; the message is written to the sink.
// Adds a domain: 200 with the domain in `out`; 400 for a bad id or name, a name or id already
// taken.
Status domain_add(DomainTable& table, MessageSink& sink, std::uint32_t id, std::string_view name,
                  std::string_view scope, DomainPtr* out);
// Makes a site's table with domain 0 "Other"/"All".
std::shared_ptr<DomainTable> domain_table_create();
// Closes every domain: slots emptied, list cleared, period database sets released.
void domain_table_close(DomainTable& table);

DomainPtr domain_by_id(const DomainTable& table, std::uint32_t id);
// The lowest empty slot above 0, or nullopt when all are taken.
std::optional<std::uint32_t> domain_free_id(const DomainTable& table);
// The domain holding an address (size 16) or an AS number (size 4): the longest match of the
// matching tree, domain 0 when nothing (or an empty slot) matches.
DomainPtr domain_lookup(const DomainTable& table, const analysis::Prefix& key);

// The domains of a flow's two ends and its direction. With AS-number domains in the site, an end
// is looked up by its AS number first (when non-zero) and by its address when that finds nothing
// or domain 0; without them by its address only. The flow is received when the two domains
// differ and only the destination's is local, sent when only the source's is; otherwise it is
// received unless the service is the destination port.
struct FlowDomains {
  std::uint32_t src = 0;
  std::uint32_t dst = 0;
  bool received = false;
};
FlowDomains flow_domains(const DomainTable& table, const platform::Address& src,
                         std::uint32_t asn_src, const platform::Address& dst, std::uint32_t asn_dst,
                         bool service_is_port_dst);

// The trees of a site read for many flows under one hold of their locks (the ASN tree's, then the
// subnet tree's, both shared): an analysis pass holds one for the flows of one packet. The ids
// are the trees' values, not checked against the domain list (the caller knows which ids it
// has). Never take a domain's own lock while holding one.
class TreeReader {
 public:
  explicit TreeReader(const DomainTable& table)
      : table_(table), asn_(table.asn_lock), subnet_(table.subnet_lock),
        by_asn_(!table.asns.empty()) {}
  // The id holding an address, 0 when nothing matches.
  std::uint64_t address(const platform::Address& a) const noexcept;
  // The id holding an AS number (0: none); 0 when the site has no AS-number domains.
  std::uint64_t asn(std::uint32_t asn) const noexcept;
  bool by_asn() const noexcept { return by_asn_; }

 private:
  const DomainTable& table_;
  std::shared_lock<std::shared_mutex> asn_;
  std::shared_lock<std::shared_mutex> subnet_;
  bool by_asn_;
};

// The subnets or AS numbers of the domain in tree order, as prefix texts.
std::vector<std::string> domain_prefixes(const DomainTable& table, std::uint32_t id, bool asn);

// The configuration of one domain (`domain get config`, and site.conf with indent "\t").
// `live` gives the reporting line.
std::string domain_config_text(const DomainTable& table, const Domain& d, std::string_view indent,
                               bool live);
// The domain section of site.conf: "\ndomain\n", every domain in list order (each followed by
// the aspects it collects when `aspects` is given), "end\n\n".
std::string domain_section_text(const DomainTable& table, bool live,
                                const analysis::AspectTable* aspects = nullptr);

// The rights byte of the context's user on a domain of the site (the rights with the domain's
// name); a context without a user answers its own rights.
std::uint8_t domain_rights(const cli::Context& ctx, const site::Site& site, std::string_view name);

// The table of a site (null for the Administrative site and before creation).
DomainTable* site_domains(const site::Site& site);

}  // namespace qarvo::domain
