// engine/pass_log.cc: the period frames and unusable-entry lines of analysis passes.
#include "engine/pass_log.h"

#include <cstdio>
#include <ctime>

#include "engine/flow_output.h"
#include "engine/pass.h"
#include "platform/log.h"
#include "platform/state.h"
#include "store/period.h"

namespace qarvo::engine {
namespace {

constexpr std::uint64_t kPeriodsVerbosity = 5;

namespace msg {
constexpr char kNewPeriods[] =
    "[%02llu] New Periods: start: %s, end: %s, length: %llu (%llu minutes), resolution: %u, "
    "numentries: %u\n";
constexpr char kEntryLimit[] =
    "%.*s : Bad Entry Limit (%u) reached, halting logging of unusable entries of this pass\n";
}  // namespace msg

}  // namespace

// The fallback matters because strftime returns 0 when the text does not fit in `size` (or comes
// out empty), and the buffer's contents are then unreliable; localtime_r fails on times it cannot
// convert.
void local_time_text(std::uint64_t t, char* out, std::size_t size) noexcept {
  const std::time_t tt = static_cast<std::time_t>(t);
  std::tm tm{};
  if (localtime_r(&tt, &tm) == nullptr ||
      std::strftime(out, size, "%Y-%m-%d %H:%M:%S %Z", &tm) == 0) {
    std::snprintf(out, size, "%llu", static_cast<unsigned long long>(t));
  }
}

void log_new_periods(const Plan& plan, std::uint64_t pass) {
  if (platform::state().verbosity.load(std::memory_order_relaxed) < kPeriodsVerbosity) return;
  // Marks each period that has at least one plan entry, so a window is reported only for periods
  // the pass actually feeds.
  bool collected[store::kPeriodCount] = {};
  for (const PlanEntry& e : plan.entries) collected[e.period] = true;
  for (unsigned p = 0; p < store::kPeriodCount; ++p) {
    const PlanWindow& w = plan.windows[p];
    // A window with end not after start (end 0 included) is not collected and gets no line.
    if (!collected[p] || w.end <= w.start) continue;
    char start[64], end[64];
    local_time_text(w.start, start, sizeof start);
    local_time_text(w.end, end, sizeof end);
    // Integer division truncates the minutes: a length of 3599 seconds is reported as 59 minutes.
    const std::uint64_t length = w.end - w.start;
    platform::log_msg(platform::kLogInfo, kLogTag, msg::kNewPeriods,
                      static_cast<unsigned long long>(pass), start, end,
                      static_cast<unsigned long long>(length),
                      static_cast<unsigned long long>(length / 60), w.resolution, w.numentries);
  }
}

void EntryLines::write(const flow::EntryText& text, std::string_view tag) {
  // Pre-increment makes the first call n = 1. With a limit of 25, calls 1 to 24 write the entry,
  // call 25 writes the limit line, and later calls write nothing while the count keeps rising.
  const std::uint64_t n = ++written_;
  if (n < kEntryLineLimit) {
    // Passing the text through "%s" keeps any '%' in the entry text from being read as a
    // conversion.
    platform::log_msg(platform::kLogWarn, kLogTag, "%s", text.data());
  } else if (n == kEntryLineLimit) {
    // "%.*s" takes the length from the string_view, so the tag need not be null-terminated.
    platform::log_msg(platform::kLogWarn, kLogTag, msg::kEntryLimit, static_cast<int>(tag.size()),
                      tag.data(), static_cast<unsigned>(kEntryLineLimit));
  }
}

}  // namespace qarvo::engine
