// flow/flow_file.h: the stored flow entry, the unit of flow files and flow buffers. A flow file is
// a plain sequence of entries with no file header:
//
//   offset  width        field
//   0       4            entry length in bytes, big-endian, header plus packet
//   4       1            exporter address family: 4 or 6
//   5       4 or 16      exporter address, network byte order (16 bytes for family 6)
//   9/21    2            exporter source port, big-endian
//   11/23   length-11/23 the export packet as received
//
// The collector writes the 23-byte form (IPv4 exporters IPv4-mapped); readers accept both.
// Everything read here is outside input: lengths are checked before any byte is touched.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

namespace qarvo::flow {

inline constexpr std::size_t kEntryHeaderV4 = 11;
inline constexpr std::size_t kEntryHeaderV6 = 23;

struct FlowEntry {
  std::uint64_t position = 0;  // offset of the entry within the data
  std::uint32_t length = 0;    // the whole entry, header included
  std::uint8_t family = 0;     // as stored: 4 or 6 (anything else for kBadFamily)
  std::array<std::uint8_t, 16> exporter{};  // IPv4 exporters in IPv4-mapped form
  std::uint16_t port = 0;
  std::span<const std::uint8_t> packet;
};

enum class EntryStatus {
  kOk,
  kEnd,        // fewer than 4 bytes left: the data is done
  kBadLength,  // length below 11 or past the end of the data: nothing after it can be trusted
  kBadFamily,  // family neither 4 nor 6, or an entry too short for its header: skipped
};

// An entry whose length is below 11 or runs past the end of the data: the length as stored and
// the entry's position.
struct BadLength {
  std::uint32_t length = 0;
  std::uint64_t position = 0;
};

// Walks the entries of a flow file or buffer. After kBadFamily the reader has moved past the entry;
// after kBadLength and kEnd it stays where it is.
class FlowEntryReader {
 public:
  explicit FlowEntryReader(std::span<const std::uint8_t> data, std::uint64_t start = 0) noexcept
      : data_(data), pos_(start) {}
  EntryStatus next(FlowEntry& entry) noexcept;
  std::uint64_t position() const noexcept { return pos_; }
  // After kBadLength: the length stored at the reader's position, and that position.
  BadLength bad_length() const noexcept;

 private:
  std::span<const std::uint8_t> data_;
  std::uint64_t pos_;
};

// The lines reporting entries that can't be used, as the analysis logs them and the dump tool
// prints them.
inline constexpr char kMsgBadLength[] =
    "Received a bad-length (%u) %s header in %llu bytes flow file at position %llu\n";
inline constexpr char kMsgBadFamily[] =
    "Peer IP Version %u is not supported, packet length %llu at position %llu\n";
inline constexpr char kMsgBadVersion[] = "Flow version %u (0x%x) is not supported at position %llu\n";

// Room for any of those lines.
using EntryText = std::array<char, 160>;

// The bad-length line of an entry of data (a file or buffer) of `size` bytes.
EntryText bad_length_text(const BadLength& bad, std::uint64_t size) noexcept;

// What next_packet() found.
enum class PacketStatus {
  kOk,         // an entry whose packet goes to the decoder
  kEnd,        // as EntryStatus::kEnd
  kBadLength,  // as EntryStatus::kBadLength (the reader stays at the entry)
  kSkipped,    // a bad family or a flow version no decoder takes: the reader moved past it
};

// The next entry and the flow version of its packet (its first big-endian word; 0 for a packet
// of fewer than 2 bytes). Versions 1, 5, 6, 7, 8, 9 and 10 are decoded; an entry with another
// version, or whose exporter family is neither 4 nor 6, is skipped and `text` gets the line that
// reports it ("Peer IP Version ..." or "Flow version ...").
PacketStatus next_packet(FlowEntryReader& reader, FlowEntry& entry, std::uint16_t& version,
                         EntryText& text) noexcept;

// Appends one entry in the 23-byte form (IPv4 exporters given IPv4-mapped).
void append_flow_entry(std::vector<std::uint8_t>& out, const std::array<std::uint8_t, 16>& exporter,
                       std::uint16_t port, std::span<const std::uint8_t> packet);

// The IPv4-mapped form of a 4-byte address.
std::array<std::uint8_t, 16> ipv4_mapped(const std::uint8_t* v4) noexcept;

}  // namespace qarvo::flow
