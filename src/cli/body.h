// cli/body.h: loops and functions whose bodies are typed in line by line. A body under collection
// hangs off the context (Context::body) and chains to its parent through parent.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "common/status.h"

namespace qarvo::cli {

class Context;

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
};

// Collects one line of a logged-in user into the body under collection; runs a completed loop or
// stores a completed function.
Status collect_body_line(Context& ctx, std::string_view line);

}  // namespace qarvo::cli
