// IPFIX (version 10): the header and which set ids carry what; flow/set_walk.h walks the sets.
// Options templates (set 3) are read only as far as needed to skip their data records and to
// learn the exporter's initialisation time (systemInitTimeMilliseconds), which uptime-based flow
// times count from.
#include <cstdint>
#include <span>

#include "common/bytes.h"
#include "flow/field_types.h"
#include "flow/netflow.h"
#include "flow/set_walk.h"

namespace qarvo::flow {

namespace {
namespace msg {
constexpr char kTooShort[] = "IPFIX: Length specified by FlowSet header is too short";
constexpr char kTooLong[] = "IPFIX: Length specified by FlowSet header is too long";
constexpr char kOptions[] = "IPFIX Option Templates are not supported";
constexpr char kEnterpriseOptions[] = "IPFIX Enterprise Option Templates are not supported";
constexpr char kSetId[] = "IPFIX Set %u is not supported";
constexpr char kUnknown[] = "Received Data FlowSet for unknown IPFIX template %u, exporter %s";
}  // namespace msg
}  // namespace

namespace {

template <typename Fn>
void for_siblings(DecodeContext& ctx, Fn fn) {
  for (TemplateDb* db : ctx.siblings) {
    if (db != nullptr && db != ctx.templates) fn(*db);
  }
}

// Options template records: template id, field count, scope field count, field specifiers.
// A record with field count 0 withdraws the options template.
void learn_options_set(DecodeContext& ctx, FlowRecord& prototype, std::span<const std::uint8_t> body,
                       std::uint32_t domain) {
  const std::uint8_t* p = body.data();
  const std::size_t len = body.size();
  std::size_t pos = 0;
  while (len - pos >= 4) {
    const std::uint16_t id = get_be16(p + pos);
    const std::uint16_t count = get_be16(p + pos + 2);
    OptionsLayout layout;
    const OptionsLayout* value = nullptr;
    if (count == 0) {
      pos += 4;
    } else {
      if (len - pos < 6) return;
      pos += 6;
      std::uint32_t offset = 0;
      bool variable = false;
      for (std::uint32_t i = 0; i < count; ++i) {
        if (len - pos < 4) return;
        std::uint16_t type = get_be16(p + pos);
        const std::uint16_t field_len = get_be16(p + pos + 2);
        pos += 4;
        if ((type & 0x8000) != 0) {
          if (len - pos < 4) return;
          pos += 4;
          type = 0;
        }
        if (variable) continue;
        if (field_len == kFieldVariableLength) {
          variable = true;
          continue;
        }
        if (type == kFieldSystemInitTimeMs && field_len >= 1 && field_len <= 8 &&
            offset + field_len <= 0xffff && layout.init_length == 0) {
          layout.init_offset = static_cast<std::uint16_t>(offset);
          layout.init_length = field_len;
        }
        offset += field_len;
      }
      // With a variable-length field the record length is unknown: only the first record's
      // fields before it can be read.
      layout.record_length = variable ? 0 : offset;
      value = &layout;
    }
    if (id < 256) continue;
    const TemplateKey key = template_key(prototype, domain, id, kOptionsKeyVersion);
    if (ctx.templates->put_options(key, value) != TemplateChange::kNone) {
      for_siblings(ctx, [&](TemplateDb& db) { (void)db.put_options(key, value); });
    }
    if (value != nullptr) {
      // An options template replaces a flow template of the same id.
      const TemplateKey flow_key = template_key(prototype, domain, id, 10);
      if (ctx.templates->put(flow_key, nullptr) != TemplateChange::kNone) {
        for_siblings(ctx, [&](TemplateDb& db) { (void)db.put(flow_key, nullptr); });
      }
    }
  }
}

std::uint64_t read_be(const std::uint8_t* p, std::uint16_t n) noexcept {
  std::uint64_t v = 0;
  for (std::uint16_t i = 0; i < n; ++i) v = (v << 8) | p[i];
  return v;
}

// Reads systemInitTimeMilliseconds from the records of an options data set; the last record wins.
bool read_init_time(const OptionsLayout& layout, std::span<const std::uint8_t> body,
                    std::uint64_t& ms) noexcept {
  if (layout.init_length == 0) return false;
  const std::size_t end = std::size_t{layout.init_offset} + layout.init_length;
  if (layout.record_length == 0) {
    if (body.size() < end) return false;
    ms = read_be(body.data() + layout.init_offset, layout.init_length);
    return true;
  }
  bool found = false;
  for (std::size_t at = 0; body.size() - at >= layout.record_length; at += layout.record_length) {
    ms = read_be(body.data() + at + layout.init_offset, layout.init_length);
    found = true;
  }
  return found;
}

// Header: version, length, export time (s), sequence number, observation domain; 16 bytes.
// Flow times in uptime units count from the exporter's initialisation time once an options data
// record has given it (kept per exporter and domain), else from the export time.
class IpfixSets {
 public:
  static constexpr std::uint16_t kVersion = 10;
  static constexpr std::size_t kMinPacket = 16;
  static constexpr std::size_t kHeaderLength = 16;
  static constexpr bool kStopAtUnknown = true;
  static constexpr bool kDataClearsTimes = false;
  static constexpr bool kReadsOptions = true;
  static constexpr auto& kTooShort = msg::kTooShort;
  static constexpr auto& kTooLong = msg::kTooLong;
  static constexpr auto& kOptionsSkipped = msg::kOptions;
  static constexpr auto& kOptionsRead = msg::kEnterpriseOptions;
  static constexpr auto& kSetId = msg::kSetId;
  static constexpr auto& kUnknown = msg::kUnknown;

  static SetKind set_kind(std::uint16_t id) noexcept {
    switch (id) {
      case 0:
      case 2:
        return SetKind::kTemplates;
      case 1:
        return SetKind::kOptionsSkipped;
      case 3:
        return SetKind::kOptionsTemplates;
      default:
        return id < 256 ? SetKind::kReserved : SetKind::kData;
    }
  }

  IpfixSets(DecodeContext& ctx, FlowRecord& prototype, const std::uint8_t* header)
      : domain_(get_be32(header + 12)),
        init_key_(template_key(prototype, domain_, 0, kOptionsKeyVersion)) {
    const std::uint64_t export_time = get_be32(header + 4);
    time_base_ = TimeBase{export_time, export_time * 1000};
    std::uint64_t init_ms = 0;
    if (ctx.templates->find_init_time(init_key_, init_ms)) time_base_.uptime_origin_ms = init_ms;
  }
  std::uint32_t source_id() const noexcept { return domain_; }
  const TimeBase& time_base() const noexcept { return time_base_; }

  void learn_options(DecodeContext& ctx, FlowRecord& prototype,
                     std::span<const std::uint8_t> body) {
    learn_options_set(ctx, prototype, body, domain_);
  }

  // Reads the initialisation time from a data set of an options template; false when `id` names
  // no options template.
  bool options_data(DecodeContext& ctx, FlowRecord& prototype, std::uint16_t id,
                    std::span<const std::uint8_t> body) {
    OptionsLayout layout;
    if (!ctx.templates->find_options(template_key(prototype, domain_, id, kOptionsKeyVersion),
                                     layout)) {
      return false;
    }
    std::uint64_t ms = 0;
    if (read_init_time(layout, body, ms)) {
      time_base_.uptime_origin_ms = ms;
      if (ctx.templates->put_init_time(init_key_, ms) != TemplateChange::kNone) {
        for_siblings(ctx, [&](TemplateDb& db) { (void)db.put_init_time(init_key_, ms); });
      }
    }
    return true;
  }

 private:
  std::uint32_t domain_;
  TemplateKey init_key_;
  TimeBase time_base_;
};

}  // namespace

DecodeResult decode_ipfix(DecodeContext& ctx, FlowRecord& prototype,
                          std::span<const std::uint8_t> packet) {
  return walk_sets<IpfixSets>(ctx, prototype, packet);
}

}  // namespace qarvo::flow
