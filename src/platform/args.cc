#include "platform/args.h"


namespace qarvo::platform {
namespace msg {
constexpr char kTooMany[] = "Too many arguments (max %u)\n";
}  // namespace msg

namespace {

bool is_blank(char c) { return c == ' ' || c == '\t'; }

char escaped(char c) {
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

int split_args(MessageSink* ctx, char* line, std::span<char*> slots) {
  // The write position never passes the read position, so the line is rewritten in place.
  char* r = line;
  int count = 0;
  for (;;) {
    while (is_blank(*r)) ++r;
    if (*r == '\0') break;
    if (static_cast<std::size_t>(count) + 1 >= slots.size()) {
      if (ctx) ctx->msg(msg::kTooMany, static_cast<unsigned>(slots.size()));
      return -400;
    }
    char* arg = r;
    char* w = r;
    bool quoted = false;
    while (*r != '\0') {
      char c = *r;
      if (c == '\\') {
        ++r;
        if (*r == '\0') break;
        *w++ = escaped(*r++);
      } else if (c == '"') {
        // A quote starts the quoted argument here; what the word held before it is dropped.
        w = arg;
        ++r;
        while (*r != '\0' && *r != '"') {
          if (*r == '\\' && r[1] != '\0') {
            *w++ = escaped(r[1]);
            r += 2;
          } else {
            *w++ = *r++;
          }
        }
        if (*r == '"') ++r;
        quoted = true;
        break;
      } else if (is_blank(c)) {
        break;
      } else {
        *w++ = *r++;
      }
    }
    if (quoted) {
      while (is_blank(*r)) ++r;  // w stays before the closing quote, so r is never overwritten
    } else if (*r != '\0') {
      ++r;  // the separator gives way to the terminator
    }
    bool at_end = *r == '\0';
    *w = '\0';
    slots[static_cast<std::size_t>(count++)] = arg;
    if (at_end) break;
  }
  return count;
}

std::vector<std::string> split_args(std::string_view line, bool* too_many, unsigned max_slots) {
  std::string copy(line);
  std::vector<char*> slots(max_slots);
  int n = split_args(nullptr, copy.data(), slots);
  if (too_many) *too_many = n < 0;
  std::vector<std::string> out;
  for (int i = 0; i < n; ++i) out.emplace_back(slots[static_cast<std::size_t>(i)]);
  return out;
}

}  // namespace qarvo::platform
