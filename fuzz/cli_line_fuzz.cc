// Client lines through the interpreter: comments, navigation, dispatch and its checks, variable
// expansion and assignments, JSON requests. The context is not logged in, so no command that
// touches files or the daemon can run; expansion and assignments are called directly.
#include <cstdint>
#include <string>
#include <string_view>

#include "cli/interpreter.h"
#include "cli/variables.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace qarvo::cli;
  if (size == 0) return 0;
  auto ctx = create_plain_context();
  ctx->json_mode = (data[0] & 1) != 0;
  ctx->clean_output = (data[0] & 2) != 0;
  (void)var_set_text(*ctx, "v", "one\ntwo\nthree");
  (void)var_set_integer(*ctx, "n", 42);
  std::string_view input(reinterpret_cast<const char*>(data + 1), size - 1);
  while (!input.empty()) {
    std::size_t nl = input.find('\n');
    std::string_view line = input.substr(0, nl);
    input.remove_prefix(nl == std::string_view::npos ? input.size() : nl + 1);
    (void)run_line(*ctx, line);
    std::string expanded;
    (void)expand_variables(*ctx, line, expanded);
    if (!line.empty() && line[0] == '$') (void)run_assignment(*ctx, line);
    if (ctx->menu_depth > kMaxMenuDepth) __builtin_trap();
    ctx->clear_output();
  }
  return 0;
}
