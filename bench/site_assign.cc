// Datagram-to-site assignment: which live site receives a datagram from an exporter.
//  - Assign: the collector's path per datagram: the router prefix tree look-up of a random
//    exporter, the site taken with a reference, the reference dropped again. Run with one and
//    with two threads (items/s of both threads together).
//  - AssignBatch: the same per receive batch of 32 datagrams, as the collector does it: one shared
//    lock of the router tree for the batch and one reference per distinct site (items/s counts
//    datagrams); with random exporters and with bursts of 8 datagrams from one exporter.
//  - BareLookup: the yardstick, a shared lock and a look-up of the same exporters in a tree
//    holding the same prefixes, nothing else.
// The router tree holds 1000 exporter addresses (/32) spread over 50 sites; 1/8 of the exporters
// looked up belong to no site.
#include <benchmark/benchmark.h>

#include <cstdarg>
#include <cstdint>
#include <mutex>
#include <random>
#include <shared_mutex>
#include <string>
#include <vector>

#include "analysis/prefix.h"
#include "platform/address.h"
#include "site/site_cmd.h"
#include "site/site_routers.h"
#include "site/site_table.h"

namespace {

using qarvo::analysis::PrefixTree;
using qarvo::platform::Address;

class Discard : public qarvo::MessageSink {
 public:
  void vprint(bool, const char*, va_list) override {}
};

constexpr unsigned kExporters = 1000;
constexpr unsigned kSites = 50;
constexpr unsigned kProbes = 1u << 14;  // a power of two

std::string exporter_text(unsigned i) {
  return "10." + std::to_string(i / 250) + "." + std::to_string(i % 250) + ".1";
}

Address parse(const std::string& text) {
  Address a{};
  (void)qarvo::platform::address_parse(text, a);
  return a;
}

struct Fixture {
  std::vector<Address> probes;
  std::vector<Address> bursts;  // the same exporters, each repeated 8 times in a row
  std::shared_mutex bare_lock;
  PrefixTree bare_tree;

  Fixture() {
    (void)qarvo::site::site_table_init();
    std::vector<qarvo::site::SitePtr> sites;
    for (unsigned s = 0; s < kSites; ++s) {
      auto site = std::make_shared<qarvo::site::Site>();
      site->select_name = site->visual_name = "bench" + std::to_string(s);
      site->set_defaults(false);
      (void)qarvo::site::site_table_add(site);
      sites.push_back(site);
    }
    Discard quiet;
    for (unsigned i = 0; i < kExporters; ++i) {
      const std::string text = exporter_text(i) + "/32";
      (void)qarvo::site::site_routers_apply(sites[i % kSites], text, quiet);
      bare_tree.insert(qarvo::analysis::prefix_from_address(parse(exporter_text(i))),
                       sites[i % kSites]->id);
    }
    std::mt19937 rng(7);
    for (unsigned i = 0; i < kProbes; ++i) {
      const unsigned e = rng() % kExporters;
      probes.push_back(
          parse(rng() % 8 == 0 ? "192.0.2." + std::to_string(e % 250) : exporter_text(e)));
    }
    for (unsigned i = 0; i < kProbes; ++i) bursts.push_back(probes[i / 8]);
  }
};

Fixture& fixture() {
  static Fixture f;
  return f;
}

void Assign(benchmark::State& state) {
  Fixture& f = fixture();
  unsigned i = static_cast<unsigned>(state.thread_index()) * 977u;
  std::uint64_t found = 0;
  for (auto _ : state) {
    qarvo::site::SitePtr site = qarvo::site::site_acquire_by_router(f.probes[i++ & (kProbes - 1)]);
    if (site) {
      ++found;
      qarvo::site::site_release(site);
    }
  }
  benchmark::DoNotOptimize(found);
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()));
}
BENCHMARK(Assign)->Threads(1)->Threads(2)->UseRealTime();

void AssignBatch(benchmark::State& state) {
  constexpr unsigned kBatch = 32;
  static_assert(kProbes % kBatch == 0);
  Fixture& f = fixture();
  unsigned i = static_cast<unsigned>(state.thread_index()) * 977u * kBatch;
  std::uint64_t found = 0;
  const std::vector<Address>& probes = state.range(0) == 0 ? f.probes : f.bursts;
  qarvo::site::SiteBatch batch;
  for (auto _ : state) {
    batch.acquire(&probes[i & (kProbes - 1)], kBatch);
    for (unsigned k = 0; k < kBatch; ++k)
      found += batch.site_of(k) != qarvo::site::SiteBatch::kNone;
    i += kBatch;
  }
  batch.release();
  benchmark::DoNotOptimize(found);
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * kBatch));
}
// Argument 0: random exporters; 1: each exporter sends 8 datagrams in a row.
BENCHMARK(AssignBatch)->Arg(0)->Arg(1)->Threads(1)->Threads(2)->UseRealTime();

void BareLookup(benchmark::State& state) {
  Fixture& f = fixture();
  unsigned i = static_cast<unsigned>(state.thread_index()) * 977u;
  std::uint64_t found = 0;
  for (auto _ : state) {
    std::shared_lock lock(f.bare_lock);
    const auto* node = f.bare_tree.longest_match(
        qarvo::analysis::prefix_from_address(f.probes[i++ & (kProbes - 1)]));
    if (node) found += node->value;
  }
  benchmark::DoNotOptimize(found);
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()));
}
BENCHMARK(BareLookup)->Threads(1)->Threads(2)->UseRealTime();

}  // namespace
