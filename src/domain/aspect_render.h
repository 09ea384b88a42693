// domain/aspect_render.h: what the read side of the aspect databases shares: a copy of the
// selected aspect taken under the aspects lock, the database of the context's selection, the
// site as the placeholder expander sees it, and render_key, which turns one key into text through
// a placeholder template (flow placeholders from the key's flow fields, tva placeholders from the
// key's item in the selection's database).
//
// Locks: aspect_copy takes the site's aspects lock (shared) and releases it. Rendering takes, one
// at a time and never while the caller holds a database lock, the domain-list, subnet and ASN
// tree locks (domains of a key) and the selection database's read lock (tva placeholders); a host
// name may be resolved, so no caller holds any lock while it renders.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "analysis/aspect.h"
#include "analysis/key_to_flow.h"
#include "common/message_sink.h"
#include "common/status.h"
#include "flow/component.h"
#include "store/ldb.h"

namespace qarvo::cli {
class Context;
}
namespace qarvo::site {
class Site;
}

namespace qarvo::domain {

class DomainTable;

// The parts of an aspect record the queries read, copied so that no lock is held while keys are
// rendered or files written.
struct AspectCopy {
  std::uint32_t id = 0;
  std::string name;
  std::string visible_name;
  std::uint16_t itemtype = 0;
  std::string caption_format;
  std::string header_format;
  bool local_direction = true;
  std::vector<analysis::KeyComponent> components;
};
AspectCopy aspect_copy(const analysis::Aspect& a);

// The selected site (null when none) and a copy of the selected aspect, taken under the aspects
// lock; nullopt (with the aspect-not-found message) when the aspect was replaced since.
struct QueryScope {
  std::shared_ptr<site::Site> site;
  AspectCopy aspect;
};
std::optional<QueryScope> query_scope(cli::Context& ctx);

// Identity of the selection's database for `aspect_id` and `unit` (the selected period, domain
// and site); nullopt when no period or domain is selected.
std::optional<store::Identity> selection_identity(const cli::Context& ctx, const site::Site& site,
                                                  std::uint32_t aspect_id, std::uint64_t unit);
// Opens a period database that exists (registered, or with a file): empty when it does not.
store::LdbRef open_existing(const char* tag, store::Identity identity, std::uint32_t itemtype,
                            std::uint32_t unittype);

// The site as rendering sees it: its DNS setting, owner name, domain names and flags, aspect
// names; and what a key implies (domains from the site's trees, the application).
class SiteRender final : public flow::SiteView, public analysis::KeyFlowFiller {
 public:
  explicit SiteRender(std::shared_ptr<site::Site> site);
  bool dns_resolving() const noexcept override { return dns_; }
  std::string_view owner_name() const noexcept override { return owner_; }
  bool domain_name(std::uint32_t id, char* out, std::size_t size) const noexcept override;
  bool domain_flag(std::uint32_t id, char* out, std::size_t size) const noexcept override;
  bool aspect_name(std::uint8_t id, char* out, std::size_t size) const noexcept override;
  void fill_domains(flow::FlowRecord& record) const noexcept override;
  void fill_application(flow::FlowRecord& record) const noexcept override;

 private:
  std::shared_ptr<site::Site> site_;
  bool dns_ = false;
  std::string owner_;
};

// Database values of one TVA item for the tva placeholders, over logical axis `axis` (0 current,
// 1 previous, 2 last, 3 both: every rotating axis for totals, the current one otherwise).
class TvaValues final : public flow::ValueSource {
 public:
  TvaValues(std::span<const std::uint8_t> data, std::uint32_t unittype, unsigned axis)
      : data_(data), unittype_(unittype), axis_(axis) {}
  std::optional<double> value(std::string_view object,
                              const flow::ValueSubject& subject) const noexcept override;

 private:
  std::span<const std::uint8_t> data_;
  std::uint32_t unittype_;
  unsigned axis_;
};

// A template rendered for one key. On failure the status is not 200 and the message has been
// written to the sink.
struct Rendered {
  Status status;
  std::string text;
};
// Expands `format` for `key` (empty: no key, headers only) of the aspect `scope` names: the key
// becomes flow fields for flow placeholders; when the template names a tva object, the key's item
// is read from the selection's database ("Database not found\n", "Data not accessible\n"); memory
// failures give "Could not allocate memory\n" and "Insufficient memory\n" (500).
Rendered render_key(cli::Context& ctx, const QueryScope& scope, std::string_view format,
                    std::span<const std::uint8_t> key);
// The same with a record already built (no key bytes): flow placeholders only.
std::string render_record(const SiteRender& site, const flow::FlowRecord* record,
                          std::string_view format);

// The text as the inside of a JSON string: quote, backslash and control characters escaped.
std::string json_escape(std::string_view text);
// Lower-case hex digits (an even number, at most a key's length) as bytes; nullopt otherwise.
std::optional<std::vector<std::uint8_t>> hex_bytes(std::string_view hex);
// A direction word as a sort selector: "either"/"both" 1, "sent"/"snt" 2,
// "received"/"recv"/"rcvd"/"rcv" 3 (any case); nullopt for another word.
std::optional<std::uint32_t> direction_word(std::string_view word) noexcept;
// Bytes as lower-case hex.
std::string hex_text(std::span<const std::uint8_t> bytes);
// The rate multiplier of a unit type: 8 for octets (bits per second), else 1.
unsigned rate_multiplier(std::uint64_t unit) noexcept;

}  // namespace qarvo::domain
