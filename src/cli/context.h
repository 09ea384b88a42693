// cli/context.h: the interpreter state of one conversation (a client connection, or a system
// context for start-up, cron, jobs and signals). A context belongs to the one thread running it.
#pragma once

#include <cstdarg>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "common/status.h"

namespace qarvo::cli {

inline constexpr std::uint8_t kRightLoggedIn = 0x02;
inline constexpr std::uint8_t kRightAdmin = 0x10;
inline constexpr std::uint8_t kRightRoot = 0x80;
inline constexpr std::uint8_t kSystemRights = 0x92;

class Context {
 public:
  // Not logged in, nothing selected.
  static std::unique_ptr<Context> create_plain();
  // Logged in as the system user with rights 0x92 and the Administrative site selected.
  static std::unique_ptr<Context> create_system();

  Context();
  ~Context();
  Context(const Context&) = delete;
  Context& operator=(const Context&) = delete;

  // Message: dropped in clean-output mode.
  void msg(const char* fmt, ...) __attribute__((format(printf, 2, 3)));
  // Data: always kept.
  void data(const char* fmt, ...) __attribute__((format(printf, 2, 3)));
  // Message whose last character is replaced by ": ", strerror(err) and " (errno %d)\n".
  void msg_errno(int err, const char* fmt, ...) __attribute__((format(printf, 3, 4)));
  void vprint(bool is_data, const char* fmt, va_list ap) __attribute__((format(printf, 3, 0)));

  // The buffered reply text (without the reserved header area) and emptying it.
  std::string_view output() const;
  void clear_output();

  std::uint8_t rights = 0;
  bool clean_output = false;
  bool discard_all = false;
  std::int64_t socket = -1;
  std::string language = "en_US";

 private:
  std::string buffer_;
};

}  // namespace qarvo::cli
