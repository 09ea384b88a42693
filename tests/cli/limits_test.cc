// Limits of the interpreter: lines that can't be copied, menu paths that don't fit the caller's
// buffer, and prints made without a context.
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <new>
#include <string>

#include <gtest/gtest.h>

#include "cli/interpreter.h"
#include "platform/state.h"

namespace {
// Allocations of at least this many bytes fail on this thread (0: none fail).
thread_local std::size_t t_fail_from = 0;
}  // namespace

// The replacement pair below is malloc/free underneath; g++ 12 at -O2 sees the inlined free()
// and mistakes it for a mismatch.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

void* operator new(std::size_t n) {
  if (t_fail_from != 0 && n >= t_fail_from) throw std::bad_alloc();
  if (n == 0) n = 1;
  while (true) {
    if (void* p = std::malloc(n)) return p;
    std::new_handler h = std::get_new_handler();
    if (!h) throw std::bad_alloc();
    h();
  }
}
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }

namespace qarvo::cli {
namespace {

class AllocationLimit {
 public:
  explicit AllocationLimit(std::size_t from) { t_fail_from = from; }
  ~AllocationLimit() { t_fail_from = 0; }
};

TEST(LineCopy, LineThatCannotBeCopiedIsRefused) {
  auto ctx = create_plain_context();
  const std::string line = "nosuch " + std::string(64 * 1024, 'x');
  Status st{0};
  {
    AllocationLimit limit(32 * 1024);
    st = run_line(*ctx, line);
  }
  EXPECT_EQ(st.code(), 500);
  EXPECT_EQ(ctx->output(), "Command too long for processing\n");
  ctx->clear_output();
  // The same line with memory to spare reaches the dispatcher.
  EXPECT_EQ(run_line(*ctx, line).code(), 404);
  EXPECT_EQ(ctx->output(), "Unknown command: main >> nosuch\n");
}

TEST(MenuPath, FitsOrReportsNoRoom) {
  struct Case {
    const char* enter;  // line run first ("" for none)
    std::size_t size;
    bool fits;
    const char* path;
  };
  const Case cases[] = {
      {"", 0, false, ""},          {"", 4, false, ""},          {"", 5, true, "main"},
      {"set", 10, false, ""},      {"set", 11, true, "main > set"},
      {"cmd function", 21, false, ""}, {"cmd function", 22, true, "main > cmd > function"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.enter) + "/" + std::to_string(c.size));
    auto ctx = create_plain_context();
    ctx->rights = kRightLoggedIn;
    if (*c.enter) {
      ASSERT_EQ(run_line(*ctx, c.enter).code(), 200);
    }
    ctx->clear_output();
    char buf[64];
    std::fill(std::begin(buf), std::end(buf), '?');
    EXPECT_EQ(menu_path(*ctx, std::span<char>(buf, c.size)), c.fits);
    if (c.size > 0) {
      EXPECT_STREQ(buf, c.path);
    }
    EXPECT_EQ(buf[c.size], '?');  // nothing written past the buffer
    EXPECT_EQ(ctx->output(), c.fits ? "" : "No buffer space available for determining menu location\n");
    if (c.fits) {
      EXPECT_EQ(menu_path(*ctx), c.path);
    }
  }
}

class NoContextPrint : public ::testing::Test {
 protected:
  void SetUp() override {
    file_ = std::tmpfile();
    ASSERT_NE(file_, nullptr);
    platform::state().log_file = file_;
    platform::state().daemonized = true;
  }
  void TearDown() override {
    platform::state().log_file = nullptr;
    platform::state().daemonized = false;
    std::fclose(file_);
  }
  // The logged text with each line's time stamps (the first two words) cut off.
  std::string logged() {
    std::fflush(file_);
    std::rewind(file_);
    std::string all, line;
    int c;
    while ((c = std::fgetc(file_)) != EOF) {
      line += static_cast<char>(c);
      if (c != '\n') continue;
      std::size_t cut = line.find(' ', line.find(' ') + 1);
      all += line.substr(cut + 1);
      line.clear();
    }
    return all;
  }
  std::FILE* file_ = nullptr;
};

TEST_F(NoContextPrint, LogsAtErrorLevelWithContextTag) {
  print_msg(nullptr, "message %d\n", 1);
  print_data(nullptr, "data %s\n", "two");
  print_msg_errno(nullptr, ENOENT, "gone %s\n", "/x");
  EXPECT_EQ(logged(),
            "error context: message 1\n"
            "error context: data two\n"
            "error context: gone /x: No such file or directory (errno 2)\n");
}

TEST_F(NoContextPrint, WithContextGoesToTheOutput) {
  auto ctx = create_plain_context();
  print_msg(ctx.get(), "message %d\n", 1);
  print_data(ctx.get(), "data %s\n", "two");
  print_msg_errno(ctx.get(), ENOENT, "gone %s\n", "/x");
  EXPECT_EQ(ctx->output(), "message 1\ndata two\ngone /x: No such file or directory (errno 2)\n");
  ctx->clear_output();
  ctx->clean_output = true;
  print_msg(ctx.get(), "message\n");
  print_msg_errno(ctx.get(), ENOENT, "gone\n");
  print_data(ctx.get(), "data\n");
  EXPECT_EQ(ctx->output(), "data\n");
  EXPECT_EQ(logged(), "");
}

}  // namespace
}  // namespace qarvo::cli
