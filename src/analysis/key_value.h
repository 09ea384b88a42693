// analysis/key_value.h: one component's bytes taken out of an aspect key (for outputs that show a
// single component of a key). Keys may come from clients: every length is checked before a byte
// is read. No state, no locks: the caller holds the aspects read lock while it reads the
// aspect's components.
#pragma once

#include <cstdint>
#include <span>
#include <string_view>

#include "analysis/aspect_key.h"
#include "common/message_sink.h"
#include "common/status.h"
#include "flow/component.h"

namespace qarvo::analysis {

// Copies the bytes of the first component of `components` that uses `field`'s record field
// (either side of a pair) from `key` into `buffer`. Errors, written to sink (may be null): no
// components, an empty key or no such component "No such component found in aspect\n" (404);
// the component's width differs from the buffer's "Component Length for aspect %s component %u
// doesn't match buffer length (%u vs %u)\n" (400; aspect name, 1-based position, width, buffer
// length); the key ends before the component "Keylength shorter than aspect keylength defines it
// (%u vs %u)\n" (400; key length, length needed).
Status component_value(MessageSink* sink, std::string_view aspect_name,
                       std::span<const KeyComponent> components,
                       std::span<const std::uint8_t> key, const flow::Component& field,
                       std::span<std::uint8_t> buffer);

}  // namespace qarvo::analysis
