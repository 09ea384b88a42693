/*
 * Turns a user-given aspect name into its key name, or refuses it, optionally reporting to sink.
 * Only letters, digits, '_' and '.' are kept, each passed through ascii_lower.
 */
#include "analysis/aspect_name.h"

#include "common/text.h"

namespace qarvo::analysis {
namespace {

namespace msg {
inline constexpr char kTooLong[] = "Aspect name '%s' is too long, at most %u characters\n";
inline constexpr char kEmpty[] = "Aspect name '%s' has no letters, digits, '_' or '.'\n";
}  // namespace msg

bool kept(char c) noexcept {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' ||
         c == '.';
}

}  // namespace

AspectKeyName aspect_key_name(MessageSink* sink, std::string_view given) {
  // The limit applies to the raw input, so a name that is too long is refused even if filtering
  // would shorten it.
  if (given.size() > kMaxAspectName) {
    if (sink != nullptr) {
      sink->msg(msg::kTooLong, std::string(given).c_str(), static_cast<unsigned>(kMaxAspectName));
    }
    return {kRefused, {}};
  }
  std::string name;
  // Other characters are dropped silently: "web-port v4" becomes "webportv4".
  for (char c : given) {
    if (kept(c)) name += ascii_lower(c);
  }
  if (name.empty()) {
    if (sink != nullptr) sink->msg(msg::kEmpty, std::string(given).c_str());
    return {kRefused, {}};
  }
  return {kOk, std::move(name)};
}

}  // namespace qarvo::analysis
