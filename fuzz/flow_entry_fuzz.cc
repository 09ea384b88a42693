// Fuzz target: stored flow entries (the 11- or 23-byte exporter header and an export packet), as
// a flow file or buffer holds them. Every entry is decoded with a fresh template database and a
// sibling, each flow is finished and written as a CSV line, so the whole path from stored bytes to
// output runs. Nothing may read outside the input, loop forever or crash.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <span>

#include "analysis/flow_csv.h"
#include "analysis/normalize.h"
#include "common/bytes.h"
#include "flow/flow_file.h"
#include "flow/netflow.h"
#include "flow/template_store.h"

namespace {

class FuzzSink : public qarvo::flow::FlowSink {
 public:
  bool flow(qarvo::flow::FlowRecord& rec, std::size_t offset) override {
    if (offset >= packet_size) std::abort();
    if (!qarvo::analysis::normalize_flow(rec)) return false;
    char line[512];
    if (csv.format(rec, "Other", "Other", line, sizeof line) <= 0) std::abort();
    return ++flows % 97 != 0;  // stop now and then
  }
  void message(qarvo::flow::FlowRecord&, char, int, const char* text) override {
    if (std::strlen(text) > 1023) std::abort();
  }
  qarvo::analysis::FlowCsvWriter csv;
  std::size_t packet_size = 0;
  std::uint64_t flows = 0;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  qarvo::flow::TemplateDb db;
  qarvo::flow::TemplateDb sibling;
  qarvo::flow::TemplateDb* siblings[] = {&sibling};
  FuzzSink sink;
  qarvo::flow::DecodeContext ctx;
  ctx.templates = &db;
  ctx.siblings = siblings;
  ctx.sink = &sink;
  ctx.verbosity = 42;

  qarvo::flow::FlowEntryReader reader(std::span<const std::uint8_t>(data, size));
  qarvo::flow::FlowEntry entry;
  qarvo::flow::EntryStatus s;
  while ((s = reader.next(entry)) != qarvo::flow::EntryStatus::kEnd &&
         s != qarvo::flow::EntryStatus::kBadLength) {
    if (s != qarvo::flow::EntryStatus::kOk) continue;
    qarvo::flow::FlowRecord proto = qarvo::flow::kFlowRecordPrototype;
    std::memcpy(proto.exporter_ip.addr, entry.exporter.data(), 16);
    proto.exporter_port = entry.port;
    proto.flow_state = qarvo::flow::kStateAccepted;
    proto.flow_version = entry.packet.size() >= 2 ? qarvo::get_be16(entry.packet.data()) : 0;
    sink.packet_size = entry.packet.size();
    (void)qarvo::flow::decode_packet(ctx, proto, entry.packet);
  }
  return 0;
}
