// Running a compiled filter on a flow record.
#include <cstddef>
#include <cstring>

#include "analysis/filter.h"
#include "analysis/filter_insn.h"
#include "flow/component.h"

namespace qarvo::analysis {
namespace {

using flow::AddressSlot;
using flow::FlowRecord;

// Writes the low `width` bytes of v at the offset through memcpy, in host byte order. Any width
// other than 1, 2 or 4 writes all 8 bytes.
inline void store(FlowRecord& rec, std::uint16_t off, std::uint8_t width, std::uint64_t v) noexcept {
  auto* p = reinterpret_cast<unsigned char*>(&rec) + off;
  switch (width) {
    case 1:
      *p = static_cast<std::uint8_t>(v);
      return;
    case 2: {
      const auto x = static_cast<std::uint16_t>(v);
      std::memcpy(p, &x, 2);
      return;
    }
    case 4: {
      const auto x = static_cast<std::uint32_t>(v);
      std::memcpy(p, &x, 4);
      return;
    }
    default:
      std::memcpy(p, &v, 8);
      return;
  }
}

// Treats the bytes at an offset as an AddressSlot; address instructions take their offsets from
// address_field, which names address slots.
inline AddressSlot& slot_at(FlowRecord& rec, std::uint16_t off) noexcept {
  return *reinterpret_cast<AddressSlot*>(reinterpret_cast<unsigned char*>(&rec) + off);
}
inline const AddressSlot& slot_at(const FlowRecord& rec, std::uint16_t off) noexcept {
  return *reinterpret_cast<const AddressSlot*>(reinterpret_cast<const unsigned char*>(&rec) + off);
}

// Any op not listed, kOpEq included, is equality. For kOpAnd, a flow value 0x12 with value 0x02 is
// true because a bit is shared.
inline bool compare(std::uint64_t flow, std::uint8_t op, std::uint64_t value) noexcept {
  switch (op) {
    case kOpNe:
      return flow != value;
    case kOpGe:
      return flow >= value;
    case kOpGt:
      return flow > value;
    case kOpLe:
      return flow <= value;
    case kOpLt:
      return flow < value;
    case kOpAnd:
      return (flow & value) != 0;
    default:
      return flow == value;
  }
}

// The well-known protocol numbers: 1 ICMP, 58 ICMPv6, 6 TCP, 17 UDP, 132 SCTP. A closed gate makes
// a test false, so "port 80" never matches an ICMP flow.
inline bool gate_open(const FlowRecord& rec, std::uint8_t gate) noexcept {
  switch (gate) {
    case kGateIcmp:
      return rec.protocol == 1 || rec.protocol == 58;
    case kGatePorts:
      return rec.protocol == 6 || rec.protocol == 17 || rec.protocol == 132;
    case kGateTcp:
      return rec.protocol == 6;
    default:
      return true;
  }
}

// Applies test(offset) to the instruction's field(s).
template <typename Test>
inline bool sides(const FilterInsn& in, Test test) noexcept {
  // Uses the built-in short-circuit, so the second field is read only when the first does not
  // already decide the result.
  switch (in.sides) {
    case kSidesBoth:
      return test(in.off_a) && test(in.off_b);
    case kSidesEither:
      return test(in.off_a) || test(in.off_b);
    default:
      return test(in.off_a);
  }
}

template <typename Write>
inline void write_sides(const FilterInsn& in, Write write) noexcept {
  // Both the both and either modes write the second field too.
  write(in.off_a);
  if (in.sides != kSidesOne) write(in.off_b);
}

inline bool address_in(const FilterInsn& in, const AddressSlot& s) noexcept {
  std::uint64_t a[2];
  std::memcpy(a, s.addr, 16);
  return (a[0] & in.addr_mask[0]) == in.addr_value[0] &&
         (a[1] & in.addr_mask[1]) == in.addr_value[1] && s.prefix >= in.value;
}

// The prefix length on the 128 scale of a filter value for that slot.
inline std::uint64_t scaled(const AddressSlot& s, std::uint64_t value) noexcept {
  // For an IPv4-mapped slot a prefix is counted on the 128-bit scale: a filter value of 24 becomes
  // 120.
  return flow::slot_is_v4mapped(s) ? value + 96 : value;
}

// Divides the count by the span last − first, treating a zero span as one. For example, 1000
// packets over a span of 4 give 250.
inline std::uint64_t per_second(std::uint64_t count, const FlowRecord& rec) noexcept {
  const std::uint64_t span = rec.last - rec.first;
  return count / (span == 0 ? 1 : span);
}

bool execute(const FilterInsn& in, FlowRecord& rec) noexcept {
  switch (in.kind) {
    case kInsnConst:
      return in.value != 0;
    case kInsnNumber:
      if (!gate_open(rec, in.gate)) return false;
      return sides(in, [&](std::uint16_t off) {
        return compare((flow::read_field(rec, off, in.width) >> in.shift) & in.mask, in.op,
                       in.value);
      });
    case kInsnAddress: {
      // When the source id differs, the term counts as "not in the prefix": true for ne, false
      // otherwise.
      if (in.source_id != kFilterAnySourceId && rec.source_id != in.source_id) {
        return in.op == kOpNe;
      }
      const bool match = sides(in, [&](std::uint16_t off) {
        // Each side's match is compared with op != kOpNe, so ne asks for a side outside the
        // prefix. Both and either then combine those per-side results.
        return address_in(in, slot_at(rec, off)) == (in.op != kOpNe);
      });
      return match;
    }
    case kInsnAcl:
      return sides(in, [&](std::uint16_t off) {
        return in.acl->matches(flow::slot_address(slot_at(rec, off))) == (in.op != kOpNe);
      });
    case kInsnPrefixLength:
      return sides(in, [&](std::uint16_t off) {
        const AddressSlot& s = slot_at(rec, off);
        return compare(s.prefix, in.op, scaled(s, in.value));
      });
    case kInsnPrefixLengthNone:
      // No slot is read; 128 is compared with the value, raised by 96 for IPv4 flows. For example,
      // "= 32" on an IPv4 flow compares 128 with 128 and passes.
      return compare(128, in.op, rec.ip_version == 4 ? in.value + 96 : in.value);
    case kInsnPps:
      return compare(per_second(rec.packets, rec), in.op, in.value);
    case kInsnBps:
      return compare(per_second(rec.octets, rec), in.op, in.value);
    case kInsnSetNumber:
      // A set whose protocol gate is closed leaves the record untouched and still continues as
      // true.
      if (!gate_open(rec, in.gate)) return true;
      write_sides(in, [&](std::uint16_t off) {
        // Read, modify, write: bits outside mask << shift are kept. Setting ICMP type 3 on 0x0801
        // uses field mask 0xff00 and gives 0x0301.
        const std::uint64_t old = flow::read_field(rec, off, in.width);
        const std::uint64_t field_mask = in.mask << in.shift;
        store(rec, off, in.width, (old & ~field_mask) | ((in.value << in.shift) & field_mask));
      });
      return true;
    case kInsnSetAddress:
      write_sides(in, [&](std::uint16_t off) {
        AddressSlot& s = slot_at(rec, off);
        // Writes the whole unmasked address, the term's prefix and a size of 16.
        std::memcpy(s.addr, in.addr_full, 16);
        s.prefix = static_cast<std::uint8_t>(in.value);
        s.size = 16;
      });
      // The source id is overwritten only when the term names one.
      if (in.source_id != kFilterAnySourceId) rec.source_id = in.source_id;
      return true;
    case kInsnSetPrefixLength:
      write_sides(in, [&](std::uint16_t off) {
        AddressSlot& s = slot_at(rec, off);
        // Scaling can lift a value past 128 (for example, 40 on an IPv4-mapped slot gives 136), so
        // it is clamped to 128 before masking.
        std::uint64_t len = scaled(s, in.value);
        if (len > 128) len = 128;
        flow::slot_apply_mask(s, static_cast<std::uint8_t>(len));
        // The exported networks travel with their addresses.
        if (off == offsetof(FlowRecord, ip_net_src)) {
          flow::slot_apply_mask(rec.ip_src, static_cast<std::uint8_t>(len));
        } else if (off == offsetof(FlowRecord, ip_net_dst)) {
          flow::slot_apply_mask(rec.ip_dst, static_cast<std::uint8_t>(len));
        }
      });
      return true;
    // An unknown kind is treated as a failing test.
    default:
      return false;
  }
}

// A named function for the generic case, so its address can serve as a FilterExec.
bool execute_generic(const FilterInsn& in, FlowRecord& rec) noexcept { return execute(in, rec); }

// Numeric tests without a shift, their width, operand and sides fixed at compile time.
template <int W>
inline std::uint64_t load_fixed(const FlowRecord& rec, std::uint16_t off) noexcept {
  const auto* p = reinterpret_cast<const unsigned char*>(&rec) + off;
  if constexpr (W == 1) {
    return *p;
  } else if constexpr (W == 2) {
    std::uint16_t v;
    std::memcpy(&v, p, 2);
    return v;
  } else if constexpr (W == 4) {
    std::uint32_t v;
    std::memcpy(&v, p, 4);
    return v;
  } else {
    std::uint64_t v;
    std::memcpy(&v, p, 8);
    return v;
  }
}

// The same test as kInsnNumber in execute, for instructions with no shift and an all-ones mask.
// The gate is checked only when there is one.
template <int W, std::uint8_t Op, std::uint8_t Sides>
bool number_fixed(const FilterInsn& in, FlowRecord& rec) noexcept {
  if (in.gate != kGateNone && !gate_open(rec, in.gate)) return false;
  const bool a = compare(load_fixed<W>(rec, in.off_a), Op, in.value);
  if constexpr (Sides == kSidesBoth) {
    return a && compare(load_fixed<W>(rec, in.off_b), Op, in.value);
  } else if constexpr (Sides == kSidesEither) {
    return a || compare(load_fixed<W>(rec, in.off_b), Op, in.value);
  } else {
    return a;
  }
}

template <int W, std::uint8_t Op>
FilterExec pick_sides(std::uint8_t sides) noexcept {
  switch (sides) {
    case kSidesBoth:
      return &number_fixed<W, Op, kSidesBoth>;
    case kSidesEither:
      return &number_fixed<W, Op, kSidesEither>;
    default:
      return &number_fixed<W, Op, kSidesOne>;
  }
}

template <int W>
FilterExec pick_op(std::uint8_t op, std::uint8_t sides) noexcept {
  switch (op) {
    case kOpNe:
      return pick_sides<W, kOpNe>(sides);
    case kOpGe:
      return pick_sides<W, kOpGe>(sides);
    case kOpGt:
      return pick_sides<W, kOpGt>(sides);
    case kOpLe:
      return pick_sides<W, kOpLe>(sides);
    case kOpLt:
      return pick_sides<W, kOpLt>(sides);
    case kOpAnd:
      return pick_sides<W, kOpAnd>(sides);
    default:
      return pick_sides<W, kOpEq>(sides);
  }
}

template <std::uint8_t Sides, bool Ne>
bool address_fixed(const FilterInsn& in, FlowRecord& rec) noexcept {
  // Per side, `address_in != Ne` gives the same result as execute's `== (op != kOpNe)`, and a
  // differing source id again yields Ne.
  if (in.source_id != kFilterAnySourceId && rec.source_id != in.source_id) return Ne;
  const bool a = address_in(in, slot_at(rec, in.off_a)) != Ne;
  if constexpr (Sides == kSidesBoth) {
    return a && address_in(in, slot_at(rec, in.off_b)) != Ne;
  } else if constexpr (Sides == kSidesEither) {
    return a || address_in(in, slot_at(rec, in.off_b)) != Ne;
  } else {
    return a;
  }
}

template <bool Ne>
FilterExec pick_address(std::uint8_t sides) noexcept {
  switch (sides) {
    case kSidesBoth:
      return &address_fixed<kSidesBoth, Ne>;
    case kSidesEither:
      return &address_fixed<kSidesEither, Ne>;
    default:
      return &address_fixed<kSidesOne, Ne>;
  }
}

}  // namespace

FilterExec filter_exec(const FilterInsn& in) noexcept {
  // Only number tests without a shift or mask and with width 1, 2, 4 or 8 get fixed runners;
  // anything else, including width 0, takes the generic path.
  if (in.kind == kInsnNumber && in.shift == 0 && in.mask == ~0ULL) {
    switch (in.width) {
      case 1:
        return pick_op<1>(in.op, in.sides);
      case 2:
        return pick_op<2>(in.op, in.sides);
      case 4:
        return pick_op<4>(in.op, in.sides);
      case 8:
        return pick_op<8>(in.op, in.sides);
      default:
        break;
    }
  }
  if (in.kind == kInsnAddress) return in.op == kOpNe ? pick_address<true>(in.sides) : pick_address<false>(in.sides);
  return &execute_generic;
}

// A negative entry (kAccept for an empty filter) accepts without running anything. Otherwise
// control follows on_true or on_false until it reaches a negative target.
bool Filter::evaluate(flow::FlowRecord& rec) const noexcept {
  std::int32_t pc = entry_;
  const FilterInsn* prog = program_.data();
  if (conjunctive_) {
    bool all = true;
    // Every on_false leads to reject, so this loop walks the on_true chain and ANDs the results
    // together without branching on them. An ACL test is skipped, returning false, once an earlier
    // test has failed. For example, with tests true, false, ACL, it returns false without the ACL
    // look-up.
    for (; pc >= 0; pc = prog[pc].on_true) {
      const FilterInsn& in = prog[pc];
      if (in.kind == kInsnAcl && !all) return false;
      all &= in.exec(in, rec);
    }
    return all;
  }
  while (pc >= 0) {
    const FilterInsn& in = prog[pc];
    pc = in.exec(in, rec) ? in.on_true : in.on_false;
  }
  return pc == kAccept;
}

}  // namespace qarvo::analysis
