#include "analysis/aspect_key.h"

#include <algorithm>
#include <bit>
#include <cstring>

namespace qarvo::analysis {
namespace {

using flow::ValueType;

// Keys hold integers in host byte order and the address bytes are handled as two 64-bit words.
static_assert(std::endian::native == std::endian::little);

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

// Keeps the first `prefix` bits (0-128) of the 16 network-order bytes at p.
inline void mask_address(std::uint8_t* p, unsigned prefix) noexcept {
  std::uint64_t hi, lo;
  std::memcpy(&hi, p, 8);
  std::memcpy(&lo, p + 8, 8);
  const std::uint64_t mhi = prefix >= 64 ? ~0ull : prefix == 0 ? 0 : ~0ull << (64 - prefix);
  const std::uint64_t mlo = prefix >= 128 ? ~0ull : prefix <= 64 ? 0 : ~0ull << (128 - prefix);
  hi &= __builtin_bswap64(mhi);
  lo &= __builtin_bswap64(mlo);
  std::memcpy(p, &hi, 8);
  std::memcpy(p + 8, &lo, 8);
}

inline bool is_v4mapped(const std::uint8_t* a) noexcept {
  std::uint64_t head;
  std::uint32_t mid;
  std::memcpy(&head, a, 8);
  std::memcpy(&mid, a + 8, 4);
  return head == 0 && mid == 0xffff0000u;  // bytes 00 00 ff ff read little-endian
}

// Fixed-size copies let the compiler turn each into one or two moves.
inline void copy_bytes(std::uint8_t* to, const std::uint8_t* from, unsigned width) noexcept {
  switch (width) {
    case 1:
      *to = *from;
      break;
    case 2:
      std::memcpy(to, from, 2);
      break;
    case 4:
      std::memcpy(to, from, 4);
      break;
    case 8:
      std::memcpy(to, from, 8);
      break;
    case 17:
      std::memcpy(to, from, 17);
      break;
    default:
      std::memcpy(to, from, width);
      break;
  }
}

}  // namespace

KeyLayout KeyLayout::compile(std::span<const KeyComponent> components) noexcept {
  KeyLayout layout;
  layout.and_mask_.fill(0xff);
  std::size_t length = 0;
  for (const KeyComponent& kc : components) {
    if (kc.component == nullptr) {
      layout.collectable_ = false;
      return layout;
    }
    length += kc.component->width;
  }
  layout.length_ = static_cast<std::uint16_t>(std::min<std::size_t>(length, 0xffff));
  if (components.size() > kMaxAspectComponents || length > kMaxKeyLength) {
    layout.collectable_ = false;
    return layout;
  }
  layout.count_ = static_cast<std::uint8_t>(components.size());

  std::uint16_t to = 0;
  for (std::size_t i = 0; i < components.size(); ++i) {
    const flow::Component& c = *components[i].component;
    const std::uint32_t mask = components[i].mask;
    Step step{c.offset, to, c.width, StepKind::kCopy, 0, 0};
    if (c.type == ValueType::kAddress && mask != 0) {
      step.kind = StepKind::kAddressMasked;
      step.prefix_v4 = static_cast<std::uint8_t>(96 + std::min<std::uint32_t>(mask, 32));
      step.prefix_v6 = static_cast<std::uint8_t>(std::min<std::uint32_t>(mask, 128));
    } else if (c.type == ValueType::kPrefixLength) {
      step.kind = StepKind::kPrefixLength;
      if (mask != 0) layout.and_mask_[to] = static_cast<std::uint8_t>(mask);
    } else if (is_integer(c.type) && mask != 0) {
      step.kind = StepKind::kCopyAnd;
      for (unsigned b = 0; b < c.width && b < 4; ++b) {
        layout.and_mask_[to + b] = static_cast<std::uint8_t>(mask >> (8 * b));
      }
      for (unsigned b = 4; b < c.width; ++b) layout.and_mask_[to + b] = 0;
    }
    layout.steps_[0][i] = step;
    step.from = c.offset_dst;
    layout.steps_[1][i] = step;
    if (c.is_pair()) layout.has_side1_ = true;
    to = static_cast<std::uint16_t>(to + c.width);

    if (c.ip_version != 0) {
      if (layout.ip_version_ != 0 && layout.ip_version_ != c.ip_version) layout.never_ = true;
      layout.ip_version_ = c.ip_version;
    }
    if (c.protocols[0] != 0) {
      std::array<std::uint64_t, 4> set{};
      for (std::uint8_t p : c.protocols) {
        if (p != 0) set[p >> 6] |= 1ull << (p & 63);
      }
      if (!layout.restrict_protocols_) {
        layout.protocols_ = set;
        layout.restrict_protocols_ = true;
      } else {
        for (std::size_t w = 0; w < set.size(); ++w) layout.protocols_[w] &= set[w];
      }
    }
  }
  if (layout.restrict_protocols_ &&
      std::all_of(layout.protocols_.begin(), layout.protocols_.end(),
                  [](std::uint64_t w) { return w == 0; })) {
    layout.never_ = true;
  }
  return layout;
}

std::size_t KeyLayout::build(const flow::FlowRecord& record, int side,
                             std::uint8_t* out) const noexcept {
  const auto* base = reinterpret_cast<const std::uint8_t*>(&record);
  const Step* steps = steps_[side != 0 ? 1 : 0].data();
  for (unsigned i = 0; i < count_; ++i) {
    const Step& s = steps[i];
    std::uint8_t* to = out + s.to;
    const std::uint8_t* from = base + s.from;
    switch (s.kind) {
      case StepKind::kCopy:
        copy_bytes(to, from, s.width);
        break;
      case StepKind::kCopyAnd:
        copy_bytes(to, from, s.width);
        for (unsigned b = 0; b < s.width; ++b) to[b] &= and_mask_[s.to + b];
        break;
      case StepKind::kAddressMasked: {
        std::memcpy(to, from, 16);
        const std::uint8_t cap = is_v4mapped(from) ? s.prefix_v4 : s.prefix_v6;
        const std::uint8_t prefix = std::min(from[16], cap);
        mask_address(to, prefix);
        to[16] = prefix;
        break;
      }
      case StepKind::kPrefixLength: {
        std::uint8_t v = *from;
        if (record.ip_version == 4) v = v >= 96 ? static_cast<std::uint8_t>(v - 96) : 0;
        *to = static_cast<std::uint8_t>(v & and_mask_[s.to]);
        break;
      }
    }
  }
  return length_;
}

}  // namespace qarvo::analysis
