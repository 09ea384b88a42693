// analysis/prefix_parse.h: one prefix item as written in an ACL command, a domain's subnet or AS
// list, or a line of a prefix list file. Items:
//   "+p" or "p"  insert p with the accept value     "!p"  insert p with the reject value
//   "-p"         remove p                            "%"   remove every dummy node
//   "@"          normalise the tree                  "none" remove the accept value's nodes
//   "file:name"  read etc/acl/<name> (prefix_list.h) one nesting level deeper (at most 5)
// p is an address with an optional "/len" (kind 1) or an AS number (kind 2: "as" optional, then
// "hi.lo" in 16-bit halves, "0x" hex or decimal, at most 32 bits). The tree is normalised after
// every inserted item. Messages go to `out`, or to the log (tag "prefix") when it is null.
// No locks: the caller holds the tree's owner's lock for writing.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "analysis/prefix.h"
#include "common/message_sink.h"
#include "common/status.h"

namespace qarvo::analysis {

inline constexpr unsigned kPrefixKindIp = 1;
inline constexpr unsigned kPrefixKindAsn = 2;
// "file:" items nest at most this deep.
inline constexpr unsigned kPrefixMaxNesting = 5;

struct PrefixItemArgs {
  PrefixValue accept = 1;
  PrefixValue reject = 0;
  unsigned kind = kPrefixKindIp;
  // The directory holding etc/acl; empty: the daemon's base directory.
  std::string base_dir;
};

// Parses and applies one item: 200, or 400 with the reason written.
Status prefix_parse_item(MessageSink* out, PrefixTree& tree, std::string_view text,
                         const PrefixItemArgs& args, unsigned nesting = 0);

// What an insert item ("+p", "!p" or a plain p) puts into the tree. is_insert is false for any
// other item (nothing is reported then); ok is false when the item is an insert but does not
// parse (the reason is reported as prefix_parse_item reports it).
struct PrefixInsert {
  bool is_insert = false;
  bool ok = false;
  Prefix prefix;
  PrefixValue value = 0;
};
PrefixInsert prefix_parse_insert(MessageSink* out, std::string_view text,
                                 const PrefixItemArgs& args);

// The AS number of the text ("as" optional; "hi.lo", "0x..", decimal), nullopt when it is not
// one of those forms or does not fit (16-bit halves, 32 bits in all).
std::optional<std::uint32_t> parse_asn(std::string_view text) noexcept;

// Writes a message to `out`, or logs it (level 4, tag "prefix") when `out` is null.
void prefix_report(MessageSink* out, const char* fmt, ...) __attribute__((format(printf, 2, 3)));

}  // namespace qarvo::analysis
