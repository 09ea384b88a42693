// Running a file of command lines: the main configuration file, `cmd exec` and definition files.
#include <optional>

#include "cli/interpreter.h"
#include "platform/mapfile.h"

namespace qarvo::cli {
namespace msg {
constexpr char kLineFailed[] = "Code %u occured on line %u of %s\n";
}  // namespace msg

namespace {
constexpr std::size_t kMaxFileLine = 8000;
}  // namespace

FileRun run_file(Context& ctx, const std::string& path, bool from_root, std::string_view prefix) {
  NestingGuard nesting(ctx);
  if (!nesting.ok()) return {kFailed, 0};
  std::optional<platform::MappedFile> file = platform::MappedFile::map(&ctx, path.c_str());
  if (!file) return {kRefused, 0};

  Context saved;
  ctx.save_state(saved);
  if (from_root) ctx.menu_depth = 0;

  FileRun result{kOk, 0};
  const std::string_view text = file->view();
  std::size_t pos = 0;
  unsigned number = 0;
  std::string line;
  while (true) {
    const std::size_t nl = text.find('\n', pos);
    if (nl == std::string_view::npos) break;  // a last piece without a line end is not run
    ++number;
    std::string_view piece = text.substr(pos, nl - pos);
    pos = nl + 1;
    if (!piece.empty() && piece.back() == '\r') piece.remove_suffix(1);
    std::size_t first = piece.find_first_not_of(" \t");
    if (first == std::string_view::npos || piece[first] == '#') continue;

    line.clear();
    if (!prefix.empty()) {
      line.append(prefix);
      line += ' ';
    }
    line.append(piece);
    if (line.size() > kMaxFileLine - 1) line.resize(kMaxFileLine - 1);

    Status st = run_command_line(ctx, line);
    if (st.code() != 200) {
      ctx.msg(msg::kLineFailed, static_cast<unsigned>(st.code()), number, path.c_str());
      result = {st, number};
      break;
    }
    // Only a line that succeeded is dropped: the reason of a failure stays with its line number.
    if (ctx.discard_per_line) ctx.clear_output();
  }
  ctx.restore_state(saved);
  return result;
}

}  // namespace qarvo::cli
