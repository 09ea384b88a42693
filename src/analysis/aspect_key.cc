#include "analysis/aspect_key.h"

#include <algorithm>
#include <bit>
#include <cstring>

namespace qarvo::analysis {
namespace {

using flow::ValueType;


bool is_integer(ValueType t) noexcept {
  switch (t) {
    case ValueType::kU8:
    case ValueType::kU16:
    case ValueType::kU32:
    case ValueType::kU64:
    case ValueType::kAsn:
    case ValueType::kPort:
    case ValueType::kDomainId:
    case ValueType::kInterface:
      return true;
    default:
      return false;
  }
}

}  // namespace

KeyLayout KeyLayout::compile(std::span<const KeyComponent> components) noexcept {
  KeyLayout layout;
  std::size_t length = 0;
  for (const KeyComponent& kc : components) {
    if (kc.component == nullptr) {
      layout.collectable_ = false;
      layout.protocols_.fill(0);
      return layout;
    }
    length += kc.component->width;
  }
  layout.length_ = static_cast<std::uint16_t>(std::min<std::size_t>(length, 0xffff));
  if (components.size() > kMaxAspectComponents || length > kMaxKeyLength) {
    layout.collectable_ = false;
    layout.protocols_.fill(0);
    return layout;
  }
  bool never = false;  // restrictions that exclude each other

  std::uint16_t to = 0;
  std::array<std::uint16_t, 2> last_end{};  // record offset after the last wide copy, per side
  std::array<std::uint16_t, 2> last_start{};
  for (const KeyComponent& kc : components) {
    const flow::Component& c = *kc.component;
    const std::uint32_t mask = kc.mask;
    // Masked fields are computed, the others copied.
    Fix fix{0, 0, to, FixKind::kAnd, c.width, 0, 0};
    bool masked = true;
    if (c.type == ValueType::kAddress && mask != 0) {
      fix.kind = FixKind::kAddress;
      fix.prefix_v4 = static_cast<std::uint8_t>(96 + std::min<std::uint32_t>(mask, 32));
      fix.prefix_v6 = static_cast<std::uint8_t>(std::min<std::uint32_t>(mask, 128));
    } else if (c.type == ValueType::kPrefixLength) {
      fix.kind = FixKind::kPrefixLength;
      fix.and_mask = mask != 0 ? (mask & 0xffu) : 0xffu;
    } else if (is_integer(c.type) && mask != 0) {
      fix.and_mask = mask;  // zero-extended: the high half of a 64-bit value is cleared
    } else {
      masked = false;
    }
    for (int side = 0; side < 2; ++side) {
      Side& s = layout.sides_[side];
      const std::uint16_t from = side == 0 ? c.offset : c.offset_dst;
      if (masked) {
        fix.from = from;
        s.fixes[s.fix_count++] = fix;
        continue;
      }
      if (c.width > kKeyCopyWidth || from + kKeyCopyWidth > sizeof(flow::FlowRecord)) {
        s.exact[s.exact_count++] = {from, to, c.width};
        continue;
      }
      // A field that continues the previous wide copy in record and key is already copied.
      if (s.copy_count > 0) {
        const Copy& last = s.copies[s.copy_count - 1];
        if (last_end[side] == from && last.to + (from - last_start[side]) == to &&
            from + c.width - last_start[side] <= static_cast<int>(kKeyCopyWidth)) {
          last_end[side] = static_cast<std::uint16_t>(from + c.width);
          continue;
        }
      }
      s.copies[s.copy_count++] = {from, to};
      last_start[side] = from;
      last_end[side] = static_cast<std::uint16_t>(from + c.width);
    }
    if (c.is_pair()) layout.has_side1_ = true;
    to = static_cast<std::uint16_t>(to + c.width);

    if (c.ip_version != 0) {
      if (layout.ip_version_ != 0 && layout.ip_version_ != c.ip_version) never = true;
      layout.ip_version_ = c.ip_version;
    }
    if (c.protocols[0] != 0) {
      std::array<std::uint64_t, 4> set{};
      for (std::uint8_t p : c.protocols) {
        if (p != 0) set[p >> 6] |= 1ull << (p & 63);
      }
      for (std::size_t w = 0; w < set.size(); ++w) layout.protocols_[w] &= set[w];
    }
  }
  if (never) layout.protocols_.fill(0);
  return layout;
}

}  // namespace qarvo::analysis
