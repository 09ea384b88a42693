#include "admin/host_info.h"

#include <strings.h>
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
#include "platform/child.h"

namespace qarvo::admin {

Status host_info_report(MessageSink& ctx) {
  struct utsname u {};
  if (::uname(&u) == 0) {
    ctx.data(msg::kPlatform, u.sysname);
    ctx.data(msg::kRelease, u.release);
  }
  if (std::FILE* f = std::fopen("/proc/uptime", "re")) {
    double up = 0;
    if (std::fscanf(f, "%lf", &up) == 1 && up >= 0)
      ctx.data("%s", uptime_line(msg::kUptimePrefix, static_cast<unsigned long long>(up)).c_str());
    else
      ctx.data("%s%s\n", msg::kUptimePrefix, msg::kBadUptime);
    std::fclose(f);
  } else {
    ctx.data("%s%s\n", msg::kUptimePrefix, msg::kNoUptime);
  }
  long cpus = ::sysconf(_SC_NPROCESSORS_ONLN);
  ctx.data(msg::kCpuCount, static_cast<unsigned>(cpus > 0 ? cpus : 0));
  if (std::FILE* f = std::fopen("/proc/cpuinfo", "re")) {
    char line[2048];
    while (std::fgets(line, sizeof line, f) != nullptr) {
      if (strncasecmp(line, "model name", 10) != 0) continue;
      const char* colon = std::strchr(line, ':');
      if (colon) ctx.data(msg::kCpuModel, trimmed(colon + 1).c_str());
      break;
    }
    std::fclose(f);
  }
  if (std::FILE* f = std::fopen("/proc/meminfo", "re")) {
    char line[1024];
    while (std::fgets(line, sizeof line, f) != nullptr) {
      if (std::strncmp(line, "Mem", 3) != 0) continue;
      const char* colon = std::strchr(line, ':');
      if (colon == nullptr) continue;
      std::string name(line, static_cast<std::size_t>(colon - line));
      char* end = nullptr;
      errno = 0;
      unsigned long long value = std::strtoull(colon + 1, &end, 10);
      if (end == colon + 1 || errno != 0) {
        ctx.data(msg::kMemInvalid);
        continue;
      }
      ctx.data(msg::kMemLine, name.c_str(), value);
    }
    std::fclose(f);
  }
  if (platform::CommandReader lsb; lsb.open("lsb_release -a 2>/dev/null")) {
    char line[1024];
    while (std::fgets(line, sizeof line, lsb.stream()) != nullptr) ctx.data("%s", line);
  }
  return kOk;
}

}  // namespace qarvo::admin
