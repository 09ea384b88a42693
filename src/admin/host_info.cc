/*
 * Gathers details about the host and writes each as a data line to the sink: the uname system name
 * and release, the uptime, the online processor count, the processor model, the Mem lines of
 * /proc/meminfo and the output of lsb_release. Each source is read independently, so one that
 * fails only drops its own lines, except uptime, which gets a note in its place. Nothing is cached
 * between calls, and the report always returns kOk.
 */
#include "admin/host_info.h"

#include <sys/utsname.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "admin/system_cmd.h"
#include "admin/system_handlers.h"
#include "admin/system_msg.h"
#include "common/text.h"
#include "platform/child.h"
#include "platform/io.h"

namespace qarvo::admin {

Status host_info_report(MessageSink& ctx) {
  struct utsname u {};
  if (::uname(&u) == 0) {
    ctx.data(msg::kPlatform, u.sysname);
    ctx.data(msg::kRelease, u.release);
  }
  if (std::FILE* f = std::fopen("/proc/uptime", "re")) {
    double up = 0;
    // The first number in /proc/uptime is seconds with a fraction; the cast truncates, so 12345.67
    // is reported as 12345, and an unreadable or negative value prints the bad-uptime note
    // instead.
    if (std::fscanf(f, "%lf", &up) == 1 && up >= 0)
      ctx.data("%s", uptime_line(msg::kUptimePrefix, static_cast<unsigned long long>(up)).c_str());
    else
      ctx.data("%s%s\n", msg::kUptimePrefix, msg::kBadUptime);
    std::fclose(f);
  } else {
    ctx.data("%s%s\n", msg::kUptimePrefix, msg::kNoUptime);
  }
  long cpus = ::sysconf(_SC_NPROCESSORS_ONLN);
  // sysconf returns -1 when the count is unknown, and that is clamped to 0 rather than cast to a
  // huge unsigned value.
  ctx.data(msg::kCpuCount, static_cast<unsigned>(cpus > 0 ? cpus : 0));
  if (auto file = platform::LineReader::open("/proc/cpuinfo", kInfoLine)) {
    while (file->next()) {
      const char* line = file->line().c_str();
      if (!istarts_with(line, "model name")) continue;
      const char* colon = std::strchr(line, ':');
      if (colon) ctx.data(msg::kCpuModel, trimmed(colon + 1).c_str());
      // Only the first "model name" line is used (one per processor is typical), and the loop
      // stops there even when that line has no colon.
      break;
    }
  }
  if (auto file = platform::LineReader::open("/proc/meminfo", kInfoLine)) {
    while (file->next()) {
      const char* line = file->line().c_str();
      // The three-byte prefix picks every line whose name starts with "Mem" (e.g. MemTotal,
      // MemFree); the name is the text before the colon, and a line without a colon is skipped
      // silently.
      if (std::strncmp(line, "Mem", 3) != 0) continue;
      const char* colon = std::strchr(line, ':');
      if (colon == nullptr) continue;
      std::string name(line, static_cast<std::size_t>(colon - line));
      const auto value = parse_decimal_lenient<unsigned long long>(colon + 1);
      if (!value.any_digits || value.overflow) {
        ctx.data(msg::kMemInvalid);
        continue;
      }
      ctx.data(msg::kMemLine, name.c_str(), value.value);
    }
  }
  // stderr is discarded so only the command's report reaches the reply; a line longer than 1023
  // bytes arrives split across several data calls.
  if (platform::CommandReader lsb; lsb.open("lsb_release -a 2>/dev/null")) {
    char line[1024];
    while (std::fgets(line, sizeof line, lsb.stream()) != nullptr) ctx.data("%s", line);
  }
  return kOk;
}

}  // namespace qarvo::admin
