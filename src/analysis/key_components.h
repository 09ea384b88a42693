// analysis/key_components.h: the component words of `aspect new` ("ip_src/24", "port_dst",
// "protocol|comment") turned into the key components of an aspect: name, optional mask, and the
// rule that no record field serves two components. No state.
#pragma once

#include <span>
#include <string_view>
#include <vector>

#include "analysis/aspect_key.h"
#include "common/message_sink.h"
#include "common/status.h"

namespace qarvo::analysis {

struct ParsedComponents {
  Status status;
  std::vector<KeyComponent> components;  // empty unless status is 200
};

// Each word is a component name ended by the first "|" (or, without one, the first "/", else the
// first ">"), matched without regard to case; after "/" an unsigned number up to the next "|" or
// ">" (or the end) is the mask. Errors, written to sink (may be null): more than 16 words
// "Only %u components can be defined\n" (400); an unknown name "No such component %s (component
// %u)\n" (400, 1-based); a field (either side) used by an earlier component "Can't reuse
// components ('%s' is already used in this aspect)\n" (400). A mask that does not parse is
// reported ("Mask specified in '%s' is incorrect\n") and the component is kept without mask.
ParsedComponents parse_key_components(MessageSink* sink, std::span<const std::string_view> words);

}  // namespace qarvo::analysis
