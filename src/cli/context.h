// cli/context.h: the interpreter state of one conversation (a client connection, or a system
// context for start-up, cron, jobs and signals): who is logged in, what is selected, the menu
// position, how output is produced, the output buffer, variables and the body under collection.
// A context belongs to the one thread running it; nothing in it is locked.
#pragma once

#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "common/message_sink.h"
#include "common/status.h"

namespace qarvo::domain {
class Domain;
}
namespace qarvo::analysis {
class Aspect;
}
namespace qarvo::sched {
class Job;
}

namespace qarvo::cli {

struct Menu;
struct Body;
struct FunctionList;

inline constexpr char kLogTag[] = "context";

inline constexpr std::uint8_t kRightLoggedIn = 0x02;
inline constexpr std::uint8_t kRightAdmin = 0x10;
inline constexpr std::uint8_t kRightRoot = 0x80;
inline constexpr std::uint8_t kSystemRights = 0x92;

// Bytes kept free in front of the output for the reply header.
inline constexpr std::size_t kReplyHeaderRoom = 128;
inline constexpr unsigned kMaxMenuDepth = 12;
// Loops, function calls, command files and assignments run inside each other at most this deep.
inline constexpr unsigned kMaxNesting = 32;

// What one client may make the daemon hold. Every one of them is reachable by a logged-in user
// from a few short lines (a variable that doubles itself, a loop that prints it), so each has a
// bound and a clear error at the bound instead of growing until an allocation fails.
//
// One reply in plain mode (the text of one line, loops and functions included): past it the
// reply is "Reply too large (more than %llu bytes)\n" with 500.
inline constexpr std::uint64_t kMaxReplyBytes = std::uint64_t{64} << 20;
// One reply in JSON mode: the JSON form of a text can be twice as long, and JSON clients ask for
// whole documents, hence the larger bound; the same error as a JSON error document.
inline constexpr std::uint64_t kMaxJsonBuffer = 134217728;
// One variable's text, and a line after $ and @@ expansion: "Out of buffer space for handling
// variable\n" with 407. A line of the CLI is at most 128 KiB before expansion.
inline constexpr std::uint64_t kMaxVariableBytes = std::uint64_t{1} << 20;
inline constexpr std::uint64_t kMaxExpandedLine = std::uint64_t{2} << 20;
// All variables of a context together, and how many there may be (407 as above).
inline constexpr std::uint64_t kMaxAllVariablesBytes = std::uint64_t{16} << 20;
inline constexpr std::uint32_t kMaxVariables = 4096;
// A loop or function body under collection: "Body too long (more than %u lines)\n" (or "...
// %llu bytes") with 400.
inline constexpr std::uint32_t kMaxBodyLines = 10000;
inline constexpr std::uint64_t kMaxBodyBytes = std::uint64_t{1} << 20;
// How often a running body asks whether its client is still connected.
inline constexpr unsigned kClientCheckMs = 100;

// The bounds of one context; copies of a context (assignments, command files) take them over.
// Tests and the fuzzer lower them.
struct ContextLimits {
  std::uint64_t reply_bytes = kMaxReplyBytes;
  std::uint64_t json_bytes = kMaxJsonBuffer;
  std::uint64_t variable_bytes = kMaxVariableBytes;
  std::uint64_t expanded_line_bytes = kMaxExpandedLine;
  std::uint64_t all_variables_bytes = kMaxAllVariablesBytes;
  std::uint32_t variables = kMaxVariables;
  std::uint32_t body_lines = kMaxBodyLines;
  std::uint64_t body_bytes = kMaxBodyBytes;
};

// Whether the client of a context is still there. The CLI server gives each client context one
// (socket_link); contexts without one (start-up, cron, jobs) never lose their client.
class ClientLink {
 public:
  virtual ~ClientLink() = default;
  // True once the peer has closed or reset the connection. Must not block.
  virtual bool gone() = 0;
};
// A link that looks at a connected socket (poll with no wait for a hang-up); the socket stays
// owned by the caller and must outlive the contexts that use the link.
std::shared_ptr<ClientLink> socket_link(int fd);

// The selected site as the dispatcher's requirement checks see it; the site module implements it.
class SiteView {
 public:
  virtual ~SiteView() = default;
  virtual std::string_view name() const = 0;
  virtual bool is_global() const = 0;  // the Administrative site
  virtual bool is_snapshot() const = 0;
  virtual bool loading_snapshot() const = 0;
  virtual bool config_locked() const = 0;
  virtual bool config_loading() const = 0;
  virtual bool data_locked() const = 0;
};

// A user as the interpreter sees it (log lines, stored functions); the user module implements it.
class UserView {
 public:
  virtual ~UserView() = default;
  virtual std::string_view name() const = 0;
  virtual std::string_view full_name() const = 0;
  // The functions this user keeps for the life of the daemon; null when the user keeps none
  // ("Functions can only be kept for a logged in user"). Valid while the view lives.
  virtual FunctionList* stored_functions() { return nullptr; }
};

// One variable. Text values are read line by line through @@name:N@@; the last line read is
// remembered so that reading in increasing order scans the text once.
struct Variable {
  enum Type : unsigned { kUndefined = 0, kText = 1, kInteger = 2, kReal = 3 };
  std::string name;
  unsigned type = kUndefined;
  std::string text;
  std::uint64_t integer = 0;
  long double real = 0;
  // @@ access cache: line count (0 until counted), index and offset of the line read last.
  std::uint32_t line_count = 0;
  std::uint32_t last_index = 0;
  std::size_t last_offset = 0;

  void set_text(std::string value);
  void set_integer(std::uint64_t value);
};

using VariableList = std::vector<std::shared_ptr<Variable>>;  // newest first

class Context : public MessageSink {
 public:
  // Not logged in, nothing selected.
  static std::unique_ptr<Context> create_plain();
  // Logged in as the system user with rights 0x92 (the Administrative site is selected by the
  // site module once it exists).
  static std::unique_ptr<Context> create_system();

  Context();
  ~Context() override;
  Context(const Context&) = delete;
  Context& operator=(const Context&) = delete;

  // msg(): dropped in clean-output mode; data(): always kept; msg_errno() (from MessageSink).
  void vprint(bool is_data, const char* fmt, va_list ap) override
      __attribute__((format(printf, 3, 0)));
  // Appends text as it is: no JSON conversion, not dropped in clean-output mode (reply framing,
  // JSON documents). Honours discard_all.
  void raw(std::string_view text);
  void rawf(const char* fmt, ...) __attribute__((format(printf, 2, 3)));
  // Like raw(), for the closing line of a reply: it may pass the output limit.
  void trailer(std::string_view text);

  // The buffered reply text (without the reserved header area) and emptying it back to the
  // reserved bytes. Emptying also drops JSON text that has no line end yet.
  std::string_view output() const;
  void clear_output();
  // Writes header into the reserved area right before the text and returns header plus text;
  // empty when the header does not fit (it must be shorter than 128 bytes).
  std::string_view frame(std::string_view header);
  // JSON mode: moves text that has no line end yet into the output as a last string.
  void json_flush_partial();

  // A reply cut by a limit: once the output passed reply_bytes (json_bytes in JSON mode) it was
  // dropped, and further text is ignored until clear_output().
  bool output_overflowed() const { return overflow_limit_ != 0; }
  // Turns a cut reply into an error reply: the output becomes the limit's message (in JSON mode
  // a JSON error document) and the result 500. Any other reply keeps its code.
  Status finish_overflow(Status code);

  // True when the client has left (asked of the link at most every kClientCheckMs; once gone,
  // always gone). Cheap enough to ask on every iteration of a loop.
  bool client_gone();

  // Checks that a variable may take a text of size bytes (replacing what existing holds, null
  // for a new variable): false, after "Out of buffer space for handling variable\n" in the
  // output, when a limit would be passed.
  bool variable_fits(const Variable* existing, std::uint64_t size);

  // Copies this context's state into saved (see restore_state).
  void save_state(Context& saved) const;
  // Copies the state of saved back: streams, socket, flags, JSON id, language, users, selections,
  // rights, discard-all, cached comment, variables and body under collection. The output buffer
  // and the menu position stay as they are.
  void restore_state(const Context& saved);

  // Variables (names compared case-insensitively).
  Variable* find_var(std::string_view name) const;
  // Found or created at the front of the list; null (nothing printed) when the context already
  // has limits.variables variables.
  Variable* get_or_create_var(std::string_view name);

  // Menu position.
  const Menu* current_menu() const;
  bool push_menu(const Menu* menu);  // false when the stack is full
  void pop_menu() {
    if (menu_depth > 0) --menu_depth;
  }

  // Output destinations and modes.
  std::shared_ptr<std::FILE> output_file;  // set output <file>
  std::shared_ptr<std::FILE> trace;        // job result file
  bool clean_output = false;
  bool discard_per_line = false;
  bool json_mode = false;
  std::uint64_t json_id = 0;
  std::string binary_file;  // sent as the reply when not empty
  std::int64_t socket = -1;
  std::string language = "en_US";

  // Who and what.
  std::shared_ptr<UserView> user;
  std::shared_ptr<UserView> selected_user;
  std::shared_ptr<SiteView> site;
  std::shared_ptr<domain::Domain> domain;
  std::shared_ptr<analysis::Aspect> aspect;
  std::shared_ptr<sched::Job> job;
  // The period selection (store/period.h): period id, -1 until one is selected; the "when"
  // (0 current, 1 previous, 2 last, 3 both, 4 none); the unit type of the selected aspect.
  std::int16_t period = -1;
  std::uint8_t when = 0;
  std::uint64_t unit = 0;
  std::uint8_t rights = 0;
  // The session id, and for a sub-session "-" and its name; empty when not logged in.
  std::string session_key;
  // Marks the session as in use by this context while it lives (the user module sets it).
  std::shared_ptr<const void> session_hold;

  bool discard_all = false;
  std::string cached_comment;  // empty: none
  VariableList vars;
  std::shared_ptr<Body> body;  // loop or function under collection

  const Menu* menu_stack[kMaxMenuDepth] = {};
  std::uint16_t menu_depth = 0;

  // Bodies, command files and assignments running right now (a function calling itself, a file
  // running itself, an assignment whose value assigns); saved into copies, never restored from
  // them.
  unsigned nesting = 0;

  ContextLimits limits;  // saved into copies, never restored from them
  std::shared_ptr<ClientLink> client_link;

 private:
  void append_plain(const char* fmt, va_list ap) __attribute__((format(printf, 2, 0)));
  void append_json(std::string_view text);
  // beyond: bytes allowed past the limit (the reply's closing line).
  bool reserve(std::uint64_t extra, bool json, std::uint64_t beyond = 0);
  void drop_buffer();
  void overflow(std::uint64_t limit, bool json);

  std::unique_ptr<char[]> buf_;
  std::uint64_t used_ = kReplyHeaderRoom;
  std::uint64_t size_ = 0;
  std::string linebuf_;  // JSON text not yet ended by a line end
  std::uint64_t overflow_limit_ = 0;  // the limit the output passed; 0 while it has not
  std::uint64_t last_client_check_ms_ = 0;
  bool client_gone_ = false;
};

// Counts one level of nesting for its lifetime; ok() is false (after a message in the context)
// when the limit is passed.
class NestingGuard {
 public:
  explicit NestingGuard(Context& ctx);
  ~NestingGuard() { --ctx_.nesting; }
  NestingGuard(const NestingGuard&) = delete;
  NestingGuard& operator=(const NestingGuard&) = delete;
  bool ok() const { return ok_; }

 private:
  Context& ctx_;
  bool ok_;
};

// Prints for code that may run with or without a context: into ctx as message, data or message
// with error when there is one, else the text is logged at level 3 with tag "context".
void print_msg(Context* ctx, const char* fmt, ...) __attribute__((format(printf, 2, 3)));
void print_data(Context* ctx, const char* fmt, ...) __attribute__((format(printf, 2, 3)));
void print_msg_errno(Context* ctx, int err, const char* fmt, ...) __attribute__((format(printf, 3, 4)));

// Configuration print: %s arguments are written quoted (with \", \\, \r and \n escapes) so that the
// text reads back as a command line; a leading %s whose argument is empty or starts with a tab is an
// indentation prefix and copied as it is. Knows %s %c %d %u %x %llu %llx %lld %%. At most 8000 bytes.
void ctx_printxfA(Context& ctx, bool is_data, const char* fmt, ...)
    __attribute__((format(printf, 3, 4)));
// The formatter behind it, for tests and other sinks.
std::string printxf(const char* fmt, va_list ap);

// Comment fields of sites, domains, aspects and the cached comment: "none" clears, other text is
// appended as a further line. 200, or 500 when the field can't grow.
Status comment_add(Context& ctx, std::string& field, std::string_view text);
// Prints each line as "%s#%s%s" (prefix, line, line end) as data.
void comment_print(Context& ctx, std::string_view prefix, std::string_view comment);

// Variable helpers for loops and functions: found or created, then emptied (400 on failure,
// also when the context has as many variables as it may).
Variable* var_register_empty(Context& ctx, std::string_view name);
// 407 when the text would pass a variable limit (see Context::variable_fits).
Status var_set_text(Context& ctx, std::string_view name, std::string value);
Status var_set_integer(Context& ctx, std::string_view name, std::uint64_t value);

}  // namespace qarvo::cli
