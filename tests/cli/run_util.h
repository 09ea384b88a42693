// Runs command lines on a context and compares each reply's code and text.
#pragma once

#include <gtest/gtest.h>
#include <sys/socket.h>

#include <string>
#include <string_view>

#include "cli/interpreter.h"

namespace qarvo::cli::testutil {

struct Result {
  int code;
  std::string text;
};

// One line through the interpreter; the collected output is taken and cleared.
inline Result run(Context& ctx, std::string_view line) {
  Status st = run_line(ctx, line);
  Result r{st.code(), std::string(ctx.output())};
  ctx.clear_output();
  return r;
}

// Runs every case in order on the same context (each has .line, .code and .text).
template <typename Cases>
void expect_replies(Context& ctx, const Cases& cases) {
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    Result r = run(ctx, c.line);
    EXPECT_EQ(r.code, c.code);
    EXPECT_EQ(r.text, c.text);
  }
}

// Everything the peer of a socket pair has been sent so far (the reply is written before it is
// read).
inline std::string drain(int fd) {
  std::string out;
  char buf[65536];
  ssize_t n;
  while ((n = ::recv(fd, buf, sizeof buf, MSG_DONTWAIT)) > 0) out.append(buf, static_cast<std::size_t>(n));
  return out;
}

}  // namespace qarvo::cli::testutil
