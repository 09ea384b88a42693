// Placeholder expansion of a 10-component template against snprintf of the same values into the
// same buffer, over 1M records.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <vector>

#include "admin/labels.h"
#include "flow/component.h"
#include "flow/flow_record.h"

namespace {

using qarvo::flow::FlowRecord;

// 1024 records from a linear congruential sequence (x = x * 1103515245 + 12345), so each benchmark
// can pick a record with i & 1023 and cycle through them without bounds checks. The protocol is
// always 6 and the destination port alternates between 80 and 443 on the low bit of x.
std::vector<FlowRecord> make_records() {
  std::vector<FlowRecord> records(1024);
  std::uint32_t x = 12345;
  for (FlowRecord& r : records) {
    r = qarvo::flow::flow_record_prototype();
    x = x * 1103515245u + 12345u;
    qarvo::flow::slot_set_ipv4(r.ip_src, 0x0a000000u | (x >> 8));
    qarvo::flow::slot_set_ipv4(r.ip_dst, 0xc0a80000u | (x & 0xffff));
    r.port_src = static_cast<std::uint16_t>(1024 + (x >> 16) % 60000);
    r.port_dst = static_cast<std::uint16_t>((x & 1) ? 80 : 443);
    r.protocol = 6;
    r.packets = x % 1000;
    r.octets = (x % 1000) * 1400ull;
    r.asn_src = x % 70000;
    r.tcp_flags = static_cast<std::uint8_t>(x & 0x3f);
    r.flow_version = 9;
  }
  return records;
}

// Ten plain-value placeholders, in the same order as the fields the snprintf case formats, so both
// produce comparable lines into the same 512-byte buffer.
constexpr char kValues[] =
    "%flow:ip_src% %flow:ip_dst% %flow:port_src% %flow:port_dst% %flow:protocol% "
    "%flow:packets% %flow:octets% %flow:asn_src% %flow:tcp_flags% %flow:flow_version%";

// The same ten components, five of them with the #name suffix; BM_ExpandNames passes the label
// store in the options so these can be looked up.
constexpr char kNames[] =
    "%flow:ip_src% %flow:ip_dst% %flow:port_src% %flow:port_dst#name% %flow:protocol#name% "
    "%flow:packets% %flow:octets% %flow:asn_src#name% %flow:tcp_flags#name% "
    "%flow:flow_version#name%";

// Labels for ports 80 and 443, TCP and one AS number. Since asn_src is x % 70000, few records
// carry the labelled AS, while every record hits the port and protocol labels.
void add_labels() {
  qarvo::admin::label_put("port-80", "http");
  qarvo::admin::label_put("port-443", "https");
  qarvo::admin::label_put("protocol-6", "TCP");
  qarvo::admin::label_put("asn-64512", "Private");
}

void BM_ExpandValues(benchmark::State& state) {
  const std::vector<FlowRecord> records = make_records();
  char out[512];
  std::size_t i = 0;
  for (auto _ : state) {
    const FlowRecord& r = records[i++ & 1023];
    benchmark::DoNotOptimize(
        qarvo::flow::expand_placeholders({}, &r, nullptr, kValues, out, sizeof out));
    benchmark::ClobberMemory();
  }
}
BENCHMARK(BM_ExpandValues)->Iterations(1000000);

void BM_SnprintfValues(benchmark::State& state) {
  const std::vector<FlowRecord> records = make_records();
  char out[512];
  std::size_t i = 0;
  for (auto _ : state) {
    const FlowRecord& r = records[i++ & 1023];
    // Addresses sit in 16-byte slots with the IPv4 value in the last four bytes, so offset 12
    // gives the four octets in network order.
    const std::uint8_t* s = r.ip_src.addr + 12;
    const std::uint8_t* d = r.ip_dst.addr + 12;
    benchmark::DoNotOptimize(std::snprintf(
        out, sizeof out, "%u.%u.%u.%u %u.%u.%u.%u %u %u %u %llu %llu %u %u %u", s[0], s[1], s[2],
        s[3], d[0], d[1], d[2], d[3], r.port_src, r.port_dst, r.protocol,
        static_cast<unsigned long long>(r.packets), static_cast<unsigned long long>(r.octets),
        r.asn_src, r.tcp_flags, r.flow_version));
    benchmark::ClobberMemory();
  }
}
BENCHMARK(BM_SnprintfValues)->Iterations(1000000);

void BM_ExpandNames(benchmark::State& state) {
  // Labels are put before the timed loop, once per benchmark run, so the lookup and not the
  // insertion is measured.
  add_labels();
  const std::vector<FlowRecord> records = make_records();
  char out[512];
  std::size_t i = 0;
  for (auto _ : state) {
    const FlowRecord& r = records[i++ & 1023];
    benchmark::DoNotOptimize(qarvo::flow::expand_placeholders(
        {.labels = &qarvo::admin::label_store()}, &r, nullptr, kNames, out, sizeof out));
    benchmark::ClobberMemory();
  }
}
BENCHMARK(BM_ExpandNames)->Iterations(1000000);

}  // namespace
