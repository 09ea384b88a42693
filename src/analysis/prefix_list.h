// analysis/prefix_list.h: prefix list files, etc/acl/<name> below the base directory, one item
// (prefix_parse.h) per line. The name may not hold "/" (so no file outside etc/acl is read); only
// regular files are read. Lines are read up to 511 characters and one longer than 500 stops the
// file; trailing blanks, carriage returns and line feeds are dropped; empty lines and lines
// starting with "#" are skipped. Each failing item is reported; the fifth ends the file as a
// failure. No locks: the caller holds the tree's owner's lock for writing.
#pragma once

#include <cstddef>
#include <string_view>

#include "analysis/prefix.h"
#include "analysis/prefix_parse.h"
#include "common/message_sink.h"
#include "common/status.h"

namespace qarvo::analysis {

inline constexpr std::size_t kPrefixLineMax = 500;     // longer lines stop the file
inline constexpr std::size_t kPrefixLineRead = 511;    // characters read per line at most
inline constexpr unsigned kPrefixListMaxErrors = 5;    // the fifth bad line fails the file

// Reads the list `name` into the tree at the given nesting level (1 for a list named directly).
Status prefix_list_read(MessageSink* out, PrefixTree& tree, std::string_view name,
                        const PrefixItemArgs& args, unsigned nesting = 1);

// The same over the text of a list already in memory; `name` is used in messages only.
Status prefix_list_parse(MessageSink* out, PrefixTree& tree, std::string_view name,
                         std::string_view text, const PrefixItemArgs& args, unsigned nesting = 1);

}  // namespace qarvo::analysis
