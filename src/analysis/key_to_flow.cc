/*
 * Rebuilds a flow record from an aspect key in two passes. The first walks the leading components
 * that fit in the key to settle the IP version. The second copies each component's bytes into its
 * record field and checks every prefix byte. The function then derives the destination type and,
 * through the filler, the domains and application. A bad prefix clears the record again, so no
 * partial copy survives.
 */
#include "analysis/key_to_flow.h"

#include <cstddef>
#include <cstring>

namespace qarvo::analysis {
namespace {

namespace msg {
inline constexpr char kBadPrefix[] = "Invalid prefix length %u in component %u (%s) of the key\n";
}  // namespace msg

using flow::ValueType;

bool is_v4mapped(const std::uint8_t* a) noexcept {
  static constexpr std::uint8_t kMapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
  return std::memcmp(a, kMapped, sizeof kMapped) == 0;
}

// After zeroing, every address slot is marked 16 bytes wide, so slots filled from the key and
// slots left empty are both read as 16-byte addresses.
void clear(flow::FlowRecord& record) noexcept {
  record = flow::FlowRecord{};
  for (flow::AddressSlot* s :
       {&record.ip_src, &record.ip_dst, &record.ip_net_src, &record.ip_net_dst, &record.ip_lo,
        &record.ip_hi, &record.ip_nexthop, &record.ip_bgp_nexthop, &record.exporter_ip,
        &record.mpls_top_label_ip, &record.ip_xlate_src, &record.ip_xlate_dst}) {
    s->size = 16;
  }
}

}  // namespace

Status key_to_flow(MessageSink* sink, std::span<const KeyComponent> components,
                   std::span<const std::uint8_t> key, flow::FlowRecord& record,
                   const KeyFlowFiller* filler) noexcept {
  clear(record);
  // The components that fit whole, and the IP version their first address implies.
  // Without an address, prefix-length components tell: IPv4 prefixes are at most 32.
  std::size_t fitting = 0;
  std::size_t end = 0;
  int version = 0;
  // An ip_version component in the key is what the builder went by.
  bool long_prefix = false;
  int key_version = -1;
  for (const KeyComponent& kc : components) {
    // Stops at the first null component or the first one that would run past the key's end. Later
    // components are never copied, and `fitting` counts only this leading run.
    if (kc.component == nullptr || end + kc.component->width > key.size()) break;
    if (kc.component->type == ValueType::kAddress && version == 0) {
      version = is_v4mapped(key.data() + end) ? 4 : 6;
    }
    // A prefix-length byte above 32, such as 48, marks the key as IPv6 when no address component
    // has set the version.
    if (kc.component->type == ValueType::kPrefixLength) long_prefix |= key[end] > 32;
    if (kc.component->offset == offsetof(flow::FlowRecord, ip_version)) key_version = key[end];
    end += kc.component->width;
    ++fitting;
  }
  if (version == 0 && long_prefix) version = 6;
  // An ip_version component overrides both guesses: 4 stays 4, and any other value becomes 6.
  if (key_version >= 0) version = key_version == 4 ? 4 : 6;

  auto* base = reinterpret_cast<std::uint8_t*>(&record);
  bool has_address = false, has_asn = false, has_domain = false, has_application = false;
  bool has_type = false;
  std::size_t at = 0;
  for (std::size_t i = 0; i < fitting; ++i) {
    const flow::Component& c = *components[i].component;
    const std::uint8_t* bytes = key.data() + at;
    std::uint8_t* field = base + c.offset;
    switch (c.type) {
      case ValueType::kAddress: {
        const std::uint8_t prefix = bytes[16];
        // IPv4-mapped addresses carry their prefix on the 128-bit scale, so /24 is stored as 120
        // and anything below 96 cannot be a valid IPv4 prefix.
        if (prefix > 128 || (is_v4mapped(bytes) && prefix < 96)) {
          if (sink != nullptr) {
            sink->msg(msg::kBadPrefix, prefix, static_cast<unsigned>(i + 1),
                      std::string(c.name).c_str());
          }
          clear(record);
          return kRefused;
        }
        // Copies the 16 address bytes together with the prefix byte that follows them in the key.
        std::memcpy(field, bytes, 17);
        has_address = true;
        break;
      }
      case ValueType::kPrefixLength: {
        const bool v6 = version == 6;
        if (bytes[0] > (v6 ? 128 : 32)) {
          if (sink != nullptr) {
            sink->msg(msg::kBadPrefix, bytes[0], static_cast<unsigned>(i + 1),
                      std::string(c.name).c_str());
          }
          clear(record);
          return kRefused;
        }
        *field = static_cast<std::uint8_t>(v6 ? bytes[0] : bytes[0] + 96);
        break;
      }
      default:
        std::memcpy(field, bytes, c.width);
        break;
    }
    has_asn |= c.type == ValueType::kAsn;
    has_domain |= c.type == ValueType::kDomainId;
    has_application |= c.offset == offsetof(flow::FlowRecord, application);
    has_type |= c.offset == offsetof(flow::FlowRecord, type);
    at += c.width;
  }

  // Without an ip_version component, the derived version is written, with 4 when nothing pointed
  // to IPv6.
  if (key_version < 0) record.ip_version = static_cast<std::uint8_t>(version == 6 ? 6 : 4);
  if (!has_type) flow::classify_destination(record);
  if (filler != nullptr) {
    if ((has_address || has_asn) && !has_domain) filler->fill_domains(record);
    if (!has_application) filler->fill_application(record);
  }
  return kOk;
}

}  // namespace qarvo::analysis
