// analysis/aspect_key.h: the key layout of an aspect and the per-flow key builder. An aspect's
// ordered components (with their masks) are compiled once into a KeyLayout: for each side a list
// of (record offset, key offset, width) steps, the masks as ready-made byte masks, and the IP
// version and protocol restrictions folded into one check. Per flow the analysis engine checks
// the restrictions once (admits) and builds each side's key into a stack buffer (build).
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
// tcp_flags/2 keeps only SYN and port/65280 groups ports by 256). Text and ACL id components
// ignore masks.
//
// A layout is a plain value: no locks, no references to anything but the static component table.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>

#include "flow/component.h"
#include "flow/flow_record.h"

namespace qarvo::analysis {

inline constexpr std::size_t kMaxKeyLength = 256;
inline constexpr std::size_t kMaxAspectComponents = 16;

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
    if (!collectable_ || never_) return false;
    if (ip_version_ != 0 && record.ip_version != ip_version_) return false;
    return !restrict_protocols_ ||
           ((protocols_[record.protocol >> 6] >> (record.protocol & 63)) & 1) != 0;
  }
  // Writes the key of `side` (0: source fields, 1: destination fields of pair components) to out,
  // which has room for length() bytes. Only for collectable layouts; restrictions are the
  // caller's (admits). Returns length().
  std::size_t build(const flow::FlowRecord& record, int side, std::uint8_t* out) const noexcept;

 private:
  enum class StepKind : std::uint8_t { kCopy, kCopyAnd, kAddressMasked, kPrefixLength };
  struct Step {
    std::uint16_t from;  // offset in FlowRecord
    std::uint16_t to;    // offset in the key
    std::uint8_t width;
    StepKind kind;
    std::uint8_t prefix_v4;  // kAddressMasked: cap for IPv4-mapped addresses (128 scale)
    std::uint8_t prefix_v6;  // kAddressMasked: cap for other addresses
  };

  std::array<std::array<Step, kMaxAspectComponents>, 2> steps_{};
  std::array<std::uint8_t, kMaxKeyLength> and_mask_{};  // kCopyAnd and kPrefixLength bytes
  std::array<std::uint64_t, 4> protocols_{};            // bit n: protocol n admitted
  std::uint16_t length_ = 0;
  std::uint8_t count_ = 0;
  std::uint8_t ip_version_ = 0;  // 0: any
  bool restrict_protocols_ = false;
  bool never_ = false;
  bool has_side1_ = false;
  bool collectable_ = true;
};

}  // namespace qarvo::analysis
