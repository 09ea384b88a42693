// Fixed-layout NetFlow versions (1, 5, 6, 7), version 8 with its aggregation templates, the
// per-version dispatch and the decoders' shared helpers.
#include "flow/netflow.h"

#include <cstdarg>
#include <cstddef>
#include <cstdio>
#include <cstring>
#include <string>

#include "common/bytes.h"
#include "platform/log.h"
#include "flow/field_types.h"

namespace qarvo::flow {

namespace {
namespace msg {
constexpr char kV8Scheme[] = "NetFlow v8 aggregation template %u is out or range (1-14)";
constexpr char kV8Broken[] = "Could not initialize NetFlow v8 template %u; entry %u broken (%s)\n";
}  // namespace msg
}  // namespace

DecodeResult decode_v9(DecodeContext& ctx, FlowRecord& prototype, std::span<const std::uint8_t> packet);
DecodeResult decode_ipfix(DecodeContext& ctx, FlowRecord& prototype,
                          std::span<const std::uint8_t> packet);

// Formats into a 1024-byte buffer, cutting longer text, and hands the result to the sink with the
// state letter and log level. Without a sink nothing is formatted.
void report(DecodeContext& ctx, FlowRecord& rec, char state, int level, const char* fmt, ...) {
  if (ctx.sink == nullptr) return;
  char text[1024];
  va_list ap;
  va_start(ap, fmt);
  std::vsnprintf(text, sizeof text, fmt, ap);
  va_end(ap);
  ctx.sink->message(rec, state, level, text);
}

namespace {

// Byte view of an address slot of the record.
inline std::uint8_t* slot(FlowRecord& rec, std::size_t offset) noexcept {
  // Points at the slot's first byte, so set_ipv4 writes the 16 address bytes and, at index 16, the
  // prefix. The size byte and pad keep whatever the record already held.
  return reinterpret_cast<std::uint8_t*>(&rec) + offset;
}

inline void set_ipv4(std::uint8_t* s, const std::uint8_t* wire, std::uint8_t prefix) noexcept {
  std::memset(s, 0, 10);
  s[10] = 0xff;
  s[11] = 0xff;
  std::memcpy(s + 12, wire, 4);
  s[16] = prefix;
}

inline std::uint8_t mask_prefix(std::uint8_t mask) noexcept {
  // Example: mask 24 gives prefix 120. Mask 0 gives 128, so the slot prints with no suffix.
  return mask == 0 ? 128 : static_cast<std::uint8_t>(96 + mask);
}

// The header and record lengths in bytes of one fixed NetFlow version, and whether its records use
// the version-5 field positions.
struct FixedLayout {
  std::size_t header;
  std::size_t record;
  bool extended;  // version 5 layout (flags at 37, AS numbers and masks)
};

DecodeResult decode_fixed(DecodeContext& ctx, FlowRecord& prototype,
                          std::span<const std::uint8_t> packet, const FixedLayout& layout,
                          std::uint32_t sampling) {
  const std::uint8_t* p = packet.data();
  const std::size_t len = packet.size();
  // A packet shorter than its header yields no records but still lets the caller go on.
  if (len < layout.header) return DecodeResult::kGoOn;
  // The export seconds (offset 8) less the uptime (offset 4, in milliseconds) give the exporter's
  // boot time in seconds; record times are uptime milliseconds added to it. Example: export
  // 1000000 with uptime 5000 gives 999995, and a record first of 3000 gives 999998.
  const std::uint64_t base = std::uint64_t{get_be32(p + 8)} - get_be32(p + 4) / 1000;
  FlowRecord rec;
  // Records are taken while a whole one fits; trailing bytes shorter than a record yield nothing.
  for (std::size_t off = layout.header; len - off >= layout.record; off += layout.record) {
    const std::uint8_t* r = p + off;
    // Restarting from the prototype each time keeps fields of the previous record out of this one.
    rec = prototype;
    rec.ip_version = 4;
    rec.sampling_multiplier = sampling;
    rec.packets = get_be32(r + 16);
    rec.octets = get_be32(r + 20);
    rec.first = base + get_be32(r + 24) / 1000;
    rec.last = base + get_be32(r + 28) / 1000;
    rec.interface_in = get_be16(r + 12);
    rec.interface_out = get_be16(r + 14);
    rec.port_src = get_be16(r + 32);
    rec.port_dst = get_be16(r + 34);
    rec.protocol = r[38];
    rec.tos = r[39];
    set_ipv4(slot(rec, offsetof(FlowRecord, ip_nexthop)), r + 8, 128);
    if (layout.extended) {
      rec.tcp_flags = r[37];
      rec.asn_src = get_be16(r + 40);
      rec.asn_dst = get_be16(r + 42);
      set_ipv4(slot(rec, offsetof(FlowRecord, ip_src)), r, mask_prefix(r[44]));
      set_ipv4(slot(rec, offsetof(FlowRecord, ip_dst)), r + 4, mask_prefix(r[45]));
    } else {
      rec.tcp_flags = r[40];
      set_ipv4(slot(rec, offsetof(FlowRecord, ip_src)), r, 128);
      set_ipv4(slot(rec, offsetof(FlowRecord, ip_dst)), r + 4, 128);
    }
    // The sink gets the record's offset within the packet. A false answer ends the whole packet
    // with kStop.
    if (!ctx.sink->flow(rec, off)) return DecodeResult::kStop;
  }
  return DecodeResult::kGoOn;
}

DecodeResult decode_v5(DecodeContext& ctx, FlowRecord& prototype,
                       std::span<const std::uint8_t> packet) {
  std::uint32_t sampling = 1;
  if (packet.size() >= 24) {
    const std::uint16_t word = get_be16(packet.data() + 22);
    // The top two bits of the word at 22 give the sampling mode and the low 14 bits the interval.
    // Only mode 1 is taken: 0x4064 gives sampling 100, and any other mode keeps 1.
    if ((word >> 14) == 1) sampling = word & 0x3fff;
  }
  return decode_fixed(ctx, prototype, packet, FixedLayout{24, 48, true}, sampling);
}

// Aggregation scheme layouts: record length and (field name, wire offset, wire length).
struct AggField {
  const char* name;
  std::uint16_t offset;
  std::uint16_t length;
};
struct AggScheme {
  std::uint16_t record_length;
  AggField fields[16];
};

#define QARVO_FIRST_FIVE                                                                  \
  {"FLOWS", 0, 4}, {"IN_PKTS", 4, 4}, {"IN_BYTES", 8, 4}, {"FIRST_SWITCHED", 12, 4}, \
      {"LAST_SWITCHED", 16, 4}

// Indexed by aggregation scheme minus one; offsets and lengths are bytes within one data record.
constexpr AggScheme kAggSchemes[14] = {
    {28, {QARVO_FIRST_FIVE, {"SRC_AS", 20, 2}, {"DST_AS", 22, 2}, {"INPUT_SNMP", 24, 2},
          {"OUTPUT_SNMP", 26, 2}}},
    {28, {QARVO_FIRST_FIVE, {"PROTOCOL", 20, 1}, {"L4_SRC_PORT", 24, 2}, {"L4_DST_PORT", 26, 2}}},
    {32, {QARVO_FIRST_FIVE, {"IPV4_SRC_ADDR", 20, 4}, {"SRC_MASK", 24, 1}, {"SRC_AS", 26, 2},
          {"INPUT_SNMP", 28, 2}}},
    {32, {QARVO_FIRST_FIVE, {"IPV4_DST_ADDR", 20, 4}, {"DST_MASK", 24, 1}, {"DST_AS", 26, 2},
          {"OUTPUT_SNMP", 28, 2}}},
    {40, {QARVO_FIRST_FIVE, {"IPV4_SRC_ADDR", 20, 4}, {"IPV4_DST_ADDR", 24, 4},
          {"DST_MASK", 28, 1}, {"SRC_MASK", 29, 1}, {"SRC_AS", 32, 2}, {"DST_AS", 34, 2},
          {"INPUT_SNMP", 36, 2}, {"OUTPUT_SNMP", 38, 2}}},
    {32, {{"IPV4_DST_ADDR", 0, 4}, {"IN_PKTS", 4, 4}, {"IN_BYTES", 8, 4},
          {"FIRST_SWITCHED", 12, 4}, {"LAST_SWITCHED", 16, 4}, {"OUTPUT_SNMP", 20, 2},
          {"TOS", 22, 1}, {"DST_TOS", 23, 1}, {"IPV4_NEXT_HOP", 28, 4}}},
    {40, {{"IPV4_DST_ADDR", 0, 4}, {"IPV4_SRC_ADDR", 4, 4}, {"IN_PKTS", 8, 4},
          {"IN_BYTES", 12, 4}, {"FIRST_SWITCHED", 16, 4}, {"LAST_SWITCHED", 20, 4},
          {"OUTPUT_SNMP", 24, 2}, {"INPUT_SNMP", 26, 2}, {"TOS", 28, 1}, {"DST_TOS", 29, 1},
          {"IPV4_NEXT_HOP", 36, 4}}},
    {44, {{"IPV4_DST_ADDR", 0, 4}, {"IPV4_SRC_ADDR", 4, 4}, {"L4_DST_PORT", 8, 2},
          {"L4_SRC_PORT", 10, 2}, {"IN_PKTS", 12, 4}, {"IN_BYTES", 16, 4},
          {"FIRST_SWITCHED", 20, 4}, {"LAST_SWITCHED", 24, 4}, {"OUTPUT_SNMP", 28, 2},
          {"INPUT_SNMP", 30, 2}, {"TOS", 32, 1}, {"PROTOCOL", 33, 1}, {"DST_TOS", 34, 1},
          {"IPV4_NEXT_HOP", 40, 4}}},
    {32, {QARVO_FIRST_FIVE, {"SRC_AS", 20, 2}, {"DST_AS", 22, 2}, {"INPUT_SNMP", 24, 2},
          {"OUTPUT_SNMP", 26, 2}, {"TOS", 28, 1}}},
    {32, {QARVO_FIRST_FIVE, {"PROTOCOL", 20, 1}, {"TOS", 21, 1}, {"L4_SRC_PORT", 24, 2},
          {"L4_DST_PORT", 26, 2}, {"INPUT_SNMP", 28, 2}, {"OUTPUT_SNMP", 30, 2}}},
    {32, {QARVO_FIRST_FIVE, {"IPV4_SRC_ADDR", 20, 4}, {"SRC_MASK", 24, 1}, {"TOS", 25, 1},
          {"SRC_AS", 26, 2}, {"INPUT_SNMP", 28, 2}}},
    {32, {QARVO_FIRST_FIVE, {"IPV4_DST_ADDR", 20, 4}, {"DST_MASK", 24, 1}, {"TOS", 25, 1},
          {"DST_AS", 26, 2}, {"OUTPUT_SNMP", 28, 2}}},
    {40, {QARVO_FIRST_FIVE, {"IPV4_SRC_ADDR", 20, 4}, {"IPV4_DST_ADDR", 24, 4},
          {"DST_MASK", 28, 1}, {"SRC_MASK", 29, 1}, {"TOS", 30, 1}, {"SRC_AS", 32, 2},
          {"DST_AS", 34, 2}, {"INPUT_SNMP", 36, 2}, {"OUTPUT_SNMP", 38, 2}}},
    {40, {QARVO_FIRST_FIVE, {"IPV4_SRC_ADDR", 20, 4}, {"IPV4_DST_ADDR", 24, 4},
          {"DST_MASK", 28, 1}, {"SRC_MASK", 29, 1}, {"TOS", 30, 1}, {"PROTOCOL", 31, 1},
          {"L4_SRC_PORT", 32, 2}, {"L4_DST_PORT", 34, 2}, {"INPUT_SNMP", 36, 2},
          {"OUTPUT_SNMP", 38, 2}}},
};
#undef QARVO_FIRST_FIVE

struct AggTemplates {
  CompiledTemplate schemes[14];
  int broken_scheme = 0;  // 1-based scheme of the first broken entry, 0 when all are good
  int broken_entry = 0;
  const char* broken_name = nullptr;
};

// Resolves each field name, prefixed "NFv9FT_", to a field type and compiles each scheme's record
// layout. The first unresolved name in any scheme is kept as the broken one (1-based scheme,
// 0-based entry) and ends that scheme. Types of the ignored class or of zero width are counted but
// not compiled.
AggTemplates build_all() {
  AggTemplates all;
  for (int s = 0; s < 14; ++s) {
    CompiledTemplate& t = all.schemes[s];
    t.record_length = kAggSchemes[s].record_length;
    t.ip_version = 4;
    int e = 0;
    for (const AggField& f : kAggSchemes[s].fields) {
      if (f.name == nullptr) break;
      const std::string name = std::string("NFv9FT_") + f.name;
      const std::uint16_t type = field_type_by_name(name);
      const FieldType* ft = type == 0 ? nullptr : field_type(type);
      if (ft == nullptr) {
        if (all.broken_scheme == 0) {
          all.broken_scheme = s + 1;
          all.broken_entry = e;
          all.broken_name = f.name;
        }
        break;
      }
      ++e;
      if (ft->klass == kClassIgnored || ft->width == 0) continue;
      t.fields[t.field_count++] =
          TemplateField{f.offset, f.length, ft->target, ft->width, ft->klass, ft->unit, type};
    }
  }
  return all;
}

const AggTemplates& agg_templates() {
  // Built once, on first use, as a function-local static; later calls share the same tables.
  static const AggTemplates all = build_all();
  return all;
}

DecodeResult decode_v8(DecodeContext& ctx, FlowRecord& prototype,
                       std::span<const std::uint8_t> packet) {
  const std::uint8_t* p = packet.data();
  if (packet.size() < 28) return DecodeResult::kGoOn;
  // The header is 28 bytes, and byte 22 names the aggregation scheme, 1 to 14.
  const unsigned scheme = p[22];
  const CompiledTemplate* tpl = aggregation_template(scheme);
  if (tpl == nullptr) {
    // An unknown scheme is reported with state 'T', and the packet is dropped without stopping the
    // caller.
    report(ctx, prototype, 'T', platform::kLogWarn, msg::kV8Scheme, scheme);
    return DecodeResult::kGoOn;
  }
  const std::uint64_t base = std::uint64_t{get_be32(p + 8)} - get_be32(p + 4) / 1000;
  // Set on the caller's prototype, so every record of this packet carries the scheme as its
  // template id.
  prototype.flow_template_id = static_cast<std::uint16_t>(scheme);
  const TimeBase tb{base, base * 1000};
  // The records start after the 28-byte header, and 28 is passed as that start within the packet.
  return decode_data_records(ctx, prototype, *tpl, packet.subspan(28), 28, tb)
             ? DecodeResult::kGoOn
             : DecodeResult::kStop;
}

}  // namespace

// Logs the first broken scheme and entry, then fails. While any entry is broken,
// aggregation_template returns null for all 14 schemes, so every v8 packet is reported as out of
// range.
Status build_aggregation_templates() {
  const AggTemplates& all = agg_templates();
  if (all.broken_scheme != 0) {
    platform::log_msg(platform::kLogError, "qarvod", msg::kV8Broken,
                    static_cast<unsigned>(all.broken_scheme), static_cast<unsigned>(all.broken_entry),
                    all.broken_name);
    return kFailed;
  }
  return kOk;
}

const CompiledTemplate* aggregation_template(unsigned scheme) noexcept {
  if (scheme < 1 || scheme > 14) return nullptr;
  const AggTemplates& all = agg_templates();
  return all.broken_scheme != 0 ? nullptr : &all.schemes[scheme - 1];
}

// Lists the same versions that decode_packet dispatches; next_packet skips entries of any other
// version before decoding.
bool version_supported(std::uint16_t version) noexcept {
  switch (version) {
    case 1: case 5: case 6: case 7: case 8: case 9: case 10: return true;
    default: return false;
  }
}

DecodeResult decode_packet(DecodeContext& ctx, FlowRecord& prototype,
                           std::span<const std::uint8_t> packet) {
  // Fewer than two bytes hold no version, so the packet yields nothing and the caller goes on, as
  // with unknown versions.
  if (packet.size() < 2) return DecodeResult::kGoOn;
  switch (get_be16(packet.data())) {
    // Version 1 has a 16-byte header and 48-byte records in the short layout. Versions 6 and 7
    // have 24-byte headers and 52-byte records in the version-5 layout. None of them passes a
    // sampling interval.
    case 1: return decode_fixed(ctx, prototype, packet, FixedLayout{16, 48, false}, 1);
    case 5: return decode_v5(ctx, prototype, packet);
    case 6:
    case 7: return decode_fixed(ctx, prototype, packet, FixedLayout{24, 52, true}, 1);
    case 8: return decode_v8(ctx, prototype, packet);
    case 9: return decode_v9(ctx, prototype, packet);
    case 10: return decode_ipfix(ctx, prototype, packet);
    default: return DecodeResult::kGoOn;
  }
}

}  // namespace qarvo::flow
