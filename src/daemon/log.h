// daemon/log.h: the log writer. Destinations: the log file (-L); the console while not daemonized
// (standard error for errors and debug lines, standard output otherwise); syslog (identity "QARVO")
// when daemonized without a log file, and before the daemon state exists or after it was freed.
// Callable from any thread and from signal handlers: no lock of its own, each destination gets the
// whole line in one write.
#pragma once

#include <cstdarg>
#include <cstddef>
#include <ctime>
#include <string>

namespace qarvo::daemon {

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

}  // namespace qarvo::daemon
