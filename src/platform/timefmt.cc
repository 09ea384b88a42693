/*
 * Expands a strftime-like format into the caller's fixed buffer in one pass, copying plain
 * characters and replacing each %-code with text built from the broken-down time in a 160-byte
 * scratch buffer. The composite codes %c, %D, %F and %T call the formatter again on a fixed format
 * with no message sink. The ISO week helpers work out the week-year and week number from tm_yday
 * and tm_wday alone. %z and %Z ask utc_offset_now() for the offset in effect now, not the offset
 * at the time being formatted. The string overload wraps the buffer version, and no state is
 * shared between calls.
 */
#include "platform/timefmt.h"

#include <cstdio>
#include <cstring>


namespace qarvo::platform {
namespace msg {
constexpr char kInvalidFormat[] = "Invalid '%%%c' format (%s) at %u of \"%s\"\n";
constexpr char kNotImplemented[] = "Time Format '%%%c' is not implemented at %u in '%s'\n";
constexpr char kOutOfBounds[] = "Out of bounds during '%%%c' (0 > %u > %u)\n";
}  // namespace msg

namespace {

constexpr const char* kDayShort[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
constexpr const char* kDayLong[] = {"Sunday",   "Monday", "Tuesday", "Wednesday",
                                    "Thursday", "Friday", "Saturday"};
constexpr const char* kMonShort[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                     "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
constexpr const char* kMonLong[] = {"January", "February", "March",     "April",   "May",      "June",
                                    "July",    "August",   "September", "October", "November", "December"};

constexpr char kFmtFull[] = "%a %b %d %H:%M:%S %Y";

bool is_leap(unsigned year) { return (year % 4 == 0 && year % 100 != 0) || year % 400 == 0; }

// Weekday (0 Sunday) of 31 December of the year before `year` plus one, i.e. of 1 January.
unsigned jan1_weekday_mon0(long year) {
  // Monday = 0 ... Sunday = 6, by the Gregorian day count.
  long y = year - 1;
  long days = y * 365 + y / 4 - y / 100 + y / 400;  // days before 1 Jan of `year` since 1 Jan 1
  // Example: for 2021, y = 2020 gives 737300 + 505 - 20 + 5 = 737790 days, and 737790 % 7 = 4, a
  // Friday, which is the weekday 1 January 2021 fell on.
  return static_cast<unsigned>(days % 7);           // 1 Jan 0001 was a Monday
}

// With Monday = 0, the values 3 and 2 are Thursday and Wednesday. A year has 53 ISO weeks when it
// starts on a Thursday, or on a Wednesday in a leap year. 2020 began on a Wednesday and is leap,
// so it has 53.
unsigned iso_weeks_in_year(long year) {
  unsigned jan1 = jan1_weekday_mon0(year);
  if (jan1 == 3 || (jan1 == 2 && is_leap(static_cast<unsigned>(year)))) return 53;
  return 52;
}

struct IsoWeek {
  long year;  // the ISO week-year: the year of the week's Thursday
  unsigned week;
};

IsoWeek iso_week_date(const std::tm& tm) {
  long year = tm.tm_year + 1900L;
  int iso_wday = (tm.tm_wday + 6) % 7 + 1;  // Monday 1 ... Sunday 7
  // The ordinal day (tm_yday + 1) minus the ISO weekday plus 10, divided by 7, gives the week.
  // Example: a Friday 1 January has tm_yday 0 and iso_wday 5, so (1 - 5 + 10) / 7 = 0. That falls
  // back to the last week of the previous year, week 53 when that year is 2020.
  int week = (tm.tm_yday + 1 - iso_wday + 10) / 7;
  if (week < 1) return {year - 1, iso_weeks_in_year(year - 1)};
  // A late-December day whose week has its Thursday in January belongs to week 1 of the next year.
  // Example: a Monday with tm_yday 362 gives (363 - 1 + 10) / 7 = 53, which is more than the 52
  // weeks of a year starting on a non-leap Wednesday.
  if (static_cast<unsigned>(week) > iso_weeks_in_year(year)) return {year + 1, 1};
  return {year, static_cast<unsigned>(week)};
}

unsigned iso_week(const std::tm& tm) { return iso_week_date(tm).week; }

// Lists the codes that index a weekday table or compute from tm_wday. %c and %D are included
// because their expansion uses %a.
bool uses_weekday(char c) {
  return std::strchr("aAcDuwUWVvG", c) != nullptr;
}
// Lists the codes that index a month table or compute from tm_mon. %c and %D are included because
// they expand %b.
bool uses_month(char c) { return std::strchr("bhBcDmq", c) != nullptr; }

}  // namespace

// mktime reads the UTC fields as local standard time. So now minus that result is the standard
// offset: one hour east of UTC gives mktime = now - 3600, an offset of 3600.
long utc_offset_now() {
  std::time_t now = std::time(nullptr);
  std::tm utc{};
  gmtime_r(&now, &utc);
  utc.tm_isdst = 0;
  long offset = static_cast<long>(now - std::mktime(&utc));
  std::tm local{};
  localtime_r(&now, &local);
  // tm_isdst was forced to 0 above, so the difference covers standard time only. An hour is added
  // while daylight saving time is in effect.
  if (local.tm_isdst > 0) offset += 3600;
  return offset;
}

Status format_time(MessageSink* ctx, char* out, std::size_t size, const char* fmt, const std::tm& tm) {
  // With no room even for a terminator nothing is written. Otherwise out is a valid empty string
  // before any later early return.
  if (size == 0) return kOk;
  out[0] = '\0';
  if (fmt == nullptr || fmt[0] == '\0') return kOk;

  std::size_t pos = 0;
  for (std::size_t i = 0; fmt[i] != '\0'; ++i) {
    // A '%' as the last character of fmt has no code and is copied as plain text.
    if (fmt[i] != '%' || fmt[i + 1] == '\0') {
      if (pos + 1 >= size) break;  // full: stop silently with what fits
      out[pos++] = fmt[i];
      out[pos] = '\0';
      continue;
    }
    std::size_t code_at = i;
    ++i;
    while ((fmt[i] == 'E' || fmt[i] == 'O') && fmt[i + 1] != '\0') ++i;
    char c = fmt[i];

    unsigned wday = static_cast<unsigned>(tm.tm_wday);
    unsigned mon = static_cast<unsigned>(tm.tm_mon);
    // tm_wday is cast to unsigned, so a negative value wraps to a huge number and fails the same
    // test as one above 6. This check runs before any table is indexed.
    if (uses_weekday(c) && wday > 6) {
      if (ctx) ctx->msg(msg::kOutOfBounds, c, wday, 7u);
      out[0] = '\0';
      return kRefused;
    }
    if (uses_month(c) && mon > 11) {
      if (ctx) ctx->msg(msg::kOutOfBounds, c, mon, 12u);
      out[0] = '\0';
      return kRefused;
    }

    unsigned year = static_cast<unsigned>(tm.tm_year + 1900);
    unsigned hour = static_cast<unsigned>(tm.tm_hour);
    unsigned min = static_cast<unsigned>(tm.tm_min);
    // Every single expansion fits in 160 bytes. The composite codes are built here by a nested
    // call that is limited to this size.
    char tmp[160];
    const char* used = "%s";  // the internal format, named when the expansion doesn't fit
    switch (c) {
      case '%': std::snprintf(tmp, sizeof tmp, "%s", "%"); break;
      case 'a': std::snprintf(tmp, sizeof tmp, "%s", kDayShort[wday]); break;
      case 'A': std::snprintf(tmp, sizeof tmp, "%s", kDayLong[wday]); break;
      case 'b':
      case 'h': std::snprintf(tmp, sizeof tmp, "%s", kMonShort[mon]); break;
      case 'B': std::snprintf(tmp, sizeof tmp, "%s", kMonLong[mon]); break;
      case 'c':
      case 'D':
        used = kFmtFull;
        (void)format_time(nullptr, tmp, sizeof tmp, kFmtFull, tm);
        break;
      case 'C': used = "%02u"; std::snprintf(tmp, sizeof tmp, "%02u", year / 100); break;
      case 'd': used = "%02u"; std::snprintf(tmp, sizeof tmp, "%02u", static_cast<unsigned>(tm.tm_mday)); break;
      case 'e': used = "%2u"; std::snprintf(tmp, sizeof tmp, "%2u", static_cast<unsigned>(tm.tm_mday)); break;
      case 'f': used = "%u"; std::snprintf(tmp, sizeof tmp, "%u", static_cast<unsigned>(tm.tm_mday)); break;
      case 'F':
        used = "%Y-%m-%d";
        (void)format_time(nullptr, tmp, sizeof tmp, "%Y-%m-%d", tm);
        break;
      case 'H': used = "%02u"; std::snprintf(tmp, sizeof tmp, "%02u", hour); break;
      case 'k': used = "%2u"; std::snprintf(tmp, sizeof tmp, "%2u", hour); break;
      case 'I': used = "%02u"; std::snprintf(tmp, sizeof tmp, "%02u", hour % 12 + 1); break;
      case 'l': used = "%2u"; std::snprintf(tmp, sizeof tmp, "%2u", hour % 12); break;
      case 'j': used = "%03u"; std::snprintf(tmp, sizeof tmp, "%03u", static_cast<unsigned>(tm.tm_yday)); break;
      case 'm': used = "%02u"; std::snprintf(tmp, sizeof tmp, "%02u", mon + 1); break;
      case 'M': used = "%02u"; std::snprintf(tmp, sizeof tmp, "%02u", min); break;
      case 'S': used = "%02u"; std::snprintf(tmp, sizeof tmp, "%02u", static_cast<unsigned>(tm.tm_sec)); break;
      case 'n': std::snprintf(tmp, sizeof tmp, "%s", "\n"); break;
      case 't': std::snprintf(tmp, sizeof tmp, "%s", "\t"); break;
      case 'p': std::snprintf(tmp, sizeof tmp, "%s", hour < 12 ? "AM" : "PM"); break;
      case 'P': std::snprintf(tmp, sizeof tmp, "%s", hour < 12 ? "am" : "pm"); break;
      case 'q': used = "%u"; std::snprintf(tmp, sizeof tmp, "%u", mon / 3 + 1); break;
      case 'Q': {
        used = "Stardate %2u%03u.%01u";
        // Example: tm_yday 0 in a non-leap year gives 1 * 1000 / 365 = 2, printed "002". The
        // decimal digit is minutes of the day / 144, which is 0 to 9 since a day has 1440 minutes.
        unsigned days = is_leap(year) ? 366 : 365;
        unsigned frac = (static_cast<unsigned>(tm.tm_yday) + 1) * 1000 / days;
        std::snprintf(tmp, sizeof tmp, "Stardate %2u%03u.%01u", year - 1946, frac, (hour * 60 + min) / 144);
        break;
      }
      case 'R': used = "%02u:%02u"; std::snprintf(tmp, sizeof tmp, "%02u:%02u", hour, min); break;
      case 's': {
        used = "%llu";
        // mktime may normalise the struct it is given, so it runs on a copy of the const input.
        // The result is seconds since the epoch, reading tm as local time.
        std::tm copy = tm;
        std::snprintf(tmp, sizeof tmp, "%llu", static_cast<unsigned long long>(std::mktime(&copy)));
        break;
      }
      case 'T':
        used = "%H-%M-%S";
        (void)format_time(nullptr, tmp, sizeof tmp, "%H-%M-%S", tm);
        break;
      case 'u': used = "%u"; std::snprintf(tmp, sizeof tmp, "%u", wday + 1); break;
      case 'w': used = "%u"; std::snprintf(tmp, sizeof tmp, "%u", wday); break;
      case 'U':
      case 'W': {
        used = c == 'U' ? "%u" : "%02u";
        unsigned week = (static_cast<unsigned>(tm.tm_yday) + 8 - wday) / 7 + 1;
        std::snprintf(tmp, sizeof tmp, c == 'U' ? "%u" : "%02u", week);
        break;
      }
      case 'G':
        used = "%2u";
        std::snprintf(tmp, sizeof tmp, "%2u", static_cast<unsigned>(iso_week_date(tm).year));
        break;
      case 'V': used = "%u"; std::snprintf(tmp, sizeof tmp, "%u", iso_week(tm)); break;
      case 'v': used = "%02u"; std::snprintf(tmp, sizeof tmp, "%02u", iso_week(tm)); break;
      case 'y': used = "%02u"; std::snprintf(tmp, sizeof tmp, "%02u", year % 100); break;
      case 'Y': used = "%2u"; std::snprintf(tmp, sizeof tmp, "%2u", year); break;
      case 'z': {
        used = "%s%02u%02u";
        long off = utc_offset_now();
        // Example: an offset of -18000 seconds gives a magnitude of 18000, which is 5 hours and 0
        // minutes, printed "-0500".
        unsigned long mag = static_cast<unsigned long>(off < 0 ? -off : off);
        std::snprintf(tmp, sizeof tmp, "%s%02u%02u", off < 0 ? "-" : "+",
                      static_cast<unsigned>(mag / 3600), static_cast<unsigned>(mag % 3600 / 60));
        break;
      }
      case 'Z': {
        used = "UTC%s%d";
        long off = utc_offset_now();
        // Only whole hours are printed, truncated toward zero. A negative offset gets its '-' from
        // %d, so only a non-negative one needs an explicit "+".
        std::snprintf(tmp, sizeof tmp, "UTC%s%d", off >= 0 ? "+" : "", static_cast<int>(off / 3600));
        break;
      }
      default:
        // The message gives code_at, the index of the '%' in fmt, not the index of the code letter
        // after any modifiers.
        if (ctx) ctx->msg(msg::kNotImplemented, c, static_cast<unsigned>(code_at), fmt);
        out[0] = '\0';
        return kRefused;
    }
    std::size_t len = std::strlen(tmp);
    // Unlike plain text, an expansion that doesn't fit whole empties the output and refuses.
    // Example: with size 6 and "%Y-%m", a four-digit year leaves pos 4 and '-' makes pos 5. The
    // month then needs 5 + 2 = 7 >= 6, so the call fails.
    if (pos + len >= size) {
      if (ctx) ctx->msg(msg::kInvalidFormat, c, used, static_cast<unsigned>(pos), fmt);
      out[0] = '\0';
      return kRefused;
    }
    // Copying len + 1 bytes brings the terminator along, so out stays terminated after each step.
    std::memcpy(out + pos, tmp, len + 1);
    pos += len;
  }
  return kOk;
}

std::string format_time(const char* fmt, const std::tm& tm, std::size_t max_len) {
  // max_len + 1 bytes leave room for the terminator. Afterwards the string is cut at the first
  // '\0', so it holds only the written text.
  std::string out(max_len + 1, '\0');
  if (!format_time(nullptr, out.data(), out.size(), fmt, tm).ok()) return {};
  out.resize(std::strlen(out.c_str()));
  return out;
}

}  // namespace qarvo::platform
