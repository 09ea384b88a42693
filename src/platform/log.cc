/*
 * Formats log messages and writes each as one line: to the log file, to the console while not
 * daemonized, and to syslog when the daemon state is gone or a daemon has no log file. Ordinary
 * calls format into stack buffers and leave errno as it was. For signal handlers,
 * log_prepare_fixed builds a line ahead of time, under a mutex, into the idle one of a slot's two
 * copies and publishes it with a release store. log_write_fixed then needs only an acquire load, a
 * stamp built by hand, and raw write and send calls.
 */
#include "platform/log.h"

#include <sys/socket.h>
#include <sys/un.h>
#include <syslog.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <mutex>

#include "platform/state.h"
#include "platform/timefmt.h"

namespace qarvo::platform {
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
  // A failed time format leaves the date empty, so the head still starts with the epoch seconds.
  if (!format_time(nullptr, when, sizeof when, "%Y-%m-%d_%H:%M:%S", local).ok()) when[0] = '\0';
  std::snprintf(buf, size, "%lu %s ", static_cast<unsigned long>(now), when);
}

void tag_prefix(char* buf, std::size_t size, int level, const char* tag, bool file) {
  // Without a tag only errors get a prefix, "Error: "; file lines name the level and tag plainly,
  // and console lines pad them inside brackets.
  if (tag == nullptr || tag[0] == '\0') {
    std::snprintf(buf, size, "%s", level == kLogError ? "Error: " : "");
  } else if (file) {
    std::snprintf(buf, size, "%s %s: ", log_level_name(level), tag);
  } else {
    std::snprintf(buf, size, "[%6s : %8s] ", log_level_name(level), tag);
  }
}

void console_prefix(char* buf, std::size_t size, int level, const char* tag, unsigned long long verbosity) {
  // Verbosity 0 hides the tag on the console.
  if (verbosity == 0)
    tag_prefix(buf, size, level, "", false);
  else
    tag_prefix(buf, size, level, tag, false);
}

// One line in one write, so lines of different threads don't interleave.
void write_line_to(std::FILE* f, const char* head, const char* prefix, const char* text) {
  // The buffer has room beyond kLogLineMax for the head and prefix; snprintf returns the length it
  // wanted, so a longer result is cut to the buffer.
  char line[kLogLineMax + 1024];
  int n = std::snprintf(line, sizeof line, "%s%s%s", head, prefix, text);
  if (n < 0) return;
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
  // The file copy does not stop the console copy: before daemonizing a line goes to both, and
  // syslog is used only by a daemon without a log file.
  bool daemonized = s->daemonized.load(std::memory_order_relaxed);
  if (!daemonized) {
    std::FILE* out = (level == kLogError || level == kLogDebug) ? stderr : stdout;
    char prefix[192];
    console_prefix(prefix, sizeof prefix, level, tag, s->verbosity.load(std::memory_order_relaxed));
    write_line_to(out, "", prefix, text);
  } else if (log_file == nullptr) {
    // openlog runs once, on a daemon's first syslog line, and syslog_in_use records that it has.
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
  // vsnprintf returns the length the whole message needs, so n >= kLogLineMax means the text was
  // cut; it is then replaced by the notice with both sizes, and the level is raised to error.
  int n = std::vsnprintf(buf, kLogLineMax, fmt, ap);
  if (n < 0) {
    buf[0] = '\0';
  } else if (static_cast<std::size_t>(n) >= kLogLineMax) {
    std::snprintf(buf, kLogLineMax, msg::kTooLong, static_cast<unsigned>(n),
                  static_cast<unsigned>(kLogLineMax));
    level = kLogError;
  }
}

// ---- fixed lines for signal handlers

constexpr std::size_t kFixedMax = 1024;
constexpr std::size_t kStampMax = 48;
constexpr char kSyslogIdent[] = "QARVO";

// A line built before a signal arrives; the file part lacks the time stamp, which log_write_fixed
// puts in front when it writes.
struct FixedLine {
  char file_part[kFixedMax];  // after the time stamp: prefix and text
  std::size_t file_len = 0;
  char console[kFixedMax];
  std::size_t console_len = 0;
  int console_fd = -1;
  char syslog_msg[kFixedMax];
  std::size_t syslog_len = 0;
  long utc_offset = 0;
};

// Two copies let a new preparation fill one while a handler may still be reading the other.
struct FixedSlot {
  FixedLine copies[2];
  std::atomic<int> active{-1};  // the copy handlers read; -1 before the first prepare
};

FixedSlot g_fixed[kFixedLines];
std::mutex g_fixed_mu;                 // serialises preparing
// Shared by all slots: each prepare overwrites it, and log_forget_fixed stops file writes from
// every slot at once.
std::atomic<int> g_fixed_file_fd{-1};  // the log file's descriptor as last prepared
std::atomic<int> g_syslog_fd{-1};      // opened on first need, kept for the process' life

// Copies what fits of a formatted text.
std::size_t put_text(char* out, std::size_t size, const std::string& text) {
  std::size_t n = text.size() < size ? text.size() : size;
  std::memcpy(out, text.data(), n);
  return n;
}

// The first caller connects and keeps the descriptor; on failure it returns -1 and a later call
// tries again.
int syslog_socket() {
  int fd = g_syslog_fd.load();
  if (fd >= 0) return fd;
  fd = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  struct sockaddr_un sa {};
  sa.sun_family = AF_UNIX;
  std::snprintf(sa.sun_path, sizeof sa.sun_path, "%s", "/dev/log");
  if (::connect(fd, reinterpret_cast<struct sockaddr*>(&sa), sizeof sa) != 0) {
    ::close(fd);
    return -1;
  }
  g_syslog_fd = fd;
  return fd;
}

// Writes the decimal digits of v; returns their count.
std::size_t put_decimal(char* out, unsigned long long v, int min_digits) {
  // Digits are collected least significant first, padded with zeros to min_digits, and then
  // reversed; for example, 7 with min_digits 2 gives "07".
  char rev[24];
  int n = 0;
  do {
    rev[n++] = static_cast<char>('0' + v % 10);
    v /= 10;
  } while (v != 0);
  while (n < min_digits) rev[n++] = '0';
  for (int i = 0; i < n; ++i) out[i] = rev[n - 1 - i];
  return static_cast<std::size_t>(n);
}

}  // namespace

// Builds "<epoch seconds> YYYY-MM-DD_HH:MM:SS " with integer arithmetic only, so signal handlers
// can use it; local time is now plus utc_offset.
std::size_t log_stamp(char* out, std::time_t now, long utc_offset) noexcept {
  std::size_t n = put_decimal(out, static_cast<unsigned long>(now), 1);
  out[n++] = ' ';
  // Days since 1970-01-01 to the civil date (proleptic Gregorian calendar).
  long long t = static_cast<long long>(now) + utc_offset;
  // Floor division puts times before the epoch on the previous day: t = -1 gives days -1 and secs
  // 86399, which reads 23:59:59.
  long long days = t >= 0 ? t / 86400 : -((-t + 86399) / 86400);
  long long secs = t - days * 86400;
  long long z = days + 719468;
  // Subtracting first makes the division round down for negative z as well.
  long long era = (z >= 0 ? z : z - 146096) / 146097;
  long long doe = z - era * 146097;
  long long yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  long long doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  long long mp = (5 * doy + 2) / 153;
  long long day = doy - (153 * mp + 2) / 5 + 1;
  long long month = mp < 10 ? mp + 3 : mp - 9;
  long long year = yoe + era * 400 + (month <= 2 ? 1 : 0);
  // A year outside 0..9999 becomes 0000, so the year always has exactly four digits.
  if (year < 0 || year > 9999) year = 0;
  n += put_decimal(out + n, static_cast<unsigned long long>(year), 4);
  out[n++] = '-';
  n += put_decimal(out + n, static_cast<unsigned long long>(month), 2);
  out[n++] = '-';
  n += put_decimal(out + n, static_cast<unsigned long long>(day), 2);
  out[n++] = '_';
  n += put_decimal(out + n, static_cast<unsigned long long>(secs / 3600), 2);
  out[n++] = ':';
  n += put_decimal(out + n, static_cast<unsigned long long>(secs / 60 % 60), 2);
  out[n++] = ':';
  n += put_decimal(out + n, static_cast<unsigned long long>(secs % 60), 2);
  out[n++] = ' ';
  return n;
}

// Not for signal handlers itself, since it builds std::string values and takes g_fixed_mu; an
// out-of-range slot is ignored.
void log_prepare_fixed(unsigned slot, int level, const char* tag, const char* text) {
  if (slot >= kFixedLines) return;
  std::lock_guard lock(g_fixed_mu);
  FixedSlot& fs = g_fixed[slot];
  // Fills the copy handlers are not reading: 1 when 0 is active, otherwise 0, which also covers -1
  // before the first prepare.
  const int next = fs.active.load() == 0 ? 1 : 0;
  FixedLine& l = fs.copies[next];
  // The reset gives unused parts length 0, so log_write_fixed skips them.
  l = FixedLine{};
  // The UTC offset is taken here because log_write_fixed cannot call localtime; a change of offset
  // shows only after the next prepare.
  l.utc_offset = utc_offset_now();
  bool to_syslog = false;
  int file_fd = -1;
  if (DaemonState* s = state_if_alive(); s == nullptr) {
    to_syslog = true;
  } else {
    if (s->log_file != nullptr) {
      // Only the descriptor is kept, and log_write_fixed writes to it directly rather than through
      // the FILE.
      file_fd = ::fileno(s->log_file);
      char prefix[192];
      tag_prefix(prefix, sizeof prefix, level, tag, true);
      l.file_len = put_text(l.file_part, kFixedMax, std::string(prefix) + text);
    }
    if (!s->daemonized.load()) {
      l.console_fd = (level == kLogError || level == kLogDebug) ? STDERR_FILENO : STDOUT_FILENO;
      l.console_len = put_text(l.console, kFixedMax,
                               log_console_line(level, tag, text, s->verbosity.load()));
    } else if (s->log_file == nullptr) {
      to_syslog = true;
    }
  }
  // The line carries its own priority header, since it goes straight to the socket rather than
  // through syslog(3); with no socket the part stays empty.
  if (to_syslog && syslog_socket() >= 0) {
    char head[32];
    std::snprintf(head, sizeof head, "<%d>%s: ", level | LOG_LOCAL7, kSyslogIdent);
    l.syslog_len = put_text(l.syslog_msg, kFixedMax, std::string(head) + text);
  }
  g_fixed_file_fd = file_fd;
  // The release store comes after the copy is complete, so a handler that sees the new index also
  // sees the whole line.
  fs.active.store(next, std::memory_order_release);
}

void log_write_fixed(unsigned slot) noexcept {
  if (slot >= kFixedLines) return;
  // Pairs with the release store in log_prepare_fixed.
  const int a = g_fixed[slot].active.load(std::memory_order_acquire);
  if (a < 0) return;
  const FixedLine& l = g_fixed[slot].copies[a];
  const int saved = errno;
  if (const int fd = g_fixed_file_fd.load(); fd >= 0 && l.file_len > 0) {
    char line[kStampMax + kFixedMax];
    // The stamp is taken at write time, so the file line shows when the handler ran.
    std::size_t n = log_stamp(line, std::time(nullptr), l.utc_offset);
    std::memcpy(line + n, l.file_part, l.file_len);
    (void)!::write(fd, line, n + l.file_len);
  }
  if (l.console_fd >= 0 && l.console_len > 0) {
    (void)!::write(l.console_fd, l.console, l.console_len);
  }
  if (const int fd = g_syslog_fd.load(); fd >= 0 && l.syslog_len > 0) {
    (void)::send(fd, l.syslog_msg, l.syslog_len, MSG_NOSIGNAL | MSG_DONTWAIT);
  }
  errno = saved;
}

// Later log_write_fixed calls write no file part until a prepare sets a descriptor again.
void log_forget_fixed() noexcept { g_fixed_file_fd = -1; }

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
  // errno is restored, so a log call between a failing call and its errno check leaves errno
  // intact.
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
  // Only messages shorter than kLogLineMax - 10 get the suffix; for example, "open x\n" with err 2
  // becomes "open x: No such file or directory (errno 2)\n", held by the extra 512 bytes of text.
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

}  // namespace qarvo::platform
