// NetFlow version 9: the header and which FlowSet ids carry what; flow/set_walk.h walks the
// FlowSets. Options templates (FlowSet 1) are not read.
#include <cstdint>
#include <span>

#include "common/bytes.h"
#include "flow/netflow.h"
#include "flow/set_walk.h"

namespace qarvo::flow {

namespace {
namespace msg {
constexpr char kTooShort[] = "NetFlow 9: Length specified by FlowSet header is too short";
constexpr char kTooLong[] = "NetFlow 9: Length specified by FlowSet header is too long";
constexpr char kOptions[] = "NetFlow 9: Option Templates are not supported";
constexpr char kSetId[] = "NetFlow 9: Set ID %u is not supported";
constexpr char kUnknown[] = "Received Data FlowSet for unknown NetFlow 9 template %u, exporter %s";
}  // namespace msg

// Header: version, count, sysUptime (ms), unix seconds, sequence number, source id; 20 bytes.
// Flow times are uptimes: they count from the boot time the header gives.
class V9Sets {
 public:
  static constexpr std::uint16_t kVersion = 9;
  static constexpr std::size_t kMinPacket = 21;
  static constexpr std::size_t kHeaderLength = 20;
  static constexpr bool kStopAtUnknown = false;
  static constexpr bool kDataClearsTimes = true;
  static constexpr bool kReadsOptions = false;
  static constexpr auto& kTooShort = msg::kTooShort;
  static constexpr auto& kTooLong = msg::kTooLong;
  static constexpr auto& kOptionsSkipped = msg::kOptions;
  static constexpr auto& kSetId = msg::kSetId;
  static constexpr auto& kUnknown = msg::kUnknown;

  static SetKind set_kind(std::uint16_t id) noexcept {
    if (id == 0) return SetKind::kTemplates;
    if (id == 1) return SetKind::kOptionsSkipped;
    return id < 256 ? SetKind::kReserved : SetKind::kData;
  }

  V9Sets(DecodeContext&, FlowRecord&, const std::uint8_t* header) noexcept
      : source_id_(get_be32(header + 16)) {
    const std::uint64_t boot = std::uint64_t{get_be32(header + 8)} - get_be32(header + 4) / 1000;
    time_base_ = TimeBase{boot, boot * 1000};
  }
  std::uint32_t source_id() const noexcept { return source_id_; }
  const TimeBase& time_base() const noexcept { return time_base_; }

 private:
  std::uint32_t source_id_;
  TimeBase time_base_;
};

}  // namespace

DecodeResult decode_v9(DecodeContext& ctx, FlowRecord& prototype,
                       std::span<const std::uint8_t> packet) {
  return walk_sets<V9Sets>(ctx, prototype, packet);
}

}  // namespace qarvo::flow
