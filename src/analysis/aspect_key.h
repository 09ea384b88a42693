// analysis/aspect_key.h: the key layout of an aspect and the per-flow key builder. An aspect's
// ordered components (with their masks) are compiled once into a KeyLayout: for each side the
// (record offset, key offset) copies of the plain fields, the exact copies of long ones and the
// masked fields with their ready-made masks, and the IP version and protocol restrictions folded
// into one check. Per flow the analysis engine checks the restrictions once (admits) and builds
// each side's key into a stack buffer of kKeyBufferSize bytes (build).
//
// Key bytes: integers in host byte order at their width (port 443 is the bytes bb 01 on the
// little-endian hosts the daemon runs on; files and clients depend on this), addresses as their
// 16 bytes (IPv4 IPv4-mapped) followed by the prefix-length byte, prefix-length components one
// byte (an IPv4 flow holds the IPv4 prefix, the stored prefix minus 96), texts at their fixed
// width.
//
// Masks (0 = none): on an address component the mask is a prefix length on the address's own
// scale (IPv4 0-32, IPv6 0-128; larger values are capped there); the address bits beyond the
// shorter of that and the address's own prefix are cleared and the prefix byte holds the result
// (128 scale). On an integer or prefix-length component the mask is ANDed with the value (so
// tcp_flags/2 keeps only SYN and port/65280 groups ports by 256; the mask is 32 bits, so on a
// 64-bit value it also clears the high half). Text and ACL id components ignore masks.
//
// A layout is a plain value: no locks, no references to anything but the static component table.
#pragma once

#include <algorithm>
#include <array>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <span>

#include "flow/component.h"
#include "flow/flow_record.h"

namespace qarvo::analysis {

inline constexpr std::size_t kMaxKeyLength = 256;
inline constexpr std::size_t kMaxAspectComponents = 16;
// Keys are built with fixed-width copies that may write past the key: a key buffer has this
// many bytes.
inline constexpr std::size_t kKeyCopyWidth = 32;
inline constexpr std::size_t kKeyBufferSize = kMaxKeyLength + kKeyCopyWidth;

// One component of an aspect as the aspect record holds it.
struct KeyComponent {
  const flow::Component* component = nullptr;
  std::uint32_t mask = 0;
};

class KeyLayout {
 public:
  // An empty layout: no components, key length 0, collectable.
  KeyLayout() noexcept = default;

  // Compiles the steps for both sides. A layout whose keys would exceed kMaxKeyLength, with more
  // than kMaxAspectComponents components or a null component is not collectable (the aspect is
  // never collected); one whose restrictions exclude each other admits no flow.
  static KeyLayout compile(std::span<const KeyComponent> components) noexcept;

  bool collectable() const noexcept { return collectable_; }
  // Key length in bytes (the sum of the component widths, even when not collectable).
  std::size_t length() const noexcept { return length_; }
  // True when some component is a pair: side 1 keys exist.
  bool has_side1() const noexcept { return has_side1_; }
  // True when the flow meets every IP version and protocol restriction of the components (the
  // same for both sides, so checked once per flow and aspect). False for uncollectable layouts.
  bool admits(const flow::FlowRecord& record) const noexcept {
    const bool version_ok = ip_version_ == 0 || record.ip_version == ip_version_;
    return version_ok && ((protocols_[record.protocol >> 6] >> (record.protocol & 63)) & 1) != 0;
  }
  // Writes the key of `side` (0: source fields, 1: destination fields of pair components) to out,
  // which has room for kKeyBufferSize bytes (bytes past length() are scratch). Only for
  // collectable layouts; restrictions are the caller's (admits). Returns length().
  std::size_t build(const flow::FlowRecord& record, int side,
                    std::uint8_t* __restrict out) const noexcept;

 private:
  // Building a key: first every plain field is copied kKeyCopyWidth bytes wide in key order
  // (each copy overwrites the excess of the one before), then the fields that are wider or that
  // sit too near the end of the record are copied exactly, then the masked fields are computed
  // from the record and written at their exact width.
  struct Copy {
    std::uint16_t from;  // offset in FlowRecord
    std::uint16_t to;    // offset in the key
  };
  struct ExactCopy {
    std::uint16_t from;
    std::uint16_t to;
    std::uint16_t width;
  };
  enum class FixKind : std::uint8_t { kAddress, kPrefixLength, kAnd };
  struct Fix {
    std::uint64_t and_mask;  // kAnd: ANDed with the value; kPrefixLength: with the byte
    std::uint16_t from;
    std::uint16_t to;
    FixKind kind;
    std::uint8_t width;      // kAnd: 1, 2, 4 or 8
    std::uint8_t prefix_v4;  // kAddress: cap for IPv4-mapped addresses (128 scale)
    std::uint8_t prefix_v6;  // kAddress: cap for other addresses
  };
  struct Side {
    std::array<Copy, kMaxAspectComponents> copies{};
    std::array<ExactCopy, kMaxAspectComponents> exact{};
    std::array<Fix, kMaxAspectComponents> fixes{};
    std::uint8_t copy_count = 0;
    std::uint8_t exact_count = 0;
    std::uint8_t fix_count = 0;
  };

  std::array<Side, 2> sides_{};
  // Bit n: protocol n admitted; all clear when the layout admits nothing (restrictions that
  // exclude each other, or not collectable).
  std::array<std::uint64_t, 4> protocols_{~0ull, ~0ull, ~0ull, ~0ull};
  std::uint16_t length_ = 0;
  std::uint8_t ip_version_ = 0;  // 0: any
  bool has_side1_ = false;
  bool collectable_ = true;
};

namespace key_detail {

// Keys hold integers in host byte order and the address bytes are handled as two 64-bit words.
static_assert(std::endian::native == std::endian::little);

// Copies the 16 network-order address bytes from `from` to `to`, keeping the first `prefix`
// bits (0-128).
inline void copy_masked_address(std::uint8_t* to, const std::uint8_t* from,
                                unsigned prefix) noexcept {
  std::uint64_t hi, lo;
  std::memcpy(&hi, from, 8);
  std::memcpy(&lo, from + 8, 8);
  const std::uint64_t mhi = prefix >= 64 ? ~0ull : prefix == 0 ? 0 : ~0ull << (64 - prefix);
  const std::uint64_t mlo = prefix >= 128 ? ~0ull : prefix <= 64 ? 0 : ~0ull << (128 - prefix);
  hi &= __builtin_bswap64(mhi);
  lo &= __builtin_bswap64(mlo);
  std::memcpy(to, &hi, 8);
  std::memcpy(to + 8, &lo, 8);
}

inline bool is_v4mapped(const std::uint8_t* a) noexcept {
  std::uint64_t head;
  std::uint32_t mid;
  std::memcpy(&head, a, 8);
  std::memcpy(&mid, a + 8, 4);
  return head == 0 && mid == 0xffff0000u;  // bytes 00 00 ff ff read little-endian
}

}  // namespace key_detail

// Inline: the analysis engine calls this per flow and aspect.
inline std::size_t KeyLayout::build(const flow::FlowRecord& record, int side,
                             std::uint8_t* __restrict out) const noexcept {
  const auto* base = reinterpret_cast<const std::uint8_t*>(&record);
  const Side& s = sides_[side != 0 ? 1 : 0];
  // Counts read once: stores through out may not alias the layout (restrict).
  const unsigned copies = s.copy_count;
  const unsigned exact = s.exact_count;
  const unsigned fixes = s.fix_count;
  for (unsigned i = 0; i < copies; ++i) {
    std::memcpy(out + s.copies[i].to, base + s.copies[i].from, kKeyCopyWidth);
  }
  for (unsigned i = 0; i < exact; ++i) {
    std::memcpy(out + s.exact[i].to, base + s.exact[i].from, s.exact[i].width);
  }
  for (unsigned i = 0; i < fixes; ++i) {
    const Fix& f = s.fixes[i];
    std::uint8_t* to = out + f.to;
    const std::uint8_t* from = base + f.from;
    switch (f.kind) {
      case FixKind::kAddress: {
        const std::uint8_t cap = key_detail::is_v4mapped(from) ? f.prefix_v4 : f.prefix_v6;
        const std::uint8_t prefix = std::min(from[16], cap);
        key_detail::copy_masked_address(to, from, prefix);
        to[16] = prefix;
        break;
      }
      case FixKind::kPrefixLength: {
        std::uint8_t v = *from;
        if (record.ip_version == 4) v = v >= 96 ? static_cast<std::uint8_t>(v - 96) : 0;
        *to = static_cast<std::uint8_t>(v & f.and_mask);
        break;
      }
      case FixKind::kAnd: {
        std::uint64_t v = 0;
        std::memcpy(&v, from, f.width);
        v &= f.and_mask;
        std::memcpy(to, &v, f.width);
        break;
      }
    }
  }
  return length_;
}

}  // namespace qarvo::analysis
