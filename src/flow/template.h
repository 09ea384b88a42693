// flow/template.h: compiled NetFlow 9 / IPFIX templates and their keys. A template record as
// exported (template id, field count, type/length pairs) is compiled once into a
// `CompiledTemplate`: the wire position of every usable field and the flow record field it fills.
// Data records are then decoded from the compiled slots without looking at the field type table.
//
// Stored form of a compiled template (392 bytes, host order = little-endian; compared bytewise):
//   0   u32  data record length in bytes
//   4   u16  number of usable fields (at most 31)
//   6   u16  IP version (4 or 6; 4 when the template has no address field)
//   8   32 slots of 12 bytes, unused slots zero:
//         0 u16 wire offset in the data record   2 u16 wire length
//         4 u16 target position in the record    6 u16 target width
//         8 u8  class   9 u8 time unit          10 u16 field type
//
// Stored form of a template key (24 bytes): exporter address (16 bytes), source id / observation
// domain (u32), template id (u16), export version (u16), integers in host order.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>

namespace qarvo::flow {

inline constexpr std::size_t kTemplateSlots = 32;
inline constexpr std::size_t kMaxUsableFields = 31;
inline constexpr std::size_t kCompiledTemplateSize = 392;
inline constexpr std::size_t kTemplateKeySize = 24;

struct TemplateField {
  std::uint16_t wire_offset = 0;
  std::uint16_t wire_length = 0;
  std::uint16_t target = 0;
  std::uint16_t width = 0;
  std::uint8_t klass = 0;
  std::uint8_t unit = 0;
  std::uint16_t type = 0;
  friend bool operator==(const TemplateField&, const TemplateField&) = default;
};

struct CompiledTemplate {
  std::uint32_t record_length = 0;
  std::uint16_t field_count = 0;
  std::uint16_t ip_version = 4;
  std::array<TemplateField, kTemplateSlots> fields{};
  friend bool operator==(const CompiledTemplate&, const CompiledTemplate&) = default;
};

using TemplateBlock = std::array<std::uint8_t, kCompiledTemplateSize>;

TemplateBlock encode_template(const CompiledTemplate& t) noexcept;

// Reads a stored block. A block that could make the decoder write outside a flow record or read
// outside a data record (slots not matching the field type table, offsets past the record length)
// is refused: template databases are files, and files are outside input.
bool decode_template(std::span<const std::uint8_t> block, CompiledTemplate& out) noexcept;

struct TemplateKey {
  std::array<std::uint8_t, 16> exporter{};
  std::uint32_t source_id = 0;
  std::uint16_t template_id = 0;
  std::uint16_t version = 0;
  friend bool operator==(const TemplateKey&, const TemplateKey&) = default;
};

std::array<std::uint8_t, kTemplateKeySize> encode_key(const TemplateKey& k) noexcept;

// Keys of what the IPFIX decoder learns from options templates: the options template itself
// (record length and where systemInitTimeMilliseconds sits) under the template id, and the
// exporter's initialisation time under template id 0. Both use this version word, so they never
// meet the keys of flow templates (version 9 or 10).
inline constexpr std::uint16_t kOptionsKeyVersion = 0x800a;

}  // namespace qarvo::flow
