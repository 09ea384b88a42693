// integration/flow_gen.h: a small deterministic generator of export packets for tests that send
// flows to the daemon. It makes flows from a seed (TCP and UDP between a few hosts and ports),
// packs them into NetFlow 5, NetFlow 9 or IPFIX packets (the first NetFlow 9 / IPFIX packet
// carries the template), and adds up what each key of source address, destination port and
// protocol must total in packets, octets and flows.
#pragma once

#include <algorithm>
#include <cstdint>
#include <iterator>
#include <map>
#include <ostream>
#include <random>
#include <vector>

namespace qarvo::test::flowgen {

using Bytes = std::vector<std::uint8_t>;

struct Flow {
  std::uint32_t src = 0, dst = 0;  // IPv4, host order
  std::uint16_t sport = 0, dport = 0;
  std::uint8_t protocol = 0;
  std::uint32_t packets = 0, octets = 0;
};

struct Totals {
  std::uint64_t packets = 0, octets = 0, flows = 0;
  friend bool operator==(const Totals&, const Totals&) = default;
  friend std::ostream& operator<<(std::ostream& o, const Totals& t) {
    return o << "{packets " << t.packets << ", octets " << t.octets << ", flows " << t.flows << "}";
  }
};

// What the generated flows total per key of each aspect.
struct Expected {
  std::map<std::uint32_t, Totals> by_src;
  std::map<std::uint16_t, Totals> by_dport;
  std::map<std::uint8_t, Totals> by_protocol;
  void add(const Flow& f) {
    for (Totals* t : {&by_src[f.src], &by_dport[f.dport], &by_protocol[f.protocol]}) {
      t->packets += f.packets;
      t->octets += f.octets;
      t->flows += 1;
    }
  }
};

// `n` flows from `seed`: sources 10.1.0.0-9, destinations 192.0.2.0-19, destination ports from a
// short list, TCP or UDP, 1-1000 packets of 40-1500 bytes.
inline std::vector<Flow> make_flows(std::uint32_t seed, std::size_t n, Expected& want) {
  static constexpr std::uint16_t kPorts[] = {53, 80, 443, 8080, 123};
  std::mt19937 rng(seed);
  std::vector<Flow> out;
  for (std::size_t i = 0; i < n; ++i) {
    Flow f;
    f.src = 0x0a010000u + rng() % 10;
    f.dst = 0xc0000200u + rng() % 20;
    f.sport = static_cast<std::uint16_t>(1024 + rng() % 60000);
    f.dport = kPorts[rng() % 5];
    f.protocol = rng() % 3 == 0 ? 17 : 6;
    f.packets = 1 + rng() % 1000;
    f.octets = f.packets * (40 + rng() % 1461);
    want.add(f);
    out.push_back(f);
  }
  return out;
}

enum class Version { kV5 = 5, kV9 = 9, kIpfix = 10 };

namespace detail {
inline void put8(Bytes& b, std::uint64_t v) { b.push_back(static_cast<std::uint8_t>(v)); }
inline void put16(Bytes& b, std::uint64_t v) {
  put8(b, v >> 8);
  put8(b, v);
}
inline void put32(Bytes& b, std::uint64_t v) {
  put16(b, v >> 16);
  put16(b, v);
}
inline void put64(Bytes& b, std::uint64_t v) {
  put32(b, v >> 32);
  put32(b, v);
}
inline void set16(Bytes& b, std::size_t at, std::size_t v) {
  b[at] = static_cast<std::uint8_t>(v >> 8);
  b[at + 1] = static_cast<std::uint8_t>(v);
}
constexpr std::uint16_t kTemplateId = 256;
}  // namespace detail

// Export packets holding `flows` (`per_packet` to a packet, at most 30 for NetFlow 5), every flow
// starting 4 seconds and ending 2 seconds before `now` (UNIX seconds); the exporter's uptime is
// one hour at `now`.
inline std::vector<Bytes> packets(Version v, const std::vector<Flow>& flows, std::uint32_t now,
                                  std::size_t per_packet = 20) {
  using namespace detail;
  constexpr std::uint32_t kUptime = 3600 * 1000;
  const std::uint32_t first_ms = kUptime - 4000, last_ms = kUptime - 2000;
  std::vector<Bytes> out;
  for (std::size_t at = 0, seq = 0; at < flows.size(); at += per_packet, ++seq) {
    const std::size_t n = std::min(per_packet, flows.size() - at);
    const bool with_template = seq == 0;
    Bytes p;
    if (v == Version::kV5) {
      put16(p, 5);
      put16(p, n);
      put32(p, kUptime);
      put32(p, now);
      put32(p, 0);
      put32(p, at);
      put32(p, 0);
      for (std::size_t i = at; i < at + n; ++i) {
        const Flow& f = flows[i];
        put32(p, f.src);
        put32(p, f.dst);
        put32(p, 0);  // next hop
        put32(p, 0);  // interfaces in, out
        put32(p, f.packets);
        put32(p, f.octets);
        put32(p, first_ms);
        put32(p, last_ms);
        put16(p, f.sport);
        put16(p, f.dport);
        put8(p, 0);
        put8(p, 0x18);  // TCP flags
        put8(p, f.protocol);
        put8(p, 0);   // tos
        put32(p, 0);  // AS numbers
        put32(p, 0);  // masks, padding
      }
      out.push_back(std::move(p));
      continue;
    }
    const bool ipfix = v == Version::kIpfix;
    // (type, length): addresses, ports, protocol, packets, octets, first, last.
    const std::uint16_t fields[][2] = {{8, 4},
                                       {12, 4},
                                       {7, 2},
                                       {11, 2},
                                       {4, 1},
                                       {2, static_cast<std::uint16_t>(ipfix ? 8 : 4)},
                                       {1, static_cast<std::uint16_t>(ipfix ? 8 : 4)},
                                       {static_cast<std::uint16_t>(ipfix ? 150 : 22), 4},
                                       {static_cast<std::uint16_t>(ipfix ? 151 : 21), 4}};
    if (ipfix) {
      put16(p, 10);
      put16(p, 0);  // length, set below
      put32(p, now);
      put32(p, seq);
      put32(p, 7);  // observation domain
    } else {
      put16(p, 9);
      put16(p, n + (with_template ? 1 : 0));
      put32(p, kUptime);
      put32(p, now);
      put32(p, seq);
      put32(p, 7);  // source id
    }
    if (with_template) {
      const std::size_t set = p.size();
      put16(p, ipfix ? 2 : 0);
      put16(p, 0);
      put16(p, kTemplateId);
      put16(p, std::size(fields));
      for (const auto& f : fields) {
        put16(p, f[0]);
        put16(p, f[1]);
      }
      set16(p, set + 2, p.size() - set);
    }
    const std::size_t set = p.size();
    put16(p, kTemplateId);
    put16(p, 0);
    for (std::size_t i = at; i < at + n; ++i) {
      const Flow& f = flows[i];
      put32(p, f.src);
      put32(p, f.dst);
      put16(p, f.sport);
      put16(p, f.dport);
      put8(p, f.protocol);
      if (ipfix) {
        put64(p, f.packets);
        put64(p, f.octets);
        put32(p, now - 4);
        put32(p, now - 2);
      } else {
        put32(p, f.packets);
        put32(p, f.octets);
        put32(p, first_ms);
        put32(p, last_ms);
      }
    }
    while ((p.size() - set) % 4 != 0) put8(p, 0);
    set16(p, set + 2, p.size() - set);
    if (ipfix) set16(p, 2, p.size());
    out.push_back(std::move(p));
  }
  return out;
}

}  // namespace qarvo::test::flowgen
