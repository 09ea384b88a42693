// flow/component.h: the fixed table of flow components (named, typed views on a FlowRecord used
// by aspects, filters and outputs), rendering of one component of one record as text, label and
// host name look-ups, and the placeholder expander ("%flow:ip_src#name%", "%tva:avg%").
//
// Everything here is allocation-free and keeps its state on the caller's stack, so any number of
// threads may render at once. The only shared structure read is the label store the caller hands
// in. Reverse DNS look-ups happen only while rendering host names, and only when the site asks.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <optional>
#include <span>
#include <string_view>

#include "flow/flow_record.h"
#include "flow/label_lookup.h"

namespace qarvo::flow {

// The unsigned value of a plain integer field of the record: `width` bytes (1, 2, 4 or 8) at
// `offset`, in host byte order.
inline std::uint64_t read_field(const FlowRecord& r, std::uint16_t offset,
                                std::uint8_t width) noexcept {
  const auto* p = reinterpret_cast<const unsigned char*>(&r) + offset;
  switch (width) {
    case 1:
      return *p;
    case 2: {
      std::uint16_t v;
      std::memcpy(&v, p, 2);
      return v;
    }
    case 4: {
      std::uint32_t v;
      std::memcpy(&v, p, 4);
      return v;
    }
    default: {
      std::uint64_t v;
      std::memcpy(&v, p, 8);
      return v;
    }
  }
}

// Value types of components.
enum class ValueType : std::uint8_t {
  kText = 4,
  kU8 = 5,
  kU16 = 6,
  kU32 = 7,
  kU64 = 8,
  kAddress = 18,
  kAsn = 19,
  kPort = 20,
  kDomainId = 21,
  kInterface = 22,
  kPrefixLength = 23,
  kAclId = 24,
};

// JSON description form: numeric + name, numeric only, name only, numeric + name + domain.
enum class JsonForm : std::uint8_t { kNumericName, kNumeric, kName, kNumericNameDomain };

// How a component's tags render (one group per row of the rendering rules).
enum class RenderKind : std::uint8_t {
  kDomain,
  kHost,      // address with a host name
  kNetwork,   // address without a name form
  kMask,      // prefix length
  kValue,     // plain number, header only
  kInterface,
  kAsn,
  kPort,
  kApplication,
  kProtocol,
  kType,
  kTos,
  kFlowlabel,
  kIpVersion,
  kFlowVersion,
  kFlowState,
  kTcpFlags,
  kIcmp,
  kDirection,
  kMplsTopLabelType,
  kAspect,
  kAsa,  // text and ACL ids: header only
};

struct Component {
  std::string_view name;
  std::uint16_t offset;      // the (source) field in FlowRecord
  std::uint16_t offset_dst;  // the destination field of a pair; equals offset otherwise
  std::uint8_t width;        // bytes used in keys
  ValueType type;
  std::uint8_t ip_version;    // 0 any
  std::uint8_t protocols[3];  // meaningful only for these (zeros: any)
  std::uint8_t style;         // 1 value, 2 name
  JsonForm json;
  RenderKind kind;
  const char* header;
  const char* name_header;  // null: no name.header caption
  const char* flag_header;  // domains only
  bool is_pair() const noexcept { return offset != offset_dst; }
};

inline constexpr std::size_t kComponentCount = 76;
// The table in its fixed order (listings and JSON descriptions use this order).
std::span<const Component, kComponentCount> component_table() noexcept;
// Finds a component by name, without regard to case; null when unknown.
const Component* find_component(std::string_view name) noexcept;
// Index of a component in the table, or -1.
int component_index(std::string_view name) noexcept;

// What rendering needs from the selected site. Null means no site is selected: no DNS, no owner
// prefix for labels, no domains ("??") and no aspects (the id as a number).
class SiteView {
 public:
  virtual ~SiteView() = default;
  // The site's DNS resolving setting.
  virtual bool dns_resolving() const noexcept = 0;
  // The owner site's name, used as the "%s#" prefix of site-specific labels; empty for none.
  virtual std::string_view owner_name() const noexcept = 0;
  // Copies the domain's name / flag text into out; false when the site has no such domain.
  virtual bool domain_name(std::uint32_t id, char* out, std::size_t size) const noexcept = 0;
  virtual bool domain_flag(std::uint32_t id, char* out, std::size_t size) const noexcept = 0;
  // Copies the aspect's name into out; false when the id names no aspect.
  virtual bool aspect_name(std::uint8_t id, char* out, std::size_t size) const noexcept = 0;
};

// What rendering reads besides the record, supplied by the caller. Null members: no site selected
// (see SiteView); no label store (every label look-up misses).
struct RenderContext {
  const SiteView* site = nullptr;
  const LabelLookup* labels = nullptr;
};

// Renders one component/tag of `record` (null: headers only, value tags give empty text) into
// out (zero-terminated, cut at size-1). Returns the characters written, or -1 when the
// component/tag pair is unknown.
int render_component(const RenderContext& rc, const FlowRecord* record, std::string_view component,
                     std::string_view tag, char* out, std::size_t size) noexcept;
int render_component(const RenderContext& rc, const FlowRecord* record, const Component& component,
                     std::string_view tag, char* out, std::size_t size) noexcept;

// Formats a label key from a printf pattern, looks it up in rc.labels (first with the owner-site
// prefix "%s#", then without) and copies the text. A miss, or a key longer than 255 characters,
// writes "UNKNOWN(<pattern>)". Returns the length written.
int label_lookup(const RenderContext& rc, char* out, std::size_t size, const char* pattern,
                 ...) noexcept __attribute__((format(printf, 4, 5)));
// True when a label look-up result is the miss text.
bool label_missed(const char* text) noexcept;

// The host name of an address when the site resolves names, else (or when the look-up gives
// nothing) the numeric form; no prefix suffix. Returns the length written.
int host_name(const SiteView* site, const AddressSlot& address, char* out,
              std::size_t size) noexcept;

// A database value placeholder subject ("avg", "p95i_recv", ...).
struct ValueSubject {
  enum class Stat : std::uint8_t { kMin, kMax, kAvg, kTot, kPercentile };
  enum class Dir : std::uint8_t { kBoth, kSent, kRecv };
  Stat stat = Stat::kMin;
  Dir dir = Dir::kBoth;
  std::uint8_t percentile = 0;  // 0..99 for kPercentile
  bool interpolated = false;    // trailing "i" of a percentile
};
// Parses a subject; nullopt when it is none of the value subjects.
std::optional<ValueSubject> parse_value_subject(std::string_view subject) noexcept;

// Database values for the "tva", "tva_single" and "tva_counter" objects. The source knows the
// item (one or two directions, its unit) and the period; it returns the value to print (octet
// values already multiplied by 8), or nullopt when it has none.
class ValueSource {
 public:
  virtual ~ValueSource() = default;
  virtual std::optional<double> value(std::string_view object,
                                      const ValueSubject& subject) const noexcept = 0;
};

// Renders a database value placeholder: tag "header" gives the caption, "" the value as "%.2f"
// (empty text without a source or without a value). -1 for unknown subjects or tags.
int render_value(const ValueSource* source, std::string_view object, std::string_view subject,
                 std::string_view tag, char* out, std::size_t size) noexcept;

// Expands the placeholders of `templ` into out (zero-terminated, at most size-1 characters).
// Malformed placeholders become markers such as "[NOSUBJECT(3,5)]" with the positions of the
// opening and closing "%". Returns the length written.
std::size_t expand_placeholders(const RenderContext& rc, const FlowRecord* record,
                                const ValueSource* values, std::string_view templ, char* out,
                                std::size_t size) noexcept;

}  // namespace qarvo::flow
