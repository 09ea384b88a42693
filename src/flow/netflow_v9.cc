// NetFlow version 9: header, FlowSets, template sets and data sets.
#include <cstdint>
#include <span>

#include "common/bytes.h"
#include "daemon/log.h"
#include "flow/netflow.h"

namespace qarvo::flow {

namespace {
namespace msg {
constexpr char kTooShort[] = "NetFlow 9: Length specified by FlowSet header is too short";
constexpr char kTooLong[] = "NetFlow 9: Length specified by FlowSet header is too long";
constexpr char kOptions[] = "NetFlow 9: Option Templates are not supported";
constexpr char kSetId[] = "NetFlow 9: Set ID %u is not supported";
constexpr char kUnknown[] = "Received Data FlowSet for unknown NetFlow 9 template %u, exporter %s";
}  // namespace msg
}  // namespace

DecodeResult decode_v9(DecodeContext& ctx, FlowRecord& prototype, std::span<const std::uint8_t> packet) {
  const std::uint8_t* p = packet.data();
  const std::size_t len = packet.size();
  if (len <= 20) return DecodeResult::kGoOn;
  const std::uint64_t base = std::uint64_t{get_be32(p + 8)} - get_be32(p + 4) / 1000;
  const std::uint32_t source_id = get_be32(p + 16);
  const TimeBase tb{base, base * 1000};
  prototype.source_id = source_id;
  DecodeResult result = DecodeResult::kGoOn;
  for (std::size_t pos = 20; len - pos >= 4;) {
    const std::uint16_t id = get_be16(p + pos);
    const std::uint16_t set_len = get_be16(p + pos + 2);
    if (set_len < 4) {
      report(ctx, prototype, 'T', daemon::kLogWarn, msg::kTooShort);
      break;
    }
    if (set_len > len - pos) {
      report(ctx, prototype, 'T', daemon::kLogWarn, msg::kTooLong);
      break;
    }
    const std::span<const std::uint8_t> body = packet.subspan(pos + 4, set_len - 4u);
    if (id == 0) {
      learn_template_set(ctx, prototype, body, source_id, 9);
    } else if (id == 1) {
      if (ctx.verbosity > 4) report(ctx, prototype, 'T', daemon::kLogInfo, msg::kOptions);
    } else if (id < 256) {
      if (ctx.verbosity >= 5) report(ctx, prototype, 'T', daemon::kLogInfo, msg::kSetId, id);
    } else {
      prototype.first = 0;
      prototype.last = 0;
      CompiledTemplate tpl;
      if (!ctx.templates->find(template_key(prototype, source_id, id, 9), tpl)) {
        char exporter[64];
        slot_format_address(prototype.exporter_ip, exporter, sizeof exporter);
        report(ctx, prototype, 'T', daemon::kLogWarn, msg::kUnknown, id, exporter);
        result = DecodeResult::kStop;
      } else {
        prototype.flow_template_id = id;
        if (!decode_data_records(ctx, prototype, tpl, body, pos + 4, tb)) return DecodeResult::kStop;
      }
    }
    pos += set_len;
  }
  return result;
}

}  // namespace qarvo::flow
