// Fuzz target: the collector's framing of a stream client. The input is fed in chunks (sizes
// taken from the input's first bytes) into a stream framer; every packet it stores must be the
// bytes of the input at the position the stream has reached, the buffer never holds more than
// its limit, and a closed connection starts over with the rest of the input. The whole input is
// then framed once more as one datagram, whose packets must lie end to end from its start.
#include <cstdarg>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "collect/framing.h"

namespace {

using qarvo::collect::Framer;

class Check : public qarvo::collect::FrameReport, public qarvo::collect::PacketSink {
 public:
  void line(int, const char* fmt, va_list ap) override {
    char text[4096];
    if (std::vsnprintf(text, sizeof text, fmt, ap) < 0) std::abort();
  }
  const char* peer() override { return "192.0.2.1"; }
  void packet(const std::uint8_t* data, std::size_t size) override {
    if (size == 0 || pos + size > end) std::abort();
    if (std::memcmp(data, input + pos, size) != 0) std::abort();
    pos += size;
  }
  const std::uint8_t* input = nullptr;
  std::size_t pos = 0;  // where the next packet must start
  std::size_t end = 0;  // bytes handed to the framer so far
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 2) return 0;
  const std::size_t chunk_a = 1 + data[0] * 7, chunk_b = 1 + data[1] * 131;
  data += 2;
  size -= 2;
  Check check;
  check.input = data;
  auto framer = std::make_unique<Framer>(check, check);
  std::size_t at = 0;
  for (unsigned turn = 0; at < size; ++turn) {
    std::size_t n = turn % 2 ? chunk_b : chunk_a;
    if (n > size - at) n = size - at;
    if (n > framer->room()) n = framer->room();
    std::memcpy(framer->space(), data + at, n);
    at += n;
    check.end = at;
    if (!framer->added(n)) {
      // The connection ends; a new one starts with the rest of the input.
      framer = std::make_unique<Framer>(check, check);
      check.pos = at;
      continue;
    }
    if (framer->fill() > qarvo::collect::kStreamFillLimit) std::abort();
    if (check.pos + framer->fill() != at) std::abort();
  }
  Check dgram;
  dgram.input = data;
  dgram.end = size;
  Framer f(dgram, dgram);
  f.datagram(data, size, 7);
  return 0;
}
