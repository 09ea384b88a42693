// Endpoint lists and addresses from configuration files and commands: the URI parser, the word
// splitter and the address parser, with the address text round trip as invariant.
#include <cstdint>
#include <string>
#include <string_view>

#include "daemon/address.h"
#include "daemon/endpoint.h"
#include "daemon/util.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  std::string messages;
  for (const std::string& word : qarvo::daemon::word_split(text)) {
    qarvo::daemon::Uri uri;
    if (qarvo::daemon::parse_uri(messages, word, "9084", uri)) {
      if (uri.host.size() > 1024 || uri.service.size() > 31) __builtin_trap();
    }
  }
  qarvo::daemon::Address a;
  if (qarvo::daemon::address_parse(text, a) == 1) {
    std::string printed = qarvo::daemon::address_format(a);
    qarvo::daemon::Address b;
    if (qarvo::daemon::address_parse(printed, b) != 1 || !(a == b)) __builtin_trap();
  }
  return 0;
}
