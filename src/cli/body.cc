// Loops and functions: collecting their bodies line by line, running them, and the `function` menu.
#include "cli/body.h"

#include <algorithm>
#include <mutex>
#include <shared_mutex>

#include "cli/cmd_menu.h"
#include "cli/context.h"
#include "cli/interpreter.h"
#include "cli/text.h"
#include "common/text.h"
#include "platform/args.h"
#include "platform/state.h"

namespace qarvo::cli {
namespace msg {
constexpr char kNestedCurly[] = "Can't nest curlies\n";
constexpr char kStrayCurly[] = "Found a closing curly, while non were open\n";
constexpr char kAdded[] = "Added to %s\n";
constexpr char kStored[] = "%s\n";
constexpr char kAlreadyDefined[] = "Function %s was already defined\n";
constexpr char kNoCounter[] = "Couldn't create a new variable for the loopcounter\n";
constexpr char kNoSuchFunction[] = "No such function %s\n";
constexpr char kDefineInside[] = "Cannot define a function inside a function or a loop\n";
constexpr char kFunctionStarted[] = "Function started, please provide the body lines\n";
constexpr char kStillReferenced[] =
    "Function %s still has references %u left (check jobs and/or other sessions)\n";
constexpr char kRemoved[] = "Function %s has been removed\n";
constexpr char kShowHead[] = "function define %s\n";
constexpr char kShowOpen[] = "{\n";
constexpr char kShowLine[] = "%s\n";
constexpr char kShowClose[] = "}\n";
constexpr char kNoFunctions[] = "No functions have been defined\n";
constexpr char kNeedUser[] = "Functions can only be kept for a logged in user\n";
constexpr char kBodyLines[] = "Body too long (more than %u lines)\n";
constexpr char kBodyBytes[] = "Body too long (more than %llu bytes)\n";
constexpr char kTooManyFunctions[] = "Too many functions for this user (limit %u)\n";
}  // namespace msg

namespace {

// The longest function name kept; a longer name is cut to its first 127 characters.
constexpr std::size_t kMaxName = 127;

const char* kind(const Body& b) { return b.is_function ? "function" : "loop"; }

// "set onfail <word>" typed while a body is collected sets that body's rule.
bool is_onfail_line(std::string_view line, std::string& copy, std::vector<std::string_view>& words) {
  // The cheap prefix test avoids copying every collected line. The views put in words point into
  // copy, so the caller keeps both alive together; only exactly three words starting with set
  // onfail qualify.
  if (!istarts_with(line, "set")) return false;
  copy.assign(line);
  char* slots[4];
  int n = platform::split_args(nullptr, copy.data(), slots);
  if (n != 3 || !iequals(slots[0], "set") || !iequals(slots[1], "onfail")) return false;
  words.assign(slots, slots + n);
  return true;
}

// The context's user's function list, with the user held so the list outlives the command (a
// function's lines may log the context out). Empty after "Functions can only be kept for a
// logged in user" when there is no user or it keeps no functions.
class FunctionOwner {
 public:
  explicit FunctionOwner(Context& ctx) : user_(ctx.user) {
    // The user is held by shared pointer before its list is asked for, so the list stays valid for
    // this owner's life.
    list_ = user_ ? user_->stored_functions() : nullptr;
    if (list_ == nullptr) ctx.msg(msg::kNeedUser);
  }
  explicit operator bool() const { return list_ != nullptr; }
  FunctionList& list() const { return *list_; }

 private:
  std::shared_ptr<UserView> user_;
  FunctionList* list_ = nullptr;
};

// The caller holds list.lock.
std::shared_ptr<Body> find_function(const FunctionList& list, std::string_view name) {
  for (const auto& f : list.functions) {
    // Names match case-insensitively, so Foo and foo are one function.
    if (iequals(f->name, name)) return f;
  }
  return nullptr;
}

Status store_function(Context& ctx, std::shared_ptr<Body> fn) {
  FunctionOwner owner(ctx);
  if (!owner) return kRefused;
  FunctionList& list = owner.list();
  // The exclusive lock spans the duplicate check, the count check and the insert, so two sessions
  // defining the same name cannot both succeed.
  std::unique_lock lock(list.lock);
  if (find_function(list, fn->name)) {
    ctx.msg(msg::kAlreadyDefined, fn->name.c_str());
    return kRefused;
  }
  if (list.functions.size() >= kMaxFunctionsPerUser) {
    ctx.msg(msg::kTooManyFunctions, static_cast<unsigned>(kMaxFunctionsPerUser));
    return kRefused;
  }
  list.functions.push_back(fn);
  ctx.msg(msg::kStored, fn->name.c_str());
  return kOk;
}

// Marks the body too long when line does not fit; the refusal is the reply of every later line.
Status refuse_body_line(Context& ctx, Body& body) {
  body.too_long = true;
  // The message names whichever limit was hit: with body_lines of 100 and 100 lines kept, the line
  // limit; otherwise the byte limit.
  if (body.lines.size() >= ctx.limits.body_lines) {
    ctx.msg(msg::kBodyLines, ctx.limits.body_lines);
  } else {
    ctx.msg(msg::kBodyBytes, static_cast<unsigned long long>(ctx.limits.body_bytes));
  }
  return kRefused;
}

bool body_has_room(const Context& ctx, const Body& body, std::string_view line) {
  // Both limits include the new line: with body_bytes 1000 and 990 bytes kept, a 10-byte line fits
  // and an 11-byte one does not.
  return body.lines.size() < ctx.limits.body_lines && body.bytes + line.size() <= ctx.limits.body_bytes;
}

}  // namespace

Status collect_body_line(Context& ctx, std::string_view line) {
  std::shared_ptr<Body> body = ctx.body;
  std::string copy;
  std::vector<std::string_view> words;
  if (is_onfail_line(line, copy, words)) {
    // The onfail command runs through the ordinary dispatcher, which may move the menu depth;
    // restoring it keeps the collection in the menu where the user typed it.
    const std::uint16_t depth = ctx.menu_depth;
    Status st = dispatch(ctx, words, nullptr);
    ctx.menu_depth = depth;
    return st;
  }
  if (line == "{") {
    // Only lines that are exactly one curly count, and braces cannot nest, so the first closing
    // curly always ends the body.
    if (body->curly_depth >= 1) {
      ctx.msg(msg::kNestedCurly);
    } else {
      ++body->curly_depth;
    }
  } else if (line == "}") {
    if (body->curly_depth == 0) {
      ctx.msg(msg::kStrayCurly);
    } else if (--body->curly_depth == 0) {
      // The body is popped before it is run or stored, so its own lines execute instead of being
      // collected back into it; the local shared pointer keeps it alive meanwhile.
      ctx.body = body->parent;
      if (body->too_long) return refuse_body_line(ctx, *body);
      if (body->is_function) return store_function(ctx, body);
      Status st = run_body(ctx, *body);
      ctx.body = body->parent;
      return st;
    }
  } else if (body->too_long || !body_has_room(ctx, *body, line)) {
    return refuse_body_line(ctx, *body);
  } else {
    body->lines.emplace_back(line);
    body->bytes += line.size();
  }
  ctx.msg(msg::kAdded, kind(*body));
  return kOk;
}

Status run_body(Context& ctx, const Body& body) {
  NestingGuard nesting(ctx);
  if (!nesting.ok()) return kFailed;
  // Saving and clearing the collected body makes every line here execute rather than be collected.
  const std::shared_ptr<Body> outer = std::move(ctx.body);
  ctx.body.reset();
  std::shared_ptr<Variable> counter;
  if (!body.is_function) {
    // The counter is held through the shared pointer in ctx.vars rather than the raw pointer, so
    // it stays alive for the whole loop even if the variable list changes.
    const Variable* created = ctx.get_or_create_var(body.name);
    for (const auto& v : ctx.vars) {
      if (v.get() == created) counter = v;
    }
    if (!counter) {
      ctx.msg(msg::kNoCounter);
      ctx.body = outer;
      return kFailed;
    }
  }
  // Nobody reads the output of a client that has left, and a reply past its limit is lost: a
  // loop of four billion rounds would otherwise keep its thread busy until the daemon stops.
  const auto stopped = [&ctx] { return ctx.client_gone() || ctx.output_overflowed(); };
  // Tracing a loop from 0 to 3 by 1: rounds run for 0, 1 and 2. If a line answers 404 in round 1,
  // the rest of that round still runs unless abort_on_fail is set, and the loop then stops with
  // the largest code of that round.
  int largest = 200;
  for (std::uint32_t i = body.start; i < body.end && platform::is_running();) {
    if (stopped()) {
      largest = 500;
      break;
    }
    if (counter) counter->set_integer(i);
    int seen = 200;
    for (const std::string& line : body.lines) {
      const int code = run_command_line(ctx, line).code();
      seen = std::max(seen, code);
      if (body.abort_on_fail && code != 200) break;
      if (stopped()) {
        seen = std::max(seen, 500);
        break;
      }
    }
    if (seen != 200) {
      largest = seen;
      break;
    }
    // Stops before i would wrap: with i at 4294967290 and increment 10, the next value passes 32
    // bits, so the loop ends rather than restarting at 4.
    if (body.increment == 0 || i > UINT32_MAX - body.increment) break;
    i += body.increment;
  }
  ctx.body = outer;  // whatever a body line left under collection is dropped
  return Status{largest};
}

Status call_function(Context& ctx, std::string_view name, Args args) {
  FunctionOwner owner(ctx);
  if (!owner) return kRefused;
  std::shared_ptr<Body> fn;
  {
    // Only the lookup is under the shared lock; the copied shared pointer keeps the function alive
    // during the run, and function remove counts it as a reference.
    std::shared_lock lock(owner.list().lock);
    fn = find_function(owner.list(), name);
  }
  if (!fn) {
    const std::string n(name);
    ctx.msg(msg::kNoSuchFunction, n.c_str());
    return kNotFound;
  }
  (void)var_set_text(ctx, "arg0", fn->name);
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string var = "arg" + std::to_string(i + 1);
    const std::string_view a = args[i];
    // Only plain digit strings become integers: 42 is an integer, while -5, 4.2 and an empty
    // argument stay text.
    const bool digits = !a.empty() && std::all_of(a.begin(), a.end(), [](char c) { return c >= '0' && c <= '9'; });
    if (digits) {
      // Digits past 64 bits read as the largest value.
      (void)var_set_integer(ctx, var, parse_decimal_lenient<std::uint64_t>(a).value);
    } else {
      (void)var_set_text(ctx, var, std::string(a));
    }
  }
  // Lines of a function resolve from the top menu, whatever menu the caller was in.
  ctx.menu_depth = 0;
  return run_body(ctx, *fn);
}

// --- function menu ---

Status function_cmd_define(Context& ctx, Args args) {
  if (ctx.body) {
    ctx.msg(msg::kDefineInside);
    return kRefused;
  }
  // A function runs once: start 0, end 1 and increment 1 give the single round 0.
  auto fn = std::make_shared<Body>();
  fn->is_function = true;
  fn->name = std::string(args[0].substr(0, kMaxName));
  fn->start = 0;
  fn->end = 1;
  fn->increment = 1;
  ctx.body = std::move(fn);
  ctx.msg(msg::kFunctionStarted);
  return kOk;
}

Status function_cmd_call(Context& ctx, Args args) {
  // An empty name still gets the no-such-function reply.
  if (args.empty()) {
    ctx.msg(msg::kNoSuchFunction, "");
    return kNotFound;
  }
  return call_function(ctx, args[0], args.subspan(1));
}

Status function_cmd_list(Context& ctx, Args) {
  FunctionOwner owner(ctx);
  if (!owner) return kRefused;
  std::shared_lock lock(owner.list().lock);
  if (owner.list().functions.empty()) {
    ctx.msg(msg::kNoFunctions);
    // 304 answers an empty list, as cmd listvars does.
    return Status{304};
  }
  for (const auto& f : owner.list().functions) ctx.data(msg::kShowLine, f->name.c_str());
  return kOk;
}

Status function_cmd_remove(Context& ctx, Args args) {
  FunctionOwner owner(ctx);
  if (!owner) return kRefused;
  const std::string name(args[0]);
  std::unique_lock lock(owner.list().lock);
  auto& list = owner.list().functions;
  auto it = std::find_if(list.begin(), list.end(), [&](const auto& f) { return iequals(f->name, name); });
  if (it == list.end()) {
    ctx.msg(msg::kNoSuchFunction, name.c_str());
    return kNotFound;
  }
  // The list holds one reference; every other one is a job or session running the function.
  const long others = it->use_count() - 1;
  // With one session running the function the use count is 2, so others is 1 and removal is not
  // done; the exclusive lock keeps call_function from taking a new reference meanwhile.
  if (others > 0) {
    ctx.msg(msg::kStillReferenced, (*it)->name.c_str(), static_cast<unsigned>(others));
    return kNotDone;
  }
  ctx.msg(msg::kRemoved, (*it)->name.c_str());
  list.erase(it);
  return kOk;
}

Status function_cmd_show(Context& ctx, Args args) {
  FunctionOwner owner(ctx);
  if (!owner) return kRefused;
  std::shared_ptr<Body> fn;
  {
    std::shared_lock lock(owner.list().lock);
    fn = find_function(owner.list(), args[0]);
  }
  if (!fn) {
    const std::string n(args[0]);
    ctx.msg(msg::kNoSuchFunction, n.c_str());
    return kNotFound;
  }
  // The function is printed in the shape it is typed in: the define line, the opening curly, the
  // lines and the closing curly.
  ctx.data(msg::kShowHead, fn->name.c_str());
  ctx.data(msg::kShowOpen);
  for (const std::string& line : fn->lines) ctx.data(msg::kShowLine, line.c_str());
  ctx.data(msg::kShowClose);
  return kOk;
}

}  // namespace qarvo::cli
