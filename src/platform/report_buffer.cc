/*
 * Appends printf-formatted lines to a caller's string; append_errno drops the text's last
 * character and adds the error, so "Bad %s\n" ends as "Bad x: <error text> (errno N)\n".
 */
#include "platform/report_buffer.h"

#include <cstdarg>
#include <cstring>

#include "platform/util.h"

namespace qarvo::platform::report {

void append(std::string& out, const char* fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  out += string_vprintf(fmt, ap);
  va_end(ap);
}

void append_errno(std::string& out, int err, const char* fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  std::string text = string_vprintf(fmt, ap);
  va_end(ap);
  if (!text.empty()) text.pop_back();
  out += text;
  append(out, ": %s (errno %d)\n", std::strerror(err), err);
}

}  // namespace qarvo::platform::report
