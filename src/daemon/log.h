// daemon/log.h: the log writer. Destinations: the log file (-L), the console when not daemonized,
// syslog when daemonized without a log file. Thread-safe.
#pragma once

#include <cstdarg>

namespace qarvo::daemon {

// syslog levels
inline constexpr int kLogError = 3;
inline constexpr int kLogWarn = 4;
inline constexpr int kLogNotice = 5;
inline constexpr int kLogInfo = 6;
inline constexpr int kLogDebug = 7;

void log_msg(int level, const char* tag, const char* fmt, ...) __attribute__((format(printf, 3, 4)));
void log_vmsg(int level, const char* tag, const char* fmt, va_list ap)
    __attribute__((format(printf, 3, 0)));
// As log_msg, with the errno suffix: the last character of the text is replaced by ": ",
// strerror(err) and " (errno %d)\n".
void log_errno(int level, const char* tag, int err, const char* fmt, ...)
    __attribute__((format(printf, 4, 5)));

}  // namespace qarvo::daemon
