/*
 * Sends text on a connected socket: send_printf formats its arguments with string_vprintf and
 * hands the result to send_text, which rejects a negative descriptor before calling send_all.
 */
#include "platform/io.h"
#include "platform/socket_send.h"

#include <sys/socket.h>
#include <sys/types.h>

#include <cerrno>
#include <cstdarg>
#include <new>
#include <string>

#include "platform/log.h"
#include "platform/util.h"

namespace qarvo::platform {
namespace msg {
constexpr char kNoFormatMemory[] = "Could not allocate enough memory for formatting string\n";
}  // namespace msg

bool send_text(std::int64_t fd, std::string_view text) {
  return fd >= 0 && send_all(static_cast<int>(fd), text);
}

bool send_printf(std::int64_t fd, const char* fmt, ...) {
  std::string text;
  try {
    va_list ap;
    va_start(ap, fmt);
    text = string_vprintf(fmt, ap);
    va_end(ap);
  } catch (const std::bad_alloc&) {
    // If memory runs out while formatting, the failure is logged, nothing is sent and false is
    // returned.
    log_msg(kLogError, kCommonLogTag, msg::kNoFormatMemory);
    return false;
  }
  return send_text(fd, text);
}

}  // namespace qarvo::platform
