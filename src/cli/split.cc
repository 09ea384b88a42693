/*
 * Splits a command line into words by rewriting it in place: the write index w never runs ahead of
 * the read index r, because escapes and quotes only shrink the text. The words are views into that
 * same string, so the line must outlive them.
 */
#include "cli/split.h"

#include "cli/context.h"

namespace qarvo::cli {
namespace msg {
inline constexpr char kTooMany[] = "Too many arguments (max %u)\n";
}  // namespace msg

namespace {
char unescape(char c) {
  switch (c) {
    case 'a': return '\a';
    case 'b': return '\b';
    case 'f': return '\f';
    case 'n': return '\n';
    case 'r': return '\r';
    case 't': return '\t';
    case 'v': return '\v';
    default: return c;
  }
}
}  // namespace

int split_args(Context& ctx, std::string& line, std::vector<std::string_view>& words, unsigned max) {
  words.clear();
  std::size_t r = 0;
  std::size_t w = 0;
  const std::size_t len = line.size();
  while (true) {
    while (r < len && (line[r] == ' ' || line[r] == '\t')) ++r;
    if (r >= len) break;
    // The check runs before each new word, so at most max-1 words are accepted: with the default
    // 128, a 128th word fails.
    if (words.size() + 1 >= max) {
      ctx.msg(msg::kTooMany, max);
      words.clear();
      return -400;
    }
    std::size_t start = w;
    bool quoted = false;
    while (r < len) {
      char c = line[r];
      if (!quoted && (c == ' ' || c == '\t')) break;
      if (c == '"') {
        ++r;
        if (quoted) break;  // the quoted word ends at its closing quote
        quoted = true;
        // The opening quote moves the write index back to the word's start, dropping what came
        // before it: ab"c d" gives the word c d.
        w = start;
        continue;
      }
      if (c == '\\') {
        ++r;
        // A backslash at the very end of the line ends the word and is dropped.
        if (r >= len) break;
        line[w++] = unescape(line[r++]);
        continue;
      }
      line[w++] = c;
      ++r;
    }
    words.emplace_back(line.data() + start, w - start);
  }
  return static_cast<int>(words.size());
}

}  // namespace qarvo::cli
