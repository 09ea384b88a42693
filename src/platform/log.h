// platform/log.h: the log writer. Destinations: the log file (-L); the console while not daemonized
// (standard error for errors and debug lines, standard output otherwise); syslog (identity "QARVO")
// when daemonized without a log file, and before the daemon state exists or after it was freed.
// Callable from any thread, but not from signal handlers (it formats, reads the local time and may
// call syslog): no lock of its own, each destination gets the whole line in one write. Handlers
// write fixed lines instead, prepared ahead of time (log_prepare_fixed) and written with write(2)
// only (log_write_fixed).
#pragma once

#include <cstdarg>
#include <cstddef>
#include <ctime>
#include <string>

namespace qarvo::platform {

// syslog levels
inline constexpr int kLogError = 3;
inline constexpr int kLogWarn = 4;
inline constexpr int kLogNotice = 5;
inline constexpr int kLogInfo = 6;
inline constexpr int kLogDebug = 7;

// The longest message the writer takes; longer ones are replaced by a level-3 notice.
inline constexpr std::size_t kLogLineMax = 16384;

void log_msg(int level, const char* tag, const char* fmt, ...) __attribute__((format(printf, 3, 4)));
void log_vmsg(int level, const char* tag, const char* fmt, va_list ap)
    __attribute__((format(printf, 3, 0)));
// As log_msg, with the errno suffix: the last character of the text is replaced by ": ",
// strerror(err) and " (errno %d)\n".
void log_errno(int level, const char* tag, int err, const char* fmt, ...)
    __attribute__((format(printf, 4, 5)));
void log_verrno(int level, const char* tag, int err, const char* fmt, va_list ap)
    __attribute__((format(printf, 4, 0)));

// The name printed for a level ("error", "warn", "notice", "info", "debug", else "(!?)").
const char* log_level_name(int level);

// The pieces of one line, exposed for the tests: the log-file line and the console line of an
// already formatted message.
std::string log_file_line(std::time_t now, int level, const char* tag, const char* text);
std::string log_console_line(int level, const char* tag, const char* text, unsigned long long verbosity);

// Fixed lines for signal handlers. Each of kFixedLines slots holds one message, formatted for the
// destinations the log writer uses right now (log file, console, or syslog through a datagram
// socket to /dev/log opened while preparing), together with the local time zone's offset.
// Preparing is not async-signal-safe; prepare again when the destinations or the time zone may
// have changed. A slot may be prepared while a handler writes it (two copies, switched
// atomically).
inline constexpr unsigned kFixedLines = 8;
void log_prepare_fixed(unsigned slot, int level, const char* tag, const char* text);
// Writes the slot's line with write(2)/send(2) and nothing else: async-signal-safe. The log-file
// line gets the current time stamp; an unprepared slot writes nothing.
void log_write_fixed(unsigned slot) noexcept;
// Drops the prepared destinations of every slot (before the log file is closed), so a handler
// never writes to a descriptor that was closed and reused.
void log_forget_fixed() noexcept;
// The log-file time stamp "%lu %Y-%m-%d_%H:%M:%S " for Unix time `now` at `utc_offset` seconds
// east of UTC, formatted without the C library: async-signal-safe. Writes at most 48 bytes and
// returns the length (no terminator).
std::size_t log_stamp(char* out, std::time_t now, long utc_offset) noexcept;

}  // namespace qarvo::platform
