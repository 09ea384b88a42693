/*
 * Finishes a raw flow record in place. normalize_flow applies sampling, derives times, networks,
 * the low/high pair and octets per packet, and moves ICMP type/code out of the ports.
 * assign_service picks application and service from protocol and port tables. assign_direction
 * reads the service, so it must follow assign_service, and it needs the domain ids already set.
 */
#include "analysis/normalize.h"

#include <cstring>

namespace qarvo::analysis {

namespace {

// The network of an address: the address masked to its exported prefix length. IPv4 masks
// arrive on the 32-bit scale (0..32) and are moved to the 128-bit scale first; 32 is a host.
void make_network(const flow::AddressSlot& addr, flow::AddressSlot& net) noexcept {
  net = addr;
  std::uint8_t prefix = addr.prefix;
  // An IPv4-mapped /24 becomes /120 before masking; a mapped prefix above 32 is taken as already
  // on the 128-bit scale.
  if (flow::slot_is_v4mapped(addr) && prefix <= 32) prefix = static_cast<std::uint8_t>(prefix + 96);
  flow::slot_apply_mask(net, prefix);
}

}  // namespace

bool normalize_flow(flow::FlowRecord& rec) noexcept {
  // A zero multiplier leaves the counters as they are and is stored as 1.
  if (rec.sampling_multiplier != 0) {
    rec.packets *= rec.sampling_multiplier;
    rec.octets *= rec.sampling_multiplier;
  } else {
    rec.sampling_multiplier = 1;
  }
  if (rec.ip_src.prefix > 128 || rec.ip_dst.prefix > 128) return false;

  // A flow with only a start time gets a duration of 1.
  if (rec.last == 0 && rec.first != 0) rec.last = rec.first + 1;
  rec.duration = rec.last - rec.first;

  make_network(rec.ip_src, rec.ip_net_src);
  make_network(rec.ip_dst, rec.ip_net_dst);
  // Both slots are reset to prefix 128 only after the networks are taken, so the exported prefixes
  // do not affect the byte comparison below.
  rec.ip_src.prefix = 128;
  rec.ip_dst.prefix = 128;

  const int cmp = std::memcmp(&rec.ip_src, &rec.ip_dst, sizeof(flow::AddressSlot));
  // Equal slots leave ip_lo, ip_hi, port_lo and port_hi unchanged.
  if (cmp < 0) {
    rec.ip_lo = rec.ip_src;
    rec.ip_hi = rec.ip_dst;
    rec.port_lo = rec.port_src;
    rec.port_hi = rec.port_dst;
  } else if (cmp > 0) {
    rec.ip_lo = rec.ip_dst;
    rec.ip_hi = rec.ip_src;
    rec.port_lo = rec.port_dst;
    rec.port_hi = rec.port_src;
  }

  rec.octperpkt = rec.packets == 0 ? 0 : rec.octets / rec.packets;

  if (rec.protocol == 1 || rec.protocol == 58) {
    // A type/code carried in the destination port is moved to icmp unless icmp is already set, and
    // both ports are then cleared.
    if (rec.icmp == 0 && rec.port_dst != 0) rec.icmp = rec.port_dst;
    rec.port_src = 0;
    rec.port_dst = 0;
  }
  return true;
}

void assign_service(flow::FlowRecord& rec, std::uint8_t protocol_application,
                    const std::uint8_t* port_applications) noexcept {
  switch (rec.protocol) {
    case 1: case 2: case 8: case 46: case 58: case 103:
      rec.application = protocol_application;
      rec.service = 0;
      return;
    case 6: case 17: case 132: {
      std::uint16_t order[2] = {rec.port_src, rec.port_dst};
      // The lower port is tried first unless the source port is 0: ports 443 and 51000 are looked
      // up as 443 and then 51000.
      if (rec.port_src > rec.port_dst || rec.port_src == 0) {
        order[0] = rec.port_dst;
        order[1] = rec.port_src;
      }
      if (port_applications != nullptr) {
        for (std::uint16_t port : order) {
          if (port_applications[port] != 0) {
            rec.application = port_applications[port];
            rec.service = port;
            return;
          }
        }
      }
      // With no table hit, the service is the smaller port, which is 0 when either port is 0.
      rec.service = rec.port_src < rec.port_dst ? rec.port_src : rec.port_dst;
      return;
    }
    default:
      return;
  }
}

void assign_direction(flow::FlowRecord& rec, bool src_local, bool dst_local) noexcept {
  // Locality decides only when the domains differ and exactly one side is local.
  if (rec.domain_src != rec.domain_dst && src_local != dst_local) {
    rec.direction = dst_local ? 1 : 0;
    return;
  }
  rec.direction = rec.service != rec.port_dst ? 1 : 0;
}

}  // namespace qarvo::analysis
