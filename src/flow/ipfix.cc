// IPFIX (version 10): header, sets, template sets and data sets. Options templates (set 3) are
// read only as far as needed to skip their data records and to learn the exporter's
// initialisation time (systemInitTimeMilliseconds), which uptime-based flow times count from.
#include <cstdint>
#include <span>

#include "common/bytes.h"
#include "daemon/log.h"
#include "flow/field_types.h"
#include "flow/netflow.h"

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

}  // namespace

DecodeResult decode_ipfix(DecodeContext& ctx, FlowRecord& prototype,
                          std::span<const std::uint8_t> packet) {
  const std::uint8_t* p = packet.data();
  const std::size_t len = packet.size();
  if (len < 16) return DecodeResult::kGoOn;
  const std::uint64_t export_time = get_be32(p + 4);
  const std::uint32_t domain = get_be32(p + 12);
  prototype.source_id = domain;
  const TemplateKey init_key = template_key(prototype, domain, 0, kOptionsKeyVersion);
  TimeBase tb{export_time, export_time * 1000};
  std::uint64_t init_ms = 0;
  if (ctx.templates->find_init_time(init_key, init_ms)) tb.uptime_origin_ms = init_ms;

  for (std::size_t pos = 16; len - pos >= 4;) {
    const std::uint16_t id = get_be16(p + pos);
    const std::uint16_t set_len = get_be16(p + pos + 2);
    if (set_len < 4) {
      report(ctx, prototype, 'T', daemon::kLogWarn, msg::kTooShort);
      break;
    }
    if (set_len > len - pos) {
      report(ctx, prototype, 'T', daemon::kLogWarn, msg::kTooLong);
      break;
    }
    const std::span<const std::uint8_t> body = packet.subspan(pos + 4, set_len - 4u);
    if (id == 0 || id == 2) {
      learn_template_set(ctx, prototype, body, domain, 10);
    } else if (id == 1) {
      if (ctx.verbosity >= 5) report(ctx, prototype, 'T', daemon::kLogInfo, msg::kOptions);
    } else if (id == 3) {
      if (ctx.verbosity >= 5) report(ctx, prototype, 'T', daemon::kLogInfo, msg::kEnterpriseOptions);
      learn_options_set(ctx, prototype, body, domain);
    } else if (id < 256) {
      if (ctx.verbosity >= 5) report(ctx, prototype, 'T', daemon::kLogInfo, msg::kSetId, id);
    } else {
      CompiledTemplate tpl;
      OptionsLayout layout;
      if (ctx.templates->find(template_key(prototype, domain, id, 10), tpl)) {
        prototype.flow_template_id = id;
        if (!decode_data_records(ctx, prototype, tpl, body, pos + 4, tb)) return DecodeResult::kStop;
      } else if (ctx.templates->find_options(template_key(prototype, domain, id, kOptionsKeyVersion),
                                             layout)) {
        std::uint64_t ms = 0;
        if (read_init_time(layout, body, ms)) {
          tb.uptime_origin_ms = ms;
          if (ctx.templates->put_init_time(init_key, ms) != TemplateChange::kNone) {
            for_siblings(ctx, [&](TemplateDb& db) { (void)db.put_init_time(init_key, ms); });
          }
        }
      } else {
        char exporter[64];
        slot_format_address(prototype.exporter_ip, exporter, sizeof exporter);
        report(ctx, prototype, 'T', daemon::kLogWarn, msg::kUnknown, id, exporter);
        return DecodeResult::kStop;
      }
    }
    pos += set_len;
  }
  return DecodeResult::kGoOn;
}

}  // namespace qarvo::flow
