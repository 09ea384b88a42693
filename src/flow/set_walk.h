// flow/set_walk.h: the walk over the sets of a NetFlow 9 or IPFIX packet, shared by both
// decoders (flow/netflow_v9.cc, flow/ipfix.cc; nothing else includes this header).
//
// Both packets are a fixed header followed by sets: a 16-bit set id, a 16-bit length that counts
// the 4-byte set header, then the body. The walk checks each set's length against the packet,
// learns template sets, reports reserved and unsupported set ids and decodes data sets with the
// template of their id. A trailing piece shorter than a set header is padding and is ignored; a
// set whose length is too short or runs past the packet ends the walk with a message.
//
// What differs between the versions is described by a per-version class `V`, built once per
// packet from its header:
//   static constexpr std::uint16_t kVersion   export version, also the version word of its
//                                             template keys
//   static constexpr std::size_t kMinPacket    shorter packets decode nothing
//   static constexpr std::size_t kHeaderLength where the first set starts
//   static constexpr bool kStopAtUnknown       a data set with an unknown template drops the rest
//                                              of the packet (else the walk goes on and only the
//                                              result says stop)
//   static constexpr bool kDataClearsTimes     the prototype's flow times are cleared before a
//                                              data set (its records carry their own)
//   static constexpr bool kReadsOptions        options templates are learned; V then has
//                                              learn_options(ctx, prototype, body) and
//                                              options_data(ctx, prototype, id, body) (false when
//                                              no options template has that id)
//   static SetKind set_kind(std::uint16_t id)
//   V(DecodeContext&, FlowRecord& prototype, const std::uint8_t* header)  header: kMinPacket bytes
//   std::uint32_t source_id() const            source id / observation domain of the header
//   const TimeBase& time_base() const          flow times of data records count from this
//   message texts kTooShort, kTooLong, kOptionsSkipped, kSetId (%u), kUnknown (%u, %s) and, with
//   kReadsOptions, kOptionsRead.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

#include "common/bytes.h"
#include "platform/log.h"
#include "flow/netflow.h"

namespace qarvo::flow {

// What a set id carries.
enum class SetKind : std::uint8_t {
  kTemplates,         // template records (withdrawals included)
  kOptionsTemplates,  // options template records, learned where the version reads them
  kOptionsSkipped,    // options template records this decoder does not read
  kReserved,          // any other id below 256
  kData,              // data records of the template with this id
};

template <typename V>
DecodeResult walk_sets(DecodeContext& ctx, FlowRecord& prototype,
                       std::span<const std::uint8_t> packet) {
  const std::uint8_t* p = packet.data();
  const std::size_t len = packet.size();
  if (len < V::kMinPacket) return DecodeResult::kGoOn;
  V version(ctx, prototype, p);
  const std::uint32_t source_id = version.source_id();
  prototype.source_id = source_id;
  DecodeResult result = DecodeResult::kGoOn;
  for (std::size_t pos = V::kHeaderLength; len - pos >= 4;) {
    const std::uint16_t id = get_be16(p + pos);
    const std::uint16_t set_len = get_be16(p + pos + 2);
    if (set_len < 4) {
      report(ctx, prototype, 'T', platform::kLogWarn, V::kTooShort);
      break;
    }
    if (set_len > len - pos) {
      report(ctx, prototype, 'T', platform::kLogWarn, V::kTooLong);
      break;
    }
    const std::span<const std::uint8_t> body = packet.subspan(pos + 4, set_len - 4u);
    switch (V::set_kind(id)) {
      case SetKind::kTemplates:
        learn_template_set(ctx, prototype, body, source_id, V::kVersion);
        break;
      case SetKind::kOptionsTemplates:
        if constexpr (V::kReadsOptions) {
          if (ctx.verbosity >= 5) report(ctx, prototype, 'T', platform::kLogInfo, V::kOptionsRead);
          version.learn_options(ctx, prototype, body);
        }
        break;
      case SetKind::kOptionsSkipped:
        if (ctx.verbosity >= 5) report(ctx, prototype, 'T', platform::kLogInfo, V::kOptionsSkipped);
        break;
      case SetKind::kReserved:
        if (ctx.verbosity >= 5) report(ctx, prototype, 'T', platform::kLogInfo, V::kSetId, id);
        break;
      case SetKind::kData: {
        if constexpr (V::kDataClearsTimes) {
          prototype.first = 0;
          prototype.last = 0;
        }
        CompiledTemplate tpl;
        if (ctx.templates->find(template_key(prototype, source_id, id, V::kVersion), tpl)) {
          prototype.flow_template_id = id;
          if (!decode_data_records(ctx, prototype, tpl, body, pos + 4, version.time_base())) {
            return DecodeResult::kStop;
          }
          break;
        }
        if constexpr (V::kReadsOptions) {
          if (version.options_data(ctx, prototype, id, body)) break;
        }
        char exporter[64];
        slot_format_address(prototype.exporter_ip, exporter, sizeof exporter);
        report(ctx, prototype, 'T', platform::kLogWarn, V::kUnknown, id, exporter);
        if constexpr (V::kStopAtUnknown) return DecodeResult::kStop;
        result = DecodeResult::kStop;
        break;
      }
    }
    pos += set_len;
  }
  return result;
}

}  // namespace qarvo::flow
