/*
 * Builds and reads the client's side of the command language. It maps reply codes to process exit
 * statuses, and it quotes words so the daemon's splitter reads them back unchanged. The login line
 * and JSON requests are built from those quoted words. pretty_json re-indents a JSON reply in one
 * pass while watching for a top-level "s" number, help_entries scans a help listing line by line,
 * and file_name_for reduces a command line to a local file name. The functions share no state and
 * may be called in any order.
 */
#include "client/protocol.h"

#include <cstdio>

namespace qarvo::client {

int exit_status_for(int code) noexcept {
  // 666 is tested before the class switch because 666 / 100 is 6, which would otherwise fall to
  // kExitConnection.
  if (code == 666) return kExitOk;
  // Integer division picks the class: 404 / 100 is 4, which gives kExitRefused. Codes such as 101
  // or 600 and above give kExitConnection.
  switch (code / 100) {
    case 2:
    case 3: return kExitOk;
    case 4: return kExitRefused;
    case 5: return kExitFailed;
    default: return kExitConnection;
  }
}

std::string quote_word(std::string_view word) {
  std::string out = "\"";
  for (char c : word) {
    // Only double quotes and backslashes are escaped; spaces, line ends and all other bytes are
    // copied as they are inside the quotes, so a"b becomes "a\"b".
    if (c == '"' || c == '\\') out += '\\';
    out += c;
  }
  out += '"';
  return out;
}

std::string login_line(std::string_view site, std::string_view user, std::string_view password) {
  // Each argument is quoted separately, so a password holding spaces or quotes still arrives as
  // one word.
  return "session login " + quote_word(site) + " " + quote_word(user) + " " + quote_word(password);
}

std::string json_request(std::uint64_t id, std::string_view line) {
  char head[64];
  // The id is cast to unsigned long long so that it matches %llu; the fixed text plus at most 20
  // digits fits easily in 64 bytes.
  std::snprintf(head, sizeof head, "{\"id\":%llu,\"cmd\":[", static_cast<unsigned long long>(id));
  // The request reader takes the character after a backslash literally.
  return head + quote_word(line) + "]}";
}

std::optional<JsonReply> pretty_json(std::string_view text) {
  JsonReply r;
  std::string& out = r.text;
  int depth = 0;
  // line_start marks that the next output begins a fresh line and must be indented, by two spaces
  // for each open bracket or brace counted in depth.
  bool line_start = true;
  std::string last_key;  // the last string seen at depth 1 followed by ':'
  std::string pending;   // the last complete string at the current position
  bool expect_status = false;
  auto newline = [&] {
    out += '\n';
    line_start = true;
  };
  auto indent = [&] {
    if (line_start) out.append(static_cast<std::size_t>(depth) * 2, ' ');
    line_start = false;
  };
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    switch (c) {
      case '"': {
        // The closing quote is searched from just after the opening one, stepping over the
        // character after each backslash, so an escaped quote does not end the string; the string
        // is copied with its escapes.
        std::size_t j = i + 1;
        while (j < text.size() && text[j] != '"') j += (text[j] == '\\') ? 2 : 1;
        if (j >= text.size()) return std::nullopt;
        indent();
        out.append(text.substr(i, j - i + 1));
        // pending keeps the contents without quotes (escapes left in), so that a following ':' can
        // tell whether this string was the key s.
        pending = std::string(text.substr(i + 1, j - i - 1));
        i = j;
        break;
      }
      case '{':
      case '[':
        indent();
        out += c;
        ++depth;
        newline();
        break;
      case '}':
      case ']':
        // A closer without an opener drives depth below zero, and the text is refused.
        if (--depth < 0) return std::nullopt;
        // A closer goes on its own line at the outer indentation; {"a":1} comes out as {, then
        // "a": 1 indented two spaces, then } at column zero, each followed by a line end.
        if (!line_start) newline();
        indent();
        out += c;
        break;
      case ',':
        out += ',';
        newline();
        break;
      case ':':
        out += ": ";
        // The status is armed only for key "s" directly inside the outermost object or array; the
        // next bare word disarms it whether or not it was a number.
        expect_status = depth == 1 && pending == "s";
        break;
      case ' ':
      case '\t':
      case '\n':
      case '\r':
        break;
      default: {
        // A bare value such as a number, true or null runs until the next structural character,
        // quote or whitespace.
        std::size_t j = i;
        while (j < text.size() &&
               std::string_view(",:{}[]\" \t\r\n").find(text[j]) == std::string_view::npos)
          ++j;
        indent();
        std::string_view word = text.substr(i, j - i);
        out.append(word);
        if (expect_status) {
          int v = 0;
          bool digits = !word.empty();
          for (char d : word) {
            // A word with any non-digit, such as -1 or 2.5, sets no status; once v exceeds 100000
            // the word no longer counts as digits, which keeps v far from int overflow.
            if (d < '0' || d > '9' || v > 100000) digits = false;
            else v = v * 10 + (d - '0');
          }
          if (digits) r.status = v;
        }
        expect_status = false;
        // j - 1 because the loop's ++i then lands on the character that stopped the word.
        i = j - 1;
        break;
      }
    }
  }
  // Unclosed brackets refuse the whole text even though r.text is already built.
  if (depth != 0) return std::nullopt;
  if (!line_start) newline();
  return r;
}

std::vector<HelpEntry> help_entries(std::string_view listing) {
  std::vector<HelpEntry> words;
  std::size_t pos = 0;
  while (pos < listing.size()) {
    std::size_t end = listing.find('\n', pos);
    if (end == std::string_view::npos) end = listing.size();
    std::string_view line = listing.substr(pos, end - pos);
    pos = end + 1;
    const std::size_t first = line.find_first_not_of(" \t");
    // Only lines that start in column 0 name a command; blank and indented continuation lines are
    // skipped.
    if (first == std::string_view::npos || first != 0) continue;
    const std::size_t stop = line.find_first_of(" \t\r");
    HelpEntry e{std::string(line.substr(0, stop)), false};
    // The marker stands after the name and the argument help, before the description.
    if (stop != std::string_view::npos) {
      std::string_view rest = line.substr(stop);
      const std::size_t mark = rest.find("[>>] ");
      // The entry is a sub-menu only when "[>>] " is the first non-blank text after the name, as
      // in "user [>>] users"; a marker later in the line does not count.
      e.submenu = mark != std::string_view::npos &&
                  rest.substr(0, mark).find_first_not_of(" \t") == std::string_view::npos;
    }
    words.push_back(std::move(e));
  }
  return words;
}

std::string file_name_for(std::string_view command_line) {
  constexpr char kFallback[] = "qarvo-download";
  // Trailing blanks and carriage returns are trimmed first; `file get "/var/log/a.txt"` then
  // yields the word "/var/log/a.txt", the quotes are stripped, and a.txt remains.
  std::string_view s = command_line;
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r')) s.remove_suffix(1);
  std::size_t start = s.find_last_of(" \t");
  std::string_view word = start == std::string_view::npos ? s : s.substr(start + 1);
  if (!word.empty() && word.front() == '"') word.remove_prefix(1);
  if (!word.empty() && word.back() == '"') word.remove_suffix(1);
  const std::size_t slash = word.find_last_of('/');
  if (slash != std::string_view::npos) word.remove_prefix(slash + 1);
  // A word ending in a slash leaves nothing and gets the fallback, as do . and .., which would
  // name directories.
  if (word.empty() || word == "." || word == "..") return kFallback;
  // Control bytes, DEL and backslashes make the whole name fall back instead of being altered;
  // bytes above 0x7f are kept.
  for (unsigned char c : word)
    if (c < 0x20 || c == 0x7f || c == '\\') return kFallback;
  return std::string(word);
}

}  // namespace qarvo::client
