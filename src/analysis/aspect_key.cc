/*
 * Compiles an aspect's ordered components once into a KeyLayout. Each component is classed as a
 * masked address, a prefix length, an ANDed integer or plain bytes, and is placed on both sides:
 * at its record offset (side 0 uses the source offset, side 1 offset_dst) and at its running key
 * offset. Fields are gathered into runs that add_wide or add_copies turn into steps when a run
 * breaks or the loop ends. IP version and protocol restrictions are folded into admitted_, and a
 * final pass picks each side's kernel, using find_plan to match a fixed plan.
 */
#include "analysis/aspect_key.h"

#include <algorithm>
#include <bit>
#include <cstring>

namespace qarvo::analysis {
namespace {

using flow::ValueType;


// Types whose components treat a nonzero mask as an AND; all other types fall to the address,
// prefix-length or plain cases of compile.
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

// Widths other than 1, 2 and 4 all map to kAnd8.
KeyLayout::Op KeyLayout::and_op(std::size_t width) noexcept {
  switch (width) {
    case 1:
      return Op::kAnd1;
    case 2:
      return Op::kAnd2;
    case 4:
      return Op::kAnd4;
    default:
      return Op::kAnd8;
  }
}

void KeyLayout::add_copies(Side& s, const Run& run) noexcept {
  // A copy of the size op stands for, at `at` within the run.
  const auto add = [&](Op op, std::size_t at) {
    s.exact[s.exact_count++] = {0, static_cast<std::uint16_t>(run.from + at),
                               static_cast<std::uint16_t>(run.to + at), op, 0, 0};
  };
  const std::size_t width = run.width;
  // Runs of 16 bytes or more are cut into 16-byte copies, with the last one moved back to end at
  // width: width 20 gives copies at 0 and 4.
  if (width >= 16) {
    std::size_t at = 0;
    for (; at + 16 <= width; at += 16) add(Op::kCopy16, at);
    if (at < width) add(Op::kCopy16, width - 16);  // overlaps the one before
    return;
  }
  // Flushing the empty run that each side starts with adds nothing.
  if (width == 0) return;
  // Shorter runs take the largest power of two not above width, once or twice: width 3 gives
  // 2-byte copies at 0 and 1, and width 12 gives 8-byte copies at 0 and 4.
  const std::size_t part = std::bit_floor(width);
  const Op op = part == 8 ? Op::kCopy8 : part == 4 ? Op::kCopy4 : part == 2 ? Op::kCopy2 : Op::kCopy1;
  add(op, 0);
  if (part != width) add(op, width - part);  // overlaps the one before
}

void KeyLayout::add_wide(Side& s, const Run& run, const KeyMask& mask) noexcept {
  // One wide step per 16 bytes, each taking the 16 key-mask bytes at its key offset; KeyMask's 16
  // spare bytes keep the last piece's mask in bounds.
  for (std::size_t at = 0; at < run.width; at += 16) {
    s.wide[s.wide_count] = {static_cast<std::uint16_t>(run.from + at),
                            static_cast<std::uint16_t>(run.to + at)};
    std::memcpy(s.wide_masks[s.wide_count].data(), mask.data() + run.to + at, 16);
    ++s.wide_count;
  }
}

// Linear search: the first plan with the same counts and the same from/to pairs in the same order
// wins.
int KeyLayout::find_plan(const Side& s) noexcept {
  for (std::size_t p = 0; p < key_detail::kPlans.size(); ++p) {
    const key_detail::KeyPlan& plan = key_detail::kPlans[p];
    if (plan.wide_count != s.wide_count || plan.address_count != s.address_count) continue;
    bool same = true;
    for (unsigned i = 0; i < s.wide_count; ++i) {
      same = same && plan.wide[i].from == s.wide[i].from && plan.wide[i].to == s.wide[i].to;
    }
    for (unsigned i = 0; i < s.address_count; ++i) {
      same = same && plan.addresses[i].from == s.addresses[i].from &&
             plan.addresses[i].to == s.addresses[i].to;
    }
    if (same) return static_cast<int>(p);
  }
  return -1;
}

KeyLayout KeyLayout::compile(std::span<const KeyComponent> components) noexcept {
  KeyLayout layout;
  std::size_t length = 0;
  for (const KeyComponent& kc : components) {
    // A null component ends compiling before length_ is set, so length() stays 0 here.
    if (kc.component == nullptr) {
      layout.collectable_ = false;
      layout.admitted_.fill(0);
      return layout;
    }
    length += kc.component->width;
  }
  // The length is stored, capped at 0xffff, before the limit check, so an uncollectable layout
  // still reports its length.
  layout.length_ = static_cast<std::uint16_t>(std::min<std::size_t>(length, 0xffff));
  if (components.size() > kMaxAspectComponents || length > kMaxKeyLength) {
    layout.collectable_ = false;
    layout.admitted_.fill(0);
    return layout;
  }
  bool never = false;  // restrictions that exclude each other
  std::uint8_t ip_version = 0;  // 0: any

  // Plain and ANDed fields are gathered into runs (adjacent in record and key) read 16 bytes wide,
  // except near the end of the record, where plain fields are gathered into exact runs. A run is
  // turned into steps when it ends.
  std::array<Run, 2> wide_runs{};
  std::array<Run, 2> exact_runs{};
  KeyMask key_mask;
  key_mask.fill(0xff);
  std::uint16_t to = 0;
  for (const KeyComponent& kc : components) {
    const flow::Component& c = *kc.component;
    const std::uint32_t mask = kc.mask;
    Step fix{0, 0, to, Op::kAnd1, 0, 0};
    bool anded = false;  // an integer ANDed with mask
    bool plain = false;
    if (c.type == ValueType::kAddress && mask != 0) {
      fix.op = Op::kAddress;
      // Caps are on the 128 scale: /24 gives 120 for IPv4-mapped addresses and 24 for others;
      // masks above 32 or 128 are clamped.
      fix.prefix_v4 = static_cast<std::uint8_t>(96 + std::min<std::uint32_t>(mask, 32));
      fix.prefix_v6 = static_cast<std::uint8_t>(std::min<std::uint32_t>(mask, 128));
    } else if (c.type == ValueType::kPrefixLength) {
      fix.op = Op::kPrefixLength;
      // A mask of 0 on a prefix length keeps the whole byte.
      fix.mask = mask != 0 ? (mask & 0xffu) : 0xffu;
    } else if (is_integer(c.type) && mask != 0) {
      fix.op = and_op(c.width);
      fix.mask = mask;  // zero-extended: the high half of a 64-bit value is cleared
      anded = true;
    } else {
      plain = true;
    }
    // The integer's mask bytes go into key_mask at its key offset, little-endian at its width, so
    // port/65280 gives 00 ff; plain fields keep ff bytes.
    if (anded) {
      const std::uint64_t m = mask;
      std::memcpy(key_mask.data() + to, &m, c.width);
    }
    for (int side = 0; side < 2; ++side) {
      Side& s = layout.sides_[side];
      const std::uint16_t from = side == 0 ? c.offset : c.offset_dst;
      // A 16-byte read starting at the field's last byte must stay inside the record; fields too
      // near its end take exact steps instead.
      const bool wide = (plain || anded) &&
                        std::size_t{from} + c.width + 15 <= sizeof(flow::FlowRecord);
      if (wide) {
        Run& run = wide_runs[side];
        // A field extends the run only when it follows it in both record and key; otherwise the
        // run is flushed and a new one starts here.
        if (run.width > 0 && run.from + run.width == from && run.to + run.width == to) {
          run.width = static_cast<std::uint16_t>(run.width + c.width);
        } else {
          add_wide(s, run, key_mask);
          run = {from, to, c.width};
        }
      } else if (plain) {
        Run& run = exact_runs[side];
        if (run.width > 0 && run.from + run.width == from && run.to + run.width == to) {
          run.width = static_cast<std::uint16_t>(run.width + c.width);
        } else {
          add_copies(s, run);
          run = {from, to, c.width};
        }
      } else if (fix.op == Op::kAddress) {
        s.addresses[s.address_count++] = {from, to, {fix.prefix_v6, fix.prefix_v4}};
      } else {
        // Only a prefix length or an ANDed integer too near the record end reaches this branch,
        // and it gets its own step.
        fix.from = from;
        s.exact[s.exact_count++] = fix;
      }
    }
    if (c.is_pair()) layout.has_side1_ = true;
    to = static_cast<std::uint16_t>(to + c.width);

    if (c.ip_version != 0) {
      // Two components that demand different IP versions admit no flow.
      if (ip_version != 0 && ip_version != c.ip_version) never = true;
      ip_version = c.ip_version;
    }
    if (c.protocols[0] != 0) {
      // Each restricted component clears every protocol it does not list, so restrictions
      // intersect; zero entries are unused slots.
      std::array<bool, 256> listed{};
      for (std::uint8_t p : c.protocols) {
        if (p != 0) listed[p] = true;
      }
      for (std::size_t p = 0; p < listed.size(); ++p) {
        if (!listed[p]) layout.admitted_[p] = 0;
      }
    }
  }
  if (ip_version != 0) {
    // Keeps only the required version's bit per protocol: version 4 turns 0x7 into 0x1.
    const std::uint8_t bit = key_detail::kVersionBit[ip_version];
    for (std::uint8_t& a : layout.admitted_) a &= bit;
  }
  for (int side = 0; side < 2; ++side) {
    Side& s = layout.sides_[side];
    add_wide(s, wide_runs[side], key_mask);
    add_copies(s, exact_runs[side]);
    const unsigned w = s.wide_count;
    const unsigned a = s.address_count;
    // Only sides with no exact steps, at most 4 wide steps and at most 2 addresses get a kernel;
    // the rest keep 0, the general loops. One unmasked wide step and one address give shape_id 1 +
    // 3 + 1 = 5.
    if (s.exact_count == 0 && w <= kMaxShapeWide && a <= kMaxShapeAddresses && w + a > 0) {
      bool masked = false;
      for (unsigned i = 0; i < w; ++i) {
        masked = masked || s.wide_masks[i][0] != ~0ull || s.wide_masks[i][1] != ~0ull;
      }
      s.shape = static_cast<std::uint8_t>(shape_id(w, a, masked));
      s.kernel = s.shape;
      const int plan = find_plan(s);
      if (plan >= 0) {
        // Plan kernels are numbered after the kShapeCount shape ids: plan 4, masked, is 31 + 8 + 1
        // = 40.
        s.kernel = static_cast<std::uint8_t>(kShapeCount + 2 * plan + (masked ? 1 : 0));
      }
    }
  }
  // Clearing last overrides the protocol and version bits set above.
  if (never) layout.admitted_.fill(0);
  return layout;
}

}  // namespace qarvo::analysis
