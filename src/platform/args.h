// platform/args.h: splitting a command line into arguments, in place. Blanks and tabs separate;
// double quotes group (and are removed); a backslash takes the next character literally, except
// that a, b, f, n, r, t and v after it give the control characters. No shared state.
#pragma once

#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/message_sink.h"

namespace qarvo::platform {

// The interpreter's number of argument slots (so at most 127 arguments).
inline constexpr unsigned kMaxArgs = 128;

// Splits `line` (terminated, writable) in place; slots[i] point into it. Returns the number of
// arguments, or -400 after "Too many arguments (max N)" in ctx (may be null) when that number
// would reach slots.size().
int split_args(MessageSink* ctx, char* line, std::span<char*> slots);

// The same over a copy of `line`; nullopt-like failure is an empty result with *too_many set.
std::vector<std::string> split_args(std::string_view line, bool* too_many = nullptr,
                                    unsigned max_slots = kMaxArgs);

}  // namespace qarvo::platform
