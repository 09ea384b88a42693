#include "daemon/log.h"

#include <cstdio>
#include <cstring>
#include <mutex>

#include "daemon/state.h"

namespace qarvo::daemon {
namespace {
std::mutex g_log_mu;

const char* level_name(int level) {
  switch (level) {
    case 3: return "error";
    case 4: return "warn";
    case 5: return "notice";
    case 6: return "info";
    case 7: return "debug";
    default: return "(!?)";
  }
}
}  // namespace

void log_vmsg(int level, const char* tag, const char* fmt, va_list ap) {
  char text[8192];
  std::vsnprintf(text, sizeof text, fmt, ap);
  std::lock_guard lock(g_log_mu);
  std::fprintf(stderr, "[%6s : %8s] %s", level_name(level), tag, text);
}

void log_msg(int level, const char* tag, const char* fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  log_vmsg(level, tag, fmt, ap);
  va_end(ap);
}

void log_errno(int level, const char* tag, int err, const char* fmt, ...) {
  char text[8192];
  va_list ap;
  va_start(ap, fmt);
  std::vsnprintf(text, sizeof text - 128, fmt, ap);
  va_end(ap);
  std::size_t n = std::strlen(text);
  if (n > 0) --n;
  std::snprintf(text + n, sizeof text - n, ": %s (errno %d)\n", std::strerror(err), err);
  log_msg(level, tag, "%s", text);
}

}  // namespace qarvo::daemon
