#include "cli/context.h"

#include <cstdio>
#include <cstring>

namespace qarvo::cli {

Context::Context() = default;
Context::~Context() = default;

std::unique_ptr<Context> Context::create_plain() { return std::make_unique<Context>(); }

std::unique_ptr<Context> Context::create_system() {
  auto ctx = std::make_unique<Context>();
  ctx->rights = kSystemRights;
  return ctx;
}

void Context::vprint(bool is_data, const char* fmt, va_list ap) {
  if (discard_all || (!is_data && clean_output)) return;
  va_list copy;
  va_copy(copy, ap);
  int n = std::vsnprintf(nullptr, 0, fmt, copy);
  va_end(copy);
  if (n <= 0) return;
  std::size_t old = buffer_.size();
  buffer_.resize(old + static_cast<std::size_t>(n) + 1);
  std::vsnprintf(buffer_.data() + old, static_cast<std::size_t>(n) + 1, fmt, ap);
  buffer_.resize(old + static_cast<std::size_t>(n));
}

void Context::msg(const char* fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  vprint(false, fmt, ap);
  va_end(ap);
}

void Context::data(const char* fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  vprint(true, fmt, ap);
  va_end(ap);
}

void Context::msg_errno(int err, const char* fmt, ...) {
  char text[4096];
  va_list ap;
  va_start(ap, fmt);
  std::vsnprintf(text, sizeof text, fmt, ap);
  va_end(ap);
  std::size_t n = std::strlen(text);
  if (n > 0) text[n - 1] = '\0';
  msg("%s: %s (errno %d)\n", text, std::strerror(err), err);
}

std::string_view Context::output() const { return buffer_; }
void Context::clear_output() { buffer_.clear(); }

}  // namespace qarvo::cli
