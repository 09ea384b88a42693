// Prefix tree benchmarks, each beside its yardstick on the same data (built once per run):
//  - longest match over 10k random IPv4 prefixes (/8 to /32, about 30% nested inside another)
//    and 1k IPv6 prefixes, normalised so every prefix sits below one dummy default: the indexed
//    look-up, the literal sibling walk, and a hash map probed once per prefix length present
//    (longest first);
//  - loading a 50k-line prefix list file (etc/acl under a temporary base directory) against
//    inserting the same prefixes into a std::map, both pre-parsed and parsed from the same lines;
//    once for the mixed prefixes above, once for 50k disjoint host addresses in random order.
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <algorithm>
#include <cstdarg>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <random>
#include <string>
#include <unordered_map>
#include <vector>

#include "analysis/acl.h"
#include "analysis/prefix.h"
#include "analysis/prefix_list.h"
#include "platform/address.h"

namespace {

using qarvo::analysis::Prefix;
using qarvo::analysis::PrefixTree;
using qarvo::platform::Address;

// Drops every message so that loading the list prints nothing while it is being timed.
class Discard : public qarvo::MessageSink {
 public:
  void vprint(bool, const char*, va_list) override {}
};

// Keeps bits 0 to length-1, counted from the top bit of data[0], and clears bits length to 127.
// For example, length 12 keeps data[0] and the top nibble of data[1] and zeroes the rest. A length
// of 128 or more leaves data unchanged.
Prefix mask_to(Prefix p, unsigned length) {
  for (unsigned bit = length; bit < 128; ++bit) {
    p.data[bit / 8] &= static_cast<std::uint8_t>(~(0x80u >> (bit % 8)));
  }
  p.length = static_cast<std::uint8_t>(length);
  return p;
}

// `v4` IPv4 prefixes (/8 to /32, 30% nested in an earlier one) and `v6` IPv6 prefixes.
std::vector<Prefix> make_prefixes(std::mt19937& rng, std::size_t v4, std::size_t v6) {
  std::vector<Prefix> out;
  std::uniform_int_distribution<unsigned> len4(8, 32);
  while (out.size() < v4) {
    // About 3 draws in 10 nest inside a prefix already made, chosen uniformly. The first prefix is
    // always a fresh one, because out is still empty then.
    if (!out.empty() && rng() % 10 < 3) {
      const Prefix& outer = out[rng() % out.size()];
      // A prefix of full length has no longer child, and `longer` would be an empty range. The
      // draw is retried, since out does not grow.
      if (outer.length >= 128) continue;
      std::uniform_int_distribution<unsigned> longer(outer.length + 1u, 128u);
      Prefix inner = outer;
      // ORs random bits into the last four bytes. The merge below then restores the outer prefix's
      // first outer.length bits, so only bits past that length end up random.
      for (unsigned i = 12; i < 16; ++i) inner.data[i] |= static_cast<std::uint8_t>(rng());
      // Keep the outer prefix's bits, randomise the rest.
      Prefix keep = mask_to(outer, outer.length);
      // m picks bit `bit` within its byte. For example, bit 10 gives byte 1 and mask 0x20, and
      // inner takes that one bit from keep.
      for (unsigned bit = 0; bit < outer.length; ++bit) {
        const std::uint8_t m = static_cast<std::uint8_t>(0x80u >> (bit % 8));
        inner.data[bit / 8] = static_cast<std::uint8_t>((inner.data[bit / 8] & ~m) |
                                                        (keep.data[bit / 8] & m));
      }
      // Masking to a length drawn from outer.length+1 to 128 makes the new prefix strictly longer
      // and inside the outer one.
      out.push_back(mask_to(inner, longer(rng)));
      continue;
    }
    const Address a = qarvo::platform::address_from_ipv4(static_cast<std::uint32_t>(rng()),
                                                         len4(rng));
    out.push_back(qarvo::analysis::prefix_from_address(a));
  }
  std::uniform_int_distribution<unsigned> len6(16, 128);
  for (std::size_t i = 0; i < v6; ++i) {
    std::uint8_t b[16];
    for (auto& x : b) x = static_cast<std::uint8_t>(rng());
    // Forces the top three bits to 001, so every IPv6 prefix lies in 2000::/3.
    b[0] = static_cast<std::uint8_t>(0x20 | (b[0] & 0x1f));
    out.push_back(qarvo::analysis::prefix_from_address(
        qarvo::platform::address_from_ipv6(b, len6(rng))));
  }
  return out;
}

// Hashes all 16 bytes, read as two 64-bit words, together with the length. Prefixes that differ
// only in length therefore hash apart.
struct KeyHash {
  std::size_t operator()(const Prefix& p) const noexcept {
    std::uint64_t a, b;
    std::memcpy(&a, p.data, 8);
    std::memcpy(&b, p.data + 8, 8);
    std::uint64_t h = (a * 0x9e3779b97f4a7c15ULL) ^ (b + 0x632be59bd9b4e019ULL + p.length);
    h ^= h >> 29;
    h *= 0xbf58476d1ce4e5b9ULL;
    return static_cast<std::size_t>(h ^ (h >> 32));
  }
};

// Orders by raw bytes first and by length only on a tie, so two keys are equivalent only when both
// bytes and length match.
struct KeyLess {
  bool operator()(const Prefix& a, const Prefix& b) const noexcept {
    const int c = std::memcmp(a.data, b.data, 16);
    return c != 0 ? c < 0 : a.length < b.length;
  }
};

// tree and hash hold the same prefixes with the same values, so the three look-ups are compared on
// one set.
struct MatchData {
  PrefixTree tree;
  std::unordered_map<Prefix, std::uint64_t, KeyHash> hash;
  std::vector<unsigned> lengths;  // present, longest first
  std::vector<Prefix> keys;       // whole addresses: half inside a prefix, half anywhere
};

// Built on first use and never freed. The fixed seed gives every run the same prefixes and keys.
const MatchData& match_data() {
  static const MatchData* data = [] {
    auto* d = new MatchData;
    std::mt19937 rng(4242);
    const auto prefixes = make_prefixes(rng, 10000, 1000);
    std::uint64_t value = 1;
    // Values start at 1, and the tree and the hash get the same value for each prefix.
    for (const Prefix& p : prefixes) {
      d->tree.insert(p, value);
      d->hash[p] = value++;
    }
    d->tree.normalise();
    // Taken from the hash keys, so a repeated prefix counts once. After sorting in descending
    // order and removing repeats, {24, 8, 24, 32} becomes {32, 24, 8}, and the first hit in the
    // probe loop is the longest match.
    for (const auto& [p, v] : d->hash) d->lengths.push_back(p.length);
    std::sort(d->lengths.begin(), d->lengths.end(), std::greater<>());
    d->lengths.erase(std::unique(d->lengths.begin(), d->lengths.end()), d->lengths.end());
    // Even i takes a stored prefix and sets random bits past its length, so the key falls inside
    // it. Odd i takes a random IPv4 address, which may match nothing.
    for (int i = 0; i < 4096; ++i) {
      Prefix k = prefixes[rng() % prefixes.size()];
      if (i % 2 == 1) {
        const Address a = qarvo::platform::address_from_ipv4(static_cast<std::uint32_t>(rng()));
        k = qarvo::analysis::prefix_from_address(a);
      } else {
        for (unsigned bit = k.length; bit < 128; ++bit) {
          if (rng() & 1) k.data[bit / 8] |= static_cast<std::uint8_t>(0x80u >> (bit % 8));
        }
      }
      // Length 128 makes each key a whole address to be matched.
      k.length = 128;
      d->keys.push_back(k);
    }
    return d;
  }();
  return *data;
}

// Keys are cycled by index, and the count of hits goes to DoNotOptimize so the look-ups are not
// removed.
void BM_LongestMatchIndexed(benchmark::State& state) {
  const MatchData& d = match_data();
  std::size_t i = 0, found = 0;
  for (auto _ : state) {
    found += d.tree.longest_match(d.keys[i++ % d.keys.size()]) != nullptr;
  }
  benchmark::DoNotOptimize(found);
}
BENCHMARK(BM_LongestMatchIndexed);

void BM_LongestMatchSiblingWalk(benchmark::State& state) {
  const MatchData& d = match_data();
  std::size_t i = 0, found = 0;
  for (auto _ : state) {
    found += d.tree.longest_match_walk(d.keys[i++ % d.keys.size()]) != nullptr;
  }
  benchmark::DoNotOptimize(found);
}
BENCHMARK(BM_LongestMatchSiblingWalk);

// A miss costs one probe per distinct length. With lengths {32, 24, 8}, a key inside only a /24
// misses at /32 and hits at /24, which takes two probes.
void BM_LongestMatchHashPerLength(benchmark::State& state) {
  const MatchData& d = match_data();
  std::size_t i = 0, found = 0;
  for (auto _ : state) {
    const Prefix& k = d.keys[i++ % d.keys.size()];
    for (unsigned len : d.lengths) {
      if (d.hash.find(mask_to(k, len)) != d.hash.end()) {
        ++found;
        break;
      }
    }
  }
  benchmark::DoNotOptimize(found);
}
BENCHMARK(BM_LongestMatchHashPerLength);

// lines holds prefix_format of each prefix, in the same order as the file.
struct ListData {
  std::string base;
  std::string name;
  std::vector<Prefix> prefixes;
  std::vector<std::string> lines;
};

// mkdtemp replaces the XXXXXX, so each run gets its own directory. etc/acl is created once below
// it.
const std::string& bench_base() {
  static const std::string base = [] {
    char tmpl[] = "/tmp/qarvo_prefix_bench_XXXXXX";
    std::string b = ::mkdtemp(tmpl);
    std::filesystem::create_directories(b + "/etc/acl");
    return b;
  }();
  // Registered once, after base is set, so the handler's own call to bench_base() returns the
  // existing directory.
  static const int cleanup = std::atexit([] { std::filesystem::remove_all(bench_base()); });
  (void)cleanup;
  return base;
}

// hosts == false: the mixed prefixes above; true: 50k disjoint IPv4 host addresses in random
// order (all siblings of one list, the worst case for keeping a sorted list).
ListData* make_list(bool hosts) {
  auto* d = new ListData;
  std::mt19937 rng(777);
  if (hosts) {
    std::vector<std::uint32_t> v4;
    for (std::uint32_t i = 0; i < 50000; ++i) v4.push_back(0x0a000000u + i * 7);
    std::shuffle(v4.begin(), v4.end(), rng);
    for (std::uint32_t a : v4) {
      d->prefixes.push_back(
          qarvo::analysis::prefix_from_address(qarvo::platform::address_from_ipv4(a)));
    }
  } else {
    // 45,000 IPv4 and 5,000 IPv6 prefixes, which make 50,000 lines.
    d->prefixes = make_prefixes(rng, 45000, 5000);
  }
  d->base = bench_base();
  d->name = hosts ? "bench_hosts" : "bench_list";
  // The stream closes when the function returns, so the file is complete before any benchmark
  // reads it.
  std::ofstream out(d->base + "/etc/acl/" + d->name);
  for (const Prefix& p : d->prefixes) {
    d->lines.push_back(qarvo::analysis::prefix_format(p));
    out << d->lines.back() << '\n';
  }
  return d;
}

// Both statics are initialised on the first call, whichever argument it has.
const ListData& list_data(bool hosts) {
  static const ListData* mixed = make_list(false);
  static const ListData* host_list = make_list(true);
  return hosts ? *host_list : *mixed;
}

// Each iteration loads into an empty tree, so no iteration sees earlier nodes. The nodes counter
// reports the last load.
void BM_LoadPrefixList(benchmark::State& state) {
  const ListData& d = list_data(state.range(0) != 0);
  const auto args = qarvo::analysis::acl_item_args(d.base);
  Discard discard;
  std::size_t nodes = 0;
  for (auto _ : state) {
    PrefixTree tree;
    if (!qarvo::analysis::prefix_list_read(&discard, tree, d.name, args).ok()) {
      state.SkipWithError("list did not load");
    }
    nodes = tree.size();
    benchmark::DoNotOptimize(nodes);
  }
  state.counters["lines"] = static_cast<double>(d.lines.size());
  state.counters["nodes"] = static_cast<double>(nodes);
}
BENCHMARK(BM_LoadPrefixList)->ArgName("hosts")->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

// Repeated prefixes collapse into one map key, as they would in the tree.
void BM_StdMapInsertParsed(benchmark::State& state) {
  const ListData& d = list_data(state.range(0) != 0);
  for (auto _ : state) {
    std::map<Prefix, std::uint64_t, KeyLess> map;
    for (const Prefix& p : d.prefixes) map[p] = 1;
    benchmark::DoNotOptimize(map.size());
  }
}
BENCHMARK(BM_StdMapInsertParsed)->ArgName("hosts")->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

// Only lines for which address_parse returns 1 are inserted.
void BM_StdMapParseAndInsert(benchmark::State& state) {
  const ListData& d = list_data(state.range(0) != 0);
  for (auto _ : state) {
    std::map<Prefix, std::uint64_t, KeyLess> map;
    for (const std::string& line : d.lines) {
      Address a;
      if (qarvo::platform::address_parse(line, a) == 1) {
        map[qarvo::analysis::prefix_from_address(a)] = 1;
      }
    }
    benchmark::DoNotOptimize(map.size());
  }
}
BENCHMARK(BM_StdMapParseAndInsert)->ArgName("hosts")->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

}  // namespace
