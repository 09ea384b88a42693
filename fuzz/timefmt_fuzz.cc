// Time formats (report and file names come from users) through the formatter.
#include <cstdint>
#include <cstring>
#include <ctime>
#include <string>

#include "cli/context.h"
#include "platform/timefmt.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 4) return 0;
  std::tm tm{};
  tm.tm_year = 100 + data[0] % 60;
  tm.tm_mon = data[1] % 14;   // sometimes out of bounds
  tm.tm_wday = data[2] % 9;   // sometimes out of bounds
  tm.tm_yday = data[3] % 366;
  tm.tm_mday = 1 + data[3] % 31;
  tm.tm_hour = data[0] % 24;
  tm.tm_min = data[1] % 60;
  tm.tm_sec = data[2] % 60;
  std::string fmt(reinterpret_cast<const char*>(data) + 4, size - 4);
  fmt = fmt.c_str();
  char out[64];
  qarvo::cli::Context ctx;
  std::size_t out_size = 1 + data[1] % sizeof out;
  (void)qarvo::platform::format_time(&ctx, out, out_size, fmt.c_str(), tm);
  if (std::strlen(out) >= out_size) __builtin_trap();
  return 0;
}
