// Helpers of the collector tests: export packets of each version and a framing capture.
#pragma once

#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "collect/framing.h"

namespace qarvo::collect::test {

using Bytes = std::vector<std::uint8_t>;

inline void put16(Bytes& b, std::size_t at, std::uint16_t v) {
  b[at] = static_cast<std::uint8_t>(v >> 8);
  b[at + 1] = static_cast<std::uint8_t>(v);
}

// A packet of `version` whose header says `count` and which holds `records` records of
// `record_len` bytes after a header of `header` bytes; the rest is zero.
inline Bytes packet(std::uint16_t version, std::uint16_t count, std::size_t header,
                    std::size_t records, std::size_t record_len) {
  Bytes b(header + records * record_len, 0);
  put16(b, 0, version);
  put16(b, 2, count);
  return b;
}
inline Bytes v5(std::uint16_t count, std::size_t records) { return packet(5, count, 24, records, 48); }
inline Bytes v5(std::uint16_t count) { return v5(count, count); }

// An IPFIX message of `length` bytes (header word) with one data set filling it.
inline Bytes ipfix(std::uint16_t length) {
  Bytes b(length, 0);
  put16(b, 0, 10);
  put16(b, 2, length);
  if (length >= 20) {
    put16(b, 16, 256);
    put16(b, 18, static_cast<std::uint16_t>(length - 16));
  }
  return b;
}

inline Bytes cat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const Bytes& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

// Records what framing reports and stores.
class Capture : public FrameReport, public PacketSink {
 public:
  void line(int, const char* fmt, va_list ap) override {
    char text[2048];
    std::vsnprintf(text, sizeof text, fmt, ap);
    lines.emplace_back(text);
  }
  const char* peer() override { return "192.0.2.7"; }
  void packet(const std::uint8_t* data, std::size_t size) override {
    packets.emplace_back(data, data + size);
  }
  std::vector<std::string> lines;
  std::vector<Bytes> packets;
};

}  // namespace qarvo::collect::test
