// Command lines from clients and configuration files through the argument splitter.
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "cli/context.h"
#include "platform/args.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string line(reinterpret_cast<const char*>(data), size);
  line = line.c_str();  // the splitter works on terminated text
  // Measured after the cut at the first NUL, so every argument must end within this length.
  const std::size_t len = line.size();
  std::vector<char*> slots(8);
  qarvo::cli::Context ctx;
  int n = qarvo::platform::split_args(&ctx, line.data(), slots);
  if (n > 0) {
    for (int i = 0; i < n; ++i) {
      char* a = slots[static_cast<std::size_t>(i)];
      // Each returned argument must start inside line and end within its terminated text.
      if (a < line.data() || a + std::strlen(a) > line.data() + len) __builtin_trap();
    }
  }
  // A second split with 128 slots and no context, run on a fresh copy because split_args takes
  // writable text.
  std::vector<char*> many(128);
  std::string copy(reinterpret_cast<const char*>(data), size);
  copy = copy.c_str();
  (void)qarvo::platform::split_args(nullptr, copy.data(), many);
  return 0;
}
