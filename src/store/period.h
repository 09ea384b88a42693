// store/period.h: the period table (fixed, hour, day, week, month, quarter, year, monthhires), the
// calendar windows of each period in local time, the choice of a period for a time span, the
// "when" names, and the `period` menu. The table is daemon-wide; only resolutions change at run
// time. Locks: the table lock and the bounds cache lock are leaves (nothing is called under them).
#pragma once

#include <array>
#include <cstdint>
#include <ctime>
#include <optional>
#include <string>
#include <string_view>

#include "common/status.h"

namespace qarvo::store {

inline constexpr unsigned kPeriodCount = 8;

enum PeriodId : std::uint8_t {
  kPeriodFixed = 0,
  kPeriodHour = 1,
  kPeriodDay = 2,
  kPeriodWeek = 3,
  kPeriodMonth = 4,
  kPeriodQuarter = 5,
  kPeriodYear = 6,
  kPeriodMonthHires = 7,
};

// Indexes of the set and add fields.
enum PeriodField : unsigned {
  kFieldMinute = 0,
  kFieldHour = 1,
  kFieldDay = 2,      // set: day of month; add: days
  kFieldWeekday = 3,  // set: week-day alignment (1 = weeks start on Monday); add: days (weeks)
  kFieldMonth = 4,
  kFieldQuarter = 5,  // set: quarter alignment; add: quarters
  kFieldYear = 6,
  kFieldCount = 7,
};

struct Period {
  std::string_view name;
  std::uint16_t id;
  std::uint32_t length;      // longest window in seconds, daylight-saving hour included
  std::uint32_t resolution;  // bin width in seconds; 0: the period is not computed
  std::array<std::int32_t, kFieldCount> set;  // -1: leave
  std::array<std::int32_t, kFieldCount> add;  // -1: none
  std::string_view directory_format;
  std::string_view name_format;
  std::string_view label_format;
  std::string_view description;

  // Bins of one axis: length / resolution rounded up; 0 without a resolution.
  std::uint32_t numentries() const noexcept {
    return resolution == 0
               ? 0
               : static_cast<std::uint32_t>((std::uint64_t{length} + resolution - 1) / resolution);
  }
};

// The built-in record of a period id (ids 0-7).
const Period& period_default(unsigned id) noexcept;
// A copy of the current record (ids 0-7; nullopt above). Copies, because a resolution may change
// meanwhile.
std::optional<Period> period_by_id(unsigned id) noexcept;
// Case-insensitive by name.
std::optional<Period> period_by_name(std::string_view name) noexcept;
// Copies the built-in records over the table (start-up).
void reset_defaults() noexcept;

// The "when" of a selection: also the TVA axis selector.
enum When : std::uint8_t {
  kWhenCurrent = 0,
  kWhenPrevious = 1,
  kWhenLast = 2,
  kWhenBoth = 3,
  kWhenNone = 4
};
// "current", "previous", "last", "both", "none"; null above 4.
const char* when_name(unsigned when) noexcept;
// The number of a name (case-insensitive); 4 for anything else.
unsigned when_by_name(std::string_view name) noexcept;

// The most bins one axis may have; a resolution that gives more is refused (an item holds
// 8 bytes per bin, per direction and rotating axis).
inline constexpr std::uint32_t kMaxPeriodBins = 65536;
// Why a resolution is unusable for a period; nullopt when it is fine.
enum class ResolutionFault { kZero, kFixed, kTooManyBins };
std::optional<ResolutionFault> check_resolution(unsigned id, std::uint32_t resolution) noexcept;
// Replaces the resolution of a period (after check_resolution); false when it is refused.
bool set_resolution(unsigned id, std::uint32_t resolution) noexcept;

// One window [start, end) of a period for a time, in local time (the process's TZ). Works
// around the daylight-saving changes: a wall time that exists twice takes the instance that keeps
// `t` inside the window, one that does not exist becomes the instant of the jump, and the window
// is never longer than the period's length. nullopt for a period without a window (length 0).
struct Window {
  std::uint64_t start = 0;
  std::uint64_t end = 0;
};
std::optional<Window> period_window(const Period& period, std::uint64_t t) noexcept;

// The window of every period containing `t`; entries of periods with resolution 0 are left as
// they are. Answers from a cache while `t` lies inside the cached windows.
void bounds(std::uint64_t t, std::uint64_t starts[kPeriodCount],
            std::uint64_t ends[kPeriodCount]) noexcept;
// The same, always computed afresh (the cache is neither read nor filled).
void bounds_uncached(std::uint64_t t, std::uint64_t starts[kPeriodCount],
                     std::uint64_t ends[kPeriodCount]) noexcept;
// Forgets the cached windows (the table and the time zone changes do this themselves through
// reset_defaults and set_resolution; a caller that changes TZ calls it).
void bounds_cache_clear() noexcept;

// The period for a time span: the first in table order with a resolution for which
// (end - start) / resolution is at most 800; else the first with a resolution; else the last.
// A span with end before start counts as 0 seconds.
Period choose(std::uint64_t start, std::uint64_t end) noexcept;

// The name of one window (name format) and the directory level (directory format) for a time.
std::string window_name(const Period& period, std::uint64_t t);
std::string window_directory(const Period& period, std::uint64_t t);

// While sites load, the first live site whose configuration changes a resolution decides the
// table (see period_cmd.h). claim_table records `site` as that site and returns nullopt, or
// returns the site that decided before when it is another one. Cleared by reset_defaults and
// period_config_claims_clear.
struct ClaimRefusal {
  std::string owner;
};
std::optional<ClaimRefusal> claim_table(std::string_view site);
void period_config_claims_clear() noexcept;

// A time formatted in local time by the program's formatter; empty when it can't be.
std::string format_local(std::string_view fmt, std::uint64_t t);

}  // namespace qarvo::store
