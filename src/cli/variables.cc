/*
 * Expands variable references in a command line and runs $name$ = value assignments. Expansion
 * makes two passes. First each $name$ is replaced by the variable's value; then @@name:index@@
 * becomes that line of a text variable and @@name@@ its line count. Both passes stop with a
 * message once the result passes the context's expanded-line limit. An assignment expands its
 * value, evaluates it in a copy of the context and stores the captured output as text, minus its
 * last character.
 */
#include "cli/variables.h"

#include <algorithm>
#include <cinttypes>
#include <cstdio>

#include "cli/context.h"
#include "cli/interpreter.h"

namespace qarvo::cli {
namespace msg {
constexpr char kNameTooLong[] = "Variable name too long at %u - %u\n";
constexpr char kUnknownVar[] = "Unknown variable '%s' at %u - %u\n";
constexpr char kBadType[] = "Illegal/unhandled variable type (%u) detected\n";
constexpr char kArrayNameTooLong[] = "Array variable name too long at %u - %u\n";
constexpr char kUnknownArray[] = "Unknown array variable '%s' at %u - %u\n";
constexpr char kNotArray[] = "'%s' can't be used as an array\n";
constexpr char kOutOfRange[] = "Variable '%s' only has %u items, %u doesn't exist\n";
constexpr char kBadAssignName[] =
    "Assignment variablename is too short/long / no end found (should be $var$)\n";
constexpr char kBadAssignType[] = "Unhandled/Illegal variable type %u found\n";
constexpr char kCaptureEmpty[] = "Context Buffer is empty\n";
constexpr char kAssigned[] = "%s now contains %u chars\n";
constexpr char kNoRoom[] = "Out of buffer space for handling variable\n";
}  // namespace msg

namespace {

// In all three paths here, names may be at most 126 characters long.
constexpr std::size_t kMaxVarName = 127;

// The count is cached in line_count, where 0 means not counted yet. n line ends give n+1 lines, so
// "a\nb\n" counts 3, the last one empty.
std::uint32_t count_lines(Variable& v) {
  if (v.line_count == 0 && !v.text.empty()) {
    std::uint32_t n = 1;
    for (char c : v.text) n += (c == '\n');
    v.line_count = n;
  }
  return v.text.empty() ? 0 : v.line_count;
}

// Line index (1-based, at most the count) without its line end. Reading in increasing order
// continues from the line read last.
std::string_view text_line(Variable& v, std::uint32_t index) {
  std::uint32_t at = 1;
  std::size_t off = 0;
  if (v.last_index != 0 && v.last_index <= index) {
    at = v.last_index;
    off = v.last_offset;
  }
  const std::string& t = v.text;
  while (at < index) {
    std::size_t nl = t.find('\n', off);
    // An index past the last line end leaves the offset on the last line.
    if (nl == std::string::npos) break;
    off = nl + 1;
    ++at;
  }
  v.last_index = at;
  v.last_offset = off;
  std::size_t end = t.find('\n', off);
  if (end == std::string::npos) end = t.size();
  return std::string_view(t).substr(off, end - off);
}

// The expanded line may not pass the context's limit: a few references to a large variable
// would otherwise make one short line as large as the reader is willing to allocate.
bool out_fits(Context& ctx, const std::string& out) {
  if (out.size() <= ctx.limits.expanded_line_bytes) return true;
  ctx.msg(msg::kNoRoom);
  return false;
}

Status expand_dollars(Context& ctx, std::string_view in, std::string& out) {
  out.clear();
  // Reserves about the input size, capped by the limit so that a long input does not reserve more
  // than may be produced.
  out.reserve(std::min<std::size_t>(in.size(), ctx.limits.expanded_line_bytes) + 128);
  const std::size_t n = in.size();
  for (std::size_t i = 0; i < n;) {
    // Checked before each step, so one step may overshoot the limit; the check after the loop
    // catches the last step.
    if (!out_fits(ctx, out)) return Status{407};
    char c = in[i];
    // Only \\, \n, \r and \t are decoded here. Any other backslash is copied, and the next
    // character is handled on its own pass, so \$ still starts a reference.
    if (c == '\\' && i + 1 < n) {
      char next = in[i + 1];
      char mapped = next == '\\' ? '\\' : next == 'n' ? '\n' : next == 'r' ? '\r' : next == 't' ? '\t' : 0;
      if (mapped) {
        out += mapped;
        i += 2;
        continue;
      }
      out += c;
      ++i;
      continue;
    }
    if (c != '$') {
      out += c;
      ++i;
      continue;
    }
    // A $ without a closing $ takes the rest of the line as the name; i then lands past n and the
    // loop ends.
    std::size_t end = in.find('$', i + 1);
    if (end == std::string_view::npos) end = n;
    std::string name(in.substr(i + 1, end - i - 1));
    if (name.size() >= kMaxVarName) {
      ctx.msg(msg::kNameTooLong, static_cast<unsigned>(i), static_cast<unsigned>(end));
      return Status{406};
    }
    const Variable* v = ctx.find_var(name);
    if (!v) {
      ctx.msg(msg::kUnknownVar, name.c_str(), static_cast<unsigned>(i), static_cast<unsigned>(end));
      return Status{406};
    }
    char num[64];
    switch (v->type) {
      case Variable::kText: out += v->text; break;
      case Variable::kUndefined: out += "<undefined>"; break;
      case Variable::kInteger:
        std::snprintf(num, sizeof num, "%llu", static_cast<unsigned long long>(v->integer));
        out += num;
        break;
      case Variable::kReal:
        // A real is printed with six decimals, e.g. 2.5 as 2.500000.
        std::snprintf(num, sizeof num, "%Lf", v->real);
        out += num;
        break;
      default: ctx.msg(msg::kBadType, v->type); return Status{407};
    }
    i = end + 1;
  }
  if (!out_fits(ctx, out)) return Status{407};
  return kOk;
}

Status expand_arrays(Context& ctx, std::string_view in, std::string& out) {
  out.clear();
  out.reserve(std::min<std::size_t>(in.size(), ctx.limits.expanded_line_bytes) + 128);
  const std::size_t n = in.size();
  for (std::size_t i = 0; i < n;) {
    if (!out_fits(ctx, out)) return Status{407};
    // Only a doubled @ starts a reference; a single @ is copied as it is.
    if (!(in[i] == '@' && i + 1 < n && in[i + 1] == '@')) {
      out += in[i++];
      continue;
    }
    std::size_t j = i + 2;
    while (j < n && in[j] != '@' && in[j] != ':') ++j;
    std::string name(in.substr(i + 2, j - i - 2));
    if (name.size() > kMaxVarName - 1) {
      ctx.msg(msg::kArrayNameTooLong, static_cast<unsigned>(i), static_cast<unsigned>(j));
      return Status{402};
    }
    // Stays 0 when no index is given or ":0" is, and then yields the line count.
    std::uint64_t index = 0;
    if (j < n && in[j] == ':') {
      ++j;
      while (j < n && in[j] >= '0' && in[j] <= '9') {
        // Digits stop adding once the value reaches 4294967295, and the result is clamped to that,
        // so a huge index fails as out of range instead of wrapping.
        if (index < 0xffffffffULL) index = index * 10 + static_cast<std::uint64_t>(in[j] - '0');
        ++j;
      }
      if (index > 0xffffffffULL) index = 0xffffffffULL;
      while (j < n && in[j] != '@') ++j;
    }
    Variable* v = ctx.find_var(name);
    if (!v) {
      ctx.msg(msg::kUnknownArray, name.c_str(), static_cast<unsigned>(i), static_cast<unsigned>(j));
      return Status{402};
    }
    if (v->type != Variable::kText) {
      ctx.msg(msg::kNotArray, name.c_str());
      return Status{402};
    }
    const std::uint32_t count = count_lines(*v);
    if (index == 0) {
      out += std::to_string(count);
    } else if (index > count) {
      ctx.msg(msg::kOutOfRange, name.c_str(), count, static_cast<unsigned>(index));
      return Status{402};
    } else {
      out += text_line(*v, static_cast<std::uint32_t>(index));
    }
    i = j + 2;  // past the closing "@@"
  }
  if (!out_fits(ctx, out)) return Status{407};
  return kOk;
}

bool is_blank(char c) { return c == ' ' || c == '\t'; }

}  // namespace

// Dollar references are expanded first and array references on the result, so a $ value may itself
// contain @@ references.
Status expand_variables(Context& ctx, std::string_view line, std::string& out) {
  std::string first;
  if (Status st = expand_dollars(ctx, line, first); st.code() != 200) return st;
  return expand_arrays(ctx, first, out);
}

Status run_assignment(Context& ctx, std::string_view line) {
  // The first character is skipped as the opening $. The name runs to the next $ and must be
  // non-empty and shorter than 127 characters, or the result is 422. 423 means no '=' follows the
  // name.
  const std::size_t close = line.find('$', 1);
  if (close == std::string_view::npos || close == 1 || close - 1 >= kMaxVarName) {
    ctx.msg(msg::kBadAssignName);
    return Status{422};
  }
  const std::string name(line.substr(1, close - 1));
  std::size_t k = close + 1;
  while (k < line.size() && is_blank(line[k])) ++k;
  if (k >= line.size() || line[k] != '=') return Status{423};
  ++k;
  while (k < line.size() && is_blank(line[k])) ++k;

  // A value may itself be an assignment: each one counts as a level of nesting.
  NestingGuard nesting(ctx);
  if (!nesting.ok()) return kFailed;

  std::string value;
  if (Status st = expand_variables(ctx, line.substr(k), value); st.code() != 200) return st;

  // The value is evaluated in a copy of this context with an output buffer of its own; the copy's
  // state (selections, variables) comes back afterwards. Its output is captured as plain text,
  // also for a JSON client, and never beyond what a variable may hold (with its line end).
  Context sub;
  ctx.save_state(sub);
  sub.json_id = 0;
  // The copy may hold one line end more than the largest variable; anything longer marks an
  // overflow, which fails below with 407.
  sub.limits.reply_bytes = std::min(sub.limits.reply_bytes, sub.limits.variable_bytes + 1);
  Status st = kOk;
  // A value starting with a quote is taken literally, with its quotes stripped and a line end
  // added: "hi" captures "hi\n" and stores hi.
  if (!value.empty() && value[0] == '"') {
    std::string_view literal = std::string_view(value).substr(1);
    if (!literal.empty() && literal.back() == '"') literal.remove_suffix(1);
    sub.data("%.*s\n", static_cast<int>(literal.size()), literal.data());
  } else {
    st = run_command_line(sub, value);
    // 204 from the command counts as success.
    if (st.code() == 204) st = kOk;
  }
  const bool cut = sub.output_overflowed();
  std::string captured(sub.output());
  sub.json_id = ctx.json_id;
  ctx.restore_state(sub);
  if (cut) {
    ctx.msg(msg::kNoRoom);
    return Status{407};
  }
  // Checked after the state is restored, so a failing command still leaves the copy's selections
  // and variables in place.
  if (st.code() != 200) {
    // Let the user see why the command failed.
    if (!captured.empty()) ctx.data("%s", captured.c_str());
    return st;
  }

  // The stored size leaves out the last character, which pop_back removes below.
  const std::uint64_t size = captured.empty() ? 0 : captured.size() - 1;
  // Checked before creation, so find_var may return null here for a new name.
  if (!ctx.variable_fits(ctx.find_var(name), size)) return Status{407};
  Variable* v = ctx.get_or_create_var(name);
  if (!v) {
    ctx.msg(msg::kNoRoom);
    return Status{407};
  }
  if (v->type > Variable::kReal) {
    ctx.msg(msg::kBadAssignType, v->type);
    return Status{408};
  }
  if (captured.empty()) {
    ctx.msg(msg::kCaptureEmpty);
    return Status{424};
  }
  captured.pop_back();
  const unsigned length = static_cast<unsigned>(captured.size());
  v->set_text(std::move(captured));
  ctx.msg(msg::kAssigned, name.c_str(), length);
  return kOk;
}

}  // namespace qarvo::cli
