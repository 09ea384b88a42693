#include "daemon/log.h"

#include <syslog.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "daemon/state.h"
#include "daemon/timefmt.h"

namespace qarvo::daemon {
namespace msg {
constexpr char kTooLong[] = "[Log line way too long: %u/%u bytes]\n";
}  // namespace msg

namespace {

// Room kept for the errno suffix: a message must be shorter than this to get one.
constexpr std::size_t kErrnoRoom = 10;

const char* error_text(int err, char* buf, std::size_t size) {
  // GNU strerror_r may return a static string instead of filling buf.
  const char* text = strerror_r(err, buf, size);
  return text != nullptr ? text : "unknown error";
}

void write_all(std::FILE* f, const std::string& line) {
  std::fwrite(line.data(), 1, line.size(), f);
  std::fflush(f);
}

void write_line(int level, const char* tag, const char* text) {
  DaemonState* s = state_if_alive();
  if (s == nullptr) {
    syslog(level | LOG_LOCAL7, "%s", text);
    return;
  }
  std::FILE* log_file = s->log_file;
  if (log_file != nullptr) write_all(log_file, log_file_line(std::time(nullptr), level, tag, text));
  bool daemonized = s->daemonized.load(std::memory_order_relaxed);
  if (!daemonized) {
    std::FILE* out = (level == kLogError || level == kLogDebug) ? stderr : stdout;
    write_all(out, log_console_line(level, tag, text, s->verbosity.load(std::memory_order_relaxed)));
  } else if (log_file == nullptr) {
    if (!s->syslog_in_use.load(std::memory_order_relaxed)) {
      openlog("QARVO", 0, LOG_DAEMON);
      s->syslog_in_use = true;
    }
    syslog(level | LOG_LOCAL7, "%s", text);
  }
}

// Formats into buf (kLogLineMax bytes); an oversized message becomes the notice, at level 3.
__attribute__((format(printf, 3, 0))) void format_message(int& level, char* buf, const char* fmt,
                                                         va_list ap) {
  int n = std::vsnprintf(buf, kLogLineMax, fmt, ap);
  if (n < 0) {
    buf[0] = '\0';
  } else if (static_cast<std::size_t>(n) >= kLogLineMax) {
    std::snprintf(buf, kLogLineMax, msg::kTooLong, static_cast<unsigned>(n),
                  static_cast<unsigned>(kLogLineMax));
    level = kLogError;
  }
}

std::string tag_prefix(int level, const char* tag, bool file) {
  if (tag == nullptr || tag[0] == '\0') return level == kLogError ? "Error: " : "";
  char buf[128];
  if (file)
    std::snprintf(buf, sizeof buf, "%s %s: ", log_level_name(level), tag);
  else
    std::snprintf(buf, sizeof buf, "[%6s : %8s] ", log_level_name(level), tag);
  return buf;
}

}  // namespace

const char* log_level_name(int level) {
  switch (level) {
    case 3: return "error";
    case 4: return "warn";
    case 5: return "notice";
    case 6: return "info";
    case 7: return "debug";
    default: return "(!?)";
  }
}

std::string log_file_line(std::time_t now, int level, const char* tag, const char* text) {
  std::tm local{};
  localtime_r(&now, &local);
  char when[64];
  if (!format_time(nullptr, when, sizeof when, "%Y-%m-%d_%H:%M:%S", local).ok()) when[0] = '\0';
  char head[128];
  std::snprintf(head, sizeof head, "%lu %s ", static_cast<unsigned long>(now), when);
  std::string line = head;
  line += tag_prefix(level, tag, true);
  line += text;
  return line;
}

std::string log_console_line(int level, const char* tag, const char* text, unsigned long long verbosity) {
  std::string line;
  if (tag == nullptr || tag[0] == '\0' || verbosity == 0)
    line = level == kLogError ? "Error: " : "";
  else
    line = tag_prefix(level, tag, false);
  line += text;
  return line;
}

void log_vmsg(int level, const char* tag, const char* fmt, va_list ap) {
  int saved = errno;
  char text[kLogLineMax];
  format_message(level, text, fmt, ap);
  write_line(level, tag, text);
  errno = saved;
}

void log_msg(int level, const char* tag, const char* fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  log_vmsg(level, tag, fmt, ap);
  va_end(ap);
}

void log_verrno(int level, const char* tag, int err, const char* fmt, va_list ap) {
  int saved = errno;
  // Room beyond the message for the whole errno suffix.
  char text[kLogLineMax + 512];
  format_message(level, text, fmt, ap);
  std::size_t n = std::strlen(text);
  if (n < kLogLineMax - kErrnoRoom) {
    if (n > 0) --n;  // the newline (or whatever ends the message) gives way to ": "
    char ebuf[256];
    std::snprintf(text + n, sizeof text - n, ": %s (errno %d)\n", error_text(err, ebuf, sizeof ebuf), err);
  }
  write_line(level, tag, text);
  errno = saved;
}

void log_errno(int level, const char* tag, int err, const char* fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  log_verrno(level, tag, err, fmt, ap);
  va_end(ap);
}

}  // namespace qarvo::daemon
