// Flow files for the analysis tests: stored entries (IPv4 exporter 192.0.2.1:2055) each holding
// one NetFlow 5 packet.
#pragma once

#include <cstdint>
#include <vector>

namespace qarvo::test {

inline void put16(std::vector<std::uint8_t>& b, std::uint16_t v) {
  b.push_back(static_cast<std::uint8_t>(v >> 8));
  b.push_back(static_cast<std::uint8_t>(v));
}
inline void put32(std::vector<std::uint8_t>& b, std::uint32_t v) {
  put16(b, static_cast<std::uint16_t>(v >> 16));
  put16(b, static_cast<std::uint16_t>(v));
}

// One NetFlow 5 flow record: TCP 40000 -> dport unless given otherwise.
struct V5Flow {
  std::uint32_t src, dst;
  std::uint16_t dport;
  std::uint8_t proto, flags;
  std::uint32_t packets, octets;
};

// Appends one entry whose flows all start and end `age` seconds before `now`.
inline void add_v5_entry(std::vector<std::uint8_t>& file, std::uint64_t now, std::uint32_t age,
                         const std::vector<V5Flow>& flows) {
  std::vector<std::uint8_t> p;
  const std::uint32_t uptime = 3600 * 1000;
  put16(p, 5);
  put16(p, static_cast<std::uint16_t>(flows.size()));
  put32(p, uptime);
  put32(p, static_cast<std::uint32_t>(now));
  put32(p, 0);
  put32(p, 0);
  put32(p, 0);
  for (const V5Flow& f : flows) {
    put32(p, f.src);
    put32(p, f.dst);
    put32(p, 0);
    put32(p, 0);
    put32(p, f.packets);
    put32(p, f.octets);
    put32(p, uptime - age * 1000);
    put32(p, uptime - age * 1000);
    put16(p, 40000);
    put16(p, f.dport);
    p.push_back(0);
    p.push_back(f.flags);
    p.push_back(f.proto);
    p.push_back(0);
    put32(p, 0);
    put32(p, 0);
  }
  const std::uint32_t len = static_cast<std::uint32_t>(11 + p.size());
  put32(file, len);
  file.push_back(4);
  file.insert(file.end(), {192, 0, 2, 1});
  put16(file, 2055);
  file.insert(file.end(), p.begin(), p.end());
}

// A flow of one packet from `src` to 192.168.0.1 port 80 (TCP, ACK).
struct Flow {
  std::uint32_t src;
  std::uint32_t octets;
};

inline void add_entry(std::vector<std::uint8_t>& file, std::uint64_t now, std::uint32_t age,
                      const std::vector<Flow>& flows) {
  std::vector<V5Flow> v5;
  for (const Flow& f : flows) v5.push_back({f.src, 0xc0a80001, 80, 6, 0x10, 1, f.octets});
  add_v5_entry(file, now, age, v5);
}

}  // namespace qarvo::test
