/*
 * Turns the component words of an aspect definition into key components. Each word's leading name
 * is looked up and refused if it shares a record field with any component accepted before it. It
 * then gets the mask that follows a "/" when that mask parses. The first refusal returns an empty
 * list, so the caller gets every component or none.
 */
#include "analysis/key_components.h"

#include <string>

#include "common/text.h"

namespace qarvo::analysis {
namespace {

namespace msg {
inline constexpr char kTooMany[] = "Only %u components can be defined\n";
inline constexpr char kNoSuch[] = "No such component %s (component %u)\n";
inline constexpr char kReuse[] = "Can't reuse components ('%s' is already used in this aspect)\n";
inline constexpr char kBadMask[] = "Mask specified in '%s' is incorrect\n";
}  // namespace msg

// Two components clash when any of their source or destination offsets coincide, so a paired
// component blocks both of its fields.
bool shares_field(const flow::Component& a, const flow::Component& b) noexcept {
  return a.offset == b.offset || a.offset == b.offset_dst || a.offset_dst == b.offset ||
         a.offset_dst == b.offset_dst;
}

}  // namespace

ParsedComponents parse_key_components(MessageSink* sink, std::span<const std::string_view> words) {
  ParsedComponents out{kOk, {}};
  if (words.size() > kMaxAspectComponents) {
    if (sink != nullptr) sink->msg(msg::kTooMany, static_cast<unsigned>(kMaxAspectComponents));
    return {kRefused, {}};
  }
  for (std::size_t i = 0; i < words.size(); ++i) {
    const std::string_view word = words[i];
    // The name ends at "|" when there is one, and only otherwise at "/" or ">". For
    // "protocol|comment" the name is "protocol"; for "ip_src/24" there is no "|", so it is
    // "ip_src".
    std::size_t end = word.find('|');
    if (end == std::string_view::npos) end = word.find('/');
    if (end == std::string_view::npos) end = word.find('>');
    const std::string name(word.substr(0, end));
    const flow::Component* c = flow::find_component(name);
    if (c == nullptr) {
      if (sink != nullptr) sink->msg(msg::kNoSuch, name.c_str(), static_cast<unsigned>(i + 1));
      return {kRefused, {}};
    }
    for (const KeyComponent& earlier : out.components) {
      if (shares_field(*c, *earlier.component)) {
        if (sink != nullptr) sink->msg(msg::kReuse, name.c_str());
        return {kRefused, {}};
      }
    }
    KeyComponent kc{c, 0};
    if (const std::size_t slash = word.find('/'); slash != std::string_view::npos) {
      std::string_view number = word.substr(slash + 1);
      number = number.substr(0, number.find_first_of("|>"));
      // A mask that does not parse is only reported, and the component is still appended with mask
      // 0.
      if (const auto mask = parse_decimal<std::uint32_t>(number)) {
        kc.mask = *mask;
      } else if (sink != nullptr) {
        sink->msg(msg::kBadMask, std::string(word).c_str());
      }
    }
    out.components.push_back(kc);
  }
  return out;
}

}  // namespace qarvo::analysis
