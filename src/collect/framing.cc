/*
 * Cuts export packets out of received bytes by measuring each one from its header. measure_packet
 * reads the version and count, computes the expected length for that version (for IPFIX it also
 * walks the sets and checks template set sizes), and classifies the bytes as good, short, bad or
 * unknown. Framer::datagram frames one datagram in place and stops at the first packet that isn't
 * good. Framer::added frames the stream buffer after more bytes arrive and moves any partial
 * packet to the buffer's front; feed copies the caller's bytes in and runs added on them.
 */
#include "collect/framing.h"

#include <cstring>

#include "common/bytes.h"
#include "platform/log.h"

namespace qarvo::collect {
namespace msg {
constexpr char kJunk[] = "Received 60kb of junk from %s, disconnecting it\n";
constexpr char kTemplateSize[] =
    "IPFIX FlowSet(%u/%u) Template Size Incorrect = %u vs %u ((%u*4)+8) vs (%u*4)+8\n";
constexpr char kStreamUnknown[] =
    "%s : Closing connection, unknown \"NetFlow\" received, length = %llu, first bytes: %s\n";
constexpr char kDrop[] =
    "DROP(%02u/%02u): %s : %s (%u) containing %u %s, received length: %llu bytes, calculated "
    "length: %u bytes\n";
constexpr char kDatagramUnknown[] =
    "%s : Unknown \"NetFlow\" received, length = %llu, first bytes: %s\n";
constexpr char kDropLimit[] =
    "%s : Dropped Flow Limit (%u) reached, halting logging to avoid logging bottleneck, check the "
    "router for a possible misconfiguration\n";
}  // namespace msg

namespace {

// Record lengths of the version 8 aggregation schemes 1..14.
constexpr std::uint16_t kV8Record[15] = {0, 28, 28, 32, 32, 40, 32, 40, 44, 32, 32, 32, 32, 40, 40};
constexpr std::size_t kIpfixHeader = 16;
constexpr std::size_t kHexBytes = 42;

// Renders at most kHexBytes bytes as lowercase hex pairs, each followed by a space: 42 bytes fill
// 126 characters plus the terminator.
struct Hex {
  char text[kHexBytes * 3 + 1];
  Hex(const std::uint8_t* p, std::size_t n) {
    if (n > kHexBytes) n = kHexBytes;
    static constexpr char kDigits[] = "0123456789abcdef";
    char* o = text;
    for (std::size_t i = 0; i < n; ++i) {
      *o++ = kDigits[p[i] >> 4];
      *o++ = kDigits[p[i] & 15];
      *o++ = ' ';
    }
    *o = '\0';
  }
};

// For IPFIX the second header word is the whole message length. A length under 17 leaves no room
// for a set after the 16-byte header, so only the header counts as the packet; a length of 10
// still yields a 16-byte packet.
Measure measure_ipfix(const std::uint8_t* data, std::size_t len, Measure m, FrameReport* report) {
  const std::uint16_t length = m.count;
  if (length < 17) {
    m.expected = kIpfixHeader;
    m.frame = Frame::kGood;
    return m;
  }
  m.expected = length;
  // Sets are walked only over bytes that were both received and lie inside the message, so a
  // partly buffered message is checked as far as it goes.
  const std::size_t end = len < length ? len : length;
  std::size_t at = kIpfixHeader;
  for (unsigned set = 0; at + 4 <= end; ++set) {
    const std::uint16_t id = get_be16(data + at);
    const std::uint16_t set_len = get_be16(data + at + 2);
    // A set length under 4 can't cover its own set header and would not advance the walk, so the
    // walk stops and the message is judged by its length alone.
    if (set_len < 4) break;
    // A set with id 0 must be exactly fields*4+8 bytes long: a template set with 3 fields must be
    // 20 bytes.
    if (id == 0 && at + 8 <= end) {
      const std::uint16_t fields = get_be16(data + at + 6);
      const unsigned want = static_cast<unsigned>(fields) * 4 + 8;
      if (set_len != want) {
        if (report)
          report->say(platform::kLogInfo, msg::kTemplateSize, set, static_cast<unsigned>(length),
                      static_cast<unsigned>(set_len), want, static_cast<unsigned>(fields),
                      static_cast<unsigned>(fields));
        m.frame = Frame::kBad;
        return m;
      }
    }
    at += set_len;
  }
  m.frame = len < length ? Frame::kShort : Frame::kGood;
  return m;
}

}  // namespace

void FrameReport::say(int level, const char* fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  line(level, fmt, ap);
  va_end(ap);
}

const char* version_name(std::uint16_t version) noexcept {
  switch (version) {
    case 1: return "NetFlow 1";
    case 5: return "NetFlow 5";
    case 7: return "NetFlow 7";
    case 8: return "NetFlow 8";
    case 9: return "NetFlow 9";
    case 10: return "IPFIX";
    default: return "Unknown";
  }
}

Measure measure_packet(const std::uint8_t* data, std::size_t len, FrameReport* report) {
  Measure m;
  if (len < 4) {
    m.frame = Frame::kShort;
    m.expected = kMinFrame;
    return m;
  }
  m.version = get_be16(data);
  m.count = get_be16(data + 2);
  const std::uint64_t count = m.count;
  switch (m.version) {
    // Each length is a header plus count fixed-size records; version 5 with count 30 expects
    // 30*48+24 = 1464 bytes.
    case 1: m.expected = count * 48 + 16; break;
    case 5: m.expected = count * 48 + 24; break;
    case 7: m.expected = count * 52 + 24; break;
    case 8: {
      // The scheme byte sits inside the 28-byte header: wait for all of it.
      if (len < 28) {
        m.expected = 28;
        m.frame = Frame::kShort;
        return m;
      }
      const std::uint8_t scheme = data[22];
      // kV8Record has no length outside schemes 1 to 14.
      if (scheme == 0 || scheme > 14) {
        m.frame = Frame::kBad;
        return m;
      }
      m.expected = count * kV8Record[scheme] + 28;
      break;
    }
    // Version 9 is not measured: all remaining bytes form one packet.
    case 9:
      m.expected = len;
      m.frame = Frame::kGood;
      return m;
    case 10: return measure_ipfix(data, len, m, report);
    default: m.frame = Frame::kUnknown; return m;
  }
  m.frame = len < m.expected ? Frame::kShort : Frame::kGood;
  return m;
}

void Framer::drop(const Measure& m, const std::uint8_t* data, std::size_t received,
                  std::uint64_t verbosity) {
  ++drops_;
  // Detailed lines are logged for drops 1 to 19 only, unless verbosity is above 6; the limit
  // notice below is logged once, when the count reaches exactly kDropLogLimit.
  if (drops_ < kDropLogLimit || verbosity > 6) {
    if (m.frame == Frame::kUnknown) {
      // The unknown version was read from at least kMinFrame bytes.
      report_.say(platform::kLogInfo, msg::kDatagramUnknown, report_.peer(),
                  static_cast<unsigned long long>(received), Hex(data, received).text);
    } else {
      const bool sets = m.version == 9 || m.version == 10;
      report_.say(platform::kLogInfo, msg::kDrop, static_cast<unsigned>(drops_), kDropLogLimit,
                  report_.peer(), version_name(m.version), static_cast<unsigned>(m.version),
                  static_cast<unsigned>(m.count), sets ? "FlowSets" : "Records",
                  static_cast<unsigned long long>(received), static_cast<unsigned>(m.expected));
    }
  }
  if (drops_ == kDropLogLimit)
    report_.say(platform::kLogInfo, msg::kDropLimit, report_.peer(), kDropLogLimit);
}

unsigned Framer::datagram(const std::uint8_t* data, std::size_t size, std::uint64_t verbosity) {
  // An oversized datagram is rejected whole and is not counted as a drop.
  if (size > kJunkLimit) {
    report_.say(platform::kLogInfo, msg::kJunk, report_.peer());
    return 0;
  }
  unsigned stored = 0;
  // A remainder shorter than kMinFrame is left behind silently and uncounted.
  while (size >= kMinFrame) {
    const Measure m = measure_packet(data, size, &report_);
    // For a datagram a short packet is dropped too, since no more bytes will come for it.
    if (m.frame != Frame::kGood) {
      drop(m, data, size, verbosity);
      return stored;
    }
    sink_.packet(data, m.expected);
    ++stored;
    // Every good packet is at least 16 bytes, so the loop always advances.
    data += m.expected;
    size -= m.expected;
  }
  return stored;
}

bool Framer::added(std::size_t n) {
  fill_ += n;
  if (fill_ > kJunkLimit) {
    report_.say(platform::kLogInfo, msg::kJunk, report_.peer());
    fill_ = 0;
    return false;
  }
  std::size_t at = 0;
  bool keep = true;
  while (fill_ - at >= kMinFrame) {
    const std::uint8_t* p = buffer_ + at;
    const Measure m = measure_packet(p, fill_ - at, &report_);
    // A short packet stays in the buffer until more bytes arrive.
    if (m.frame == Frame::kShort) break;
    if (m.frame == Frame::kGood) {
      sink_.packet(p, m.expected);
      at += m.expected;
      continue;
    }
    // Stream failures are not counted in drops_; a bad IPFIX template was already reported by
    // measure_packet.
    if (m.frame == Frame::kUnknown)
      report_.say(platform::kLogInfo, msg::kStreamUnknown, report_.peer(),
                  static_cast<unsigned long long>(fill_ - at), Hex(p, fill_ - at).text);
    keep = false;
    break;
  }
  if (!keep) {
    fill_ = 0;
    return false;
  }
  if (at > 0) {
    // Moves the unframed tail to the front so space() appends after it: with 100 bytes buffered
    // and 60 framed, 40 bytes move and fill becomes 40.
    std::memmove(buffer_, buffer_ + at, fill_ - at);
    fill_ -= at;
  }
  return true;
}

bool Framer::feed(const std::uint8_t* data, std::size_t n) {
  while (n > 0) {
    // A buffer with no room left is over the junk limit, which added() never leaves behind.
    const std::size_t take = n < room() ? n : room();
    std::memcpy(space(), data, take);
    data += take;
    n -= take;
    // After a false result the buffer is already empty and the rest of the input is discarded.
    if (!added(take)) return false;
  }
  return true;
}

}  // namespace qarvo::collect
