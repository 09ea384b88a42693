/*
 * Formats printf-style messages into fixed stack buffers and writes each one as a single line to
 * the destinations the daemon state selects: the log file, the console while not daemonized, and
 * syslog otherwise or when no state exists. log_msg and log_errno are the entry points; both leave
 * errno unchanged. Messages over kLogLineMax are replaced by a too-long notice at error level.
 */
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

// The pieces in front of a message, formatted into caller buffers (no heap: signal handlers log).
void file_head(char* buf, std::size_t size, std::time_t now) {
  std::tm local{};
  localtime_r(&now, &local);
  char when[64];
  // A failed time format leaves the time empty; the epoch seconds are still written.
  if (!format_time(nullptr, when, sizeof when, "%Y-%m-%d_%H:%M:%S", local).ok()) when[0] = '\0';
  std::snprintf(buf, size, "%lu %s ", static_cast<unsigned long>(now), when);
}

// For level 4 and tag "cli" the prefix is "warn cli: " in the file and "[  warn :      cli] " on
// the console. An empty or null tag gives "Error: " for errors and nothing for other levels.
void tag_prefix(char* buf, std::size_t size, int level, const char* tag, bool file) {
  if (tag == nullptr || tag[0] == '\0') {
    std::snprintf(buf, size, "%s", level == kLogError ? "Error: " : "");
  } else if (file) {
    std::snprintf(buf, size, "%s %s: ", log_level_name(level), tag);
  } else {
    std::snprintf(buf, size, "[%6s : %8s] ", log_level_name(level), tag);
  }
}

void console_prefix(char* buf, std::size_t size, int level, const char* tag, unsigned long long verbosity) {
  // At verbosity 0 the console shows no level or tag, only "Error: " before errors.
  if (verbosity == 0)
    tag_prefix(buf, size, level, "", false);
  else
    tag_prefix(buf, size, level, tag, false);
}

// One line in one write, so lines of different threads don't interleave.
void write_line_to(std::FILE* f, const char* head, const char* prefix, const char* text) {
  char line[kLogLineMax + 1024];
  int n = std::snprintf(line, sizeof line, "%s%s%s", head, prefix, text);
  if (n < 0) return;
  // A line longer than the buffer is cut to the buffer size minus one, which is what snprintf
  // kept.
  std::size_t len = static_cast<std::size_t>(n) < sizeof line ? static_cast<std::size_t>(n) : sizeof line - 1;
  std::fwrite(line, 1, len, f);
  std::fflush(f);
}

void write_line(int level, const char* tag, const char* text) {
  DaemonState* s = state_if_alive();
  if (s == nullptr) {
    syslog(level | LOG_LOCAL7, "%s", text);
    return;
  }
  std::FILE* log_file = s->log_file;
  if (log_file != nullptr) {
    char head[128], prefix[192];
    file_head(head, sizeof head, std::time(nullptr));
    tag_prefix(prefix, sizeof prefix, level, tag, true);
    write_line_to(log_file, head, prefix, text);
  }
  // Writing to the log file does not stop console output; syslog is used only when daemonized with
  // no log file.
  bool daemonized = s->daemonized.load(std::memory_order_relaxed);
  if (!daemonized) {
    std::FILE* out = (level == kLogError || level == kLogDebug) ? stderr : stdout;
    char prefix[192];
    console_prefix(prefix, sizeof prefix, level, tag, s->verbosity.load(std::memory_order_relaxed));
    write_line_to(out, "", prefix, text);
  } else if (log_file == nullptr) {
    if (!s->syslog_in_use.load(std::memory_order_relaxed)) {
      // openlog runs once, on the first syslog line written while the state exists.
      openlog("QARVO", 0, LOG_DAEMON);
      s->syslog_in_use = true;
    }
    syslog(level | LOG_LOCAL7, "%s", text);
  }
}

// Formats into buf (kLogLineMax bytes); an oversized message becomes the notice, at level 3.
__attribute__((format(printf, 3, 0))) void format_message(int& level, char* buf, const char* fmt,
                                                         va_list ap) {
  // A 20000-byte message becomes "[Log line way too long: 20000/16384 bytes]" and its level
  // becomes error. A format failure leaves an empty text.
  int n = std::vsnprintf(buf, kLogLineMax, fmt, ap);
  if (n < 0) {
    buf[0] = '\0';
  } else if (static_cast<std::size_t>(n) >= kLogLineMax) {
    std::snprintf(buf, kLogLineMax, msg::kTooLong, static_cast<unsigned>(n),
                  static_cast<unsigned>(kLogLineMax));
    level = kLogError;
  }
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
  char head[128], prefix[192];
  file_head(head, sizeof head, now);
  tag_prefix(prefix, sizeof prefix, level, tag, true);
  return std::string(head) + prefix + text;
}

std::string log_console_line(int level, const char* tag, const char* text, unsigned long long verbosity) {
  char prefix[192];
  console_prefix(prefix, sizeof prefix, level, tag, verbosity);
  return std::string(prefix) + text;
}

void log_vmsg(int level, const char* tag, const char* fmt, va_list ap) {
  // errno is saved and restored so a caller can log a failure and still inspect errno afterwards.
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
  // "Socket Accept failed\n" (21 bytes) loses its newline and gains ": <reason> (errno <n>)\n". A
  // message of 16374 bytes or more gets no suffix. The 512 extra bytes of text hold the suffix.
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
