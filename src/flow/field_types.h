// flow/field_types.h: the export field type table. One entry per NetFlow 9 / IPFIX field type that
// this system knows: how long it is on the wire, how it is read, which flow record field it fills
// and in which time unit it counts. Types 1..211 are indexed directly; 323, 33000..33001 and
// 40000..40005 follow. Every other type is ignored. The table is fixed at build time.
#pragma once

#include <cstdint>
#include <string_view>

namespace qarvo::flow {

// How a field's wire bytes are read.
enum FieldClass : std::uint8_t {
  kClassIgnored = 0,
  kClassRaw = 1,       // bytes copied as they are
  kClassUnsigned = 2,  // big-endian unsigned integer, stored in host order
  kClassIpv4 = 3,      // IPv4 address (a fifth byte is a prefix length), stored IPv4-mapped
  kClassIpv6 = 4,      // IPv6 address (a 17th byte is a prefix length) or a raw 16-byte value
};

// Time units of time fields.
enum TimeUnit : std::uint8_t {
  kUnitPlain = 0,
  kUnitUptimeMs = 2,  // milliseconds of exporter uptime
  kUnitDeltaUs = 3,   // microseconds added to the packet time base
  kUnitDeltaNs = 4,   // nanoseconds added to the packet time base
  kUnitEpochS = 5,
  kUnitEpochMs = 6,
  kUnitEpochUs = 7,
  kUnitEpochNs = 8,
};

struct FieldType {
  std::string_view name;         // at most 40 characters; empty for unnamed numbers
  std::uint16_t wire_length;     // 0: any length
  std::uint8_t klass;            // FieldClass
  std::uint8_t unit;             // TimeUnit
  std::uint16_t target;          // byte position of the target field in the flow record
  std::uint16_t width;           // target width in bytes; 0: the field is ignored
  std::string_view description;  // at most 260 characters
};

inline constexpr std::uint16_t kFieldVariableLength = 65535;
inline constexpr std::uint16_t kFieldSystemInitTimeMs = 160;  // IPFIX systemInitTimeMilliseconds
inline constexpr std::uint16_t kFieldAsaUsername = 40000;

// The entry of a field type, or nullptr when the table has none.
const FieldType* field_type(std::uint16_t type) noexcept;

// Finds an entry by name without regard to case; returns the type number, 0 when unknown.
std::uint16_t field_type_by_name(std::string_view name) noexcept;

// The time base of one packet: seconds since 1970 for delta units, and for uptime units the
// instant (milliseconds since 1970) that the exporter's uptime counts from.
struct TimeBase {
  std::uint64_t seconds = 0;
  std::uint64_t uptime_origin_ms = 0;
};

// Converts a time value by its unit into seconds since 1970 (integer divisions, 64-bit).
inline std::uint64_t convert_time(std::uint8_t unit, std::uint64_t v, const TimeBase& base) noexcept {
  switch (unit) {
    case kUnitUptimeMs: return (base.uptime_origin_ms + v) / 1000;
    case kUnitDeltaUs: return v / 1000000 + base.seconds;
    case kUnitDeltaNs: return v / 1000000000 + base.seconds;
    case kUnitEpochMs: return v / 1000;
    case kUnitEpochUs: return v / 1000000;
    case kUnitEpochNs: return v / 1000000000;
    default: return v;
  }
}

}  // namespace qarvo::flow
