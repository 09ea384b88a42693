/*
 * Reads and writes the length-prefixed entries of flow files. FlowEntryReader::next splits the
 * data into entries, next_packet adds the flow-version check and the report line for skipped
 * entries, and append_flow_entry writes the 23-byte form. Returned packets are spans into the
 * reader's data, so that data must outlive them.
 */
#include "flow/flow_file.h"

#include <cstdio>
#include <cstring>

#include "common/bytes.h"
#include "flow/netflow.h"

namespace qarvo::flow {

EntryStatus FlowEntryReader::next(FlowEntry& entry) noexcept {
  const std::uint64_t size = data_.size();
  // The pos_ > size test comes first so that size - pos_ cannot wrap when the reader was started
  // past the end.
  if (pos_ > size || size - pos_ < 4) return EntryStatus::kEnd;
  const std::uint8_t* p = data_.data() + pos_;
  const std::uint32_t length = get_be32(p);
  // The length is checked against the bytes left from pos_. A length from 11 up to that remainder
  // passes; any other returns before pos_ moves, which is what lets bad_length() read it again.
  if (length < kEntryHeaderV4 || length > size - pos_) return EntryStatus::kBadLength;
  entry.position = pos_;
  entry.length = length;
  entry.family = p[4];
  // Advancing before the family checks is what makes kBadFamily leave the reader past the entry.
  pos_ += length;
  if (entry.family == 4) {
    entry.exporter = ipv4_mapped(p + 5);
    entry.port = get_be16(p + 9);
    entry.packet = std::span<const std::uint8_t>(p + kEntryHeaderV4, length - kEntryHeaderV4);
    return EntryStatus::kOk;
  }
  // A family-6 entry of 11 to 22 bytes cannot hold its 16-byte address and port, so it falls
  // through to kBadFamily.
  if (entry.family == 6 && length >= kEntryHeaderV6) {
    std::memcpy(entry.exporter.data(), p + 5, 16);
    entry.port = get_be16(p + 21);
    entry.packet = std::span<const std::uint8_t>(p + kEntryHeaderV6, length - kEntryHeaderV6);
    return EntryStatus::kOk;
  }
  entry.packet = {};
  return EntryStatus::kBadFamily;
}

BadLength FlowEntryReader::bad_length() const noexcept {
  BadLength bad;
  bad.position = pos_;
  // kBadLength left pos_ at the entry, so the stored length is read again from there; with fewer
  // than 4 bytes left it stays 0.
  if (pos_ <= data_.size() && data_.size() - pos_ >= 4) bad.length = get_be32(data_.data() + pos_);
  return bad;
}

EntryText bad_length_text(const BadLength& bad, std::uint64_t size) noexcept {
  EntryText text{};
  std::snprintf(text.data(), text.size(), kMsgBadLength, bad.length, "QARVO",
                static_cast<unsigned long long>(size),
                static_cast<unsigned long long>(bad.position));
  return text;
}

PacketStatus next_packet(FlowEntryReader& reader, FlowEntry& entry, std::uint16_t& version,
                         EntryText& text) noexcept {
  switch (reader.next(entry)) {
    case EntryStatus::kEnd: return PacketStatus::kEnd;
    case EntryStatus::kBadLength: return PacketStatus::kBadLength;
    case EntryStatus::kBadFamily:
      std::snprintf(text.data(), text.size(), kMsgBadFamily, unsigned{entry.family},
                    static_cast<unsigned long long>(entry.length),
                    static_cast<unsigned long long>(entry.position));
      return PacketStatus::kSkipped;
    case EntryStatus::kOk: break;
  }
  // A packet of 0 or 1 bytes gets version 0, which version_supported rejects, so it is skipped
  // with the "Flow version" line.
  version = entry.packet.size() >= 2 ? get_be16(entry.packet.data()) : 0;
  if (version_supported(version)) return PacketStatus::kOk;
  std::snprintf(text.data(), text.size(), kMsgBadVersion, unsigned{version}, unsigned{version},
                static_cast<unsigned long long>(entry.position));
  return PacketStatus::kSkipped;
}

std::array<std::uint8_t, 16> ipv4_mapped(const std::uint8_t* v4) noexcept {
  std::array<std::uint8_t, 16> a{};
  a[10] = 0xff;
  a[11] = 0xff;
  std::memcpy(a.data() + 12, v4, 4);
  return a;
}

void append_flow_entry(std::vector<std::uint8_t>& out, const std::array<std::uint8_t, 16>& exporter,
                       std::uint16_t port, std::span<const std::uint8_t> packet) {
  const std::size_t at = out.size();
  out.resize(at + kEntryHeaderV6 + packet.size());
  std::uint8_t* p = out.data() + at;
  put_be32(p, static_cast<std::uint32_t>(kEntryHeaderV6 + packet.size()));
  p[4] = 6;
  std::memcpy(p + 5, exporter.data(), 16);
  put_be16(p + 21, port);
  if (!packet.empty()) std::memcpy(p + kEntryHeaderV6, packet.data(), packet.size());
}

}  // namespace qarvo::flow
