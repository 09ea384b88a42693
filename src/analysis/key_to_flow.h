// analysis/key_to_flow.h: turns an aspect key back into a flow record, so a key can be rendered
// through flow placeholders. The inverse of KeyLayout::build for side 0: every component's bytes
// go back to its (source-side) field. Keys come from clients (captions, printf, details, key
// lists), so every prefix-length byte is checked before it reaches a record: address prefixes
// above 128, or below 96 on an IPv4-mapped address, and prefix-length components above the
// address family's maximum are refused. No locks; what the site knows (domains, applications) is
// asked through KeyFlowFiller, which takes its own locks.
#pragma once

#include <cstdint>
#include <span>

#include "analysis/aspect_key.h"
#include "common/message_sink.h"
#include "common/status.h"
#include "flow/flow_record.h"

namespace qarvo::analysis {

// What a key implies beyond its own bytes, supplied by the site and the analysis engine.
class KeyFlowFiller {
 public:
  virtual ~KeyFlowFiller() = default;
  // Sets domain_src/domain_dst from the site's domain prefix trees (addresses, AS numbers).
  virtual void fill_domains(flow::FlowRecord& record) const noexcept = 0;
  // Sets the application from the port or protocol tables.
  virtual void fill_application(flow::FlowRecord& record) const noexcept = 0;
};

// Rebuilds `record` from `key`: zeroes it, sets every address size byte to 16, copies each
// component's bytes to its field while they fit in the key, then sets what the key implies but
// does not hold: the IP version from the first address component (4 for IPv4-mapped, else 6;
// without address 6 when a prefix-length component holds more than 32, else 4), the destination
// address type, and through `filler` (may be null) the domains when the key has addresses or AS
// numbers but no domain component, and the application when it has no application component.
// A bad prefix byte writes "Invalid prefix length %u in component %u (%s) of the key\n" to sink
// (when not null) and returns 400, leaving the record zeroed.
Status key_to_flow(MessageSink* sink, std::span<const KeyComponent> components,
                   std::span<const std::uint8_t> key, flow::FlowRecord& record,
                   const KeyFlowFiller* filler = nullptr) noexcept;

}  // namespace qarvo::analysis
