// Endpoint lists and addresses from configuration files and commands: the URI parser, the word
// splitter and the address parser, with the address text round trip as invariant.
#include <cstdint>
#include <string>
#include <string_view>

#include "platform/address.h"
#include "platform/uri.h"
#include "platform/util.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  std::string messages;
  for (const std::string& word : qarvo::platform::word_split(text)) {
    qarvo::platform::Uri uri;
    if (qarvo::platform::parse_uri(messages, word, "9084", uri)) {
      if (uri.host.size() > 1024 || uri.service.size() > 31) __builtin_trap();
    }
  }
  qarvo::platform::Address a;
  if (qarvo::platform::address_parse(text, a) == 1) {
    std::string printed = qarvo::platform::address_format(a);
    qarvo::platform::Address b;
    if (qarvo::platform::address_parse(printed, b) != 1 || !(a == b)) __builtin_trap();
  }
  return 0;
}
