// platform/report_buffer.h: the message buffer the endpoint functions (uri, endpoint) report
// into: a std::string to which each report, warning or error is appended as a printf-formatted
// line; the caller prints or logs it. Locks: none.
#pragma once

#include <string>

namespace qarvo::platform::report {

void append(std::string& out, const char* fmt, ...) __attribute__((format(printf, 2, 3)));
// As append, with the last character replaced by ": ", the error text and " (errno %d)\n".
void append_errno(std::string& out, int err, const char* fmt, ...)
    __attribute__((format(printf, 3, 4)));

}  // namespace qarvo::platform::report
