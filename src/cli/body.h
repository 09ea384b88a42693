// cli/body.h: loops and functions whose bodies are typed in line by line. A body under collection
// hangs off the context (Context::body) and chains to its parent through parent.
#pragma once

#include <cstdint>
#include <memory>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

#include "cli/command.h"
#include "common/status.h"

namespace qarvo::cli {

class Context;

// Functions one user may keep: each holds a body of up to ContextLimits::body_bytes, and they
// stay for the life of the daemon. Past it: "Too many functions for this user (limit %u)\n", 400.
inline constexpr std::size_t kMaxFunctionsPerUser = 256;

struct Body {
  bool is_function = false;
  bool abort_on_fail = false;  // onfail abort: the first line not answering 200 ends the run
  std::string name;            // loop variable or function name
  std::shared_ptr<Body> parent;
  std::uint32_t start = 0;
  std::uint32_t end = 1;
  std::uint32_t increment = 1;
  unsigned curly_depth = 0;
  std::vector<std::string> lines;
  std::uint64_t bytes = 0;  // of all lines
  // A line did not fit the context's body limits: later lines are refused, and the closing
  // curly ends the collection without running or storing the body.
  bool too_long = false;
};

// The functions one user keeps (UserView::stored_functions). Locks: `lock` guards `functions`; it
// is a leaf (nothing else is locked while it is held) and is never held while a function runs.
struct FunctionList {
  std::shared_mutex lock;
  std::vector<std::shared_ptr<Body>> functions;  // guarded by lock; in definition order
};

// Collects one line of a logged-in user into the body under collection; runs a completed loop or
// stores a completed function. "set onfail abort|ignore" typed during collection is not collected
// but sets the rule of the body under collection.
Status collect_body_line(Context& ctx, std::string_view line);

// Runs a loop (with its counter variable) or a function body once; returns the largest code seen.
// No body is under collection while it runs. It stops with 500 when the daemon stops, when the
// context's client has left, or when the reply passed its limit.
Status run_body(Context& ctx, const Body& body);

// Calls a function of the context's user with arguments: arg0 is the name, arg1... the arguments
// (integers when made only of digits). 404 when there is no such function.
Status call_function(Context& ctx, std::string_view name, Args args);

}  // namespace qarvo::cli
