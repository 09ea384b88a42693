// Filter evaluation against a hand-written lambda testing the same conditions on the same
// records: 1M flow records (random protocols, ports, addresses and TCP flags in the value ranges
// decoders produce, built once per run) through
//   proto 6 and port dst ge 1024 and port dst le 49151 and ip src 10.0.0.0/8
//       and ip dst acl bench and tcpflags & S
// (the port range takes two terms), and the same without the ACL term. Both sides read the ACL
// under its read lock. Items per second are records.
#include <benchmark/benchmark.h>

#include <cstdarg>
#include <cstdint>
#include <cstring>
#include <random>
#include <vector>

#include "analysis/acl_ref.h"
#include "analysis/filter.h"
#include "analysis/prefix_parse.h"

namespace {

using qarvo::analysis::AclRef;
using qarvo::analysis::AclTable;
using qarvo::analysis::Filter;
using qarvo::analysis::FilterEnv;
using qarvo::flow::FlowRecord;

// One million records, built once and shared by all four benchmarks.
constexpr std::size_t kRecords = 1'000'000;

// Swallows any messages the filter builder prints.
class Discard : public qarvo::MessageSink {
 public:
  void vprint(bool, const char*, va_list) override {}
};

struct Data {
  AclTable acls;
  std::shared_ptr<AclRef> acl;
  std::vector<FlowRecord> records;

  // The "bench" ACL gets four IPv4 prefixes, one negated /25 and one IPv6 prefix; parse results
  // are ignored, so an item that fails only goes missing from the tree.
  Data() {
    acl = acls.get_or_create("bench");
    acl->update([](qarvo::analysis::PrefixTree& tree) {
      const auto args = qarvo::analysis::acl_item_args("/nonexistent");
      for (const char* item : {"192.0.2.0/24", "198.51.100.0/24", "!198.51.100.128/25",
                               "203.0.113.0/24", "10.0.0.0/8", "2001:db8::/32"}) {
        (void)qarvo::analysis::prefix_parse_item(nullptr, tree, item, args);
      }
    });
    std::mt19937 rng(42);
    const std::uint32_t dst_nets[] = {0xc0000200, 0xc6336400, 0xcb007100, 0x08080800};
    records.reserve(kRecords);
    for (std::size_t i = 0; i < kRecords; ++i) {
      FlowRecord r = qarvo::flow::kFlowRecordPrototype;
      const std::uint32_t src = rng() % 2 ? 0x0a000000 | (rng() & 0xffffff) : rng();
      qarvo::flow::slot_set_ipv4(r.ip_src, src);
      qarvo::flow::slot_set_ipv4(r.ip_dst, dst_nets[rng() % 4] | (rng() & 0xff));
      const std::uint8_t protos[] = {6, 6, 17, 1};
      r.protocol = protos[rng() % 4];
      r.port_src = static_cast<std::uint16_t>(rng());
      r.port_dst = static_cast<std::uint16_t>(rng() % 3 ? rng() % 2048 : rng());
      // Only TCP records get flags, drawn from the six low bits, so the SYN test can only pass for
      // protocol 6.
      r.tcp_flags = r.protocol == 6 ? static_cast<std::uint8_t>(rng() & 0x3f) : 0;
      r.packets = 1 + rng() % 100;
      r.octets = r.packets * (40 + rng() % 1400);
      records.push_back(r);
    }
  }
};

// Built on first use, which happens in build or before the timed loop, so setup time is not
// measured.
Data& data() {
  static Data d;
  return d;
}

std::unique_ptr<Filter> build(const char* text) {
  Discard discard;
  FilterEnv env;
  env.out = &discard;
  env.acls = &data().acls;
  return Filter::build(env, text);
}

constexpr char kWithAcl[] =
    "proto 6 and port dst ge 1024 and port dst le 49151 and ip src 10.0.0.0/8 and ip dst acl "
    "bench and tcpflags & S";
constexpr char kWithoutAcl[] =
    "proto 6 and port dst ge 1024 and port dst le 49151 and ip src 10.0.0.0/8 and tcpflags & S";

bool in_ten(const FlowRecord& r) {
  static const std::uint8_t prefix[13] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff, 10};
  return std::memcmp(r.ip_src.addr, prefix, 13) == 0;
}

template <typename Fn>
void run(benchmark::State& state, Fn fn) {
  auto& records = data().records;
  std::size_t accepted = 0;
  for (auto _ : state) {
    // Reset each pass, so the reported "accepted" counter is one pass's count and can be checked
    // between filter and lambda cases.
    accepted = 0;
    for (auto& r : records) accepted += fn(r) ? 1 : 0;
    benchmark::DoNotOptimize(accepted);
  }
  state.counters["accepted"] = static_cast<double>(accepted);
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * records.size()));
}

void BM_FilterFiveTerms(benchmark::State& state) {
  auto f = build(kWithAcl);
  // After SkipWithError the state loop runs no iterations, so a null filter is never evaluated.
  if (!f) state.SkipWithError("filter does not parse");
  run(state, [&](FlowRecord& r) { return f->evaluate(r); });
}

void BM_LambdaFiveTerms(benchmark::State& state) {
  const AclRef* acl = data().acl.get();
  run(state, [&](FlowRecord& r) {
    // The same five terms in the filter's order; 0x02 is the TCP SYN bit that "tcpflags & S"
    // tests.
    return r.protocol == 6 && r.port_dst >= 1024 && r.port_dst <= 49151 && in_ten(r) &&
           acl->matches(qarvo::flow::slot_address(r.ip_dst)) && (r.tcp_flags & 0x02) != 0;
  });
}

void BM_FilterNoAcl(benchmark::State& state) {
  auto f = build(kWithoutAcl);
  if (!f) state.SkipWithError("filter does not parse");
  run(state, [&](FlowRecord& r) { return f->evaluate(r); });
}

void BM_LambdaNoAcl(benchmark::State& state) {
  run(state, [&](FlowRecord& r) {
    return r.protocol == 6 && r.port_dst >= 1024 && r.port_dst <= 49151 && in_ten(r) &&
           (r.tcp_flags & 0x02) != 0;
  });
}

}  // namespace

BENCHMARK(BM_FilterFiveTerms)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_LambdaFiveTerms)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_FilterNoAcl)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_LambdaNoAcl)->Unit(benchmark::kMillisecond);
