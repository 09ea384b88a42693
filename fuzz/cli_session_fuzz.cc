// Client lines of a logged-in user through the interpreter, with small limits so that
// assignments, loops, functions and the limits themselves are reached quickly. The first byte
// picks JSON mode (bit 0) and clean output (bit 1); the rest is lines.
//
// The user has only the logged-in right, so no command can run a program or touch files outside
// the base directory, which is a temporary directory made once (set output writes below it). The
// context's client "leaves" the second time it is asked, so a body runs for about 100 ms at most.
#include <stdlib.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

#include "cli/body.h"
#include "cli/interpreter.h"
#include "platform/state.h"
#include "user/user.h"

namespace {

using namespace qarvo::cli;

class LeavingClient : public ClientLink {
 public:
  bool gone() override { return asked_++ > 0; }

 private:
  unsigned asked_ = 0;
};

// Made on first use and removed at exit (registered after the path exists, so the removal runs
// before the path is destroyed).
const std::string& base_directory() {
  static const std::string base = [] {
    char tmpl[] = "/tmp/qarvo_fuzz_XXXXXX";
    const char* made = ::mkdtemp(tmpl);
    return std::string(made ? made : "/nonexistent");
  }();
  static const bool removed_at_exit = std::atexit([] {
    std::error_code ignored;
    std::filesystem::remove_all(base_directory(), ignored);
  }) == 0;
  (void)removed_at_exit;
  return base;
}

ContextLimits small_limits() {
  ContextLimits l;
  l.reply_bytes = 4096;
  l.json_bytes = 8192;
  l.variable_bytes = 256;
  l.expanded_line_bytes = 512;
  l.all_variables_bytes = 2048;
  l.variables = 16;
  l.body_lines = 16;
  l.body_bytes = 512;
  return l;
}

// What no line may leave behind, whatever it was.
void check(const Context& ctx) {
  const ContextLimits& l = ctx.limits;
  if (ctx.nesting != 0 || ctx.menu_depth > kMaxMenuDepth) __builtin_trap();
  if (ctx.output().size() > std::max(l.reply_bytes, l.json_bytes)) __builtin_trap();
  if (ctx.vars.size() > l.variables) __builtin_trap();
  std::uint64_t total = 0;
  for (const auto& v : ctx.vars) {
    if (v->text.size() > l.variable_bytes) __builtin_trap();
    total += v->text.size();
  }
  if (total > l.all_variables_bytes) __builtin_trap();
  for (const Body* b = ctx.body.get(); b; b = b->parent.get()) {
    if (b->lines.size() > l.body_lines || b->bytes > l.body_bytes) __builtin_trap();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  qarvo::platform::state().base_dir = base_directory();
  auto user = std::make_shared<qarvo::user::User>();
  user->username = "fuzz";
  auto ctx = create_plain_context();
  ctx->rights = kRightLoggedIn;
  ctx->user = user;
  ctx->selected_user = user;
  ctx->limits = small_limits();
  ctx->client_link = std::make_shared<LeavingClient>();
  ctx->json_mode = (data[0] & 1) != 0;
  ctx->clean_output = (data[0] & 2) != 0;
  std::string_view input(reinterpret_cast<const char*>(data + 1), size - 1);
  while (!input.empty()) {
    const std::size_t nl = input.find('\n');
    const std::string_view line = input.substr(0, nl);
    input.remove_prefix(nl == std::string_view::npos ? input.size() : nl + 1);
    (void)run_line(*ctx, line);
    check(*ctx);
    ctx->clear_output();
    ctx->output_file.reset();
  }
  return 0;
}
