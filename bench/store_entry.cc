// Storing 1464-byte export packets (NetFlow 5, 30 flows) into a site's flow buffer, as the
// collector's receive path does for every packet (flow mutex, buffer lock, 23-byte header, one
// copy), beside a plain memcpy of the same bytes into a buffer of the same size. Whenever the
// site's buffer is handed over, the worker's step empties it (timed: it is once per 11,000
// packets).
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <cstdint>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "collect/site_flow.h"

namespace {

using namespace qarvo;

constexpr std::size_t kPacket = 1464;
constexpr std::uint64_t kBufferSize = 16ull << 20;

class NoAnalysis : public collect::AnalysisHook {
 public:
  void analyse(const collect::HandOver&) override {}
};

std::vector<std::uint8_t> packet() {
  std::vector<std::uint8_t> p(kPacket);
  for (std::size_t i = 0; i < p.size(); ++i) p[i] = static_cast<std::uint8_t>(i * 31);
  p[0] = 0;
  p[1] = 5;
  p[2] = 0;
  p[3] = 30;
  return p;
}

void BM_StoreIntoSiteBuffer(benchmark::State& state) {
  char tmpl[] = "/tmp/qarvo-bench-XXXXXX";
  if (!::mkdtemp(tmpl)) {
    state.SkipWithError("mkdtemp");
    return;
  }
  auto site = std::make_shared<site::Site>();
  site->select_name = "bench";
  site->set_defaults(false);
  site->id = 1;
  site->storeflows = false;
  site->collectonly = true;
  collect::SiteFlow sf(site, tmpl);
  std::string message;
  if (!sf.create(kBufferSize, message).ok()) {
    state.SkipWithError(message.c_str());
    return;
  }
  const std::vector<std::uint8_t> p = packet();
  collect::Exporter from;
  from.address[10] = from.address[11] = 0xff;
  from.address[15] = 1;
  from.port = 2055;
  NoAnalysis hook;
  for (auto _ : state) {
    // The worker's step (here only emptying: no analysis, no file) once per filled buffer.
    if (sf.handed_over() >= 0) sf.work(hook, true);
    benchmark::DoNotOptimize(sf.store(from, p.data(), p.size()));
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kPacket));
  sf.close();
  std::filesystem::remove_all(tmpl);
}
BENCHMARK(BM_StoreIntoSiteBuffer);

void BM_PlainMemcpy(benchmark::State& state) {
  std::unique_ptr<std::uint8_t[]> buf(new std::uint8_t[kBufferSize]);
  std::memset(buf.get(), 0, kBufferSize);
  const std::vector<std::uint8_t> p = packet();
  std::uint64_t at = 0;
  for (auto _ : state) {
    if (at + kPacket > kBufferSize) at = 0;
    std::memcpy(buf.get() + at, p.data(), kPacket);
    benchmark::ClobberMemory();
    at += kPacket;
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kPacket));
}
BENCHMARK(BM_PlainMemcpy);

}  // namespace
