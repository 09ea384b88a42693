/*
 * Turns template records into compiled templates and uses them to decode data records into flow
 * records. It also converts compiled templates and template keys to and from fixed little-endian
 * byte blocks for storage. learn_template_set walks a template set, compile_template turns each
 * record's (type, length) pairs into field slots, and learn_one stores the result in this
 * analyzer's database and, on a change, in every sibling's. For a data set, the set walk looks up
 * a compiled template and calls decode_data_records. That function copies the prototype for each
 * record, fills the slots through a precomputed fast operation or apply_field, and hands each
 * record to the sink in order.
 */
#include "flow/template.h"

#include <algorithm>
#include <bit>
#include <cstring>

#include "common/bytes.h"
#include "platform/log.h"
#include "flow/field_types.h"
#include "flow/flow_record.h"
#include "flow/netflow.h"

namespace qarvo::flow {

// The fast path in decode_data_records stores integers in host order through store(), while
// apply_field writes them with put_le*; both give the same bytes only on a little-endian host.
static_assert(std::endian::native == std::endian::little, "stored templates are host order");

namespace {
namespace msg {
constexpr char kVariableLength[] =
    "Variable Length Template Field found -> Ignoring rest of template";
constexpr char kLengthMismatch[] =
    "Length %u does not match fieldtype-length %u, clength %u, ignoring %u/%s";
constexpr char kZeroLength[] = "DataType %u can't have 0 length, ignoring %u/%s\n";
constexpr char kTooLong[] = "Length %u does not match fieldtype-length %u, ignoring %u/%s";
constexpr char kMixedVersion[] = "IPv%u field (%u/%s) inside IPv%u template detected\n";
constexpr char kTooMany[] =
    "Too many fields, ignoring fieldtype %u and %u others (please contact your technical contact "
    "to have this resolved)\n";
constexpr char kIncomplete[] =
    "Incomplete NetFlow Data packet received (packet: %u < template: %u)\n";
constexpr char kWithdrawalSmall[] =
    "Received Withdrawal Template with length %u, which is too small";
constexpr char kWithdrawalCount[] =
    "Received Withdrawal Template with fieldcount %u, which is >0 for TemplateID %u";
constexpr char kWithdrawalLeft[] = "Withdrawal Template still had %u bytes / %u fields left";
}  // namespace msg
}  // namespace

// Layout: record_length (4 bytes), field_count and ip_version (2 each), then 12 bytes per slot.
// Every one of the kTemplateSlots slots is written, used or not, so the block always has the same
// size.
TemplateBlock encode_template(const CompiledTemplate& t) noexcept {
  TemplateBlock b{};
  put_le32(b.data(), t.record_length);
  put_le16(b.data() + 4, t.field_count);
  put_le16(b.data() + 6, t.ip_version);
  for (std::size_t i = 0; i < kTemplateSlots; ++i) {
    const TemplateField& f = t.fields[i];
    std::uint8_t* p = b.data() + 8 + i * 12;
    put_le16(p, f.wire_offset);
    put_le16(p + 2, f.wire_length);
    put_le16(p + 4, f.target);
    put_le16(p + 6, f.width);
    p[8] = f.klass;
    p[9] = f.unit;
    put_le16(p + 10, f.type);
  }
  return b;
}

// Rejects a block of the wrong size, more than kMaxUsableFields fields, an IP version other than 4
// or 6, a nonzero unused slot, or a used slot that disagrees with the field type table. It also
// rejects a slot whose wire bytes overrun the slot width or record_length. These checks let
// decode_data_records copy fields without bounds checks. `out` is written only on success.
bool decode_template(std::span<const std::uint8_t> block, CompiledTemplate& out) noexcept {
  if (block.size() != kCompiledTemplateSize) return false;
  CompiledTemplate t;
  t.record_length = get_le32(block.data());
  t.field_count = get_le16(block.data() + 4);
  t.ip_version = get_le16(block.data() + 6);
  if (t.field_count > kMaxUsableFields || (t.ip_version != 4 && t.ip_version != 6)) return false;
  for (std::size_t i = 0; i < kTemplateSlots; ++i) {
    const std::uint8_t* p = block.data() + 8 + i * 12;
    TemplateField& f = t.fields[i];
    f.wire_offset = get_le16(p);
    f.wire_length = get_le16(p + 2);
    f.target = get_le16(p + 4);
    f.width = get_le16(p + 6);
    f.klass = p[8];
    f.unit = p[9];
    f.type = get_le16(p + 10);
    // Unused slots must be all-default, so equal templates have exactly one encoding.
    if (i >= t.field_count) {
      if (f != TemplateField{}) return false;
      continue;
    }
    const FieldType* ft = field_type(f.type);
    if (ft == nullptr || ft->width == 0 || ft->klass != f.klass || ft->unit != f.unit ||
        ft->target != f.target || ft->width != f.width || f.wire_length > f.width ||
        std::uint32_t{f.wire_offset} + f.wire_length > t.record_length) {
      return false;
    }
  }
  out = t;
  return true;
}

// Layout: 16 exporter bytes, source id (4), template id (2), version (2), little-endian.
std::array<std::uint8_t, kTemplateKeySize> encode_key(const TemplateKey& k) noexcept {
  std::array<std::uint8_t, kTemplateKeySize> b{};
  std::memcpy(b.data(), k.exporter.data(), 16);
  put_le32(b.data() + 16, k.source_id);
  put_le16(b.data() + 20, k.template_id);
  put_le16(b.data() + 22, k.version);
  return b;
}

TemplateKey template_key(const FlowRecord& rec, std::uint32_t source_id, std::uint16_t template_id,
                         std::uint16_t version) noexcept {
  TemplateKey k;
  // Copies the exporter address exactly as it lies in the record's memory.
  std::memcpy(k.exporter.data(), reinterpret_cast<const std::uint8_t*>(&rec.exporter_ip), 16);
  k.source_id = source_id;
  k.template_id = template_id;
  k.version = version;
  return k;
}

CompiledTemplate compile_template(DecodeContext& ctx, FlowRecord& rec, const std::uint8_t* pairs,
                                  std::size_t avail, std::uint16_t field_count,
                                  bool enterprise_bits, std::size_t& consumed) {
  CompiledTemplate t;
  // Example: pairs (known, 4), (unknown, 2), (known, 2) place the fields at offsets 0 and 6 and
  // give a record length of 8.
  std::uint32_t offset = 0;  // wire offset: every field counts, usable or not
  std::uint16_t seen_version = 0;
  std::uint16_t dropped_first = 0;
  std::uint32_t dropped = 0;
  bool variable = false;
  std::size_t pos = 0;
  // Stops at field_count or when fewer than 4 bytes remain. `consumed` then tells the caller how
  // far the pairs actually went, even for a truncated record.
  for (std::uint32_t i = 0; i < field_count && avail - pos >= 4; ++i) {
    std::uint16_t type = get_be16(pairs + pos);
    const std::uint16_t length = get_be16(pairs + pos + 2);
    pos += 4;
    bool enterprise = false;
    if (enterprise_bits && (type & 0x8000) != 0) {
      // If the enterprise number is cut off, the walk ends; `consumed` covers the pair but not the
      // missing four bytes.
      if (avail - pos < 4) break;
      pos += 4;
      enterprise = true;
    }
    // After a variable-length field, later offsets are unknown. The pairs are still read so
    // `consumed` spans the whole record, and the field list is emptied at the end.
    if (variable) continue;  // the rest of the template is only walked over
    if (length == kFieldVariableLength) {
      report(ctx, rec, 'T', platform::kLogNotice, msg::kVariableLength);
      variable = true;
      continue;
    }
    const std::uint32_t at = offset;
    // The offset advances before any usability check, so skipped fields still shift the fields
    // after them.
    offset += length;
    const FieldType* ft = enterprise ? nullptr : field_type(type);
    // Unknown, enterprise, ignored or zero-width types occupy wire bytes but get no slot.
    if (ft == nullptr || ft->klass == kClassIgnored || ft->width == 0) continue;
    const char* name = ft->name.data();  // the table's names are literals, so terminated
    const bool address = ft->klass == kClassIpv4 || ft->klass == kClassIpv6;
    // Address classes are exempt because apply_field copies only as many bytes as the slot takes.
    if (ft->wire_length != 0 && !address && length != ft->wire_length) {
      report(ctx, rec, 'T', platform::kLogNotice, msg::kLengthMismatch, length, ft->wire_length,
             ft->width, type, name);
      continue;
    }
    // A type with no fixed wire length is accepted only as raw or unsigned, the two classes that
    // read a variable number of bytes.
    if (ft->wire_length == 0 && ft->klass != kClassRaw && ft->klass != kClassUnsigned) {
      report(ctx, rec, 'T', platform::kLogNotice, msg::kZeroLength, ft->klass, type, name);
      continue;
    }
    // Keeps every copy inside the slot's width.
    if (length > ft->width) {
      report(ctx, rec, 'T', platform::kLogNotice, msg::kTooLong, length, ft->width, type, name);
      continue;
    }
    if (at + length > 0xffff) continue;  // beyond any packet: cannot be placed in a slot
    // The first address field decides the template's IP version; a mismatch is only reported, and
    // the field is still kept.
    if (address) {
      const std::uint16_t v = ft->klass == kClassIpv4 ? 4 : 6;
      if (seen_version == 0) {
        seen_version = v;
      } else if (v != seen_version) {
        report(ctx, rec, 'T', platform::kLogNotice, msg::kMixedVersion, v, type, name, seen_version);
      }
    }
    // Surplus fields still count toward the offset. One message names the first dropped type and
    // the number of others, so three drops report "2 others".
    if (t.field_count >= kMaxUsableFields) {
      if (dropped++ == 0) dropped_first = type;
      continue;
    }
    t.fields[t.field_count++] = TemplateField{static_cast<std::uint16_t>(at), length, ft->target,
                                              ft->width, ft->klass, ft->unit, type};
  }
  consumed = pos;
  if (dropped > 0) {
    report(ctx, rec, 'T', platform::kLogNotice, msg::kTooMany, dropped_first, dropped - 1);
  }
  if (variable) {
    t.field_count = 0;
    t.fields = {};
  }
  t.record_length = offset;
  // A template without address fields counts as IPv4.
  t.ip_version = seen_version == 0 ? 4 : seen_version;
  return t;
}

namespace {

// Reads big-endian integers of 1, 2, 3, 4 or 8 bytes; any other length, such as 5, yields 0.
std::uint64_t read_unsigned(const std::uint8_t* p, std::uint16_t length) noexcept {
  switch (length) {
    case 1: return p[0];
    case 2: return get_be16(p);
    case 3: return (std::uint64_t{p[0]} << 16) | (std::uint64_t{p[1]} << 8) | p[2];
    case 4: return get_be32(p);
    case 8: return get_be64(p);
    default: return 0;
  }
}

// Truncates to the slot width; any width other than 1, 2, 4 or 8 leaves the target bytes as the
// prototype copy had them.
void store_unsigned(std::uint8_t* target, std::uint16_t width, std::uint64_t v) noexcept {
  switch (width) {
    case 1: *target = static_cast<std::uint8_t>(v); break;
    case 2: put_le16(target, static_cast<std::uint16_t>(v)); break;
    case 4: put_le32(target, static_cast<std::uint32_t>(v)); break;
    case 8: put_le64(target, v); break;
    default: break;
  }
}

// General path, used for every slot without a specialised fast operation; `rec` is the start of
// the record being filled.
inline void apply_field(const TemplateField& f, const std::uint8_t* wire, std::uint8_t* rec,
                        const TimeBase& base) noexcept {
  std::uint8_t* target = rec + f.target;
  switch (f.klass) {
    case kClassRaw: {
      std::uint16_t n = std::min(f.wire_length, f.width);
      // The user name is text: its last byte stays the terminating zero.
      if (f.type == kFieldAsaUsername && n == f.width) --n;
      std::memcpy(target, wire, n);
      break;
    }
    case kClassUnsigned:
      // Unit-bearing values such as times go through convert_time relative to the packet's time
      // base before being stored.
      store_unsigned(target, f.width, convert_time(f.unit, read_unsigned(wire, f.wire_length), base));
      break;
    case kClassIpv4: {
      // IPv4-mapped form; a fifth wire byte is the prefix length (only where the slot takes one).
      std::memset(target, 0, 10);
      target[10] = 0xff;
      target[11] = 0xff;
      std::memcpy(target + 12, wire, std::min<std::uint16_t>(f.wire_length, f.width > 16 ? 5 : 4));
      if (target[16] < 32) target[16] = static_cast<std::uint8_t>(target[16] + 96);
      break;
    }
    case kClassIpv6:
      // Address bytes and, for prefix fields, the prefix length; never the slot's size byte.
      std::memcpy(target, wire, std::min<std::uint16_t>({f.wire_length, f.width, 17}));
      break;
    default:
      break;
  }
}

// Specialised forms of the commonest slots (plain integers of the usual widths, single bytes,
// whole addresses); every other slot takes apply_field. Both give the same bytes.
enum FastOp : std::uint8_t {
  // Names read as wire bytes, then slot bytes; kOp16to4 reads 2 big-endian bytes and stores a
  // 4-byte host-order value.
  kOpGeneric,
  kOpByte,
  kOp16to2,
  kOp16to4,
  kOp32to4,
  kOp32to8,
  kOp64to8,
  kOpIpv4,
  kOpIpv6,
};

// One precomputed step per used slot: wire offset within the record, target offset within
// FlowRecord, the FastOp, and `slot`, which is the index into tpl.fields for the generic fallback.
struct FastField {
  std::uint16_t wire;
  std::uint16_t target;
  std::uint8_t op;
  std::uint8_t slot;
};

FastOp fast_op(const TemplateField& f) noexcept {
  const unsigned len = f.wire_length, width = f.width;
  switch (f.klass) {
    case kClassRaw:
      if (len == 1 && width >= 1) return kOpByte;
      break;
    case kClassUnsigned:
      // Only plain units qualify, since other units need convert_time.
      if (f.unit != kUnitPlain) break;
      if (len == 1 && width == 1) return kOpByte;
      if (len == 2 && width == 2) return kOp16to2;
      if (len == 2 && width == 4) return kOp16to4;
      if (len == 4 && width == 4) return kOp32to4;
      if (len == 4 && width == 8) return kOp32to8;
      if (len == 8 && width == 8) return kOp64to8;
      break;
    case kClassIpv4:
      if (len == 4 && width == 16) return kOpIpv4;
      break;
    case kClassIpv6:
      if (len == 16 && width == 16) return kOpIpv6;
      break;
    default:
      break;
  }
  return kOpGeneric;
}

template <typename T>
inline void store(std::uint8_t* target, T v) noexcept {
  std::memcpy(target, &v, sizeof v);
}

}  // namespace

// Returns true except when the sink asked to stop, so a short or empty area does not end the
// packet.
bool decode_data_records(DecodeContext& ctx, FlowRecord& prototype, const CompiledTemplate& tpl,
                         std::span<const std::uint8_t> area, std::size_t area_offset,
                         const TimeBase& base) {
  const std::size_t rec_len = tpl.record_length;
  // A zero record length has no records to decode and would make the division below fail.
  if (rec_len == 0) return true;
  if (area.size() < rec_len) {
    report(ctx, prototype, 'T', platform::kLogNotice, msg::kIncomplete,
           static_cast<unsigned>(area.size()), static_cast<unsigned>(rec_len));
    return true;
  }
  // Stored on the prototype, so every record copied from it carries the template's version.
  prototype.ip_version = static_cast<std::uint8_t>(tpl.ip_version);
  // A trailing remainder shorter than a record is ignored. Example: an area of 50 bytes with
  // 24-byte records gives 2 records at area_offset and area_offset+24, leaving 2 bytes unread.
  const std::size_t n = area.size() / rec_len;
  const std::size_t count = std::min<std::size_t>(tpl.field_count, kTemplateSlots);
  // The operation table is built once per data set rather than once per record.
  FastField fast[kTemplateSlots];
  for (std::size_t j = 0; j < count; ++j) {
    const TemplateField& f = tpl.fields[j];
    fast[j] = FastField{f.wire_offset, f.target, fast_op(f), static_cast<std::uint8_t>(j)};
  }
  FlowRecord rec;
  std::uint8_t* bytes = reinterpret_cast<std::uint8_t*>(&rec);
  const std::uint8_t* wire = area.data();
  for (std::size_t i = 0; i < n; ++i, wire += rec_len) {
    // Every record starts from a fresh copy of the prototype, so fields the template lacks keep
    // the prototype's values.
    rec = prototype;
    for (std::size_t j = 0; j < count; ++j) {
      const FastField& f = fast[j];
      const std::uint8_t* w = wire + f.wire;
      std::uint8_t* t = bytes + f.target;
      switch (f.op) {
        case kOpByte: *t = *w; break;
        case kOp16to2: store(t, get_be16(w)); break;
        case kOp16to4: store(t, std::uint32_t{get_be16(w)}); break;
        case kOp32to4: store(t, get_be32(w)); break;
        case kOp32to8: store(t, std::uint64_t{get_be32(w)}); break;
        case kOp64to8: store(t, get_be64(w)); break;
        case kOpIpv4:
          std::memset(t, 0, 10);
          t[10] = 0xff;
          t[11] = 0xff;
          std::memcpy(t + 12, w, 4);
          if (t[16] < 32) t[16] = static_cast<std::uint8_t>(t[16] + 96);
          break;
        case kOpIpv6: std::memcpy(t, w, 16); break;
        default: apply_field(tpl.fields[f.slot], w, bytes, base); break;
      }
    }
    if (!ctx.sink->flow(rec, area_offset + i * rec_len)) return false;
  }
  return true;
}

namespace {

// Writes to each sibling database except this analyzer's own and null entries; the change result
// is ignored.
void propagate(DecodeContext& ctx, const TemplateKey& key, const CompiledTemplate* tpl) {
  for (TemplateDb* db : ctx.siblings) {
    if (db != nullptr && db != ctx.templates) (void)db->put(key, tpl);
  }
}

void learn_one(DecodeContext& ctx, const TemplateKey& key, const CompiledTemplate* tpl) {
  // Siblings are updated only when this analyzer's own database reports a change. A nullptr
  // template is passed through unchanged.
  if (ctx.templates->put(key, tpl) == TemplateChange::kNone) return;
  propagate(ctx, key, tpl);
  // Only for IPFIX (version 10): an options template stored under kOptionsKeyVersion with the same
  // id is cleared, here and, on a change, in the siblings.
  if (tpl != nullptr && key.version == 10) {
    // A flow template replaces an options template of the same id.
    TemplateKey opt = key;
    opt.version = kOptionsKeyVersion;
    if (ctx.templates->put_options(opt, nullptr) != TemplateChange::kNone) {
      for (TemplateDb* db : ctx.siblings) {
        if (db != nullptr && db != ctx.templates) (void)db->put_options(opt, nullptr);
      }
    }
  }
}

}  // namespace

void learn_template_set(DecodeContext& ctx, FlowRecord& prototype, std::span<const std::uint8_t> body,
                        std::uint32_t source_id, std::uint16_t version) {
  const std::uint8_t* p = body.data();
  const std::size_t len = body.size();
  std::size_t pos = 0;
  // Each record starts with two words: a template id and a field count, except for the two special
  // first words below. Every pass advances pos by at least 4, so the loop ends.
  while (len - pos >= 4) {
    const std::uint16_t w0 = get_be16(p + pos);
    const std::uint16_t w1 = get_be16(p + pos + 2);
    // Here w1 is the block's byte length, including its own 4-byte head; a length of exactly 4
    // holds no pairs.
    if (w0 == 2) {
      // Withdrawal block: (template id, field count 0) pairs. It changes no database.
      if (w1 < 4) {
        report(ctx, prototype, 'T', platform::kLogNotice, msg::kWithdrawalSmall, w1);
        return;
      }
      const std::size_t end = pos + w1;
      std::size_t q = pos + 4;
      while (q < end) {
        // Example: a block claiming 12 bytes with only 6 left in the body reports 6 bytes and 3
        // fields left.
        if (len - q < 4) {
          const std::size_t left = end - q;
          report(ctx, prototype, 'T', platform::kLogNotice, msg::kWithdrawalLeft,
                 static_cast<unsigned>(left), static_cast<unsigned>(left / 2));
          return;
        }
        const std::uint16_t count = get_be16(p + q + 2);
        if (count != 0) {
          report(ctx, prototype, 'T', platform::kLogNotice, msg::kWithdrawalCount, count,
                 get_be16(p + q));
          return;
        }
        q += 4;
      }
      pos = q;
      continue;
    }
    if (w0 == 3) {
      // A first word of 3 is stepped over as a bare 4-byte head.
      pos += 4;
      continue;
    }
    std::size_t consumed = 0;
    const CompiledTemplate tpl = compile_template(ctx, prototype, p + pos + 4, len - pos - 4, w1,
                                                  version == 10, consumed);
    pos += 4 + consumed;
    const TemplateKey key = template_key(prototype, source_id, w0, version);
    // A field count of 0, or a template left with no usable field (for example one cut short by a
    // variable-length field), is passed on as nullptr.
    learn_one(ctx, key, (w1 == 0 || tpl.field_count == 0) ? nullptr : &tpl);
  }
}

}  // namespace qarvo::flow
