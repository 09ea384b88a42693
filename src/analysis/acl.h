// analysis/acl.h: access lists. An ACL is a named prefix tree whose nodes carry the accept value
// ("+p" or a plain prefix) or the reject value ("!p"); an address passes the ACL when the deepest
// non-dummy node containing it carries the accept value. The site keeps its ACLs as items of its
// "db_acls" keyed database; this is the item's payload and its `db showitem` rendering.
//
// Payload (little-endian):
//   0   64  name, NUL-padded (at most 63 characters)
//   64   8  references (use count)
//   72   4  node count n
//   76  28n nodes in print order: flags (bit 0 dummy), size, length, one unused byte, 16 prefix
//           data bytes (AS numbers in host order), value (8)
// Decoding inserts the nodes in that order, which rebuilds the same tree; bytes that break the
// layout (a size other than 4 or 16, a length beyond it, a short or long block) are refused.
// No locks: the ACL database's lock guards the items.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "analysis/prefix.h"
#include "analysis/prefix_parse.h"
#include "common/message_sink.h"
#include "platform/address.h"

namespace qarvo::analysis {

inline constexpr PrefixValue kAclAccept = 1;
inline constexpr PrefixValue kAclReject = 2;
inline constexpr std::size_t kAclNameMax = 63;

struct Acl {
  std::string name;
  std::uint64_t references = 0;
  PrefixTree tree;
};

// The item arguments an ACL's prefixes are parsed with (IP prefixes, accept and reject values).
PrefixItemArgs acl_item_args(std::string base_dir = {});
// True when the address passes the ACL.
bool acl_matches(const PrefixTree& tree, const platform::Address& a) noexcept;
// "accept", "reject", or the number for any other value.
std::string acl_value_format(PrefixValue v);

std::vector<std::uint8_t> acl_encode(const Acl& acl);
std::optional<Acl> acl_decode(std::span<const std::uint8_t> data);
// The `db showitem` body: "Name", "References", "Prefix Tree:" and the tree.
void acl_show(MessageSink& out, std::span<const std::uint8_t> data);

}  // namespace qarvo::analysis
