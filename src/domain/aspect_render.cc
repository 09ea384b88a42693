/*
 * Implements the helpers the aspect read commands share. query_scope checks, under the site's
 * aspects lock, that the context's aspect is still the one in its slot and copies it.
 * selection_identity and open_existing locate the selection's period database. SiteRender
 * snapshots the site's DNS setting and owner name when constructed and looks up domains and aspect
 * names on demand. render_key turns a key into a flow record and, when the template names tva,
 * copies the key's item under the database's read lock into a TvaValues before expanding
 * placeholders into a 16384-byte buffer.
 */
#include "domain/aspect_render.h"

#include <algorithm>
#include <cstring>
#include <memory>
#include <mutex>
#include <new>
#include <shared_mutex>

#include "admin/labels.h"
#include "analysis/normalize.h"
#include "cli/context.h"
#include "common/text.h"
#include "domain/domain.h"
#include "platform/util.h"
#include "site/site_cmd.h"
#include "site/site_table.h"
#include "store/tva.h"

namespace qarvo::domain {
namespace {

namespace msg {
constexpr char kNotFound[] = "Aspect '%s' not found for site %s\n";
constexpr char kNoDatabase[] = "Database not found\n";
constexpr char kNoData[] = "Data not accessible\n";
constexpr char kNoAlloc[] = "Could not allocate memory\n";
constexpr char kNoMemory[] = "Insufficient memory\n";
}  // namespace msg

// Room for one rendered template.
constexpr std::size_t kRenderBuffer = 16384;

// Copies at most size-1 bytes and always terminates, so "abcdef" into size 4 gives "abc"; size 0
// returns false so the caller reports failure instead of writing.
bool copy_out(const std::string& s, char* out, std::size_t size) noexcept {
  if (size == 0) return false;
  const std::size_t n = std::min(s.size(), size - 1);
  std::memcpy(out, s.data(), n);
  out[n] = '\0';
  return true;
}

// True when the template names a database value object ("%tva...", any case).
bool names_tva(std::string_view format) noexcept {
  // Every '%' is tried in turn, so a tva object anywhere in the template, not only the first
  // placeholder, triggers the database read.
  for (std::size_t at = format.find('%'); at != std::string_view::npos;
       at = format.find('%', at + 1))
    if (istarts_with(format.substr(at + 1), "tva")) return true;
  return false;
}

}  // namespace

// Copies only the fields the queries read; the caller holds the aspects lock, as query_scope does.
AspectCopy aspect_copy(const analysis::Aspect& a) {
  AspectCopy c;
  c.id = a.id;
  c.name = a.name;
  c.visible_name = a.visible_name;
  c.itemtype = a.itemtype;
  c.caption_format = a.caption_format;
  c.header_format = a.header_format;
  c.local_direction = a.local_direction;
  c.components = a.components;
  return c;
}

std::optional<QueryScope> query_scope(cli::Context& ctx) {
  QueryScope scope;
  scope.site = site::ctx_selected_site(ctx);
  const analysis::AspectPtr a = ctx.aspect;
  // A missing site, aspect table or aspect all give the not-found message, with empty strings
  // standing in for whichever name is unavailable.
  if (!scope.site || !scope.site->aspects || !a) {
    ctx.msg(msg::kNotFound, a ? a->name.c_str() : "",
            scope.site ? scope.site->select_name.c_str() : "");
    return std::nullopt;
  }
  const analysis::AspectTable& table = *scope.site->aspects;
  std::shared_lock lock(table.lock);
  // The bounds check comes before indexing; the context's aspect counts only if it is still the
  // pointer stored in its slot, so a replaced aspect is reported as not found.
  if (a->id >= analysis::kAspectSlotCount || table.slots[a->id] != a) {
    ctx.msg(msg::kNotFound, a->name.c_str(), scope.site->select_name.c_str());
    return std::nullopt;
  }
  // The copy is taken while the shared lock is held; the lock is released on return, before any
  // rendering.
  scope.aspect = aspect_copy(*a);
  return scope;
}

std::optional<store::Identity> selection_identity(const cli::Context& ctx, const site::Site& site,
                                                  std::uint32_t aspect_id, std::uint64_t unit) {
  // The period must lie in [0, kPeriodCount) and the unit and aspect id within their limits before
  // the values are narrowed into the identity's fields.
  if (!ctx.domain || ctx.period < 0 || ctx.period >= static_cast<int>(store::kPeriodCount) ||
      unit > store::kUnitTypeMax || aspect_id >= analysis::kAspectSlotCount)
    return std::nullopt;
  return store::make_identity(
      static_cast<std::uint16_t>(site.id), static_cast<std::uint16_t>(ctx.domain->id),
      static_cast<std::uint8_t>(ctx.period), static_cast<std::uint8_t>(aspect_id),
      static_cast<std::uint8_t>(unit));
}

store::LdbRef open_existing(const char* tag, store::Identity identity, std::uint32_t itemtype,
                            std::uint32_t unittype) {
  const store::DbName name = store::ldb_getdbname(identity);
  // A name that cannot be built yields an empty reference, which callers test as "no database".
  if (!name.status.ok()) return {};
  return store::ldb_open(tag, name.path.c_str(), identity, itemtype, unittype, 0, 0, true);
}

// ---- SiteRender ------------------------------------------------------------------------------

SiteRender::SiteRender(std::shared_ptr<site::Site> site) : site_(std::move(site)) {
  // With no site, dns_ stays false and owner_ empty.
  if (!site_) return;
  // Both settings are read under the site's settings lock so they come from one consistent state.
  std::shared_lock lock(site_->settings_lock());
  dns_ = site_->dnsresolving;
  owner_ = site_->live_name();
}

bool SiteRender::domain_name(std::uint32_t id, char* out, std::size_t size) const noexcept {
  const DomainTable* table = site_ ? site_domains(*site_) : nullptr;
  const DomainPtr d = table ? domain_by_id(*table, id) : nullptr;
  // False when the site has no domain table, the id is unknown, or size is 0.
  return d && copy_out(d->name_copy(), out, size);
}

bool SiteRender::domain_flag(std::uint32_t id, char* out, std::size_t size) const noexcept {
  const DomainTable* table = site_ ? site_domains(*site_) : nullptr;
  const DomainPtr d = table ? domain_by_id(*table, id) : nullptr;
  if (!d) return false;
  std::string flag;
  {
    // The flag is copied under the domain's shared lock, which is released before copy_out writes
    // to the caller's buffer.
    std::shared_lock lock(d->mu);
    flag = d->flag;
  }
  return copy_out(flag, out, size);
}

bool SiteRender::aspect_name(std::uint8_t id, char* out, std::size_t size) const noexcept {
  if (!site_ || !site_->aspects) return false;
  const auto e = site_->aspects->entry(id);
  return e && copy_out(e->name, out, size);
}

void SiteRender::fill_domains(flow::FlowRecord& record) const noexcept {
  const DomainTable* table = site_ ? site_domains(*site_) : nullptr;
  if (!table) return;
  const FlowDomains fd = flow_domains(*table, flow::slot_address(record.ip_src), record.asn_src,
                                      flow::slot_address(record.ip_dst), record.asn_dst,
                                      record.service == record.port_dst && record.port_dst != 0);
  record.domain_src = fd.src;
  record.domain_dst = fd.dst;
  // domain_lo and domain_hi hold the pair in numeric order whatever the direction, e.g. src 7 and
  // dst 3 give lo 3, hi 7.
  record.domain_lo = std::min(fd.src, fd.dst);
  record.domain_hi = std::max(fd.src, fd.dst);
}

void SiteRender::fill_application(flow::FlowRecord& record) const noexcept {
  analysis::assign_service(record, 0, nullptr);
}

// ---- TvaValues -------------------------------------------------------------------------------

std::optional<double> TvaValues::value(std::string_view,
                                       const flow::ValueSubject& subject) const noexcept {
  using Stat = flow::ValueSubject::Stat;
  using Dir = flow::ValueSubject::Dir;
  // An invalid item makes every tva placeholder unanswerable.
  if (!store::tva_valid(data_)) return std::nullopt;
  const unsigned dirs = store::tva_directions(data_);
  // An item with a single direction cannot answer a sent or received query, only a both-direction
  // one.
  if (subject.dir != Dir::kBoth && dirs < 2) return std::nullopt;
  // Axis 3 (both) reads the current axis for min, max, average and percentile but every axis for
  // totals; e.g. axis_ 3 gives a minimum from axis 0 and a total over kTvaAll.
  const unsigned axis = axis_ > 2 ? 0u : axis_;
  const unsigned total_axis = axis_ > 2 ? store::kTvaAll : axis_;
  const double mul = rate_multiplier(unittype_);
  const auto one = [&](unsigned d) -> double {
    switch (subject.stat) {
      case Stat::kMin:
        return store::tva_minimum(data_, axis, d);
      case Stat::kMax:
        return store::tva_maximum(data_, axis, d);
      case Stat::kAvg:
        return static_cast<double>(store::tva_average(data_, axis, d));
      case Stat::kTot:
        return static_cast<double>(store::tva_total(data_, total_axis, d));
      case Stat::kPercentile:
        return store::tva_percentile_direction(data_, axis, d, subject.percentile);
    }
    return 0;
  };
  double v = 0;
  if (subject.dir == Dir::kSent) {
    v = one(0);
  } else if (subject.dir == Dir::kRecv) {
    v = one(1);
  } else if (dirs < 2) {
    v = one(0);
  } else {
    switch (subject.stat) {
      case Stat::kMin:
        v = std::min(one(0), one(1));
        break;
      case Stat::kMax:
        v = std::max(one(0), one(1));
        break;
      case Stat::kAvg:
        // The mean of the two directions' averages, not an average over their combined samples.
        v = (one(0) + one(1)) / 2;
        break;
      case Stat::kTot:
        v = one(0) + one(1);
        break;
      case Stat::kPercentile:
        // The both-direction percentile is computed over the whole item rather than from the two
        // per-direction results.
        v = subject.interpolated ? store::tva_percentile_oku(data_, axis, subject.percentile)
                                 : store::tva_percentile_standard(data_, axis, subject.percentile);
        break;
    }
  }
  // Octet values become bits, e.g. a total of 1000 octets gives 8000; other units are unchanged.
  return v * mul;
}

// ---- Rendering -------------------------------------------------------------------------------

std::string render_record(const SiteRender& site, const flow::FlowRecord* record,
                          std::string_view format) {
  flow::RenderContext rc;
  rc.site = &site;
  rc.labels = &admin::label_store();
  // The expander writes into a zero-filled fixed buffer and returns the length written, which the
  // resize trims to.
  std::string out(kRenderBuffer, '\0');
  const std::size_t n =
      flow::expand_placeholders(rc, record, nullptr, format, out.data(), out.size());
  out.resize(n);
  return out;
}

Rendered render_key(cli::Context& ctx, const QueryScope& scope, std::string_view format,
                    std::span<const std::uint8_t> key) {
  Rendered r{kOk, {}};
  try {
    const SiteRender site(scope.site);
    std::unique_ptr<flow::FlowRecord> record;
    // An empty key builds no record: only the header placeholders can be filled.
    if (!key.empty()) {
      record = std::make_unique<flow::FlowRecord>();
      const Status st = analysis::key_to_flow(&ctx, scope.aspect.components, key, *record, &site);
      if (!st.ok()) return {st, {}};
    }
    // The key's item, copied under the database's read lock, for the tva placeholders.
    std::vector<std::uint8_t> item;
    std::optional<TvaValues> values;
    // The database is opened only when there is a key and the template names tva, so plain
    // captions never touch it.
    if (!key.empty() && names_tva(format)) {
      const auto id = scope.site ? selection_identity(ctx, *scope.site, scope.aspect.id, ctx.unit)
                                 : std::nullopt;
      store::LdbRef db;
      if (id)
        db = open_existing("aspect_render", *id, scope.aspect.itemtype,
                           static_cast<std::uint32_t>(ctx.unit));
      if (!db) {
        ctx.msg(msg::kNoDatabase);
        return {kNotFound, {}};
      }
      {
        // The item is copied and the read lock released at the end of this block, before
        // rendering, which may resolve host names.
        store::LdbReadLock lock(db.get());
        const store::Ldr* found =
            store::ldb_find(db.get(), key.data(), static_cast<std::uint32_t>(key.size()));
        // The item is kept only from a tva-type database; otherwise it stays empty and the "Data
        // not accessible" path below is taken.
        if (found && store::is_tva_type(store::ldb_itemtype(db.get())))
          item.assign(found->data(), found->data() + found->datalen);
      }
      if (item.empty() || !store::tva_valid(item)) {
        ctx.msg(msg::kNoData);
        return {kNotFound, {}};
      }
      // The context's when is clamped to 3, the "both" axis.
      values.emplace(item, static_cast<std::uint32_t>(ctx.unit), std::min<unsigned>(ctx.when, 3));
    }
    flow::RenderContext rc;
    rc.site = &site;
    rc.labels = &admin::label_store();
    std::string out;
    // This inner handler reports a failed buffer allocation as "Could not allocate memory"; any
    // other allocation failure reaches the outer handler's "Insufficient memory".
    try {
      out.assign(kRenderBuffer, '\0');
    } catch (const std::bad_alloc&) {
      ctx.msg(msg::kNoAlloc);
      return {kFailed, {}};
    }
    const std::size_t n = flow::expand_placeholders(rc, record.get(), values ? &*values : nullptr,
                                                    format, out.data(), out.size());
    out.resize(n);
    r.text = std::move(out);
  } catch (const std::bad_alloc&) {
    ctx.msg(msg::kNoMemory);
    return {kFailed, {}};
  }
  return r;
}

std::string json_escape(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (const char c : text) {
    const auto u = static_cast<unsigned char>(c);
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      default:
        if (u < 0x20 || u == 0x7f)
          out += platform::string_printf("\\u%04x", u);
        else
          out += c;
    }
  }
  return out;
}

std::string hex_text(std::span<const std::uint8_t> bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  out.reserve(bytes.size() * 2);
  for (const std::uint8_t b : bytes) {
    // High nibble first: byte 0xa5 gives "a5".
    out += kDigits[b >> 4];
    out += kDigits[b & 15];
  }
  return out;
}

std::optional<std::vector<std::uint8_t>> hex_bytes(std::string_view hex) {
  // Empty input, an odd length, or more than kMaxKeyLen bytes is rejected before any digit is
  // read.
  if (hex.empty() || hex.size() % 2 != 0 || hex.size() / 2 > store::kMaxKeyLen) return std::nullopt;
  const auto digit = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    // Upper-case digits are not accepted, so "1F" fails while "1f" succeeds.
    return -1;
  };
  std::vector<std::uint8_t> out;
  out.reserve(hex.size() / 2);
  for (std::size_t i = 0; i < hex.size(); i += 2) {
    const int hi = digit(hex[i]), lo = digit(hex[i + 1]);
    if (hi < 0 || lo < 0) return std::nullopt;
    // e.g. "1f" gives 1*16 + 15 = 31.
    out.push_back(static_cast<std::uint8_t>(hi * 16 + lo));
  }
  return out;
}

std::optional<std::uint32_t> direction_word(std::string_view word) noexcept {
  static constexpr platform::Keyword kWords[] = {
      {"either", 1},   {"both", 1}, {"sent", 2}, {"snt", 2},
      {"received", 3}, {"recv", 3}, {"rcvd", 3}, {"rcv", 3},
  };
  const auto v = platform::keyword_value(kWords, word);
  // An unknown word gives nullopt so the caller can reject it instead of falling back to a default
  // direction.
  if (!v) return std::nullopt;
  return static_cast<std::uint32_t>(*v);
}

unsigned rate_multiplier(std::uint64_t unit) noexcept {
  return unit == store::kUnitOctets ? 8u : 1u;
}

}  // namespace qarvo::domain
