// Decoding throughput of stored flow files (NetFlow 5, 9 and IPFIX, 1M+ flows each, generated
// here) beside a plain pass that walks the entries and reads every byte: the memory-bound limit.
// Also decode plus the analysis engine's per-flow normalisation and CSV line, as the dump tool
// does. Figures are flows per second (counter "flows").
#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstring>
#include <vector>

#include "analysis/flow_csv.h"
#include "analysis/normalize.h"
#include "common/bytes.h"
#include "flow/flow_file.h"
#include "flow/netflow.h"
#include "flow/template_store.h"

namespace {

using namespace qarvo;
using flow::FlowRecord;

// 1 << 20 = 1048576 is not a multiple of 30, so the generators write ceil(1048576 / 30) = 34953
// packets, and kTotal comes to 34953 * 30 = 1048590 flows.
constexpr std::size_t kFlows = 1 << 20;
constexpr std::size_t kPerPacket = 30;
// Flows in each generated file (whole packets of 30).
constexpr std::size_t kTotal = (kFlows + kPerPacket - 1) / kPerPacket * kPerPacket;

// Xorshift with a fixed seed, so every file is the same on each run; next returns the low 32 bits
// of the state.
struct Rng {
  std::uint64_t s = 0x9e3779b97f4a7c15ULL;
  std::uint32_t next() {
    s ^= s << 13;
    s ^= s >> 7;
    s ^= s << 17;
    return static_cast<std::uint32_t>(s);
  }
};

// Appends values big-endian: each wider writer splits into two halves and writes the high half
// first.
class Out {
 public:
  void u8(std::uint8_t v) { b.push_back(v); }
  void u16(std::uint16_t v) { u8(static_cast<std::uint8_t>(v >> 8)), u8(static_cast<std::uint8_t>(v)); }
  void u32(std::uint32_t v) { u16(static_cast<std::uint16_t>(v >> 16)), u16(static_cast<std::uint16_t>(v)); }
  void u64(std::uint64_t v) { u32(static_cast<std::uint32_t>(v >> 32)), u32(static_cast<std::uint32_t>(v)); }
  std::vector<std::uint8_t> b;
};

// The exporter address in 16-byte IPv4-mapped form, stored with every entry.
const std::array<std::uint8_t, 16> kExporter = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff, 192, 0, 2, 1};

// Each packet is a 24-byte header (version 5, count 30, uptime 3600000, seconds 1700000000, zero
// nanoseconds, sequence = flows so far, then a zero word) and 30 records of 48 bytes. The loop
// runs while done < kFlows, so the last packet takes the file to kTotal flows.
std::vector<std::uint8_t> make_v5() {
  std::vector<std::uint8_t> file;
  Rng rng;
  for (std::size_t done = 0; done < kFlows; done += kPerPacket) {
    Out p;
    p.u16(5), p.u16(kPerPacket), p.u32(3600000), p.u32(1700000000), p.u32(0), p.u32(done), p.u32(0);
    for (std::size_t i = 0; i < kPerPacket; ++i) {
      // Record fields in v5 order: addresses and next hop, interfaces cut to 8 bits, packets up to
      // 0xffff, octets up to 0xffffff, start and end uptimes inside the header's 3600000, random
      // ports, flags 0x1b, protocol 6, AS numbers and masks 24 and 16.
      p.u32(rng.next()), p.u32(rng.next()), p.u32(rng.next());
      p.u16(rng.next() & 0xff), p.u16(rng.next() & 0xff);
      p.u32(rng.next() & 0xffff), p.u32(rng.next() & 0xffffff);
      p.u32(3500000), p.u32(3590000);
      p.u16(rng.next()), p.u16(rng.next()), p.u8(0), p.u8(0x1b), p.u8(6), p.u8(0);
      p.u16(rng.next()), p.u16(rng.next()), p.u8(24), p.u8(16), p.u16(0);
    }
    flow::append_flow_entry(file, kExporter, 2055, p.b);
  }
  return file;
}

// NetFlow 9 or IPFIX: a template set first, then data sets of 30 records. The template is the
// common one of routers: addresses, counters, ports, protocol, flags, tos, interfaces, AS numbers,
// masks, next hop and the two times.
std::vector<std::uint8_t> make_templated(bool ipfix) {
  struct F {
    std::uint16_t type, len;
  };
  // Eighteen fields of 49 bytes in all: 4-byte addresses, counters and uptimes (types 22 and 21),
  // 2-byte interfaces and ports, 1-byte flags, protocol, tos and masks.
  const F v9_fields[] = {{8, 4},  {12, 4}, {15, 4}, {10, 2}, {14, 2}, {2, 4},  {1, 4},
                         {22, 4}, {21, 4}, {7, 2},  {11, 2}, {6, 1},  {4, 1},  {5, 1},
                         {16, 4}, {17, 4}, {9, 1},  {13, 1}};
  // The same fields with 4-byte interfaces, 8-byte counters and absolute millisecond times (types
  // 152 and 153) in place of uptimes, 69 bytes per record.
  const F ipfix_fields[] = {{8, 4},   {12, 4},  {15, 4}, {10, 4}, {14, 4}, {2, 8},  {1, 8},
                            {152, 8}, {153, 8}, {7, 2},  {11, 2}, {6, 1},  {4, 1},  {5, 1},
                            {16, 4},  {17, 4},  {9, 1},  {13, 1}};
  const F* fields = ipfix ? ipfix_fields : v9_fields;
  // Both field arrays hold 18 entries; this count has to change with them.
  const std::size_t nfields = 18;
  std::size_t rec_len = 0;
  for (std::size_t i = 0; i < nfields; ++i) rec_len += fields[i].len;

  std::vector<std::uint8_t> file;
  Rng rng;
  bool first = true;
  for (std::size_t done = 0; done < kFlows; done += kPerPacket) {
    Out p;
    // IPFIX header: version 10, a zero length patched below, export time, sequence = flows so far,
    // domain 1. The v9 header carries version, a count of 1, uptime 3600000, seconds, sequence and
    // source id 1.
    if (ipfix) {
      p.u16(10), p.u16(0), p.u32(1700000000), p.u32(done), p.u32(1);
    } else {
      p.u16(9), p.u16(1), p.u32(3600000), p.u32(1700000000), p.u32(done), p.u32(1);
    }
    // The template set goes only into the first packet (set id 2 for IPFIX, 0 for v9, length 8 + 4
    // * 18 = 80, template id 256). Later packets decode only if the template database keeps it, so
    // a file must be decoded from its start with one database.
    if (first) {
      p.u16(ipfix ? 2 : 0), p.u16(static_cast<std::uint16_t>(8 + 4 * nfields));
      p.u16(256), p.u16(nfields);
      for (std::size_t i = 0; i < nfields; ++i) p.u16(fields[i].type), p.u16(fields[i].len);
      first = false;
    }
    // The data set id is the template id 256; its length is 4 + 49 * 30 = 1474 bytes for v9 and 4
    // + 69 * 30 = 2074 for IPFIX, with no padding.
    p.u16(256), p.u16(static_cast<std::uint16_t>(4 + rec_len * kPerPacket));
    for (std::size_t r = 0; r < kPerPacket; ++r) {
      for (std::size_t i = 0; i < nfields; ++i) {
        // Times are fixed: IPFIX starts 10 s and ends 1 s before the export time, v9 uses the same
        // uptimes as v5; both masks are 24. The rest are random 32-bit values, so 8-byte counters
        // get only their low 32 bits filled.
        const std::uint64_t v = fields[i].type == 152   ? 1699999990000ULL
                                : fields[i].type == 153 ? 1699999999000ULL
                                : fields[i].type == 22  ? 3500000
                                : fields[i].type == 21  ? 3590000
                                : fields[i].type == 9 || fields[i].type == 13 ? 24
                                                                             : rng.next();
        // Values are written at the field's declared length; 8-byte fields take the default
        // branch.
        switch (fields[i].len) {
          case 1: p.u8(static_cast<std::uint8_t>(v)); break;
          case 2: p.u16(static_cast<std::uint16_t>(v)); break;
          case 4: p.u32(static_cast<std::uint32_t>(v)); break;
          default: p.u64(v); break;
        }
      }
    }
    // IPFIX messages carry their total length in bytes 2 and 3, known only once the packet is
    // built.
    if (ipfix) put_be16(p.b.data() + 2, static_cast<std::uint16_t>(p.b.size()));
    flow::append_flow_entry(file, kExporter, 2055, p.b);
  }
  return file;
}

// Each file is built on the first call that asks for it and then shared; kind 5 and 9 pick those
// files, any other value the IPFIX one.
const std::vector<std::uint8_t>& file_for(int kind) {
  static const std::vector<std::uint8_t> v5 = make_v5();
  static const std::vector<std::uint8_t> v9 = make_templated(false);
  static const std::vector<std::uint8_t> v10 = make_templated(true);
  return kind == 5 ? v5 : kind == 9 ? v9 : v10;
}

// Counts flows and octets and returns true for each flow; messages from the decoder are only
// counted.
class CountSink : public flow::FlowSink {
 public:
  bool flow(FlowRecord& rec, std::size_t) override {
    ++flows;
    octets += rec.octets;
    return true;
  }
  void message(FlowRecord&, char, int, const char*) override { ++messages; }
  std::uint64_t flows = 0, octets = 0, messages = 0;
};

class CsvSink : public CountSink {
 public:
  // A flow that fails normalisation returns false before it is counted. Service and direction are
  // assigned with empty settings, and the CSV line length is summed so the formatting cannot be
  // dropped.
  bool flow(FlowRecord& rec, std::size_t offset) override {
    if (!analysis::normalize_flow(rec)) return false;
    analysis::assign_service(rec, 0, nullptr);
    analysis::assign_direction(rec, false, false);
    bytes += static_cast<std::uint64_t>(csv.format(rec, "Other", "Other", line, sizeof line));
    return CountSink::flow(rec, offset);
  }
  analysis::FlowCsvWriter csv;
  char line[512];
  std::uint64_t bytes = 0;
};

template <typename Sink>
std::uint64_t decode_file(const std::vector<std::uint8_t>& file, Sink& sink, flow::TemplateDb& db) {
  // The context only points to the database and sink, so both must outlive the call.
  flow::DecodeContext ctx;
  ctx.templates = &db;
  ctx.sink = &sink;
  flow::FlowEntryReader reader(file);
  flow::FlowEntry e;
  FlowRecord proto;
  // Reading stops at the first status other than kOk.
  while (reader.next(e) == flow::EntryStatus::kOk) {
    // Each packet starts from a fresh prototype filled with the entry's exporter, port, an
    // accepted state and the version from the packet's first two bytes; decode results are ignored
    // and only sink counts matter.
    proto = flow::kFlowRecordPrototype;
    std::memcpy(proto.exporter_ip.addr, e.exporter.data(), 16);
    proto.exporter_port = e.port;
    proto.flow_state = flow::kStateAccepted;
    proto.flow_version = get_be16(e.packet.data());
    (void)flow::decode_packet(ctx, proto, e.packet);
  }
  // Returns the sink's running count, which covers every call made with that sink.
  return sink.flows;
}

// Reads each entry's big-endian length from its first four bytes and sums the whole entry, header
// included, in 8-byte words and then single bytes. Each pass is credited with kTotal flows without
// counting them.
void BM_PlainPass(benchmark::State& state) {
  const auto& file = file_for(static_cast<int>(state.range(0)));
  std::uint64_t flows = 0;
  for (auto _ : state) {
    std::uint64_t sum = 0;
    std::size_t pos = 0;
    while (file.size() - pos >= 4) {
      const std::uint32_t len = get_be32(file.data() + pos);
      const std::uint8_t* p = file.data() + pos;
      std::uint64_t w;
      std::size_t i = 0;
      for (; i + 8 <= len; i += 8) {
        std::memcpy(&w, p + i, 8);
        sum += w;
      }
      for (; i < len; ++i) sum += p[i];
      pos += len;
    }
    benchmark::DoNotOptimize(sum);
    flows += kTotal;
  }
  state.counters["flows"] = benchmark::Counter(static_cast<double>(flows), benchmark::Counter::kIsRate);
}

// Only the reader's framing: entries are checked and their lengths summed, with no decoding.
void BM_HeaderWalk(benchmark::State& state) {
  const auto& file = file_for(static_cast<int>(state.range(0)));
  std::uint64_t flows = 0;
  for (auto _ : state) {
    std::uint64_t sum = 0;
    flow::FlowEntryReader reader(file);
    flow::FlowEntry e;
    while (reader.next(e) == flow::EntryStatus::kOk) sum += e.length;
    benchmark::DoNotOptimize(sum);
    flows += kTotal;
  }
  state.counters["flows"] = benchmark::Counter(static_cast<double>(flows), benchmark::Counter::kIsRate);
}

void BM_Decode(benchmark::State& state) {
  const auto& file = file_for(static_cast<int>(state.range(0)));
  std::uint64_t flows = 0;
  for (auto _ : state) {
    CountSink sink;
    // A fresh database per iteration, so the template from the first packet is learned again on
    // every pass.
    flow::TemplateDb db;
    flows += decode_file(file, sink, db);
    benchmark::DoNotOptimize(sink.octets);
  }
  state.counters["flows"] = benchmark::Counter(static_cast<double>(flows), benchmark::Counter::kIsRate);
}

void BM_DecodeNormalizeCsv(benchmark::State& state) {
  const auto& file = file_for(static_cast<int>(state.range(0)));
  std::uint64_t flows = 0;
  for (auto _ : state) {
    CsvSink sink;
    flow::TemplateDb db;
    flows += decode_file(file, sink, db);
    benchmark::DoNotOptimize(sink.bytes);
  }
  state.counters["flows"] = benchmark::Counter(static_cast<double>(flows), benchmark::Counter::kIsRate);
}

// The argument selects the file: 5, 9 or 10 for IPFIX.
BENCHMARK(BM_PlainPass)->Arg(5)->Arg(9)->Arg(10)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_HeaderWalk)->Arg(5)->Arg(9)->Arg(10)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Decode)->Arg(5)->Arg(9)->Arg(10)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_DecodeNormalizeCsv)->Arg(5)->Arg(9)->Arg(10)->Unit(benchmark::kMillisecond);

}  // namespace
