// flow/netflow.h: decoding of stored export packets (NetFlow 1, 5, 6, 7, 8, 9 and IPFIX) into flow
// records. The analysis pass hands each packet over with a prototype record that already holds the
// exporter address and port, the export version and flow state `A`; every decoded flow is built
// from that prototype and handed to the pass's per-flow processing in packet order.
// Export packets are outside input: every length, count and offset is checked before use, nothing
// is read outside the packet, every loop advances, and nothing is allocated per packet (only
// learning a new template stores it).
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

#include "common/status.h"
#include "flow/field_types.h"
#include "flow/flow_record.h"
#include "flow/template.h"
#include "flow/template_store.h"

namespace qarvo::flow {

// What an analysis pass offers the decoders.
class FlowSink {
 public:
  virtual ~FlowSink() = default;
  // Per-flow processing of one decoded record. `offset` is the record's position within the packet.
  // Returns false to stop: the rest of the packet is not decoded.
  virtual bool flow(FlowRecord& rec, std::size_t offset) = 0;
  // A decoder message about `rec` (the prototype, or the record being decoded), with the flow state
  // letter it gives the record (`T` for template messages) and a syslog level.
  virtual void message(FlowRecord& rec, char state, int level, const char* text) = 0;
};

struct DecodeContext {
  TemplateDb* templates = nullptr;         // this analyzer's template database
  std::span<TemplateDb* const> siblings;  // the other analyzers' databases of the same analysis
  FlowSink* sink = nullptr;
  std::uint64_t verbosity = 0;
};

enum class DecodeResult { kGoOn, kStop };

// Decodes one export packet; the version is the packet's first big-endian word. The prototype's
// flow_version must already hold it. Versions other than 1, 5, 6, 7, 8, 9, 10 decode nothing.
DecodeResult decode_packet(DecodeContext& ctx, FlowRecord& prototype,
                           std::span<const std::uint8_t> packet);

bool version_supported(std::uint16_t version) noexcept;

// Builds the fourteen NetFlow 8 aggregation templates (once, at start-up). 500 with the message
// logged when an entry names no known field type.
Status build_aggregation_templates();
// The compiled template of an aggregation scheme (1..14), or nullptr.
const CompiledTemplate* aggregation_template(unsigned scheme) noexcept;

// Compiles the (type, length) pairs of one template record. Reads at most `field_count` pairs and
// never past `avail` bytes; `consumed` gets the bytes read. With `enterprise_bits` (IPFIX) a type
// with its top bit set is followed by a 4-byte enterprise number and is not a known type.
// Messages go to the sink with state `T`, about `rec`.
CompiledTemplate compile_template(DecodeContext& ctx, FlowRecord& rec, const std::uint8_t* pairs,
                                  std::size_t avail, std::uint16_t field_count,
                                  bool enterprise_bits, std::size_t& consumed);

// Decodes the data records of `area` with a compiled template. `area_offset` is the area's
// position within the packet. Returns false when the per-flow processing said stop.
bool decode_data_records(DecodeContext& ctx, FlowRecord& prototype, const CompiledTemplate& tpl,
                         std::span<const std::uint8_t> area, std::size_t area_offset,
                         const TimeBase& base);

// Learns the template records of one template set (set ids 0 and 2) into the analyzer's database
// and, when something changed, into every sibling's.
void learn_template_set(DecodeContext& ctx, FlowRecord& prototype, std::span<const std::uint8_t> body,
                        std::uint32_t source_id, std::uint16_t version);

// The exporter address of a record as a template key would hold it.
TemplateKey template_key(const FlowRecord& rec, std::uint32_t source_id, std::uint16_t template_id,
                         std::uint16_t version) noexcept;

// Formats a decoder message and hands it to the sink.
void report(DecodeContext& ctx, FlowRecord& rec, char state, int level, const char* fmt, ...)
    __attribute__((format(printf, 5, 6)));

}  // namespace qarvo::flow
