/*
 * Collects one conversation's reply in a single heap buffer that keeps kReplyHeaderRoom bytes free
 * in front, so frame() can write a header in place before the text. Plain text is formatted
 * straight into the buffer. When json_id is set, text waits in linebuf_ until a line end and is
 * then turned into escaped strings of a JSON array. Passing a reply limit sets overflow_limit_ and
 * drops the buffer, and further text is ignored until clear_output(); finish_overflow() then turns
 * the reply into an error. The file also keeps variables, the menu stack, nesting, comment fields,
 * configuration printing and state copies between contexts.
 */
#include "cli/context.h"

#include <poll.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <new>

#include "cli/command.h"
#include "cli/text.h"
#include "platform/log.h"
#include "platform/util.h"

namespace qarvo::cli {
namespace msg {
constexpr char kGrowFailed[] = "Out of memory while trying to make context buffer a bit larger\n";
constexpr char kFormatFailed[] = "Mysterious system error while trying to add to context buffer\n";
constexpr char kJsonTooLarge[] = "Stopping client from allocating a 128MB+ buffer\n";
constexpr char kJsonGrowFailed[] =
    "Out of memory while trying to make context buffer a bit larger (%llu -> %u) JSON#2\n";
constexpr char kCommentNoMemory[] = "Out of memory while trying to add comment\n";
constexpr char kNoRegister[] = "Could not register argument %s\n";
constexpr char kTooDeep[] = "Loops, functions and command files are nested too deeply (more than %u levels)\n";
constexpr char kReplyTooLarge[] = "Reply too large (more than %llu bytes)\n";
constexpr char kJsonReplyTooLarge[] = "{\"r\":[\"Reply too large (more than %llu bytes)\n\"], \"s\": %u}\n";
constexpr char kVariableNoRoom[] = "Out of buffer space for handling variable\n";
}  // namespace msg

using platform::log_msg;

namespace {
// Longest text printxf returns, counting room for a terminating NUL; longer output is cut to 7999
// bytes.
constexpr std::size_t kPrintxfMax = 8000;
// Extra bytes added on each grow beyond what the next write needs, so short prints that follow
// need no new allocation.
constexpr std::uint64_t kPlainSlack = 4096;
constexpr std::uint64_t kJsonSlack = 1024;
}  // namespace

// Resets the @@ line cache because its line count and offsets describe the old text; the integer
// field is left as it was.
void Variable::set_text(std::string value) {
  type = kText;
  text = std::move(value);
  line_count = 0;
  last_index = 0;
  last_offset = 0;
}

// Clears the text so variable_fits, which sums text sizes, no longer charges this variable for its
// old text.
void Variable::set_integer(std::uint64_t value) {
  type = kInteger;
  integer = value;
  text.clear();
  line_count = 0;
  last_index = 0;
  last_offset = 0;
}

Context::Context() = default;
Context::~Context() = default;

std::unique_ptr<Context> Context::create_plain() { return std::make_unique<Context>(); }

std::unique_ptr<Context> Context::create_system() {
  auto ctx = std::make_unique<Context>();
  // kSystemRights is kRightRoot, kRightAdmin and kRightLoggedIn together (0x80 | 0x10 | 0x02).
  ctx->rights = kSystemRights;
  return ctx;
}

void Context::drop_buffer() {
  buf_.reset();
  size_ = 0;
  // Back to kReplyHeaderRoom, not 0: offsets count from the buffer start, and the header area is
  // always reserved.
  used_ = kReplyHeaderRoom;
}

// The client learns of a plain reply that was cut from the reply itself; a JSON one is logged too.
void Context::overflow(std::uint64_t limit, bool json) {
  if (json) log_msg(platform::kLogError, kLogTag, msg::kJsonTooLarge);
  drop_buffer();
  linebuf_.clear();
  // Set last; while nonzero it blocks every later append and reserve, and finish_overflow reports
  // it.
  overflow_limit_ = limit;
}

// Makes room for extra more bytes and a terminating NUL, with 4096 bytes of slack (plain) or
// 1024 (JSON). Text that would take the reply past its limit cuts it instead (see overflow()); a
// failed grow drops the output collected so far.
bool Context::reserve(std::uint64_t extra, bool json, std::uint64_t beyond) {
  // Once cut, nothing more is accepted until clear_output() resets overflow_limit_.
  if (overflow_limit_ != 0) return false;
  // beyond lets the trailer pass the limit by its own length, while the overflow still records the
  // plain limit.
  const std::uint64_t limit = (json ? limits.json_bytes : limits.reply_bytes) + beyond;
  // Counts only the text after the header area. Example: reply_bytes 100, used_ 228 (100 text
  // bytes), extra 1 gives 101 > 100, so the reply is cut.
  if (used_ - kReplyHeaderRoom + extra > limit) {
    overflow(limit - beyond, json);
    return false;
  }
  // Strictly greater keeps one byte free for the NUL.
  if (buf_ && size_ - used_ > extra) return true;
  // Example: a first plain write of 10 bytes asks for 128 + 10 + 1 + 4096 = 4235 bytes, since
  // size_ * 2 is still 0, unless the cap below is smaller.
  std::uint64_t want = used_ + extra + 1 + (json ? kJsonSlack : kPlainSlack);
  // Grow geometrically so that long outputs are not copied over and over, but never past what
  // the limit lets the text reach.
  want = std::min(std::max(want, size_ * 2), limit + kReplyHeaderRoom + 1);
  std::unique_ptr<char[]> grown(new (std::nothrow) char[want]);
  if (!grown) {
    if (json) {
      log_msg(platform::kLogError, kLogTag, msg::kJsonGrowFailed, static_cast<unsigned long long>(size_),
              static_cast<unsigned>(want));
    } else {
      log_msg(platform::kLogError, kLogTag, msg::kGrowFailed);
    }
    drop_buffer();
    return false;
  }
  if (buf_) std::memcpy(grown.get(), buf_.get(), used_);
  // Everything past the copied text is zeroed, so the text stays NUL-terminated.
  std::memset(grown.get() + used_, 0, want - used_);
  // On a first allocation the header area is not covered by the line above, so it is zeroed here.
  if (!buf_) std::memset(grown.get(), 0, kReplyHeaderRoom);
  buf_ = std::move(grown);
  size_ = want;
  return true;
}

void Context::append_plain(const char* fmt, va_list ap) {
  va_list again;
  va_copy(again, ap);
  // With no buffer the first vsnprintf only measures.
  const std::uint64_t room = buf_ ? size_ - used_ : 0;
  int n = room != 0 ? std::vsnprintf(buf_.get() + used_, room, fmt, ap) : std::vsnprintf(nullptr, 0, fmt, ap);
  if (n < 0) {
    va_end(again);
    log_msg(platform::kLogError, kLogTag, msg::kFormatFailed);
    return;
  }
  // Checked here as well as in reserve(), because text that fits the current room never reaches
  // reserve().
  if (used_ - kReplyHeaderRoom + static_cast<std::uint64_t>(n) > limits.reply_bytes) {
    va_end(again);
    overflow(limits.reply_bytes, false);
    return;
  }
  // vsnprintf returns the full length, so n >= room means the text was cut; it is formatted again
  // from the copied va_list after growing.
  if (static_cast<std::uint64_t>(n) >= room) {
    if (!reserve(static_cast<std::uint64_t>(n), false)) {
      va_end(again);
      return;
    }
    std::vsnprintf(buf_.get() + used_, size_ - used_, fmt, again);
  }
  va_end(again);
  used_ += static_cast<std::uint64_t>(n);
}

// Complete lines become strings of a JSON array; consecutive prints extend the same array.
void Context::append_json(std::string_view text) {
  if (overflow_limit_ != 0) return;
  // Text without a line end waits in the line buffer; it counts against the same limit.
  if (used_ - kReplyHeaderRoom + linebuf_.size() + text.size() > limits.json_bytes) {
    overflow(limits.json_bytes, true);
    return;
  }
  linebuf_.append(text);
  std::size_t last = linebuf_.rfind('\n');
  if (last == std::string::npos) return;
  std::string out;
  out.reserve(last + 16);
  // Extends an array when the last byte written is its closing bracket. Example: output ["a"] plus
  // line b becomes ["a",\n"b"].
  bool extend = buf_ && used_ > kReplyHeaderRoom && buf_[used_ - 1] == ']';
  out += extend ? ",\n\"" : "[\"";
  // Only complete lines are converted; whatever follows the last line end stays in linebuf_.
  const std::string_view lines(linebuf_.data(), last);
  std::size_t i = 0;
  while (i < lines.size()) {
    // A line end inside the batch closes one array string and opens the next. Quotes and
    // backslashes get a backslash; every other byte is copied as it is.
    std::size_t special = lines.find_first_of("\n\"\\", i);
    if (special == std::string_view::npos) special = lines.size();
    out.append(lines.substr(i, special - i));
    if (special == lines.size()) break;
    if (lines[special] == '\n') {
      out += "\",\n\"";
    } else {
      out += '\\';
      out += lines[special];
    }
    i = special + 1;
  }
  out += "\"]";
  linebuf_.erase(0, last + 1);
  if (extend) --used_;  // the closing bracket becomes the comma
  // A failing reserve drops the whole buffer, so the bracket removed above leaves no half-built
  // array behind.
  if (!reserve(out.size(), true)) return;
  std::memcpy(buf_.get() + used_, out.data(), out.size());
  used_ += out.size();
}

void Context::json_flush_partial() {
  if (linebuf_.empty()) return;
  // The added line end makes append_json convert the waiting text as the last string of the array.
  append_json("\n");
}

void Context::vprint(bool is_data, const char* fmt, va_list ap) {
  // discard_all drops both kinds; clean_output drops only messages. The JSON path is chosen by
  // json_id.
  if (discard_all || (!is_data && clean_output) || overflow_limit_ != 0) return;
  if (json_id == 0) {
    append_plain(fmt, ap);
    return;
  }
  va_list copy;
  va_copy(copy, ap);
  // Measures with a copy, because vsnprintf consumes the list and ap is needed again below.
  int n = std::vsnprintf(nullptr, 0, fmt, copy);
  va_end(copy);
  if (n < 0) {
    log_msg(platform::kLogError, kLogTag, msg::kFormatFailed);
    return;
  }
  // The extra byte takes vsnprintf's NUL and is removed afterwards.
  std::string text(static_cast<std::size_t>(n) + 1, '\0');
  std::vsnprintf(text.data(), text.size(), fmt, ap);
  text.pop_back();
  append_json(text);
}

void print_msg(Context* ctx, const char* fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  if (ctx) {
    ctx->vprint(false, fmt, ap);
  } else {
    platform::log_vmsg(platform::kLogError, kLogTag, fmt, ap);
  }
  va_end(ap);
}

void print_data(Context* ctx, const char* fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  if (ctx) {
    ctx->vprint(true, fmt, ap);
  } else {
    platform::log_vmsg(platform::kLogError, kLogTag, fmt, ap);
  }
  va_end(ap);
}

void print_msg_errno(Context* ctx, int err, const char* fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  if (ctx) {
    // Formatted first and passed through "%s", so msg_errno does not read percent signs in the
    // finished text as a format.
    const std::string text = platform::string_vprintf(fmt, ap);
    ctx->msg_errno(err, "%s", text.c_str());
  } else {
    platform::log_verrno(platform::kLogError, kLogTag, err, fmt, ap);
  }
  va_end(ap);
}

void Context::raw(std::string_view text) {
  if (discard_all || text.empty() || overflow_limit_ != 0) return;
  // Uses the current mode's limit but skips JSON conversion and clean_output.
  if (!reserve(text.size(), json_id != 0)) return;
  std::memcpy(buf_.get() + used_, text.data(), text.size());
  used_ += text.size();
}

void Context::trailer(std::string_view text) {
  if (discard_all || text.empty() || overflow_limit_ != 0) return;
  // Its own length is passed as beyond, so a reply just under its limit can still take its closing
  // line.
  if (!reserve(text.size(), json_id != 0, text.size())) return;
  std::memcpy(buf_.get() + used_, text.data(), text.size());
  used_ += text.size();
}

void Context::rawf(const char* fmt, ...) {
  char text[512];
  va_list ap;
  va_start(ap, fmt);
  // Formats into 512 stack bytes; longer text is cut to 511.
  int n = std::vsnprintf(text, sizeof text, fmt, ap);
  va_end(ap);
  if (n > 0) raw(std::string_view(text, std::min<std::size_t>(static_cast<std::size_t>(n), sizeof text - 1)));
}

std::string_view Context::output() const {
  // Empty view when nothing was ever buffered.
  if (!buf_) return {};
  return std::string_view(buf_.get() + kReplyHeaderRoom, used_ - kReplyHeaderRoom);
}

void Context::clear_output() {
  // Keeps the allocated buffer for reuse; only the length goes back to the header area.
  used_ = kReplyHeaderRoom;
  if (buf_) buf_[kReplyHeaderRoom] = '\0';
  linebuf_.clear();
  overflow_limit_ = 0;
}

Status Context::finish_overflow(Status code) {
  if (overflow_limit_ == 0) return code;
  const auto limit = static_cast<unsigned long long>(overflow_limit_);
  // Must come before rawf: clear_output resets overflow_limit_, and without that raw would drop
  // the error text.
  clear_output();
  // The error itself must get through: raw text is not dropped in clean-output mode.
  if (json_mode) {
    // 500 is the status written into the JSON error document.
    rawf(msg::kJsonReplyTooLarge, limit, 500u);
  } else {
    rawf(msg::kReplyTooLarge, limit);
  }
  return kFailed;
}

bool Context::client_gone() {
  if (client_gone_) return true;
  if (!client_link) return false;
  const auto now = static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                                  std::chrono::steady_clock::now().time_since_epoch())
                                                  .count());
  // A monotonic clock throttles the check to once per kClientCheckMs; the first call always asks,
  // since the last check time starts at 0.
  if (last_client_check_ms_ != 0 && now - last_client_check_ms_ < kClientCheckMs) return false;
  last_client_check_ms_ = now;
  // A true answer is kept, so every later call returns at once.
  client_gone_ = client_link->gone();
  return client_gone_;
}

bool Context::variable_fits(const Variable* existing, std::uint64_t size) {
  // A new variable also needs a free slot; replacing an existing one does not.
  bool fits = size <= limits.variable_bytes && (existing || vars.size() < limits.variables);
  std::uint64_t total = size;
  for (const auto& v : vars) {
    // Skips existing so its old text is not charged together with its replacement. Example: others
    // hold 15 MiB, existing holds 2 MiB, the new size is 1 MiB; the total of 16 MiB fits the 16
    // MiB default.
    if (v.get() != existing) total += v->text.size();
  }
  fits = fits && total <= limits.all_variables_bytes;
  if (!fits) msg(msg::kVariableNoRoom);
  return fits;
}

namespace {

class SocketLink : public ClientLink {
 public:
  explicit SocketLink(int fd) : fd_(fd) {}
  bool gone() override {
    // POLLRDHUP reports that the peer shut down its writing side; the zero timeout keeps the call
    // from blocking.
    struct pollfd p = {fd_, POLLRDHUP, 0};
    int r;
    do {
      r = ::poll(&p, 1, 0);
    } while (r < 0 && errno == EINTR);
    // A failed poll, or one with no events, counts as still connected.
    return r > 0 && (p.revents & (POLLRDHUP | POLLHUP | POLLERR | POLLNVAL)) != 0;
  }

 private:
  int fd_;
};

}  // namespace

std::shared_ptr<ClientLink> socket_link(int fd) { return std::make_shared<SocketLink>(fd); }

std::string_view Context::frame(std::string_view header) {
  // Example: a 10-byte header goes to offsets 118..127, ending exactly where the text starts, so
  // the text is never moved.
  if (header.size() >= kReplyHeaderRoom) return {};
  // A context with no buffer gets one first, so an empty reply can still be framed; a cut reply
  // gets an empty view.
  if (!buf_ && !reserve(1, false)) return {};
  char* start = buf_.get() + kReplyHeaderRoom - header.size();
  std::memcpy(start, header.data(), header.size());
  return std::string_view(start, header.size() + used_ - kReplyHeaderRoom);
}

void Context::save_state(Context& saved) const {
  saved.output_file = output_file;
  saved.trace = trace;
  saved.clean_output = clean_output;
  saved.discard_per_line = discard_per_line;
  saved.json_mode = json_mode;
  saved.json_id = json_id;
  saved.socket = socket;
  saved.language = language;
  saved.user = user;
  saved.selected_user = selected_user;
  saved.site = site;
  saved.domain = domain;
  saved.aspect = aspect;
  saved.job = job;
  saved.period = period;
  saved.when = when;
  saved.unit = unit;
  saved.rights = rights;
  saved.discard_all = discard_all;
  saved.cached_comment = cached_comment;
  // Copies the vector of shared pointers, so both contexts share the same Variable objects, but a
  // variable created later in one is not in the other's list.
  saved.vars = vars;
  saved.body = body;
  // The menu stack, nesting and limits go into the copy, but restore_state never brings them back.
  std::copy(std::begin(menu_stack), std::end(menu_stack), saved.menu_stack);
  saved.menu_depth = menu_depth;
  saved.nesting = nesting;
  saved.limits = limits;
  saved.client_link = client_link;
}

void Context::restore_state(const Context& saved) {
  output_file = saved.output_file;
  trace = saved.trace;
  clean_output = saved.clean_output;
  discard_per_line = saved.discard_per_line;
  json_mode = saved.json_mode;
  json_id = saved.json_id;
  socket = saved.socket;
  language = saved.language;
  user = saved.user;
  selected_user = saved.selected_user;
  site = saved.site;
  domain = saved.domain;
  aspect = saved.aspect;
  job = saved.job;
  period = saved.period;
  when = saved.when;
  unit = saved.unit;
  rights = saved.rights;
  discard_all = saved.discard_all;
  cached_comment = saved.cached_comment;
  vars = saved.vars;
  body = saved.body;
  client_link = saved.client_link;
}

Variable* Context::find_var(std::string_view name) const {
  // Linear scan in list order, so the newest variable of a name wins.
  for (const auto& v : vars) {
    if (iequals(v->name, name)) return v.get();
  }
  return nullptr;
}

Variable* Context::get_or_create_var(std::string_view name) {
  if (Variable* v = find_var(name)) return v;
  // Prints nothing; callers report the refusal.
  if (vars.size() >= limits.variables) return nullptr;
  auto v = std::make_shared<Variable>();
  v->name = std::string(name);
  // Inserted at the front to keep the list newest first.
  vars.insert(vars.begin(), std::move(v));
  return vars.front().get();
}

// Counts up even past the limit, so the destructor's decrement always balances. Example: the 33rd
// level gets ok_ false.
NestingGuard::NestingGuard(Context& ctx) : ctx_(ctx), ok_(++ctx.nesting <= kMaxNesting) {
  if (!ok_) ctx.msg(msg::kTooDeep, kMaxNesting);
}

const Menu* Context::current_menu() const { return menu_depth == 0 ? nullptr : menu_stack[menu_depth - 1]; }

bool Context::push_menu(const Menu* menu) {
  // Pushing the menu already on top succeeds without growing the stack.
  if (menu_depth > 0 && menu_stack[menu_depth - 1] == menu) return true;
  if (menu_depth >= kMaxMenuDepth) return false;
  menu_stack[menu_depth++] = menu;
  return true;
}

// --- configuration print ---

namespace {
// Escapes the four characters that would break reading the text back as a quoted word; other bytes
// pass unchanged.
void append_quoted(std::string& out, const char* s) {
  out += '"';
  for (; *s; ++s) {
    switch (*s) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\r': out += "\\r"; break;
      case '\n': out += "\\n"; break;
      default: out += *s;
    }
  }
  out += '"';
}
}  // namespace

std::string printxf(const char* fmt, va_list ap) {
  std::string out;
  char num[32];
  for (const char* p = fmt; *p; ++p) {
    // Only the conversions listed in the header are known, with no flags, widths or precisions.
    // Any other conversion is copied as two characters without taking an argument, so "%5d" comes
    // out literally.
    if (*p != '%') {
      out += *p;
      continue;
    }
    const char* conv = p;
    ++p;
    switch (*p) {
      case '%': out += '%'; break;
      case 's': {
        const char* s = va_arg(ap, const char*);
        if (!s) {
          out += "(null)";
        } else if (conv == fmt && (s[0] == '\0' || s[0] == '\t')) {
          out += s;
        } else {
          append_quoted(out, s);
        }
        break;
      }
      case 'c': out += static_cast<char>(va_arg(ap, int)); break;
      case 'd': std::snprintf(num, sizeof num, "%d", va_arg(ap, int)); out += num; break;
      case 'u': std::snprintf(num, sizeof num, "%u", va_arg(ap, unsigned)); out += num; break;
      case 'x': std::snprintf(num, sizeof num, "%x", va_arg(ap, unsigned)); out += num; break;
      case 'l':
        if (p[1] == 'l' && (p[2] == 'u' || p[2] == 'x' || p[2] == 'd')) {
          p += 2;
          if (*p == 'd') {
            std::snprintf(num, sizeof num, "%lld", va_arg(ap, long long));
          } else {
            std::snprintf(num, sizeof num, *p == 'u' ? "%llu" : "%llx", va_arg(ap, unsigned long long));
          }
          out += num;
          break;
        }
        // A lone %l, or %ll followed by anything other than u, x or d, is copied as its first two
        // characters.
        out.append(conv, 2);
        break;
      case '\0':
        out += '%';
        // A trailing % is written, and p steps back so the loop's increment lands on the NUL and
        // ends the scan.
        --p;
        break;
      default: out.append(conv, 2);
    }
    if (out.size() >= kPrintxfMax) break;
  }
  if (out.size() >= kPrintxfMax) out.resize(kPrintxfMax - 1);
  return out;
}

void ctx_printxfA(Context& ctx, bool is_data, const char* fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  std::string text = printxf(fmt, ap);
  va_end(ap);
  if (is_data) {
    // Passed through "%s", so percent signs that came from the arguments are not formatted again.
    ctx.data("%s", text.c_str());
  } else {
    ctx.msg("%s", text.c_str());
  }
}

// --- comments ---

Status comment_add(Context& ctx, std::string& field, std::string_view text) {
  // "none" matches in any letter case and clears the field; empty text leaves it as it is.
  // Example: field "a" with text "b" becomes "a\nb".
  if (iequals(text, "none")) {
    field.clear();
    return kOk;
  }
  if (text.empty()) return kOk;
  try {
    if (!field.empty()) field += '\n';
    field.append(text);
  } catch (const std::bad_alloc&) {
    ctx.msg_errno(ENOMEM, msg::kCommentNoMemory);
    return kFailed;
  }
  return kOk;
}

void comment_print(Context& ctx, std::string_view prefix, std::string_view comment) {
  if (comment.empty()) return;
  std::size_t pos = 0;
  // The <= also prints a final empty line. Example: "a\n" prints prefix#a and then prefix#.
  while (pos <= comment.size()) {
    std::size_t end = comment.find('\n', pos);
    if (end == std::string_view::npos) end = comment.size();
    std::string_view line = comment.substr(pos, end - pos);
    ctx.data("%.*s#%.*s\n", static_cast<int>(prefix.size()), prefix.data(), static_cast<int>(line.size()),
             line.data());
    pos = end + 1;
  }
}

// --- variable helpers ---

Variable* var_register_empty(Context& ctx, std::string_view name) {
  Variable* v = nullptr;
  // Both a bad_alloc while creating and the variable count limit give the same message.
  try {
    v = ctx.get_or_create_var(name);
  } catch (const std::bad_alloc&) {
    ctx.msg(msg::kNoRegister, std::string(name).c_str());
    return nullptr;
  }
  if (!v) {
    ctx.msg(msg::kNoRegister, std::string(name).c_str());
    return nullptr;
  }
  // An existing variable is emptied in place, so it keeps its position in the list.
  v->type = Variable::kUndefined;
  v->text.clear();
  v->integer = 0;
  v->real = 0;
  v->line_count = 0;
  v->last_index = 0;
  v->last_offset = 0;
  return v;
}

Status var_set_text(Context& ctx, std::string_view name, std::string value) {
  // Checked before registering, so a refused text leaves an existing variable untouched and
  // creates no new one.
  if (!ctx.variable_fits(ctx.find_var(name), value.size())) return Status{407};
  Variable* v = var_register_empty(ctx, name);
  if (!v) return kRefused;
  v->set_text(std::move(value));
  return kOk;
}

Status var_set_integer(Context& ctx, std::string_view name, std::uint64_t value) {
  // No size check here; the variable's old text is cleared.
  Variable* v = var_register_empty(ctx, name);
  if (!v) return kRefused;
  v->set_integer(value);
  return kOk;
}

}  // namespace qarvo::cli
