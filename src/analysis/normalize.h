// analysis/normalize.h: the per-flow finishing steps of the analysis engine that need nothing but
// the record itself: sampling correction, times, networks, low/high ordering, octets per packet
// and ICMP type/code; plus service and direction from given application tables and domain
// locality. Allocation-free and lock-free; safe in any number of threads.
#pragma once

#include <cstdint>

#include "flow/flow_record.h"

namespace qarvo::analysis {

// Text of the flow message (state `D`) for a prefix length above 128; it ends the packet.
// Arguments: source and destination prefix length.
inline constexpr char kMsgPrefixOutOfBounds[] =
    "Flow prefixlengths out of bounds: max /128, src=/%u and dst=/%u ";

// Sampling, prefix check, times, networks, ip_lo/ip_hi, octperpkt and ICMP, in that order.
// Returns false (having applied only the sampling correction) when a prefix length is above 128.
bool normalize_flow(flow::FlowRecord& rec) noexcept;

// Application and service. `protocol_application` is the application id of protocols 1, 2, 8, 46,
// 58 and 103; `port_applications` the 65536-entry port table (nullptr: no port has one).
void assign_service(flow::FlowRecord& rec, std::uint8_t protocol_application,
                    const std::uint8_t* port_applications) noexcept;

// Direction from the source and destination domains' locality (domain ids already set): received
// when only the destination domain is local, sent when only the source domain is; otherwise
// received unless the service is the destination port.
void assign_direction(flow::FlowRecord& rec, bool src_local, bool dst_local) noexcept;

}  // namespace qarvo::analysis
