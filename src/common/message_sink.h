// common/message_sink.h: where a module below the interpreter writes what it has to say to the
// one who asked (a client's context, a system context, a test). Low layers take a MessageSink*
// instead of the interpreter's context; a null sink means "nobody asked": the caller logs instead.
#pragma once

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <string>

namespace qarvo {

class MessageSink {
 public:
  virtual ~MessageSink() = default;

  // The one primitive: a message (is_data false; may be hidden, e.g. in clean-output mode) or a
  // data line (always shown), formatted printf-style.
  virtual void vprint(bool is_data, const char* fmt, va_list ap)
      __attribute__((format(printf, 3, 0))) = 0;

  void msg(const char* fmt, ...) __attribute__((format(printf, 2, 3))) {
    va_list ap;
    va_start(ap, fmt);
    vprint(false, fmt, ap);
    va_end(ap);
  }
  void data(const char* fmt, ...) __attribute__((format(printf, 2, 3))) {
    va_list ap;
    va_start(ap, fmt);
    vprint(true, fmt, ap);
    va_end(ap);
  }
  // A message whose last character is replaced by ": ", strerror(err) and " (errno %d)\n".
  void msg_errno(int err, const char* fmt, ...) __attribute__((format(printf, 3, 4))) {
    va_list ap;
    va_start(ap, fmt);
    va_list copy;
    va_copy(copy, ap);
    const int n = std::vsnprintf(nullptr, 0, fmt, copy);
    va_end(copy);
    std::string text(n > 0 ? static_cast<std::size_t>(n) + 1 : 1, '\0');
    if (n > 0) std::vsnprintf(text.data(), text.size(), fmt, ap);
    va_end(ap);
    text.resize(n > 0 ? static_cast<std::size_t>(n) : 0);
    if (!text.empty()) text.pop_back();
    msg("%s: %s (errno %d)\n", text.c_str(), std::strerror(err), err);
  }
};

}  // namespace qarvo
