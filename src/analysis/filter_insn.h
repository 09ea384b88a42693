// analysis/filter_insn.h: the instruction kinds of a compiled filter (FilterInsn in filter.h),
// shared by the compiler and the evaluator only.
#pragma once

#include <cstdint>

namespace qarvo::analysis {

enum : std::uint8_t {
  kInsnConst = 1,          // value != 0
  kInsnNumber,             // (field >> shift) & mask compared with value
  kInsnAddress,            // masked 16-byte compare (and the source id for exporter terms)
  kInsnAcl,                // the ACL's longest match accepts
  kInsnPrefixLength,       // the slot's prefix length (IPv4 on the 128 scale)
  kInsnPrefixLengthNone,   // 128 compared with value
  kInsnPps,                // packets per second
  kInsnBps,                // octets per second
  kInsnSetNumber,          // writes value into the field(s); true
  kInsnSetAddress,         // writes the address into the slot(s); true
  kInsnSetPrefixLength,    // masks the slot(s) to the length; true
};

// FilterInsn::sides
inline constexpr std::uint8_t kSidesOne = 0;
inline constexpr std::uint8_t kSidesBoth = 1;
inline constexpr std::uint8_t kSidesEither = 2;

// FilterInsn::gate: the protocols a term applies to (otherwise it is false and a set does nothing).
inline constexpr std::uint8_t kGateNone = 0;
inline constexpr std::uint8_t kGateIcmp = 1;   // 1, 58
inline constexpr std::uint8_t kGatePorts = 2;  // 6, 17, 132
inline constexpr std::uint8_t kGateTcp = 3;    // 6

}  // namespace qarvo::analysis
