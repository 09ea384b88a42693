// analysis/aspect_name.h: the key name of an aspect, made from the name an administrator gives.
// The key name names the aspect's database files, so it is reduced to lower-case letters,
// digits, "_" and "."; a name that reduces to nothing, or one longer than a name field holds, is
// refused rather than cut (two cut names could share a file). No state.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "common/message_sink.h"
#include "common/status.h"

namespace qarvo::analysis {

// The longest aspect name (key name and visible name), without the terminator of the record's
// 64-byte fields.
inline constexpr std::size_t kMaxAspectName = 63;

struct AspectKeyName {
  Status status;
  std::string name;  // empty unless status is 200
};

// Reduces `given` to its letters, digits, "_" and "." and lower-cases them. A given name longer
// than 63 characters: "Aspect name '%s' is too long, at most %u characters\n" (400). Nothing
// left: "Aspect name '%s' has no letters, digits, '_' or '.'\n" (400). sink may be null.
AspectKeyName aspect_key_name(MessageSink* sink, std::string_view given);

}  // namespace qarvo::analysis
