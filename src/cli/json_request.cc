/*
 * Parses one JSON-mode request line with a hand-written scanner instead of a general JSON parser,
 * then runs its commands and writes one JSON reply document. Parser walks the text between the
 * outer braces through key, colon, value and comma states. It passes each member to member(),
 * which fills the JsonRequest's command list and id and checks the length of opts. Any error is
 * stored as formatted text and makes the result kFailed. run_json_request parses, then wraps each
 * command's output in an {"r":...,"s":code} element, stops at the first code outside 200–399, and
 * closes the document with the id and the reported code.
 */
#include "cli/json_request.h"

#include <cstdarg>
#include <cstdio>

#include "cli/context.h"
#include "cli/interpreter.h"
#include "cli/text.h"

namespace qarvo::cli {
namespace msg {
// Texts with a bracketed number give a byte offset into the request line, converted by at().
constexpr char kTooShort[] = "JSON query too short\n";
constexpr char kNoOpening[] = "Missing JSON-Opening Brace\n";
constexpr char kNoClosing[] = "Missing JSON-Closing Brace\n";
constexpr char kOptsTooLong[] = "[%u] opts-section too long\n";
constexpr char kUnknownPart[] = "[%u] Unknown part (%s/%u) in JSON data\n";
constexpr char kColon[] = "[%u] Unexpected colon in JSON data\n";
constexpr char kComma[] = "[%u] Unexpected comma in JSON data\n";
constexpr char kOpening[] = "[%u] Unexpected opening-%s in JSON data\n";
constexpr char kClosing[] = "[%u] Unexpected closing-%s in JSON data\n";
constexpr char kEmptySection[] = "[%u] empty section given\n";
constexpr char kBadId[] = "[%u] invalid id given\n";
constexpr char kNoId[] = "Invalid id given\n";
}  // namespace msg

namespace {

// Upper bound on the raw source text of the opts value, quotes or brackets included.
constexpr std::size_t kMaxOpts = 512;

struct Failed {};

// Holds references to the caller's request and error string and writes into them as it scans;
// meant to be used for one run() call.
class Parser {
 public:
  Parser(std::string_view line, JsonRequest& req, std::string& error) : s_(line), req_(req), error_(error) {}

  // The outer shape is checked first: at least 5 characters, with '{' first and '}' last. end_
  // then marks the closing brace, so every scan stops before it. The id is the only required
  // member, so a request without cmd is accepted with an empty command list.
  Status run() {
    if (s_.size() < 5) return fail(msg::kTooShort);
    if (s_.front() != '{') return fail(msg::kNoOpening);
    if (s_.back() != '}') return fail(msg::kNoClosing);
    end_ = s_.size() - 1;
    if (!members()) return kFailed;
    if (!have_id_) return fail(msg::kNoId);
    return kOk;
  }

 private:
  // What members() accepts next, after blanks are skipped.
  enum class Expect { kKey, kColon, kValue, kComma };

  Status fail(const char* text) {
    error_ = text;
    return kFailed;
  }
  // Formats into a 1024-byte buffer, cutting longer text, stores it as the error and returns false
  // so callers can write return error(...).
  bool error(const char* fmt, ...) __attribute__((format(printf, 2, 3))) {
    char text[1024];
    va_list ap;
    va_start(ap, fmt);
    std::vsnprintf(text, sizeof text, fmt, ap);
    va_end(ap);
    error_ = text;
    return false;
  }
  unsigned at(std::size_t pos) const { return static_cast<unsigned>(pos); }

  static bool blank(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

  // A structural character where none is allowed.
  bool unexpected(std::size_t pos) {
    // Only called on one of the six structural characters, so the default case stands for '}'.
    switch (s_[pos]) {
      case ':': return error(msg::kColon, at(pos));
      case ',': return error(msg::kComma, at(pos));
      case '[': return error(msg::kOpening, at(pos), "bracket");
      case '{': return error(msg::kOpening, at(pos), "brace");
      case ']': return error(msg::kClosing, at(pos), "bracket");
      default: return error(msg::kClosing, at(pos), "brace");
    }
  }
  static bool structural(char c) { return c == ':' || c == ',' || c == '[' || c == ']' || c == '{' || c == '}'; }

  // A quoted string starting at pos_; a backslash takes the next character literally.
  std::string quoted() {
    // An unterminated string stops at end_ and returns what was read, with no error.
    std::string out;
    ++pos_;
    while (pos_ < end_ && s_[pos_] != '"') {
      // A backslash that is the last character before end_ is kept as itself.
      if (s_[pos_] == '\\' && pos_ + 1 < end_) ++pos_;
      out += s_[pos_++];
    }
    if (pos_ < end_) ++pos_;  // closing quote
    return out;
  }

  // Callers only start it on a character that cannot end a token, so the result is never empty.
  std::string bare() {
    std::size_t start = pos_;
    while (pos_ < end_ && !blank(s_[pos_]) && !structural(s_[pos_]) && s_[pos_] != '"') ++pos_;
    return std::string(s_.substr(start, pos_ - start));
  }

  // A bracketed list or braced object starting at pos_, up to its matching close.
  bool nested() {
    // Open brackets and braces are kept as a string of characters, and strings are skipped whole
    // so that brackets inside quotes don't count. Example: ["a",{"b":[1]}] pushes [ { [ and
    // returns after the final ], with pos_ just past it.
    std::string stack;
    while (pos_ < end_) {
      char c = s_[pos_];
      if (c == '"') {
        (void)quoted();
        continue;
      }
      if (c == '[' || c == '{') {
        stack += c;
      } else if (c == ']' || c == '}') {
        char open = c == ']' ? '[' : '{';
        // A mismatched close such as the } in [} is reported at that character.
        if (stack.empty() || stack.back() != open) return unexpected(pos_);
        stack.pop_back();
        if (stack.empty()) {
          ++pos_;
          return true;
        }
      }
      ++pos_;
    }
    // Reached when end_ comes before the outermost opener is closed.
    return error(msg::kClosing, at(end_), "brace");
  }

  // Keys are compared case-insensitively. text is the unquoted string for a quoted value and null
  // otherwise; raw is the value's source text. A repeated cmd appends further commands, and a
  // repeated id overwrites the earlier one.
  bool member(const std::string& key, std::size_t key_pos, std::size_t value_pos, std::string_view raw,
              const std::string* text) {
    if (iequals(key, "c") || iequals(key, "cmd")) {
      if (text) {
        req_.commands.push_back(*text);
      } else {
        list_commands(raw);
      }
      return true;
    }
    if (iequals(key, "id")) {
      // The id may be quoted or bare. Zero or unparsable text is rejected, so have_id_ is only set
      // for a nonzero id.
      const auto id = parse_decimal<std::uint64_t>(text ? std::string_view(*text) : raw);
      if (!id || *id == 0) return error(msg::kBadId, at(value_pos));
      req_.id = *id;
      have_id_ = true;
      return true;
    }
    if (iequals(key, "opts")) {
      // The opts content is only measured, never stored.
      if (raw.size() > kMaxOpts) return error(msg::kOptsTooLong, at(value_pos));
      return true;
    }
    return error(msg::kUnknownPart, at(key_pos), key.c_str(), static_cast<unsigned>(key.size()));
  }

  // The quoted strings of a command list, in order; commas, blanks and anything else between them
  // are skipped.
  void list_commands(std::string_view raw) {
    // Starts at 1 to step over the opening bracket or brace; nested() has already checked that the
    // text is balanced. Every quoted string at any depth becomes a command, keys of a nested
    // object included, while numbers and other bare items add nothing.
    std::size_t i = 1;
    while (i + 1 < raw.size()) {
      if (raw[i] != '"') {
        ++i;
        continue;
      }
      std::string cmd;
      ++i;
      while (i < raw.size() && raw[i] != '"') {
        if (raw[i] == '\\' && i + 1 < raw.size()) ++i;
        cmd += raw[i++];
      }
      ++i;
      req_.commands.push_back(std::move(cmd));
    }
  }

  // Walks from just after '{' up to end_. If expect is left at kColon or kValue at the end, a key
  // has no value. after_comma and comma_pos catch a trailing comma such as {"id":1,}, which is
  // reported at the comma.
  bool members() {
    Expect expect = Expect::kKey;
    std::string key;
    std::size_t key_pos = 0;
    std::size_t comma_pos = 0;
    bool after_comma = false;
    pos_ = 1;
    while (pos_ < end_) {
      const char c = s_[pos_];
      if (blank(c)) {
        ++pos_;
        continue;
      }
      switch (expect) {
        case Expect::kKey:
          if (structural(c)) return unexpected(pos_);
          key_pos = pos_;
          key = c == '"' ? quoted() : bare();
          expect = Expect::kColon;
          after_comma = false;
          break;
        case Expect::kColon:
          if (c == ':') {
            ++pos_;
            expect = Expect::kValue;
            break;
          }
          if (structural(c)) return unexpected(pos_);
          return error(msg::kEmptySection, at(pos_));
        case Expect::kValue: {
          // A comma straight after the colon means the value is missing.
          if (c == ',') return error(msg::kEmptySection, at(pos_));
          if (c == ':' || c == ']' || c == '}') return unexpected(pos_);
          const std::size_t value_pos = pos_;
          if (c == '"') {
            std::string text = quoted();
            if (!member(key, key_pos, value_pos, s_.substr(value_pos, pos_ - value_pos), &text)) return false;
          } else if (c == '[' || c == '{') {
            if (!nested()) return false;
            if (!member(key, key_pos, value_pos, s_.substr(value_pos, pos_ - value_pos), nullptr)) return false;
          } else {
            std::string token = bare();
            if (!member(key, key_pos, value_pos, token, nullptr)) return false;
          }
          expect = Expect::kComma;
          break;
        }
        case Expect::kComma:
          if (c == ',') {
            comma_pos = pos_++;
            after_comma = true;
            expect = Expect::kKey;
            break;
          }
          if (structural(c)) return unexpected(pos_);
          // The character is not consumed, so the next pass reads it as a key: {"id":1 "cmd":"x"}
          // parses as two members.
          expect = Expect::kKey;  // a missing comma between members is forgiven
          break;
      }
    }
    if (expect == Expect::kColon || expect == Expect::kValue) return error(msg::kEmptySection, at(end_));
    if (after_comma) return error(msg::kComma, at(comma_pos));
    return true;
  }

  std::string_view s_;
  JsonRequest& req_;
  std::string& error_;
  std::size_t pos_ = 0;
  std::size_t end_ = 0;
  bool have_id_ = false;
};

// Only double quotes and backslashes get a backslash; every other character is copied unchanged.
std::string escape_json(std::string_view text) {
  std::string out;
  for (char c : text) {
    if (c == '"' || c == '\\') out += '\\';
    out += c;
  }
  return out;
}

}  // namespace

Status parse_json_request(std::string_view line, JsonRequest& req, std::string& error) {
  // Both outputs are reset so that nothing from an earlier call survives a failed parse.
  req = JsonRequest{};
  error.clear();
  return Parser(line, req, error).run();
}

Status run_json_request(Context& ctx, std::string_view line) {
  JsonRequest req;
  std::string error;
  // On a parse failure the document holds the error text as its only result, with status 500 and
  // no id.
  if (parse_json_request(line, req, error).code() != 200) {
    ctx.raw("{\"r\":[\"");
    ctx.raw(escape_json(error));
    ctx.rawf("\"], \"s\": %u}\n", 500u);
    return kFailed;
  }
  ctx.json_id = req.id;
  ctx.raw("{\"r\":[\n");
  int last = 200;
  bool first = true;
  for (const std::string& cmd : req.commands) {
    ctx.raw(first ? "{\"r\":" : ",\n{\"r\":");
    first = false;
    // Taken before the command runs, so an unchanged size afterwards means the command wrote
    // nothing.
    const std::size_t before = ctx.output().size();
    Status st = run_command_line(ctx, cmd);
    ctx.json_flush_partial();
    // A command that printed nothing still gets its (empty) array.
    if (ctx.output().size() == before) ctx.raw("[]");
    // 201 is reported as 200. A code below 200 or from 400 up stops the remaining commands; 3xx
    // codes let the loop go on.
    last = st.code() == 201 ? 200 : st.code();
    ctx.rawf(", \"s\": %u}", static_cast<unsigned>(last));
    if (last < 200 || last >= 400) break;
  }
  // A 3xx code of the last command run is reported 100 lower, e.g. 302 becomes 202. With no
  // commands, last stays 200 and the document reports 200.
  const int reported = (last >= 300 && last <= 399) ? last - 100 : last;
  ctx.rawf("\n],\n\"id\":%llu, \"s\":%u}\n", static_cast<unsigned long long>(req.id),
           static_cast<unsigned>(reported));
  return Status{reported};
}

}  // namespace qarvo::cli
