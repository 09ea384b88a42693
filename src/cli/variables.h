// cli/variables.h: the variable language of logged-in users: $name$ and @@name[:N]@@ expansion of
// a line before it is split, and "$name$ = value" assignments (a quoted literal, or a command line
// whose output is captured).
#pragma once

#include <string>
#include <string_view>

#include "common/status.h"

namespace qarvo::cli {

class Context;

// Expands both passes into out. 200, or the failing code with its message in the context.
Status expand_variables(Context& ctx, std::string_view line, std::string& out);

// Runs an assignment line (it starts with "$").
Status run_assignment(Context& ctx, std::string_view line);

}  // namespace qarvo::cli
