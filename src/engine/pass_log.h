// engine/pass_log.h: the lines an analysis pass writes about its input rather than about flows:
// the period frames it reads into, and the stored entries it can't use.
//
// Unusable entries come from outside (a damaged or hostile flow file or buffer), so a pass writes
// only the first of those lines: after kEntryLineLimit - 1 of them a limit line, then nothing.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "flow/flow_file.h"

namespace qarvo::engine {

struct Plan;

// Lines about unusable entries a pass writes, the limit line included.
inline constexpr std::uint64_t kEntryLineLimit = 25;

// Local time "%Y-%m-%d %H:%M:%S %Z" of t (the number when it can't be formatted).
void local_time_text(std::uint64_t t, char* out, std::size_t size) noexcept;

// "[%02llu] New Periods: ..." for each period the plan collects, at info level, from verbosity 5.
void log_new_periods(const Plan& plan, std::uint64_t pass);

// The entry lines of one pass (warning level).
class EntryLines {
 public:
  // Writes the line of an unusable entry of the data named `tag`, or the limit line in its
  // place, or nothing once the limit is reached.
  void write(const flow::EntryText& text, std::string_view tag);

 private:
  std::uint64_t written_ = 0;
};

}  // namespace qarvo::engine
