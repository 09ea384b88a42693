// collect/framing.h: cutting export packets out of what a router sent. A packet is measured from
// its first two big-endian words (version, count) with fixed per-version record sizes, never
// decoded. Datagrams are framed where they were received and whatever is left of one is dropped
// with it; a stream client's bytes collect in a receive buffer of its own until whole packets are
// there. Bad packets are counted per client and reported at most 20 times (all of them above
// verbosity 6).
// Locks: none; a Framer belongs to the one client thread that feeds it.
#pragma once

#include <cstdarg>
#include <cstddef>
#include <cstdint>

namespace qarvo::collect {

inline constexpr char kLogTag[] = "roraru";
inline constexpr std::size_t kReceiveBufferSize = 65536;
inline constexpr std::size_t kStreamFillLimit = 65526;  // most bytes a stream buffer takes in
inline constexpr std::size_t kJunkLimit = 61440;        // more than this buffered is junk
inline constexpr std::size_t kMinFrame = 21;            // framing starts at this many bytes
inline constexpr unsigned kDropLogLimit = 20;

enum class Frame {
  kGood,   // a whole packet of `expected` bytes is there
  kShort,  // fewer bytes than `expected`: a stream waits, a datagram is bad
  kBad,    // a known version that can't be framed (unknown v8 scheme, broken IPFIX template set)
  kUnknown,
};

struct Measure {
  Frame frame = Frame::kUnknown;
  std::uint16_t version = 0;
  std::uint16_t count = 0;    // the header's second word (the message length for IPFIX)
  std::uint64_t expected = 0;
};

// Where framing reports to: the log in the daemon, a capture in tests.
class FrameReport {
 public:
  virtual ~FrameReport() = default;
  virtual void line(int level, const char* fmt, va_list ap) __attribute__((format(printf, 3, 0))) = 0;
  void say(int level, const char* fmt, ...) __attribute__((format(printf, 3, 4)));
  // The peer's name as reports show it; asked for only when something is reported.
  virtual const char* peer() = 0;
};

// Receives every good packet.
class PacketSink {
 public:
  virtual ~PacketSink() = default;
  virtual void packet(const std::uint8_t* data, std::size_t size) = 0;
};

// Measures the packet at the front of `len` buffered bytes (at least kMinFrame of them). An IPFIX
// template set of the wrong size is reported through `report` when given.
Measure measure_packet(const std::uint8_t* data, std::size_t len, FrameReport* report = nullptr);

// "NetFlow 5", "IPFIX", ... or "Unknown".
const char* version_name(std::uint16_t version) noexcept;

// The framing state of one client.
class Framer {
 public:
  // The report names the peer (for a datagram socket: the router being framed).
  Framer(FrameReport& report, PacketSink& sink) noexcept : report_(report), sink_(sink) {}

  // Frames one datagram in place: every good packet goes to the sink; a bad one is counted and
  // reported and ends the datagram, as does a remainder too short to frame. Returns the packets
  // stored.
  unsigned datagram(const std::uint8_t* data, std::size_t size, std::uint64_t verbosity);

  // A stream client's receive buffer: data is appended where space() points, then added().
  std::uint8_t* space() noexcept { return buffer_ + fill_; }
  std::size_t room() const noexcept { return kStreamFillLimit > fill_ ? kStreamFillLimit - fill_ : 0; }
  std::size_t fill() const noexcept { return fill_; }
  // Frames the stream buffer after `n` more bytes came in. False when the connection must end
  // (junk or a bad packet; the buffer is then empty).
  bool added(std::size_t n);
  // The same for bytes given by the caller (copied in as far as there is room): fuzzing, tests.
  bool feed(const std::uint8_t* data, std::size_t n);

  std::uint64_t drops() const noexcept { return drops_; }

 private:
  void drop(const Measure& m, const std::uint8_t* data, std::size_t received,
            std::uint64_t verbosity);

  FrameReport& report_;
  PacketSink& sink_;
  std::uint64_t drops_ = 0;
  std::size_t fill_ = 0;
  std::uint8_t buffer_[kReceiveBufferSize];
};

}  // namespace qarvo::collect
