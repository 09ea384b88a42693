// Building an aspect key from a flow record, next to plain copies of about as many bytes, in one
// run. The layout is "ip_src/24 port_dst protocol": the masked address with its prefix byte (17
// bytes), the port (2) and the protocol (1), after the layout's restrictions are checked. Keys are
// built right after a record is decoded, while it is still in the first-level cache, so 32 records
// (about 18 KB) are cycled over and over to keep memory bandwidth out of the comparison.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstring>
#include <vector>

#include "analysis/aspect_key.h"
#include "flow/component.h"
#include "flow/flow_record.h"

namespace {

using qarvo::analysis::KeyComponent;
using qarvo::analysis::KeyLayout;
using qarvo::flow::FlowRecord;

std::vector<FlowRecord> make_records() {
  std::vector<FlowRecord> records(32);
  std::uint32_t x = 12345;
  for (FlowRecord& r : records) {
    r = qarvo::flow::flow_record_prototype();
    x = x * 1103515245u + 12345u;
    qarvo::flow::slot_set_ipv4(r.ip_src, 0x0a000000u | (x >> 8));
    qarvo::flow::slot_set_ipv4(r.ip_dst, 0xc0a80000u | (x & 0xffff));
    r.port_src = static_cast<std::uint16_t>(1024 + (x >> 16) % 60000);
    r.port_dst = static_cast<std::uint16_t>((x & 1) ? 80 : 443);
    r.protocol = (x & 6) ? 6 : 17;
  }
  return records;
}

KeyLayout make_layout() {
  const KeyComponent comps[] = {{qarvo::flow::find_component("ip_src"), 24},
                                {qarvo::flow::find_component("port_dst"), 0},
                                {qarvo::flow::find_component("protocol"), 0}};
  return KeyLayout::compile(comps);
}

void BM_KeyBuild(benchmark::State& state) {
  const std::vector<FlowRecord> records = make_records();
  const KeyLayout layout = make_layout();
  std::uint8_t key[qarvo::analysis::kKeyBufferSize];
  for (auto _ : state) {
    for (const FlowRecord& r : records) {
      if (!layout.admits(r)) continue;
      layout.build(r, 0, key);
      benchmark::DoNotOptimize(key);
      benchmark::ClobberMemory();
    }
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * records.size()));
}
BENCHMARK(BM_KeyBuild);

template <std::size_t N>
void BM_Memcpy(benchmark::State& state) {
  const std::vector<FlowRecord> records = make_records();
  std::uint8_t key[qarvo::analysis::kKeyBufferSize];
  for (auto _ : state) {
    for (const FlowRecord& r : records) {
      std::memcpy(key, &r.ip_src, N);
      benchmark::DoNotOptimize(key);
      benchmark::ClobberMemory();
    }
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * records.size()));
}
BENCHMARK(BM_Memcpy<17>);
BENCHMARK(BM_Memcpy<20>);

// The same copy with the length known only at run time, as a copier that knows nothing of the
// layout would do it.
void BM_MemcpyRuntimeLength(benchmark::State& state) {
  const std::vector<FlowRecord> records = make_records();
  std::uint8_t key[qarvo::analysis::kKeyBufferSize];
  std::size_t length = 17;
  benchmark::DoNotOptimize(length);
  for (auto _ : state) {
    for (const FlowRecord& r : records) {
      std::memcpy(key, &r.ip_src, length);
      benchmark::DoNotOptimize(key);
      benchmark::ClobberMemory();
    }
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * records.size()));
}
BENCHMARK(BM_MemcpyRuntimeLength);

}  // namespace
