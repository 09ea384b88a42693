// platform/timefmt.h: the daemon's own time formatter, a strftime work-alike with codes of its own
// (%q quarter, %Q stardate, %T with dashes, %f, %k, %l, %P, %s, %v, %G the ISO week-year). No shared state.
#pragma once

#include <cstddef>
#include <ctime>
#include <string>

#include "common/message_sink.h"
#include "common/status.h"

namespace qarvo::platform {

// Formats `tm` (broken-down local time) with `fmt` into `out` (size bytes, always terminated).
// Returns 200 (also when the output filled up: it holds what fits) or 400 after a message in `ctx`
// (may be null) with the output emptied: a code that doesn't fit, an unknown code, or a weekday or
// month out of bounds.
Status format_time(MessageSink* ctx, char* out, std::size_t size, const char* fmt, const std::tm& tm);

// Convenience: formats into a string of at most max_len characters; empty on failure.
std::string format_time(const char* fmt, const std::tm& tm, std::size_t max_len = 1023);

// Seconds east of UTC now, as the formatter's %z and %Z print it.
long utc_offset_now();

}  // namespace qarvo::platform
