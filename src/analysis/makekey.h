// analysis/makekey.h: making aspect keys from command words (`site aspect makekey`), one word per
// component: numbers by the component's value type, AS numbers in their forms, host names or
// addresses with an optional prefix length (a name resolving to several addresses makes one key
// per address), "*" for a zero component. The words come from clients: every number is checked
// whole against its width and the number of keys is bounded (kMaxMadeKeys).
//
// Host names are resolved here, so the caller must hold no lock while calling: copy the selected
// aspect's components under the aspects lock first.
#pragma once

#include <cstddef>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "analysis/aspect_key.h"
#include "common/message_sink.h"
#include "common/status.h"
#include "platform/address.h"

namespace qarvo::analysis {

inline constexpr std::size_t kMaxMadeKeys = 512;
// Longest address word ("host/prefix") accepted.
inline constexpr std::size_t kMaxAddressWord = 128;

// The outcome of resolving one host: on success the addresses (prefix 128, IPv4 IPv4-mapped) in
// the resolver's order; on failure the resolver's error code and text.
struct ResolvedHost {
  int error = 0;
  std::string error_text;
  std::vector<platform::Address> addresses;
};

class HostResolver {
 public:
  virtual ~HostResolver() = default;
  virtual ResolvedHost resolve(const std::string& host) const = 0;
};

// Numeric addresses and names through the system resolver (IPv4 and IPv6, duplicates dropped).
const HostResolver& system_resolver() noexcept;

// Makes the keys for `words` (one per component of `components`, in order) and writes each as
// lower-case hex on its own data line to sink. Returns 200, or the error's code after writing its
// text: a count mismatch 404, a bad number or AS number 304, a bad prefix or a failed resolution
// 500, too many keys 403, no key at all 304. Component masks are not applied.
Status makekey(MessageSink& sink, std::span<const KeyComponent> components,
               std::span<const std::string_view> words, const HostResolver& resolver);

}  // namespace qarvo::analysis
