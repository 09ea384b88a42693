// analysis/aspect_key.h: the key layout of an aspect and the per-flow key builder. An aspect's
// ordered components (with their masks) are compiled once into a KeyLayout: for each side short
// lists of steps (16-byte copies ANDed with ready-made masks, fields adjacent in both record and
// key merged into one run first; masked addresses; a few exact steps), and the IP version and
// protocol restrictions folded into one table. Per flow the analysis engine checks the
// restrictions once (admits) and builds each side's key into a stack buffer of kKeyBufferSize
// bytes (build). A side of a few wide steps and masked addresses only (the common layouts) is
// built by a straight-line kernel chosen once by compile (the side's shape), the rest by loops
// over the steps. The sides of the most common layouts (a masked source or destination address,
// port and protocol; see key_detail::kPlans) run the same kernels with their record and key
// offsets built in as constants.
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
#include <initializer_list>
#include <span>
#include <type_traits>

#include "flow/component.h"
#include "flow/flow_record.h"

namespace qarvo::analysis {

inline constexpr std::size_t kMaxKeyLength = 256;
inline constexpr std::size_t kMaxAspectComponents = 16;
// Keys are built with 16-byte copies that may write up to 15 bytes past the key: a key buffer
// has room for the longest key and kKeyCopyWidth bytes past it.
inline constexpr std::size_t kKeyCopyWidth = 32;
inline constexpr std::size_t kKeyBufferSize = kMaxKeyLength + kKeyCopyWidth;

namespace key_detail {

// The bit of an IP version in KeyLayout's admission table: 4, 6 and any other value.
inline constexpr std::uint8_t kAnyVersion = 0x7;
inline constexpr std::array<std::uint8_t, 256> kVersionBit = [] {
  std::array<std::uint8_t, 256> bits{};
  bits.fill(0x4);
  bits[4] = 0x1;
  bits[6] = 0x2;
  return bits;
}();

// A fixed plan: the steps compile() makes for one common side (masked addresses and wide copies,
// no exact steps), written down with their offsets so that a kernel can have them built in.
struct PlanStep {
  std::uint16_t from;  // offset in FlowRecord
  std::uint16_t to;    // offset in the key
};
struct KeyPlan {
  std::uint8_t wide_count = 0;
  std::uint8_t address_count = 0;
  bool valid = true;  // false: a field a plan cannot hold (see make_plan)
  // True when the 16-byte copies, which write past their fields, miss the addresses whatever the
  // order: the kernel may build the addresses first.
  bool addresses_first = true;
  std::array<PlanStep, 4> wide{};
  std::array<PlanStep, 2> addresses{};
};
// A field of a plan in key order: a masked address (17 key bytes) or plain bytes.
struct PlanField {
  std::uint16_t from;
  std::uint16_t width;
  bool address;
};
// The steps compile() makes of these fields: plain fields adjacent in both record and key merged
// into one run, each run cut into 16-byte pieces, addresses in order. Plain fields must lie far
// enough from the end of the record to be read 16 bytes wide.
constexpr KeyPlan make_plan(std::initializer_list<PlanField> fields) {
  KeyPlan plan;
  PlanStep run{};
  std::uint16_t run_width = 0;
  std::uint16_t to = 0;
  const auto flush = [&] {
    for (std::uint16_t at = 0; at < run_width; at += 16) {
      if (plan.wide_count == plan.wide.size()) {
        plan.valid = false;
        return;
      }
      plan.wide[plan.wide_count++] = {static_cast<std::uint16_t>(run.from + at),
                                      static_cast<std::uint16_t>(run.to + at)};
    }
  };
  for (const PlanField& f : fields) {
    if (f.address) {
      if (plan.address_count == plan.addresses.size()) plan.valid = false;
      if (!plan.valid) break;
      plan.addresses[plan.address_count++] = {f.from, to};
      to = static_cast<std::uint16_t>(to + flow::kAddressKeyWidth);
      continue;
    }
    if (std::size_t{f.from} + f.width + 15 > sizeof(flow::FlowRecord)) plan.valid = false;
    if (run_width > 0 && run.from + run_width == f.from && run.to + run_width == to) {
      run_width = static_cast<std::uint16_t>(run_width + f.width);
    } else {
      flush();
      run = {f.from, to};
      run_width = f.width;
    }
    to = static_cast<std::uint16_t>(to + f.width);
  }
  flush();
  // The addresses may go first when no wide copy starts before the end of an address.
  for (unsigned i = 0; i < plan.wide_count; ++i) {
    for (unsigned j = 0; j < plan.address_count; ++j) {
      if (plan.wide[i].to < plan.addresses[j].to + flow::kAddressKeyWidth) {
        plan.addresses_first = false;
      }
    }
  }
  return plan;
}

#define QARVO_PLAN_ADDRESS(f) \
  PlanField{offsetof(flow::FlowRecord, f), flow::kAddressKeyWidth, true}
#define QARVO_PLAN_FIELD(f) \
  PlanField{offsetof(flow::FlowRecord, f), sizeof(flow::FlowRecord::f), false}
// The common sides: a masked address alone or with the other one, with a port and the protocol
// (ip_src/24 port_dst protocol; both sides of ip/24 port protocol), ports and protocol alone.
inline constexpr std::array<KeyPlan, 12> kPlans = {
    make_plan({QARVO_PLAN_ADDRESS(ip_src)}),
    make_plan({QARVO_PLAN_ADDRESS(ip_dst)}),
    make_plan({QARVO_PLAN_ADDRESS(ip_src), QARVO_PLAN_ADDRESS(ip_dst)}),
    make_plan({QARVO_PLAN_ADDRESS(ip_src), QARVO_PLAN_FIELD(port_src), QARVO_PLAN_FIELD(protocol)}),
    make_plan({QARVO_PLAN_ADDRESS(ip_src), QARVO_PLAN_FIELD(port_dst), QARVO_PLAN_FIELD(protocol)}),
    make_plan({QARVO_PLAN_ADDRESS(ip_dst), QARVO_PLAN_FIELD(port_src), QARVO_PLAN_FIELD(protocol)}),
    make_plan({QARVO_PLAN_ADDRESS(ip_dst), QARVO_PLAN_FIELD(port_dst), QARVO_PLAN_FIELD(protocol)}),
    make_plan({QARVO_PLAN_FIELD(port_src), QARVO_PLAN_FIELD(protocol)}),
    make_plan({QARVO_PLAN_FIELD(port_dst), QARVO_PLAN_FIELD(protocol)}),
    make_plan({QARVO_PLAN_FIELD(port_src)}),
    make_plan({QARVO_PLAN_FIELD(port_dst)}),
    make_plan({QARVO_PLAN_FIELD(protocol)}),
};
#undef QARVO_PLAN_FIELD
#undef QARVO_PLAN_ADDRESS
static_assert(std::all_of(kPlans.begin(), kPlans.end(), [](const KeyPlan& p) { return p.valid; }));

}  // namespace key_detail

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
    return (admitted_[record.protocol] & key_detail::kVersionBit[record.ip_version]) != 0;
  }
  // Writes the key of `side` (0: source fields, 1: destination fields of pair components) to out,
  // which has room for kKeyBufferSize bytes (bytes past length() are scratch). Only for
  // collectable layouts; restrictions are the caller's (admits). Returns length().
  std::size_t build(const flow::FlowRecord& record, int side,
                    std::uint8_t* __restrict out) const noexcept;
  // The same key through the general step loops, whatever the side's shape: what the shape
  // kernels of build must match byte for byte.
  std::size_t build_general(const flow::FlowRecord& record, int side,
                            std::uint8_t* __restrict out) const noexcept;

  // The build kernel a side runs: 0 for the general step loops, otherwise, for a side of only
  // 0-4 wide steps and 0-2 masked addresses (at least one step), built straight-line,
  // shape_id(wide steps, masked addresses, whether some wide step has a mask that is not all
  // ones).
  static constexpr unsigned kMaxShapeWide = 4;
  static constexpr unsigned kMaxShapeAddresses = 2;
  static constexpr unsigned kShapeKinds = (kMaxShapeWide + 1) * (kMaxShapeAddresses + 1);
  static constexpr unsigned kShapeCount = 1 + 2 * kShapeKinds;
  static constexpr unsigned shape_id(unsigned wide, unsigned addresses, bool masked) noexcept {
    return 1 + (kMaxShapeAddresses + 1) * wide + addresses + (masked ? kShapeKinds : 0);
  }
  unsigned shape(int side) const noexcept { return sides_[side != 0 ? 1 : 0].shape; }
  // The fixed plan (index in key_detail::kPlans) whose offsets the kernel of a side has built in,
  // -1 when it reads them from the layout. A side has a plan when its steps are exactly the plan's
  // (its shape is then the plan's shape).
  static constexpr unsigned kPlanCount = key_detail::kPlans.size();
  int plan(int side) const noexcept {
    const unsigned kernel = sides_[side != 0 ? 1 : 0].kernel;
    return kernel < kShapeCount ? -1 : static_cast<int>((kernel - kShapeCount) / 2);
  }

 private:
  // Building a key: first the wide steps in key order, each a 16-byte copy ANDed with a 16-byte
  // mask (all ones for plain bytes), which writes past its field: the steps after it (and those
  // below) overwrite the excess. Fields adjacent in both record and key are merged into one run
  // first, which is cut into 16-byte pieces. Then the masked addresses, then the exact steps: the
  // prefix-length components and the fields that sit too near the end of the record to be read
  // 16 bytes wide. Addresses and exact steps write exactly their own key bytes.
  struct Wide {
    std::uint16_t from;  // offset in FlowRecord
    std::uint16_t to;    // offset in the key
  };
  struct Address {
    std::uint16_t from;
    std::uint16_t to;
    // Prefix caps (128 scale): [0] for other addresses, [1] for IPv4-mapped ones.
    std::array<std::uint8_t, 2> caps;
  };
  enum class Op : std::uint8_t {
    kCopy1,
    kCopy2,
    kCopy4,
    kCopy8,
    kCopy16,
    kAddress,       // masked address (compiled as an Address)
    kPrefixLength,  // one byte, on the IPv4 scale for IPv4 flows, ANDed with mask
    kAnd1,          // integers ANDed with mask at their width
    kAnd2,
    kAnd4,
    kAnd8,
  };
  // An exact step. A run of plain bytes of a width that is not 1, 2, 4, 8 or 16 is covered by two
  // copies of the next smaller such width that overlap (3 bytes: 2 at 0 and 2 at 1), or by 16-byte
  // copies the last of which overlaps.
  struct Step {
    std::uint32_t mask;      // kAnd*, kPrefixLength: zero-extended to the field width
    std::uint16_t from;
    std::uint16_t to;
    Op op;
    std::uint8_t prefix_v4;  // kAddress (while compiling): cap for IPv4-mapped addresses
    std::uint8_t prefix_v6;  // kAddress (while compiling): cap for other addresses
  };
  // A run of width w takes at most w / 16 + 1 wide or w / 16 + 2 exact steps, a masked component
  // one step, and there are at most kMaxAspectComponents components in kMaxKeyLength bytes.
  static constexpr std::size_t kMaxWide = kMaxKeyLength / 16 + kMaxAspectComponents;
  static constexpr std::size_t kMaxSteps = kMaxKeyLength / 16 + 2 * kMaxAspectComponents;
  struct Side {
    alignas(16) std::array<std::array<std::uint64_t, 2>, kMaxWide> wide_masks{};
    std::array<Wide, kMaxWide> wide{};
    std::array<Address, kMaxAspectComponents> addresses{};
    std::array<Step, kMaxSteps> exact{};
    std::uint8_t wide_count = 0;
    std::uint8_t address_count = 0;
    std::uint8_t exact_count = 0;
    std::uint8_t shape = 0;  // see shape()
    // What build runs: the shape, or kShapeCount + 2 * plan + (1 when masked) for a fixed plan.
    std::uint8_t kernel = 0;
  };
  // Bytes adjacent in record and key, while compiling.
  struct Run {
    std::uint16_t from = 0;
    std::uint16_t to = 0;
    std::uint16_t width = 0;
  };
  // Per key byte the AND mask of the wide steps, while compiling (room for the last 16-byte piece).
  using KeyMask = std::array<std::uint8_t, kMaxKeyLength + 16>;
  static Op and_op(std::size_t width) noexcept;
  // Appends the exact copies of run (none when it is empty).
  static void add_copies(Side& s, const Run& run) noexcept;
  // Appends the wide steps of run (none when it is empty).
  static void add_wide(Side& s, const Run& run, const KeyMask& mask) noexcept;
  // The wide steps and masked addresses of a side with exactly W and A of them and no exact steps,
  // their offsets read from `at` (the side itself, or a fixed plan whose offsets are constants)
  // and their masks and caps from s.
  template <unsigned W, unsigned A, bool Masked, bool AddressesFirst = false, typename Offsets>
  static void build_shape(const Offsets& at, const Side& s, const std::uint8_t* base,
                          std::uint8_t* __restrict out) noexcept;
  // The kernel of fixed plan P: its offsets built in, masks and caps from s.
  template <unsigned P, bool Masked>
  static void build_plan(const Side& s, const std::uint8_t* base,
                         std::uint8_t* __restrict out) noexcept {
    constexpr const key_detail::KeyPlan& plan = key_detail::kPlans[P];
    build_shape<plan.wide_count, plan.address_count, Masked, plan.addresses_first>(plan, s, base,
                                                                                   out);
  }
  // The fixed plan whose steps are exactly those of s (a side with a shape), -1 when none.
  static int find_plan(const Side& s) noexcept;
  static void build_steps(const Side& s, const flow::FlowRecord& record,
                          std::uint8_t* __restrict out) noexcept;

  std::array<Side, 2> sides_{};
  // Per protocol the IP versions admitted, as key_detail::kVersionBit bits: one load per flow.
  // All clear when the layout admits nothing (restrictions that exclude each other, or not
  // collectable).
  std::array<std::uint8_t, 256> admitted_ = [] {
    std::array<std::uint8_t, 256> all{};
    all.fill(key_detail::kAnyVersion);
    return all;
  }();
  std::uint16_t length_ = 0;
  bool has_side1_ = false;
  bool collectable_ = true;
};

namespace key_detail {

// Keys hold integers in host byte order and the address bytes are handled as two 64-bit words.
static_assert(std::endian::native == std::endian::little);

// The 16-byte masks keeping the first n bits of a network-order address (n = 0-128), as the two
// little-endian 64-bit words the address is handled in.
struct alignas(16) AddressMask {
  std::uint64_t hi;
  std::uint64_t lo;
};
inline constexpr std::array<AddressMask, 129> kAddressMasks = [] {
  std::array<AddressMask, 129> masks{};
  for (unsigned n = 0; n <= 128; ++n) {
    const std::uint64_t hi = n >= 64 ? ~0ull : n == 0 ? 0 : ~0ull << (64 - n);
    const std::uint64_t lo = n >= 128 ? ~0ull : n <= 64 ? 0 : ~0ull << (128 - n);
    masks[n] = {__builtin_bswap64(hi), __builtin_bswap64(lo)};
  }
  return masks;
}();

// Copies a masked address: the 16 network-order address bytes from `from` to `to`, keeping
// the first min(prefix byte, cap) bits, where cap is caps[1] for IPv4-mapped addresses and
// caps[0] for others (both 0-128), and that prefix as the 17th byte.
inline void copy_masked_address(std::uint8_t* to, const std::uint8_t* from,
                                const std::array<std::uint8_t, 2>& caps) noexcept {
  using Word16 = std::uint64_t __attribute__((vector_size(16)));
  std::uint64_t hi;
  std::uint32_t mid;
  std::memcpy(&hi, from, 8);
  std::memcpy(&mid, from + 8, 4);
  // IPv4-mapped: bytes 0-9 zero, 10-11 ff (00 00 ff ff read little-endian).
  const bool v4 = (hi | (mid ^ 0xffff0000u)) == 0;
  const unsigned own = from[16];
  const unsigned cap4 = caps[1];
  const unsigned cap6 = caps[0];
  const unsigned prefix = std::min(own, v4 ? cap4 : cap6);
  Word16 v, m;
  std::memcpy(&v, from, 16);
  std::memcpy(&m, &kAddressMasks[prefix], 16);
  v &= m;
  std::memcpy(to, &v, 16);
  to[16] = static_cast<std::uint8_t>(prefix);
}

// Copies N bytes, ANDing them with mask (zero-extended).
template <std::size_t N>
inline void copy_and(std::uint8_t* to, const std::uint8_t* from, std::uint32_t mask) noexcept {
  using Word = std::conditional_t<
      N == 1, std::uint8_t,
      std::conditional_t<N == 2, std::uint16_t,
                         std::conditional_t<N == 4, std::uint32_t, std::uint64_t>>>;
  static_assert(sizeof(Word) == N);
  Word v;
  std::memcpy(&v, from, N);
  v = static_cast<Word>(v & mask);
  std::memcpy(to, &v, N);
}

}  // namespace key_detail

template <unsigned W, unsigned A, bool Masked, bool AddressesFirst, typename Offsets>
inline void KeyLayout::build_shape(const Offsets& at, const Side& s, const std::uint8_t* base,
                                   std::uint8_t* __restrict out) noexcept {
  using Word16 = std::uint64_t __attribute__((vector_size(16)));
  const auto wide = [&](unsigned i) {
    Word16 v;
    std::memcpy(&v, base + at.wide[i].from, 16);
    if constexpr (Masked) {
      Word16 m;
      std::memcpy(&m, s.wide_masks[i].data(), 16);
      v &= m;
    }
    std::memcpy(out + at.wide[i].to, &v, 16);
  };
  const auto address = [&](unsigned i) {
    key_detail::copy_masked_address(out + at.addresses[i].to, base + at.addresses[i].from,
                                    s.addresses[i].caps);
  };
  static_assert(W <= kMaxShapeWide && A <= kMaxShapeAddresses);
  if constexpr (AddressesFirst) {
    if constexpr (A > 0) address(0);
    if constexpr (A > 1) address(1);
  }
  if constexpr (W > 0) wide(0);
  if constexpr (W > 1) wide(1);
  if constexpr (W > 2) wide(2);
  if constexpr (W > 3) wide(3);
  if constexpr (!AddressesFirst) {
    if constexpr (A > 0) address(0);
    if constexpr (A > 1) address(1);
  }
}

inline void KeyLayout::build_steps(const Side& s, const flow::FlowRecord& record,
                                   std::uint8_t* __restrict out) noexcept {
  const auto* base = reinterpret_cast<const std::uint8_t*>(&record);
  // Each count is read right before its loop (kept in a register while the loop runs: stores
  // through out may not alias the layout), so few registers are live across the loops.
  using Word16 = std::uint64_t __attribute__((vector_size(16)));
  for (unsigned i = 0, n = s.wide_count; i < n; ++i) {
    Word16 v, m;
    std::memcpy(&v, base + s.wide[i].from, 16);
    std::memcpy(&m, s.wide_masks[i].data(), 16);
    v &= m;
    std::memcpy(out + s.wide[i].to, &v, 16);
  }
  for (unsigned i = 0, n = s.address_count; i < n; ++i) {
    const Address& a = s.addresses[i];
    key_detail::copy_masked_address(out + a.to, base + a.from, a.caps);
  }
  for (unsigned i = 0, n = s.exact_count; i < n; ++i) {
    const Step& step = s.exact[i];
    std::uint8_t* to = out + step.to;
    const std::uint8_t* from = base + step.from;
    switch (step.op) {
      case Op::kCopy1:
        std::memcpy(to, from, 1);
        break;
      case Op::kCopy2:
        std::memcpy(to, from, 2);
        break;
      case Op::kCopy4:
        std::memcpy(to, from, 4);
        break;
      case Op::kCopy8:
        std::memcpy(to, from, 8);
        break;
      case Op::kCopy16:
        std::memcpy(to, from, 16);
        break;
      case Op::kAddress:  // compiled as an Address
        break;
      case Op::kPrefixLength: {
        std::uint8_t v = *from;
        // Read here, not kept from admits: a register held across every kernel for this rare
        // step costs the common kernels a copy per key.
        if (__atomic_load_n(&record.ip_version, __ATOMIC_RELAXED) == 4) {
          v = v >= 96 ? static_cast<std::uint8_t>(v - 96) : 0;
        }
        *to = static_cast<std::uint8_t>(v & step.mask);
        break;
      }
      case Op::kAnd1:
        key_detail::copy_and<1>(to, from, step.mask);
        break;
      case Op::kAnd2:
        key_detail::copy_and<2>(to, from, step.mask);
        break;
      case Op::kAnd4:
        key_detail::copy_and<4>(to, from, step.mask);
        break;
      case Op::kAnd8:
        key_detail::copy_and<8>(to, from, step.mask);
        break;
    }
  }
}

inline std::size_t KeyLayout::build_general(const flow::FlowRecord& record, int side,
                                            std::uint8_t* __restrict out) const noexcept {
  build_steps(sides_[side != 0 ? 1 : 0], record, out);
  return length_;
}

// Inline: the analysis engine calls this per flow and aspect. The common layouts (an address
// with a mask and a few integers, one or two addresses, a port) run a straight-line kernel
// chosen by the side's shape; the rest run the general step loops.
inline std::size_t KeyLayout::build(const flow::FlowRecord& record, int side,
                                    std::uint8_t* __restrict out) const noexcept {
  const auto* base = reinterpret_cast<const std::uint8_t*>(&record);
  const Side& s = sides_[side != 0 ? 1 : 0];
  switch (s.kernel) {
#define QARVO_KEY_SHAPE(w, a, masked)           \
  case shape_id(w, a, masked):                  \
    build_shape<w, a, masked>(s, s, base, out); \
    break;
#define QARVO_KEY_SHAPES(w, a)   \
  QARVO_KEY_SHAPE(w, a, false) \
  QARVO_KEY_SHAPE(w, a, true)
    QARVO_KEY_SHAPE(0, 1, false)
    QARVO_KEY_SHAPE(0, 2, false)
    QARVO_KEY_SHAPES(1, 0)
    QARVO_KEY_SHAPES(1, 1)
    QARVO_KEY_SHAPES(1, 2)
    QARVO_KEY_SHAPES(2, 0)
    QARVO_KEY_SHAPES(2, 1)
    QARVO_KEY_SHAPES(2, 2)
    QARVO_KEY_SHAPES(3, 0)
    QARVO_KEY_SHAPES(3, 1)
    QARVO_KEY_SHAPES(3, 2)
    QARVO_KEY_SHAPES(4, 0)
    QARVO_KEY_SHAPES(4, 1)
    QARVO_KEY_SHAPES(4, 2)
#define QARVO_KEY_PLAN(p)               \
  case kShapeCount + 2 * (p):           \
    build_plan<p, false>(s, base, out); \
    break;                              \
  case kShapeCount + 2 * (p) + 1:       \
    build_plan<p, true>(s, base, out);  \
    break;
    static_assert(kPlanCount == 12);
    QARVO_KEY_PLAN(0)
    QARVO_KEY_PLAN(1)
    QARVO_KEY_PLAN(2)
    QARVO_KEY_PLAN(3)
    QARVO_KEY_PLAN(4)
    QARVO_KEY_PLAN(5)
    QARVO_KEY_PLAN(6)
    QARVO_KEY_PLAN(7)
    QARVO_KEY_PLAN(8)
    QARVO_KEY_PLAN(9)
    QARVO_KEY_PLAN(10)
    QARVO_KEY_PLAN(11)
#undef QARVO_KEY_PLAN
#undef QARVO_KEY_SHAPES
#undef QARVO_KEY_SHAPE
    case 0:
      build_steps(s, record, out);
      break;
    default:  // compile() sets no other shape: the jump needs no range check
      __builtin_unreachable();
  }
  return length_;
}

}  // namespace qarvo::analysis
