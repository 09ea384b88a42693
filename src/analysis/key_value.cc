/*
 * Finds one component's bytes in an aspect key by summing the widths of the components before it.
 * It copies them out after checking the width against the buffer and the key's length. Only the
 * first component whose source or destination offset equals the field's offset is used.
 */
#include "analysis/key_value.h"

#include <cstring>
#include <string>

namespace qarvo::analysis {
namespace {

namespace msg {
inline constexpr char kNoSuch[] = "No such component found in aspect\n";
inline constexpr char kWidth[] =
    "Component Length for aspect %s component %u doesn't match buffer length (%u vs %u)\n";
inline constexpr char kShort[] = "Keylength shorter than aspect keylength defines it (%u vs %u)\n";
}  // namespace msg

}  // namespace

Status component_value(MessageSink* sink, std::string_view aspect_name,
                       std::span<const KeyComponent> components,
                       std::span<const std::uint8_t> key, const flow::Component& field,
                       std::span<std::uint8_t> buffer) {
  if (components.empty() || key.empty()) {
    if (sink != nullptr) sink->msg(msg::kNoSuch);
    return kNotFound;
  }
  std::size_t at = 0;
  for (std::size_t i = 0; i < components.size(); ++i) {
    const flow::Component* c = components[i].component;
    // A null component ends the list, so components after it count as absent and the search
    // reports not found.
    if (c == nullptr) break;
    if (c->offset != field.offset && c->offset_dst != field.offset) {
      at += c->width;
      continue;
    }
    if (c->width != buffer.size()) {
      if (sink != nullptr) {
        sink->msg(msg::kWidth, std::string(aspect_name).c_str(), static_cast<unsigned>(i + 1),
                  static_cast<unsigned>(c->width), static_cast<unsigned>(buffer.size()));
      }
      return kRefused;
    }
    // With components of widths 17 and 2, the second needs at least 19 key bytes, so a 17-byte key
    // is refused with "(17 vs 19)".
    if (key.size() < at + c->width) {
      if (sink != nullptr) {
        sink->msg(msg::kShort, static_cast<unsigned>(key.size()),
                  static_cast<unsigned>(at + c->width));
      }
      return kRefused;
    }
    std::memcpy(buffer.data(), key.data() + at, c->width);
    return kOk;
  }
  if (sink != nullptr) sink->msg(msg::kNoSuch);
  return kNotFound;
}

}  // namespace qarvo::analysis
