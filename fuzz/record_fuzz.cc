// Lines of user and site information files through the record parser.
#include <cstdint>
#include <string>
#include <string_view>

#include "cli/context.h"
#include "platform/record.h"

namespace {
struct Rec {
  std::string name;
  std::string any;
  qarvo::platform::Address net;
  std::uint32_t u32 = 0;
  std::uint64_t u64 = 0;
  std::uint64_t flag = 0;
};
const qarvo::platform::ParseRule<Rec> kRules[] = {
    {"name", 1, &Rec::name},        {"any", 0, &Rec::any},
    {"count", 5, nullptr, &Rec::u32}, {"uid", 6, nullptr, nullptr, &Rec::u64},
    {"sex", 7, nullptr, nullptr, &Rec::flag}, {"net", 8, nullptr, nullptr, nullptr, &Rec::net},
};
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view input(reinterpret_cast<const char*>(data), size);
  // r is reused across lines, so each line parses into what the earlier lines left there, and the
  // name check below covers the accumulated record.
  Rec r;
  qarvo::cli::Context ctx;
  while (!input.empty()) {
    std::size_t nl = input.find('\n');
    std::string_view line = input.substr(0, nl);
    (void)qarvo::platform::parse_line<Rec>(&ctx, line, " ", kRules, r);
    // After any line, a name longer than 127 bytes traps.
    if (r.name.size() > 127) __builtin_trap();
    // A last line without a newline has nl equal to npos; the rest of the input is then dropped
    // and the loop ends.
    input.remove_prefix(nl == std::string_view::npos ? input.size() : nl + 1);
  }
  return 0;
}
